#!/usr/bin/env bash
# Times Tessaline's regular expressions against perl -pi and sed -E -i, each
# under xargs -P (one process per core), over copies of the benchmark's
# generated tree, and a literal pair with "Regular expressions" off against
# another build (--old). Two patterns by default: one whose plain prefix finds
# its lines by bytes, and one matched on every line. Every pair replaces each
# match in a line (s///g); the files of Tessaline and perl are compared.
set -euo pipefail

usage() {
    cat <<'EOF2'
usage: regex_compare.sh [--rounds R] [--bench PATH] [--old PATH] [--pattern FIND=REPL]...
                        [-- GENERATOR OPTIONS]
  --rounds R          timed rounds, each on a fresh copy of the tree (5)
  --bench PATH        the tessaline_bench executable (../build/bench/tessaline_bench)
  --old PATH          another tessaline_bench, timed with the literal pair only
  --pattern FIND=REPL a pattern and its replacement, repeatable
                      (default: 'Lorem ([a-z]+)=$1 Lorem' '[0-9]{4}-[0-9]{2}=DATE')
  -- ...              passed to tessaline_bench --generate-only
Temporary files go under ${TMPDIR:-/tmp} and are removed on exit.
EOF2
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$here/../build/bench/tessaline_bench"
old=""
rounds=5
patterns=()
gen=()
while (($#)); do
    case $1 in
    --rounds) rounds=${2:?--rounds wants a number}; shift 2 ;;
    --bench) bench=${2:?--bench wants a path}; shift 2 ;;
    --old) old=${2:?--old wants a path}; shift 2 ;;
    --pattern) patterns+=("${2:?--pattern wants FIND=REPL}"); shift 2 ;;
    --) shift; gen=("$@"); break ;;
    -h | --help) usage; exit 0 ;;
    *) echo "regex_compare.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
[[ -x $bench ]] || { echo "regex_compare.sh: no executable $bench" >&2; exit 2; }
((${#patterns[@]})) || patterns=('Lorem ([a-z]+)=$1 Lorem' '[0-9]{4}-[0-9]{2}=DATE')
literal='Lorem=LOREM'

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-regex-XXXXXX")
trap 'rm -rf "$work"' EXIT
pristine="$work/pristine"
copy="$work/copy"
source "$here/timing.sh"

tess() { # executable [options]: the run's seconds
    local exe=$1
    shift
    "$exe" --tree "$copy" --no-undo --all-in-line "$@" >"$work/tess.log" 2>"$work/tess.err" \
        || { cat "$work/tess.log" "$work/tess.err" >&2; exit 1; }
    sync
    sed -n 's/^RESULT run_seconds=\([0-9.]*\).*/\1/p' "$work/tess.log"
}
timed() { # command...: its seconds
    local t0 t1
    t0=$(usec)
    "$@"
    t1=$(usec)
    sync
    secs "$t0" "$t1"
}

"$bench" --generate-only "$pristine" "${gen[@]}" >/dev/null
files=$(find "$pristine" -type f -name '*.htm' | wc -l)
find "$pristine" -type f -print0 | xargs -0 cat >/dev/null
cores=$(nproc)
per_batch=$(((files + 4 * cores - 1) / (4 * cores)))
echo "tree: $files files; $cores cores; xargs -P $cores -n $per_batch; $rounds rounds, medians"
each() { (cd "$copy" && find . -type f -name '*.htm' -print0 | xargs -0 -P "$cores" -n "$per_batch" "$@"); }

for p in "${patterns[@]}"; do
    find=${p%%=*}
    repl=${p#*=}
    perl_repl=${repl//\$\{/\$+\{}
    t=() pe=() se=()
    for ((r = 1; r <= rounds; r++)); do
        fresh
        t+=("$(tess "$bench" --regex --match-case --pair "$find=$repl")")
        ((r == 1)) && mv "$copy" "$work/tess-out"
        fresh
        pe+=("$(timed each perl -CSD -pi -e "s/$find/$perl_repl/g")")
        if ((r == 1)); then
            same=$(diff -rq "$work/tess-out" "$copy" >/dev/null && echo "identical" || echo "DIFFER")
            rm -rf "$work/tess-out"
        fi
        fresh
        se+=("$(timed each sed -E -i "s/$find/$repl/g")")
    done
    mt=$(median "${t[@]}") mp=$(median "${pe[@]}") ms=$(median "${se[@]}")
    echo "pattern '$find' -> '$repl' (files beside perl's: $same)"
    echo "  Tessaline run ${mt} s; perl -pi ${mp} s ($(ratio "$mt" "$mp") x); sed -E -i ${ms} s ($(ratio "$mt" "$ms") x)"
done

if [[ -n $old ]]; then
    n=() o=()
    for ((r = 1; r <= rounds; r++)); do
        fresh
        n+=("$(tess "$bench" --pair "$literal")")
        fresh
        o+=("$(tess "$old" --pair "$literal")")
    done
    mn=$(median "${n[@]}") mo=$(median "${o[@]}")
    echo "literal '$literal', Regular expressions off: this build ${mn} s; the other ${mo} s ($(ratio "$mn" "$mo" 3) x)"
fi
