# What the end-to-end scripts share, sourced with `name` set to the script's
# name: a work folder removed at the end, a display of their own, and the
# steps that start the program and wait on its windows.

work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "$name: $*" >&2
    # Whether the display itself went, which no step of the program can cause.
    if [ -n "${xvfb_pid:-}" ] && ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "$name: the display's Xvfb had ended: $(tail -n 20 "$work/xvfb.log" 2>/dev/null)" >&2
    fi
    exit 1
}
check_bytes() { # file, expected bytes
    local got want
    got="$(od -An -c "$1")"
    want="$(printf '%s' "$2" | od -An -c)"
    [ "$got" == "$want" ] || fail "$1 holds$got, expected$want"
}
# A sanitizer build's program writes its reports to its log.
sanitizer_report() {
    ! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$1" || fail "$(cat "$1")"
}

source "$(dirname "${BASH_SOURCE[0]}")/display_support.sh"

# Ends the program with a kill, then waits until its window has gone.
kill_app() { # log
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
    sanitizer_report "$1"
    for _ in $(seq 100); do
        xdotool search --name "^Tessaline - Version 1.2\$" >/dev/null 2>&1 || break
        sleep 0.1
    done
}
wait_window() { # name, seconds
    local id=""
    for _ in $(seq $(( $2 * 10 ))); do
        id="$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true)"
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
focus() { xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1" 2>/dev/null || true; }

# Starts the program ($program, with HOME=$home) in the background in this
# folder, its output to LOG, with the variables given after it. A display
# that refuses the connection (seen with a loaded server just after another
# copy ended) is tried again.
start_app() {
    local log="$1"
    shift
    for _ in 1 2 3 4 5; do
        env "$@" HOME="$home" QT_QPA_PLATFORM=xcb "$program" >"$log" 2>&1 &
        app_pid=$!
        for _ in $(seq 20); do
            kill -0 "$app_pid" 2>/dev/null || break
            sleep 0.1
        done
        if ! kill -0 "$app_pid" 2>/dev/null && grep -q "could not connect to display" "$log"; then
            wait "$app_pid" 2>/dev/null || true
            sleep 1
            continue
        fi
        return 0
    done
}
