#!/usr/bin/env bash
# What honouring ignore files costs, and what it saves.
#  1. The sparse bench tree made a repository, with a 50-line .gitignore at
#     its root and in every folder whose lines take few of its files or none:
#     the run with --skip-ignored and without, taking turns in one invocation.
#  2. The same tree beside a node_modules of generated files that the root's
#     .gitignore names: the run that honours it against the run that takes
#     every file.
# Each round runs on a fresh copy; the medians and their ratio are printed.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: ignore_cost.sh [--rounds R] [--bench PATH] [--before PATH] [--vendored N]
                      [--only cost|saving] [-- GENERATOR OPTIONS]
  --rounds R    timed rounds of each, on a fresh copy of the tree each (5)
  --bench PATH  the tessaline_bench executable (../build/bench/tessaline_bench)
  --before PATH another build's tessaline_bench, timed the same way in the
                same rounds, taking turns with the first
  --vendored N  files in node_modules for the second measurement (100000),
                generated as the bench tree's are, 100 a folder
  --only WHICH  the first measurement (cost) or the second (saving) alone
  -- ...        passed to tessaline_bench --generate-only for the bench tree
The bench tree is sparse: 2% of its files hold find texts, LF line ends.
Temporary files go under ${TMPDIR:-/tmp} and are removed on exit.
USAGE
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$here/../build/bench/tessaline_bench"
before=
rounds=5
vendored=100000
only=
gen=()
while (($#)); do
    case $1 in
    --rounds) rounds=${2:?--rounds wants a number}; shift 2 ;;
    --bench) bench=${2:?--bench wants a path}; shift 2 ;;
    --before) before=${2:?--before wants a path}; shift 2 ;;
    --vendored) vendored=${2:?--vendored wants a number}; shift 2 ;;
    --only) only=${2:?--only wants cost or saving}; shift 2 ;;
    --) shift; gen=("$@"); break ;;
    -h | --help) usage; exit 0 ;;
    *) echo "ignore_cost.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ignore_cost.sh: --rounds wants a whole number >= 1" >&2; exit 2; }
[[ $vendored =~ ^[1-9][0-9]*$ ]] || { echo "ignore_cost.sh: --vendored wants a whole number >= 1" >&2; exit 2; }
[[ -z $only || $only == cost || $only == saving ]] || { echo "ignore_cost.sh: --only wants cost or saving" >&2; exit 2; }
[[ -x $bench ]] || { echo "ignore_cost.sh: no executable $bench (build the tessaline_bench target)" >&2; exit 2; }
[[ -z $before || -x $before ]] || { echo "ignore_cost.sh: no executable $before" >&2; exit 2; }
command -v git >/dev/null || { echo "ignore_cost.sh: git is needed (to make the repository and count what it ignores)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-ignore-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
copy="$work/copy"
sparse=(--file-share 0.02 --line-end lf)

source "$here/timing.sh"

# Fifty lines in git's forms: comments, blank lines, names, suffixes,
# classes, directory patterns, `**`, anchored paths and negations. Most
# name nothing in the bench tree; in a folder of pages the last few take
# one page and give another back.
ignore_lines() { # the folder's path below the tree, empty for the top
    local below=$1
    cat <<'LINES'
# build output
*.o
*.obj
*.a
*.so
*.dll
*.exe
*.class
*.pyc
__pycache__/
/build/
build-*/
/dist
out/**/*.map
**/tmp/
**/cache/**
**/*.bak
!keep.bak
*.log
!important.log
*.tmp
*.swp
*.sw[op]
*~
.DS_Store
[Tt]humbs.db
desktop.ini

# editors and tools
.idea/
.vscode/
*.iml
.project
.settings/
coverage/
.nyc_output
*.min.js
*.min.css
**/generated/*.htm
doc/**/api/
/vendor/
third_party/**
*.htm.orig
page*.htm.rej
[0-9][0-9][0-9]-*.htm
LINES
    if [[ $below == */dir* ]]; then
        echo "/page0042.htm"
        echo "page00[0-9][0-9].htm.bak"
        echo "/page0007.ht[m]"
        echo "!/page0007.htm"
    else
        echo "/$below*.part"
        echo "**/draft/"
        echo "!**/draft/keep/"
        echo "*.htm~"
    fi
}

