#!/usr/bin/env bash
# The real program under Xvfb, as a user would run it: a settings file and a
# small tree in a temporary home, a click on Go, a click on Exit, then the
# files on disk; before Go a preview by Alt+P, which must change nothing;
# after Go, Undo by Alt+U and Go again; at the end Escape during a long run.
# Leaves screenshots of the window and the changes window in the build directory.
set -euo pipefail
program="$1"
build="$2"

name=end_to_end
source "$(dirname "$0")/end_to_end_support.sh"
check() { check_bytes "$@"; }

home="$work/home"
# The undo store in the temporary directory, never in the real home.
export XDG_STATE_HOME="$work/state"
# The settings of the start folder only, never the real user's own.
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$home/site/sub" "$home/site/.hidden"
# The settings as a Linux editor writes them: LF line ends.
printf 'Find     :Colour\nRepl     :color\nFind     :old\nRepl     :new\nDirectory:\\site\nExtToOmit:skip\n' >"$home/default.txt"
printf 'The COLOUR of old things\r\nold colour\r\n' >"$home/site/a.htm"
printf 'old\nlf only, old colour\n' >"$home/site/sub/b.htm"
printf 'nothing to replace\n' >"$home/site/sub/c.htm"
# A time long past, which any write would replace.
touch -d @1000000000 "$home/site/sub/c.htm"
untouched="$(stat -c '%i %y %z' "$home/site/sub/c.htm")"
printf 'old colour\r\n' >"$home/site/skip_me.htm"
printf 'old colour\r\n' >"$home/site/notes.txt"

start_display


cd "$home"
HOME="$home" QT_QPA_PLATFORM=xcb "$program" >"$work/app.log" 2>&1 &
app_pid=$!
win="$(wait_window "Tessaline - Version 1.2" 30)" || fail "the main window did not appear: $(cat "$work/app.log")"
[ -d "$home/@QUORVAN.TMP" ] || fail "no work directory after start"

# A second copy refuses to start, and leaves the first one's work alone.
echo "the first copy's" >"$home/@QUORVAN.TMP/marker.txt"
HOME="$home" QT_QPA_PLATFORM=xcb "$program" >"$work/second.log" 2>&1 &
second=$!
box="$(wait_window "Tessaline" 30)" || fail "the second copy showed no message"
# A busy machine may take the key before the box has the focus: press again
# while the box is still there, waiting a while after each press.
for _ in $(seq 20); do
    kill -0 "$second" 2>/dev/null || break
    if xdotool search --name "^Tessaline\$" 2>/dev/null | grep -qx "$box"; then
        xdotool windowfocus --sync "$box" 2>/dev/null || true
        xdotool key Return
    fi
    for _ in $(seq 30); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
done
kill -0 "$second" 2>/dev/null && fail "the second copy did not end"
status=0
wait "$second" || status=$?
[ "$status" -eq 1 ] || fail "the second copy ended with $status: $(cat "$work/second.log")"
sanitizer_report "$work/second.log"
[ -f "$home/@QUORVAN.TMP/marker.txt" ] || fail "the second copy touched the work directory"
rm "$home/@QUORVAN.TMP/marker.txt"

# Escape closes the changes window; pressed again only while it stays.
close_changes() {
    for _ in $(seq 10); do
        focus "$changes"
        xdotool key Escape
        for _ in $(seq 50); do
            xdotool search --name "^Tessaline - Changes" >/dev/null 2>&1 || return 0
            sleep 0.1
        done
    done
    fail "Escape did not close the changes window"
}

# Preview by its key: the changes window opens, and nothing on disk changes.
snapshot() {
    (cd "$home" && find site @QUORVAN.TMP -printf '%i %T@ %C@ %s %m %n %p\n' | sort \
        && find site -type f -print0 | sort -z | xargs -0 md5sum)
}
before_preview="$(snapshot)"
# Pressed again only while no changes window has come, should a busy machine
# have dropped the key before the window took input.
changes=""
for _ in $(seq 10); do
    focus "$win"
    xdotool key alt+p
    changes="$(wait_window "Tessaline - Changes \\(preview\\)" 5)" && break
done
[ -n "$changes" ] || fail "Alt+P opened no changes window: $(cat "$work/app.log")"
[ "$(snapshot)" == "$before_preview" ] || fail "the preview changed the disk"
# The first file's lines open, then the picture, once the window is painted.
focus "$changes"
xdotool key Home Right
sleep 0.5
for _ in $(seq 50); do
    import -window "$changes" "$build/changes-window.png" 2>/dev/null && break
    sleep 0.1
done
close_changes
[ "$(snapshot)" == "$before_preview" ] || fail "the preview changed the disk"

