#!/usr/bin/env bash
# Exploratory fuzzing of one target: random seeds, WORKERS processes for
# SECONDS, starting from the committed corpus. What adds coverage is merged
# back into CORPUS (to be committed); failing inputs are kept in ARTIFACTS,
# and the run goes on past them.
#   explore.sh FUZZER CORPUS SECONDS WORKERS ARTIFACTS [DICTIONARY]
set -euo pipefail
fuzzer="$(realpath "$1")"
corpus="$(realpath "$2")"
seconds="$3"
workers="$4"
artifacts="$(realpath -m "$5")"
dictionary=()
[ -n "${6:-}" ] && [ -f "$6" ] && dictionary=(-dict="$(realpath "$6")")
name="$(basename "$fuzzer")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$artifacts" "$corpus"
cp -r "$corpus"/. "$work/corpus"/
cd "$work"
"$fuzzer" -fork="$workers" -ignore_crashes=1 -max_total_time="$seconds" -timeout=60 \
    -rss_limit_mb=4096 -malloc_limit_mb=2048 "${dictionary[@]}" -artifact_prefix="$artifacts/$name-" \
    "$work/corpus" >"$artifacts/$name.log" 2>&1 || true
before="$(ls "$corpus" | wc -l)"
"$fuzzer" -merge=1 -timeout=60 -rss_limit_mb=4096 "$corpus" "$work/corpus" >>"$artifacts/$name.log" 2>&1
after="$(ls "$corpus" | wc -l)"
found="$(find "$artifacts" -maxdepth 1 -name "$name-*" -type f | wc -l)"
echo "$name: corpus $before -> $after inputs, $found failing inputs in $artifacts (log: $artifacts/$name.log)"
