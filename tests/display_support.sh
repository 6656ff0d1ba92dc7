# A display of our own for a test script, as DISPLAY: start_display, with
# `work` (its log goes there), `xvfb_pid` and `fail` given by the script.
start_display() {
    exec 3<> <(:)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    local display=""
    for _ in $(seq 100); do
        read -r -t 0.1 display <&3 || true
        [ -n "$display" ] && break
    done
    [ -n "$display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=":$display"
}