# Writes the ignore files into the tree at $1 and makes it a repository.
make_repository() {
    local tree=$1 dir below
    while IFS= read -r -d '' dir; do
        below=${dir#"$tree"}
        below=${below#/}
        [[ -n $below ]] && below+=/
        ignore_lines "$below" >"$dir/.gitignore"
    done < <(find "$tree" -type d -print0)
    git -C "$tree" init -q
}

# What git itself ignores of the tree's pages.
git_ignored() {
    git -C "$1" ls-files --others --ignored --exclude-standard --directory | wc -l
}

# One run over the copy: its time, and the line of its summary that tells
# what was left out.
round() { # executable, extra options
    local program=$1
    shift
    if ! "$program" --tree "$copy" --no-undo "$@" >"$work/tess.log" 2>"$work/tess.err"; then
        cat "$work/tess.log" "$work/tess.err" >&2
        exit 1
    fi
    sed -n 's/.*run_seconds=\([0-9.]*\).*/\1/p' "$work/tess.log"
}

# Times the runs over fresh copies of $pristine with options $1 and $2,
# taking turns, with the build of --before too where given; prints the
# medians.
side_by_side() { # name-a options-a name-b options-b
    local name_a=$1 opts_a=$2 name_b=$3 opts_b=$4 r t
    local -a kinds=(a b) programs=("$bench" "$bench") names=("$name_a" "$name_b")
    local -a options=("$opts_a" "$opts_b")
    if [[ -n $before ]]; then
        kinds+=(c d)
        programs+=("$before" "$before")
        names+=("$name_a, before" "$name_b, before")
        options+=("$opts_a" "$opts_b")
    fi
    local -a runs_a=() runs_b=() runs_c=() runs_d=()
    local n=${#kinds[@]} i k
    # A first run of each, untimed, shows what each leaves out.
    for ((i = 0; i < n; i++)); do
        fresh
        # shellcheck disable=SC2086
        round "${programs[i]}" ${options[i]} >/dev/null
        echo "   ${names[i]}: $(sed -n '/^summary:/,/^message box/p' "$work/tess.log" | sed -e '1d' -e '/^message box/d' | tr -s ' ' | tr '\n' ' ')"
    done
    for ((r = 1; r <= rounds; r++)); do
        # Each round begins with the next of them, so that none is always first.
        for ((k = 0; k < n; k++)); do
            i=$(((r - 1 + k) % n))
            fresh
            # shellcheck disable=SC2086
            t=$(round "${programs[i]}" ${options[i]})
            local -n runs=runs_${kinds[i]}
            runs+=("$t")
            unset -n runs
            echo "round $r, ${names[i]}: run $t s"
        done
    done
    local ma mb
    ma=$(median "${runs_a[@]}"); mb=$(median "${runs_b[@]}")
    echo
    echo "medians of $rounds rounds ($(nproc) cores, ${TMPDIR:-/tmp}):"
    printf '  %-36s %10s %10s %8s\n' "" "$name_a" "$name_b" "ratio"
    printf '  %-36s %10s %10s %8s\n' "run (the Go handler)" "$ma" "$mb" "$(ratio "$ma" "$mb" 3)"
    if [[ -n $before ]]; then
        ma=$(median "${runs_c[@]}"); mb=$(median "${runs_d[@]}")
        printf '  %-36s %10s %10s %8s\n' "run, the build of --before" "$ma" "$mb" "$(ratio "$ma" "$mb" 3)"
    fi
}

if [[ $only != saving ]]; then
    pristine="$work/pristine"
    echo "== the sparse bench tree (${gen[*]:-default size}) with a .gitignore in every folder"
    "$bench" --generate-only "$pristine" "${sparse[@]}" "${gen[@]}" >/dev/null
    make_repository "$pristine"
    pages=$(find "$pristine" -name '*.htm' | wc -l)
    echo "   $(find "$pristine" -name .gitignore | wc -l) ignore files of 50 lines; $pages pages, of which git ignores $(git_ignored "$pristine")"
    find "$pristine" -type f -print0 | xargs -0 cat >/dev/null
    side_by_side "skip-ignored" "--skip-ignored" "every file" ""
    rm -rf "$pristine" "$copy"
fi

if [[ $only != cost ]]; then
    pristine="$work/repository"
    echo
    echo "== the bench tree beside node_modules of $vendored files, which its .gitignore names"
    "$bench" --generate-only "$pristine" "${sparse[@]}" "${gen[@]}" >/dev/null
    "$bench" --generate-only "$pristine/node_modules" "${sparse[@]}" \
        --dirs $(((vendored + 99) / 100)) --files $((vendored < 100 ? vendored : 100)) >/dev/null
    printf 'node_modules/\n*.log\n' >"$pristine/.gitignore"
    git -C "$pristine" init -q
    total=$(find "$pristine" -name '*.htm' | wc -l)
    ignored=$(find "$pristine/node_modules" -name '*.htm' | wc -l)
    share=$(ratio "$ignored" "$total" 3)
    echo "   $total pages, $ignored of them in node_modules: a share of $share ignored"
    find "$pristine" -type f -print0 | xargs -0 cat >/dev/null
    side_by_side "skip-ignored" "--skip-ignored" "every file" ""
    echo "  target: the ratio at most $(awk -v s="$share" 'BEGIN { printf "%.3f", 1 - s }') (faster by the share ignored)"
    rm -rf "$pristine" "$copy"
fi
