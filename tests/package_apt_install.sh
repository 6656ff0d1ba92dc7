#!/usr/bin/env bash
# The package as a user installs it: apt-get install of the file, tessaline
# started by name from PATH, then purged, leaving nothing of it behind. It
# needs root and apt-get (CI runs as root); elsewhere it says so and is
# skipped. However the test ends, it leaves the package not installed.
set -euo pipefail
build="$1"
version="$2"
skip() { echo "package_apt_install: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v apt-get >/dev/null || skip "there is no apt-get on this machine"
state() { dpkg-query -W -f='${db:Status-Status}' tessaline 2>/dev/null || echo not-installed; }
[ "$(state)" == "not-installed" ] \
    || skip "tessaline is on this machine already ($(state)); the test leaves that installation alone"

work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/package_support.sh"
installing=""
cleanup() {
    stop_window
    if [ -n "$installing" ] && [ "$(state)" != "not-installed" ]; then
        echo "package_apt_install: purging the package left by the failed test" >&2
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tessaline >/dev/null 2>&1 \
            || dpkg --purge tessaline >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

deb="$(find_package_file "$build" "$version")"
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=120 "$@" \
        >>"$work/apt.log" 2>&1 || fail "apt-get $* failed: $(cat "$work/apt.log")"
}

# What the package holds, absolute; and for each of its folders that is there
# already, the names directly in it: the same names must be all that is left.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' | LC_ALL=C sort >"$work/paths"
listing() {
    while read -r path; do
        if [ -d "$path" ] && [ ! -L "$path" ]; then
            find "$path" -mindepth 1 -maxdepth 1 -printf "$path: %f %y\n" | LC_ALL=C sort
        elif [ -e "$path" ] || [ -L "$path" ]; then
            echo "$path is there"
        fi
    done <"$work/paths"
}
listing >"$work/before"

installing=yes
apt_get install --no-install-recommends "$deb"
[ "$(state)" == "installed" ] || fail "apt-get left the package $(state)"
dpkg -L tessaline | grep -v "^/\.$" | LC_ALL=C sort >"$work/owned"
missing="$(comm -23 "$work/paths" "$work/owned")"
[ -z "$missing" ] || fail "dpkg -L does not list what the package holds: $missing"
while read -r path; do
    [ -e "$path" ] || fail "$path is missing after the install"
done <"$work/paths"
[ "$(command -v tessaline)" == "/usr/bin/tessaline" ] \
    || fail "PATH finds $(command -v tessaline || echo nothing) as tessaline, not /usr/bin/tessaline"
man -w tessaline >/dev/null 2>&1 || fail "man finds no page for tessaline"

mkdir "$work/home"
start_display
run_and_exit tessaline /usr/bin/tessaline "$version" "$work/home" "$build"
stop_window

apt_get purge tessaline
[ "$(state)" == "not-installed" ] || fail "the purge left the package $(state)"
installing=""
listing >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/left"; then
    fail "the removal did not leave things as they were before the install:
$(cat "$work/left")"
fi
echo "package_apt_install: passed ($(wc -l <"$work/paths") paths installed and removed)"
