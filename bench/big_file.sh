#!/usr/bin/env bash
# Times the rewrite of one large file (1 GiB by default, generated once) with
# one pair: each round on a fresh copy, in the page cache and written out
# first, so that no earlier round's writing is still going on. With --old,
# an older build takes its turn in every round, so that both see the same
# disk. Prints each round's seconds, MB/s and the process's peak RSS
# (ru_maxrss, as the benchmark reports it), then the medians.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: big_file.sh [--rounds R] [--mb N] [--bench PATH] [--old PATH] [--pair FIND=REPL]
                   [--workers N] [--line-end crlf|lf] [--no-undo]
  --rounds R       timed rounds (5)
  --mb N           the file's size in MiB (1024)
  --bench PATH     the tessaline_bench executable (../build/bench/tessaline_bench)
  --old PATH       another tessaline_bench (an older build), timed in turn with it
  --pair FIND=REPL the pair (colour=color)
  --workers N      workers of the run (as the machine says)
  --line-end E     the file's line ends, crlf or lf (crlf)
  --no-undo        keep no old file for Undo
Temporary files go under ${TMPDIR:-/tmp} and are removed on exit.
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$here/../build/bench/tessaline_bench"
old=""
rounds=5
mb=1024
pair=colour=color
workers=()
lineEnd=crlf
noUndo=()
while (($#)); do
    case $1 in
    --rounds) rounds=${2:?--rounds wants a number}; shift 2 ;;
    --mb) mb=${2:?--mb wants a number}; shift 2 ;;
    --bench) bench=${2:?--bench wants a path}; shift 2 ;;
    --old) old=${2:?--old wants a path}; shift 2 ;;
    --pair) pair=${2:?--pair wants FIND=REPL}; shift 2 ;;
    --workers) workers=(--workers "${2:?--workers wants a number}"); shift 2 ;;
    --line-end) lineEnd=${2:?--line-end wants crlf or lf}; shift 2 ;;
    --no-undo) noUndo=(--no-undo); shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "big_file.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "big_file.sh: --rounds wants a whole number >= 1" >&2; exit 2; }
[[ -x $bench ]] || { echo "big_file.sh: no executable $bench (build the tessaline_bench target)" >&2; exit 2; }
[[ -z $old || -x $old ]] || { echo "big_file.sh: no executable $old" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-big-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" --generate-only "$work/gen" --single-file-mb "$mb" --pair "$pair" --line-end "$lineEnd"
bytes=$(stat -c %s "$work/gen/big.htm")
builds=("$bench")
[[ -n $old ]] && builds+=("$old")
declare -A seconds
for ((r = 1; r <= rounds; ++r)); do
    # Each build goes first in every other round: the first after a round
    # meets what the one before left to the disk.
    order=("${builds[@]}")
    ((r % 2)) || order=($(printf '%s\n' "${builds[@]}" | tac))
    for b in "${order[@]}"; do
        rm -rf "$work/run"
        mkdir -p "$work/run/tree"
        cp "$work/gen/big.htm" "$work/run/tree/"
        sync
        out=$("$b" --tree "$work/run/tree" --pair "$pair" "${workers[@]}" "${noUndo[@]}" 2>&1)
        s=$(sed -nE 's/^RESULT run_seconds=([0-9.]+).*/\1/p' <<<"$out")
        rss=$(sed -nE 's/^RESULT .*maxrss_kb=([0-9]+).*/\1/p' <<<"$out")
        [[ -n $s ]] || { echo "$out" >&2; exit 1; }
        awk -v b="$b" -v r="$r" -v s="$s" -v n="$bytes" -v k="$rss" 'BEGIN {
            printf "%s round %d: %.3f s, %.1f MB/s, peak RSS %.1f MiB\n", b, r, s, n / 1e6 / s, k / 1024 }'
        seconds[$b]+=" $s"
    done
done
for b in "${builds[@]}"; do
    read -ra all <<<"${seconds[$b]}"
    median=$(printf '%s\n' "${all[@]}" | sort -g | awk '{ v[NR] = $1 } END {
        print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    awk -v b="$b" -v s="$median" -v n="$bytes" 'BEGIN {
        printf "%s: median %.3f s, %.1f MB/s\n", b, s, n / 1e6 / s }'
done
