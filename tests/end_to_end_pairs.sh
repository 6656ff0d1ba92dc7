#!/usr/bin/env bash
# The real program under Xvfb, started in a folder without default.txt: a
# pair typed into a new entry (Insert, the pair editor, Escape), saved by
# Ctrl+S into $XDG_CONFIG_HOME/tessaline/default.txt, which is made; after a
# restart that file's pair rewrites the start folder's file by Go (Alt+G).
# Leaves a screenshot of the window in the build directory.
set -euo pipefail
program="$(readlink -f "$1")"
build="$2"

work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "end_to_end_pairs: $*" >&2; exit 1; }
check_bytes() { # file, expected bytes
    local got want
    got="$(od -An -c "$1")"
    want="$(printf '%s' "$2" | od -An -c)"
    [ "$got" == "$want" ] || fail "$1 holds$got, expected$want"
}
sanitizer_report() {
    ! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$1" || fail "$(cat "$1")"
}

home="$work/home"
start="$home/site"
mkdir -p "$start"
export XDG_STATE_HOME="$work/state"
export XDG_CONFIG_HOME="$work/config"
settings="$XDG_CONFIG_HOME/tessaline/default.txt"
printf 'The COLOUR of things\r\nno match\n' >"$start/a.htm"

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
    read -r -t 0.1 display <&3 || true
    [ -n "$display" ] && break
done
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY=":$display"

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
start_program() { # log
    (cd "$start" && HOME="$home" QT_QPA_PLATFORM=xcb exec "$program") >"$1" 2>&1 &
    app_pid=$!
    win="$(wait_window "Tessaline - Version 1.2" 30)" || fail "the main window did not appear: $(cat "$1")"
}
end_program() { # log; Alt+X, pressed again while the program runs
    for _ in $(seq 10); do
        kill -0 "$app_pid" 2>/dev/null || break
        focus "$win"
        xdotool key alt+x
        for _ in $(seq 30); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    done
    kill -0 "$app_pid" 2>/dev/null && fail "Alt+X did not end the program"
    local status=0
    wait "$app_pid" || status=$?
    app_pid=""
    [ "$status" -eq 0 ] || fail "the program ended with $status: $(cat "$1")"
    sanitizer_report "$1"
}

start_program "$work/first.log"
[ -e "$settings" ] && fail "a settings file before any save"

# Insert in the pair list opens the editor on a new pair; pressed again only
# while no editor has come.
editor=""
for _ in $(seq 10); do
    focus "$win"
    xdotool mousemove --window "$win" 300 150 click 1
    sleep 0.2
    xdotool key Insert
    editor="$(wait_window "Search & Replace field" 5)" && break
done
[ -n "$editor" ] || fail "Insert opened no pair editor: $(cat "$work/first.log")"
focus "$editor"
xdotool type --delay 20 "Colour"
xdotool key Tab
xdotool type --delay 20 "color"
for _ in $(seq 10); do
    focus "$editor"
    xdotool key Escape
    for _ in $(seq 30); do
        xdotool search --name "^Search & Replace field\$" >/dev/null 2>&1 || break 2
        sleep 0.1
    done
done
xdotool search --name "^Search & Replace field\$" >/dev/null 2>&1 && fail "Escape did not close the pair editor"

# Ctrl+S makes the user's own settings file, with its directory.
for _ in $(seq 10); do
    focus "$win"
    xdotool key ctrl+s
    for _ in $(seq 30); do [ -s "$settings" ] && break 2; sleep 0.1; done
done
[ -s "$settings" ] || fail "Ctrl+S wrote no $settings: $(cat "$work/first.log")"
check_bytes "$settings" $'Find     :Colour\nRepl     :color\n'
[ "$(stat -c %a "$XDG_CONFIG_HOME/tessaline")" == 700 ] || fail "the settings directory is not its owner's alone"
sleep 0.5
import -window "$win" "$build/end_to_end_pairs.png" 2>/dev/null || echo "end_to_end_pairs: no screenshot taken" >&2
check_bytes "$start/a.htm" $'The COLOUR of things\r\nno match\n'
end_program "$work/first.log"

# After a restart the saved pair is in the list: Go by Alt+G rewrites the file.
start_program "$work/second.log"
expected=$'The color of things\r\nno match\n'
for _ in $(seq 10); do
    focus "$win"
    xdotool key alt+g
    for _ in $(seq 50); do
        [ "$(od -An -c "$start/a.htm")" == "$(printf '%s' "$expected" | od -An -c)" ] && break 2
        sleep 0.1
    done
done
check_bytes "$start/a.htm" "$expected"
check_bytes "$settings" $'Find     :Colour\nRepl     :color\n'
[ -e "$start/default.txt" ] && fail "a settings file was made in the start folder"
end_program "$work/second.log"
echo "end_to_end_pairs: passed (screenshot: $build/end_to_end_pairs.png)"
