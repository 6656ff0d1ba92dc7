#!/usr/bin/env bash
# The real program under Xvfb, started in a folder without default.txt: a
# pair typed into a new entry (Insert, the pair editor, Escape), saved by
# Ctrl+S into $XDG_CONFIG_HOME/tessaline/default.txt, which is made; after a
# restart that file's pair rewrites the start folder's file by Go (Alt+G),
# over the mask typed (Ctrl+M) before the save, which the file keeps with the
# folder.
# Leaves a screenshot of the window in the build directory.
set -euo pipefail
program="$(readlink -f "$1")"
build="$2"

name=end_to_end_pairs
source "$(dirname "$0")/end_to_end_support.sh"

home="$work/home"
start="$home/site"
mkdir -p "$start"
export XDG_STATE_HOME="$work/state"
export XDG_CONFIG_HOME="$work/config"
settings="$XDG_CONFIG_HOME/tessaline/default.txt"
printf 'The COLOUR of things\r\nno match\n' >"$start/a.htm"
printf 'COLOUR\n' >"$start/b.htx"

start_display
start_program() { # log
    start_app "$1"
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

cd "$start"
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

# Ctrl+M puts the cursor into the mask, its text selected: typing replaces it.
focus "$win"
xdotool key ctrl+m
xdotool type --delay 20 '*.ht?'

# Ctrl+S makes the user's own settings file, with its directory.
for _ in $(seq 10); do
    focus "$win"
    xdotool key ctrl+s
    for _ in $(seq 30); do [ -s "$settings" ] && break 2; sleep 0.1; done
done
[ -s "$settings" ] || fail "Ctrl+S wrote no $settings: $(cat "$work/first.log")"
check_bytes "$settings" $'Find     :Colour\nRepl     :color\nDrive    :c:\nDirectory:\\site\nFileMask :*.ht?\n'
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
check_bytes "$start/b.htx" $'color\n'
check_bytes "$settings" $'Find     :Colour\nRepl     :color\nDrive    :c:\nDirectory:\\site\nFileMask :*.ht?\n'
[ -e "$start/default.txt" ] && fail "a settings file was made in the start folder"
end_program "$work/second.log"
echo "end_to_end_pairs: passed (screenshot: $build/end_to_end_pairs.png)"
