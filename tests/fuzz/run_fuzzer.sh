#!/usr/bin/env bash
# A fixed run of one fuzz target, as the tests run it: every input of the
# committed corpus, then RUNS executions in all from SEED, on a copy of the
# corpus so that the repository is never written to. The same commit gives the
# same executions on any machine. A failing input is kept in the artifacts
# directory and printed in base64, with the command that repeats the run.
#   run_fuzzer.sh FUZZER CORPUS SEED RUNS ARTIFACTS [DICTIONARY]
set -euo pipefail
fuzzer="$(realpath "$1")"
corpus="$(realpath "$2")"
seed="$3"
runs="$4"
artifacts="$(realpath -m "$5")"
dictionary=()
[ -n "${6:-}" ] && [ -f "$6" ] && dictionary=(-dict="$(realpath "$6")")

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$artifacts"
[ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus"/
cd "$work"
status=0
# One process, no time limits, no mutations taken from compared values (some
# are addresses), and where the kernel allows it the same addresses in every
# run: the settings target's coverage follows them (the same inputs cover a
# few edges more or fewer from one process to the next), and with them the
# run's course. So a run depends on nothing but its inputs.
same_addresses=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    same_addresses=(setarch "$(uname -m)" -R)
else
    echo "note: address randomisation cannot be turned off here; the run may take another course"
fi
"${same_addresses[@]}" "$fuzzer" -seed="$seed" -runs="$runs" -use_cmp=0 -use_memmem=0 \
    -timeout=0 -reload=0 -rss_limit_mb=0 -malloc_limit_mb=2048 -print_final_stats=1 \
    "${dictionary[@]}" -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/log"
    for found in "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-*; do
        [ -f "$found" ] || continue
        cp "$found" "$artifacts/"
        echo "failing input $(basename "$found") (base64):"
        base64 -w 0 "$found"
        echo
    done
    echo "repeat this run: bash $(realpath "$0") $fuzzer $corpus $seed $runs $artifacts ${6:-} (or give the input above to $fuzzer)"
    exit "$status"
fi
grep -E '^(INFO: Seed|#[0-9]+.*DONE|Done|stat::)' "$work/log" || tail -n 20 "$work/log"
