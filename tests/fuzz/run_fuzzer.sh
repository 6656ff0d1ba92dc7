#!/usr/bin/env bash
# A short run of one fuzz target on a copy of its corpus, so that the corpus
# in the repository is never written to. An input that fails is kept in the
# artifacts directory.
#   run_fuzzer.sh FUZZER CORPUS SECONDS ARTIFACTS [DICTIONARY]
set -euo pipefail
fuzzer="$1"
corpus="$2"
seconds="$3"
artifacts="$4"
dictionary=()
[ -n "${5:-}" ] && [ -f "$5" ] && dictionary=(-dict="$5")

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$artifacts"
[ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus"/
cd "$work"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 "${dictionary[@]}" \
    -artifact_prefix="$artifacts/" "$work/corpus" >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/log"
    exit "$status"
fi
grep -E '^(INFO: Seed|#[0-9]+.*DONE|Done|stat::)' "$work/log" || tail -n 20 "$work/log"