# Go, and once more should the first click come before the window takes
# input (a second run changes nothing more).
expected_a=$'The color of new things\r\nnew color\r\n'
press_go() {
    for attempt in 1 2 3; do
        sleep 0.5
        xdotool mousemove --window "$win" 404 336 click 1
        for _ in $(seq 100); do
            [ "$(cat "$home/site/a.htm")" == "${expected_a%$'\n'}" ] && return 0
            sleep 0.1
        done
    done
}
press_go
sleep 1
import -window "$win" "$build/end_to_end.png" || echo "end_to_end: no screenshot taken" >&2

# Changes by its key: the window on what Go changed.
changes=""
for _ in $(seq 10); do
    focus "$win"
    xdotool key alt+c
    changes="$(wait_window "Tessaline - Changes" 5)" && break
done
[ -n "$changes" ] || fail "Alt+C opened no changes window after Go"
close_changes

# Undo by its key: the files Go changed are their old selves again, the file
# with nothing to replace is still untouched; then Go once more.
old_a=$'The COLOUR of old things\r\nold colour\r\n'
[ "$(stat -c %a "$XDG_STATE_HOME/tessaline/.run")" == 700 ] || fail "the undo store is not its owner's alone"
for _ in $(seq 10); do
    focus "$win"
    xdotool key alt+u
    for _ in $(seq 50); do
        [ "$(cat "$home/site/a.htm")" == "${old_a%$'\n'}" ] \
            && [ "$(cat "$home/site/sub/b.htm")" == $'old\nlf only, old colour' ] && break 2
        sleep 0.1
    done
done
check_bytes "$home/site/a.htm" "$old_a"
check_bytes "$home/site/sub/b.htm" $'old\nlf only, old colour\n'
[ "$(stat -c '%i %y %z' "$home/site/sub/c.htm")" == "$untouched" ] \
    || fail "Undo wrote a file that Go had not changed"
press_go

xdotool mousemove --window "$win" 512 336 click 1 # Exit
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "Exit did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the program ended with $status: $(cat "$work/app.log")"
sanitizer_report "$work/app.log"

check "$home/site/a.htm" $'The color of new things\r\nnew color\r\n'
check "$home/site/sub/b.htm" $'new\nlf only, new color\n'
check "$home/site/sub/c.htm" $'nothing to replace\n'
[ "$(stat -c '%i %y %z' "$home/site/sub/c.htm")" == "$untouched" ] \
    || fail "a file with nothing to replace was written"
check "$home/site/skip_me.htm" $'old colour\r\n'
check "$home/site/notes.txt" $'old colour\r\n'
[ -e "$home/@QUORVAN.TMP" ] && fail "Exit left the work directory"
# A copy that is killed leaves no lock behind: the next one starts, and
# empties the work directory that the killed one left.
start_app "$work/killed.log"
wait_window "Tessaline - Version 1.2" 30 >/dev/null || fail "the window did not appear again: $(cat "$work/killed.log")"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
for _ in $(seq 100); do
    xdotool search --name "^Tessaline - Version 1.2\$" >/dev/null 2>&1 || break
    sleep 0.1
done
echo "left by the killed copy" >"$home/@QUORVAN.TMP/dummy.txt"
start_app "$work/after.log"
wait_window "Tessaline - Version 1.2" 30 >/dev/null \
    || fail "no start after a killed copy: $(cat "$work/after.log")"
[ -e "$home/@QUORVAN.TMP/dummy.txt" ] && fail "the start after a killed copy left its work file"
kill_app "$work/after.log"

# The review before Go, by the keys of the changes window: Alt+P, Home,
# Space, Escape, Go leaves the first file as it was and changes the others;
# a new Alt+P, Home, Right, Down, Return starts $VISUAL +1 PATH for the
# first changed line of the first file. After a restart, Alt+C opens the
# last Go's changes.
rev="$home/rev"
mkdir -p "$rev"
printf 'old one\nkeep\n' >"$rev/a.htm"
printf 'old two\n' >"$rev/b.htm"
printf 'old three\n' >"$rev/c.htm"
printf 'Find     :old\nRepl     :new\nDirectory:\\rev\n' >"$home/default.txt"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s.new" && mv "%s.new" "%s"\n' \
    "$work/visual.out" "$work/visual.out" "$work/visual.out" >"$work/editor.sh"
