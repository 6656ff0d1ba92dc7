# Sourced by the package tests: a display of their own, and an installed
# program started on it, its window and title checked, and ended by its Exit
# button. The sourcing script sets $work (a temporary folder) and calls
# stop_window from its exit trap.
xvfb_pid=""
app_pid=""
fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

stop_window() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    app_pid=""
    xvfb_pid=""
}

# A display of our own, as DISPLAY.
source "$(dirname "${BASH_SOURCE[0]}")/display_support.sh"

# Starts PROGRAM (a path, or a name looked up in PATH) in HOME with
# LD_LIBRARY_PATH unset, checks that the process runs the file EXPECTED with no
# library from under BUILD, that its window bears the title of VERSION, and
# that Exit ends it with status 0 and removes its work directory.
run_and_exit() { # program expected version home build
    local program="$1" expected="$2" version="$3" home="$4" build="$5"
    local log="$work/app.log" title="Tessaline - Version ${3//./\\.}"
    (cd "$home" && exec env -u LD_LIBRARY_PATH HOME="$home" XDG_STATE_HOME="$home/.local/state" \
        QT_QPA_PLATFORM=xcb "$program") >"$log" 2>&1 &
    app_pid=$!
    local win=""
    for _ in $(seq 300); do
        win="$(xdotool search --name "^$title\$" 2>/dev/null | head -n 1 || true)"
        [ -n "$win" ] && break
        kill -0 "$app_pid" 2>/dev/null || fail "$program ended before its window came: $(cat "$log")"
        sleep 0.1
    done
    [ -n "$win" ] || fail "no window titled \"Tessaline - Version $version\": $(cat "$log")"
    local exe
    exe="$(readlink "/proc/$app_pid/exe")"
    [ "$exe" == "$expected" ] || fail "the window is $exe's, not $expected's"
    ! grep -qF "$build/" "/proc/$app_pid/maps" || fail "$program loaded a file from $build"
    # Exit, pressed again should the first click come before the window takes input.
    for _ in $(seq 10); do
        xdotool mousemove --window "$win" 512 336 click 1 2>/dev/null || true
        for _ in $(seq 30); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$app_pid" 2>/dev/null || break
    done
    kill -0 "$app_pid" 2>/dev/null && fail "Exit did not end $program"
    local status=0
    wait "$app_pid" || status=$?
    app_pid=""
    [ "$status" -eq 0 ] || fail "$program ended with $status: $(cat "$log")"
    [ -e "$home/@QUORVAN.TMP" ] && fail "Exit left the work directory"
    return 0
}

# The one package of VERSION in BUILD.
find_package_file() { # build version
    local debs=("$1"/tessaline_"$2"_*.deb)
    [ -f "${debs[0]}" ] || fail "no tessaline_$2_*.deb in $1 (cpack in $1 makes it)"
    [ ${#debs[@]} -eq 1 ] || fail "more than one package of $2 in $1: ${debs[*]}"
    echo "${debs[0]}"
}
