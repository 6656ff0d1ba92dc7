#!/usr/bin/env bash
# The package unpacked into a scratch root: its program starts there with
# LD_LIBRARY_PATH unset, so with the system's libraries and nothing of the
# build, shows its window with the package's version in the title, and Exit
# ends it.
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/package_support.sh"
trap 'stop_window; rm -rf "$work"' EXIT

deb="$(find_package_file "$build" "$version")"
root="$work/root"
dpkg -x "$deb" "$root"
program="$root/usr/bin/tessaline"
[ -x "$program" ] || fail "the package holds no usr/bin/tessaline"
# A run path would let the program pick libraries up beside itself.
if readelf -d "$program" | grep -qE 'R(UN)?PATH'; then
    fail "the installed program has a run path: $(readelf -d "$program" | grep -E 'R(UN)?PATH')"
fi

mkdir "$work/home"
# The command line runs from the package with no display.
mkdir "$work/home/tree"
printf 'old text\n' >"$work/home/tree/a.txt"
(cd "$work/home/tree" && env -u DISPLAY HOME="$work/home" "$root/usr/bin/tessaline-cli" old new) \
    || fail "the packaged tessaline-cli did not run"
[ "$(cat "$work/home/tree/a.txt")" == "new text" ] || fail "the packaged tessaline-cli changed nothing"
rm -r "$work/home/tree"
start_display
run_and_exit "$program" "$program" "$version" "$work/home" "$build"
echo "package_scratch_root: passed"
