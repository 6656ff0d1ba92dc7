#!/usr/bin/env bash
# Times Preview against grep -rli over one generated tree (20,000 files by
# default, 2% of them holding the find texts, LF line ends), in one
# invocation with a warm page cache, and prints the medians and their ratio;
# then the memory that a run's list of changed files takes when every file
# of such a tree changes.
#   preview_vs_grep.sh [--rounds R] [--bench PATH] [-- GENERATOR OPTIONS]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$here/../build/bench/tessaline_bench"
rounds=5
gen=()
while (($#)); do
    case $1 in
    --rounds) rounds=${2:?--rounds wants a number}; shift 2 ;;
    --bench) bench=${2:?--bench wants a path}; shift 2 ;;
    --) shift; gen=("$@"); break ;;
    *) echo "preview_vs_grep.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[[ -x $bench ]] || { echo "preview_vs_grep.sh: no executable $bench" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-preview-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
usec() { local t=$EPOCHREALTIME; echo "${t//[!0-9]/}"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$bench" --generate-only "$tree" --file-share 0.02 --line-end lf "${gen[@]}"
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

preview=() grep_t=()
for ((r = 1; r <= rounds; r++)); do
    "$bench" --tree "$tree" --preview >"$work/preview.log"
    preview+=("$(sed -n 's/^RESULT run_seconds=\([0-9.]*\).*/\1/p' "$work/preview.log")")
    t0=$(usec)
    LC_ALL=C grep -rli --include='*.htm' -e Widget -e colour -e Lorem "$tree" >"$work/grep.out" || true
    t1=$(usec)
    grep_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e6 }')")
done
sed -e '/^RESULT /d' -e 's/^/   /' "$work/preview.log"
m_p=$(median "${preview[@]}")
m_g=$(median "${grep_t[@]}")
echo "files grep -rli names: $(wc -l <"$work/grep.out")"
echo "medians of $rounds rounds: preview $m_p s, grep -rli (LC_ALL=C) $m_g s, ratio $(awk -v a="$m_p" -v b="$m_g" 'BEGIN { printf "%.2f", a / b }')"

echo "== a preview where every file changes: the memory of the list"
"$bench" --preview "${gen[@]}" | grep -E '^(input|peak memory|changed files kept)'
