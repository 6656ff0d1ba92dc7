#!/usr/bin/env bash
# The package as the validators see it: the fields and files it must hold,
# its menu entry by desktop-file-validate, its metainfo by appstreamcli, its
# manual page by man, and the whole by lintian, which must find no error and
# no warning (the informational tags left are explained in docs/packaging.md).
set -euo pipefail
build="$1"
version="$2"
source_dir="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package_validate: $*" >&2; exit 1; }
[ -f "$build/tessaline_${version}_$(dpkg --print-architecture).deb" ] \
    || fail "no tessaline_${version}_$(dpkg --print-architecture).deb in $build (cpack in $build makes it)"
deb="$build/tessaline_${version}_$(dpkg --print-architecture).deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" == "tessaline" ] || fail "the package is named $(field Package)"
[ "$(field Version)" == "$version" ] || fail "the package's version is $(field Version), not $version"
[ "$(field Section)" == "utils" ] || fail "the package's section is $(field Section)"
# dpkg-shlibdeps names the libraries the program links, with their versions.
for library in libqt6widgets6 libqt6core6 libacl1 libattr1 libxxhash0 libstdc++6 libc6; do
    [[ ", $(field Depends)" == *", $library (>= "* ]] || fail "Depends lacks $library: $(field Depends)"
done
[ -n "$(field Maintainer)" ] || fail "the package has no maintainer"

root="$work/root"
dpkg-deb -x "$deb" "$root"
share="$root/usr/share"
expected=(
    usr/bin/tessaline
    usr/bin/tessaline-cli
    usr/share/applications/tessaline.desktop
    usr/share/icons/hicolor/16x16/apps/tessaline.png
    usr/share/icons/hicolor/32x32/apps/tessaline.png
    usr/share/icons/hicolor/48x48/apps/tessaline.png
    usr/share/icons/hicolor/256x256/apps/tessaline.png
    usr/share/icons/hicolor/scalable/apps/tessaline.svg
    usr/share/metainfo/org.example.tessaline.metainfo.xml
    usr/share/man/man1/tessaline.1.gz
    usr/share/man/man1/tessaline-cli.1.gz
    usr/share/bash-completion/completions/tessaline-cli
    usr/share/doc/tessaline/copyright
    usr/share/doc/tessaline/changelog.gz
    usr/share/doc/tessaline/using.md
)
for path in "${expected[@]}"; do
    [ -f "$root/$path" ] || fail "the package holds no $path"
done
extra="$(cd "$root" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(printf '%s\n' "${expected[@]}" | sort))"
[ -z "$extra" ] || fail "the package holds files nobody asked for: $extra"
for size in 16 32 48 256; do
    got="$(file -b "$share/icons/hicolor/${size}x$size/apps/tessaline.png")"
    [[ "$got" == "PNG image data, $size x $size,"* ]] || fail "the ${size}x$size icon is $got"
done
for program in tessaline tessaline-cli; do
    file -b "$root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
grep -qF "$(sed -n 3p "$source_dir/LICENSE")" "$root/usr/share/doc/tessaline/copyright" \
    || fail "the copyright file does not carry the licence's copyright line"
zcat "$root/usr/share/doc/tessaline/changelog.gz" | head -n 1 | grep -qF "tessaline ($version)" \
    || fail "the changelog's last entry is not $version"

desktop-file-validate "$share/applications/tessaline.desktop" || fail "desktop-file-validate found faults"
appstreamcli validate --no-net "$share/metainfo/org.example.tessaline.metainfo.xml" \
    || fail "appstreamcli found faults in the metainfo"
grep -qF "<release version=\"$version\"" "$share/metainfo/org.example.tessaline.metainfo.xml" \
    || fail "the metainfo's release is not $version"

page="$share/man/man1/tessaline.1.gz"
zcat "$page" | head -n 1 | grep -qF "\"Tessaline $version\"" || fail "the manual page is not of $version"
warnings="$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)"
[ -z "$warnings" ] || fail "man warns of the page: $warnings"
for topic in default.txt '$HOME' '@QUORVAN.TMP' 'CR LF' 'XDG_STATE_HOME' 'Undo'; do
    MANWIDTH=200 man -l "$page" 2>/dev/null | grep -qF "$topic" || fail "the manual page says nothing of $topic"
done

cli_page="$share/man/man1/tessaline-cli.1.gz"
zcat "$cli_page" | head -n 1 | grep -qF "\"Tessaline $version\"" || fail "tessaline-cli's page is not of $version"
warnings="$(MANWIDTH=80 man --warnings -E UTF-8 -l "$cli_page" 2>&1 >/dev/null || true)"
[ -z "$warnings" ] || fail "man warns of tessaline-cli's page: $warnings"
bash -n "$share/bash-completion/completions/tessaline-cli" || fail "the bash completion does not parse"
# The command line links no Qt at all.
if readelf -d "$root/usr/bin/tessaline-cli" | grep -q 'NEEDED.*libQt'; then
    fail "tessaline-cli links Qt"
fi

status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (status $status)"
echo "package_validate: passed"