chmod +x "$work/editor.sh"
start_app "$work/review.log" VISUAL="$work/editor.sh --wait"
win="$(wait_window "Tessaline - Version 1.2" 30)" || fail "no start for the review: $(cat "$work/review.log")"
open_preview() {
    changes=""
    for _ in $(seq 10); do
        focus "$win"
        xdotool key alt+p
        changes="$(wait_window "Tessaline - Changes \\(preview\\)" 5)" && break
    done
    [ -n "$changes" ] || fail "Alt+P opened no changes window for the review"
    focus "$changes"
    sleep 0.5
}
# A key pressed before the window has the focus is lost on a busy machine:
# each sequence is tried again from fresh files, a few times, and only one
# that never comes out right fails.
review_once() {
    printf 'old one\nkeep\n' >"$rev/a.htm"
    printf 'old two\n' >"$rev/b.htm"
    printf 'old three\n' >"$rev/c.htm"
    open_preview
    xdotool key Home space
    close_changes
    for _ in $(seq 10); do
        focus "$win"
        xdotool key alt+g
        for _ in $(seq 50); do
            [ "$(cat "$rev/c.htm")" == "new three" ] && break 2
            sleep 0.1
        done
    done
    sleep 0.5
    [ "$(cat "$rev/a.htm")" == $'old one\nkeep' ] && [ "$(cat "$rev/b.htm")" == "new two" ] \
        && [ "$(cat "$rev/c.htm")" == "new three" ]
}
reviewed=""
for _ in $(seq 5); do review_once && { reviewed=1; break; }; done
[ -n "$reviewed" ] || fail "Go after the review did not leave the first file and change the others"
check "$rev/a.htm" $'old one\nkeep\n'
check "$rev/b.htm" $'new two\n'
check "$rev/c.htm" $'new three\n'
printf 'old one\nkeep\n' >"$rev/a.htm"
opened=""
for _ in $(seq 5); do
    rm -f "$work/visual.out"
    open_preview
    xdotool key Home Right Down Return
    for _ in $(seq 50); do [ -e "$work/visual.out" ] && break; sleep 0.1; done
    close_changes
    [ -e "$work/visual.out" ] && { opened=1; break; }
done
[ -n "$opened" ] || fail "Return started no editor"
check "$work/visual.out" "--wait"$'\n'"+1"$'\n'"$rev/a.htm"$'\n'

kill_app "$work/review.log"
start_app "$work/restart.log"
win="$(wait_window "Tessaline - Version 1.2" 30)" || fail "no start after the review: $(cat "$work/restart.log")"
changes=""
for _ in $(seq 10); do
    focus "$win"
    xdotool key alt+c
    changes="$(wait_window "Tessaline - Changes" 5)" && break
done
[ -n "$changes" ] || fail "Alt+C after a restart opened no changes window"
close_changes
kill_app "$work/restart.log"

# Escape during a long run: 20,000 files of old lines. Pressed once the
# first file is new, and again until the run has ended; every file is then
# its whole old or new self, and not all are new. Go again does the rest.
big="$home/big"
mkdir -p "$big"
(yes 'an old line of a long run' || true) | head -n $((20000 * 40)) | split -l 40 -a 5 --additional-suffix=.htm - "$big/f"
total=20000
first=faaaaa.htm # split names its first piece so
printf 'Find     :old\nRepl     :new\nDirectory:\\big\n' >"$home/default.txt"
start_app "$work/stop.log"
win="$(wait_window "Tessaline - Version 1.2" 30)" || fail "no start for the long run: $(cat "$work/stop.log")"
started=""
for attempt in 1 2 3; do
    sleep 0.5
    xdotool mousemove --window "$win" 404 336 click 1
    # The files go in name order: the first is new once the run is going.
    for _ in $(seq 200); do
        grep -qF 'an new line' "$big/$first" && { started=1; break 2; }
        sleep 0.05
    done
done
[ -n "$started" ] || { import -window root "$build/end_to_end_long.png" 2>/dev/null || true; fail "Go started no long run"; }
counts() { echo "$(grep -rlF 'an new line' "$big" | wc -l) $(grep -rlF 'an old line' "$big" | wc -l)"; }
last=""
for _ in $(seq 100); do
    xdotool key Escape
    now="$(counts)"
    [ "$now" == "$last" ] && break
    last="$now"
    sleep 0.3
done
read -r new old <<<"$(counts)"
mixed="$(comm -12 <(grep -rlF 'an new line' "$big" | sort) <(grep -rlF 'an old line' "$big" | sort) | wc -l)"
[ "$mixed" -eq 0 ] || fail "$mixed files are neither their old nor their new selves after Escape"
[ $((new + old)) -eq "$total" ] || fail "after Escape $new new and $old old files of $total"
[ "$new" -lt "$total" ] || fail "Escape did not stop the run: all $total files were changed"
echo "end_to_end: Escape stopped the long run after $new of $total files"
press_long_go() {
    for attempt in 1 2 3; do
        sleep 0.5
        xdotool mousemove --window "$win" 404 336 click 1
        for _ in $(seq 300); do
            ! grep -rqF 'an old line' "$big" && return 0
            sleep 0.1
        done
    done
    fail "Go after Escape did not finish the long run"
}
press_long_go
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
sanitizer_report "$work/stop.log"

echo "end_to_end: passed (screenshot: $build/end_to_end.png)"
