#!/usr/bin/env bash
# What keeping the old files for Undo costs: Tessaline's run over fresh
# copies of one generated tree, with the undo store and without it
# (tessaline_bench --no-undo), the two taking turns in one invocation, and
# the medians and their ratio. The store is kept from round to round, so
# that each run with it replaces the run before, as a user's next Go does.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: undo_cost.sh [--rounds R] [--bench PATH] [--sparse] [-- GENERATOR OPTIONS]
  --rounds R   timed rounds of each, on a fresh copy of the tree each (5)
  --bench PATH the tessaline_bench executable (../build/bench/tessaline_bench)
  --sparse     2% of the files hold find texts, LF line ends (default: every
               file holds them, CR LF line ends: the dense tree)
  -- ...       passed to tessaline_bench --generate-only (--dirs 20, ...)
Temporary files go under ${TMPDIR:-/tmp} and are removed on exit.
USAGE
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$here/../build/bench/tessaline_bench"
rounds=5
kind=()
gen=()
while (($#)); do
    case $1 in
    --rounds) rounds=${2:?--rounds wants a number}; shift 2 ;;
    --bench) bench=${2:?--bench wants a path}; shift 2 ;;
    --sparse) kind=(--file-share 0.02 --line-end lf); shift ;;
    --) shift; gen=("$@"); break ;;
    -h | --help) usage; exit 0 ;;
    *) echo "undo_cost.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "undo_cost.sh: --rounds wants a whole number >= 1" >&2; exit 2; }
[[ -x $bench ]] || { echo "undo_cost.sh: no executable $bench (build the tessaline_bench target)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-undo-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
pristine="$work/pristine"
copy="$work/copy"
state="$work/state"

source "$here/timing.sh"


# One run: the run's time, the whole process's, and the wait after the run
# for the run before to be removed.
round() { # extra options
    local t0 t1 line
    t0=$(usec)
    if ! "$bench" --tree "$copy" --state "$state" "$@" >"$work/tess.log" 2>"$work/tess.err"; then
        cat "$work/tess.log" "$work/tess.err" >&2
        exit 1
    fi
    t1=$(usec)
    sync
    line=$(grep '^RESULT ' "$work/tess.log")
    echo "$(sed 's/.*run_seconds=\([0-9.]*\).*/\1/' <<<"$line") $(secs "$t0" "$t1") $(sed 's/.*store_wait_seconds=\([0-9.]*\).*/\1/' <<<"$line")"
}

echo "== generating the tree once (${kind[*]:-dense} ${gen[*]:-})"
"$bench" --generate-only "$pristine" "${kind[@]}" "${gen[@]}"
echo "== warming the page cache"
find "$pristine" -type f -print0 | xargs -0 cat >/dev/null
# A first run with the store, untimed, so that the first timed one replaces a run.
fresh
round >/dev/null

with_run=() with_proc=() with_wait=() without_run=() without_proc=()
for ((r = 1; r <= rounds; r++)); do
    # Taking turns, each first in every other round.
    for which in $( ((r % 2)) && echo "with without" || echo "without with"); do
        fresh
        if [[ $which == with ]]; then
            read -r run proc wait <<<"$(round)"
            with_run+=("$run"); with_proc+=("$proc"); with_wait+=("$wait")
            ((r == 1)) && sed -e '/^RESULT /d' -e 's/^/   /' "$work/tess.log"
        else
            read -r run proc wait <<<"$(round --no-undo)"
            without_run+=("$run"); without_proc+=("$proc")
        fi
        echo "round $r, $which the store: run $run s, process $proc s"
    done
done

wr=$(median "${with_run[@]}"); wor=$(median "${without_run[@]}")
wp=$(median "${with_proc[@]}"); wop=$(median "${without_proc[@]}")
echo
echo "medians of $rounds rounds ($(nproc) cores, ${TMPDIR:-/tmp}):"
printf '  %-34s %10s %10s %8s\n' "" "with" "without" "ratio"
printf '  %-34s %10s %10s %8s\n' "run (the Go handler)" "$wr" "$wor" "$(ratio "$wr" "$wor" 3)"
printf '  %-34s %10s %10s %8s\n' "whole process" "$wp" "$wop" "$(ratio "$wp" "$wop" 3)"
printf '  %-34s %10s\n' "wait after the run for the removal" "$(median "${with_wait[@]}")"
