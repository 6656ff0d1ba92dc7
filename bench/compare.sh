#!/usr/bin/env bash
# Times Tessaline against GNU sed -i (one process, and one per core through
# xargs -P), sd (with one pair, where it is installed) and cp -a (and, if
# given, an older build of Tessaline) over copies of generated trees, and prints the medians and
# their ratios. Tessaline is timed as a user runs it, each run keeping the old files for Undo
# and replacing the run before, and without the undo store (--no-undo). Two trees by default: every file holding find texts, with CR LF
# line ends; and 2% of the files holding them, with LF line ends.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: compare.sh [--rounds R] [--bench PATH] [--old PATH] [--trees WHICH] [--pair FIND=REPL]...
                  [-- GENERATOR OPTIONS]
  --rounds R       timed rounds, each on a fresh copy of the tree (3)
  --bench PATH     the tessaline_bench executable (../build/bench/tessaline_bench)
  --old PATH       another tessaline_bench (an older build), timed the same way
  --trees WHICH    all: every file holds find texts, CR LF line ends;
                   sparse: 2% of the files hold them, LF line ends; both (both)
  --pair FIND=REPL a pair, repeatable (Widget=Gadget colour=color Lorem=LOREM)
  -- ...           passed to tessaline_bench --generate-only for every tree (--dirs 20, ...)
Temporary files go under ${TMPDIR:-/tmp} and are removed on exit.
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$here/../build/bench/tessaline_bench"
old=""
rounds=3
trees=both
pairs=()
gen=()
while (($#)); do
    case $1 in
    --rounds) rounds=${2:?--rounds wants a number}; shift 2 ;;
    --bench) bench=${2:?--bench wants a path}; shift 2 ;;
    --old) old=${2:?--old wants a path}; shift 2 ;;
    --trees) trees=${2:?--trees wants all, sparse or both}; shift 2 ;;
    --pair) pairs+=("${2:?--pair wants FIND=REPL}"); shift 2 ;;
    --) shift; gen=("$@"); break ;;
    -h | --help) usage; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: --rounds wants a whole number >= 1" >&2; exit 2; }
[[ -x $bench ]] || { echo "compare.sh: no executable $bench (build the tessaline_bench target)" >&2; exit 2; }
[[ -z $old || -x $old ]] || { echo "compare.sh: no executable $old" >&2; exit 2; }
case $trees in
all) tree_kinds=(all) ;;
sparse) tree_kinds=(sparse) ;;
both) tree_kinds=(all sparse) ;;
*) echo "compare.sh: --trees wants all, sparse or both" >&2; exit 2 ;;
esac
((${#pairs[@]})) || pairs=(Widget=Gadget colour=color Lorem=LOREM)

# The same pairs for both: sed's s///I also replaces the first occurrence per
# line and applies the expressions in order, each to the line as changed.
bre_escape() { printf '%s' "$1" | sed -e 's/[]\/$*.^[]/\\&/g'; }
repl_escape() { printf '%s' "$1" | sed -e 's/[\/&]/\\&/g'; }
sed_args=()
bench_pairs=()
for p in "${pairs[@]}"; do
    [[ $p == ?*=* ]] || { echo "compare.sh: --pair wants FIND=REPL: $p" >&2; exit 2; }
    sed_args+=(-e "s/$(bre_escape "${p%%=*}")/$(repl_escape "${p#*=}")/I")
    bench_pairs+=(--pair "$p")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
pristine="$work/pristine"
copy="$work/copy"

source "$here/timing.sh"


# One run of a tessaline_bench over the copy: its run time and the whole
# process's time to stdout, its report to $work/tess.log.
tess_round() { # executable [options]
    local t0 t1 run exe=$1
    shift
    t0=$(usec)
    if ! "$exe" --tree "$copy" "${bench_pairs[@]}" "$@" >"$work/tess.log" 2>"$work/tess.err"; then
        cat "$work/tess.log" "$work/tess.err" >&2
        exit 1
    fi
    t1=$(usec)
    sync
    run=$(sed -n 's/^RESULT run_seconds=\([0-9.]*\).*/\1/p' "$work/tess.log")
    [[ -n $run ]] || { cat "$work/tess.log" >&2; exit 1; }
    echo "$run $(secs "$t0" "$t1")"
}

# Files that differ between two trees, as a short text.
differ() {
    if diff -rq "$1" "$2" >"$work/diff.log"; then
        echo "yes"
    else
        echo "NO ($(wc -l <"$work/diff.log") files differ, e.g. $(head -1 "$work/diff.log"))"
    fi
}

# Files of the copy whose inode is not the pristine tree's copy's: written.
count_written() { # inode list taken before, tree
    (cd "$2" && find . -type f -name '*.htm' -printf '%i %p\n' | sort) | comm -13 "$1" - | wc -l
}

compare_tree() { # kind
    local kind=$1 gen_kind=()
    case $kind in
    all) gen_kind=() ;;
    sparse) gen_kind=(--file-share 0.02 --line-end lf) ;;
    esac
    rm -rf "$pristine" "$copy"
    echo
    echo "==== tree: $([[ $kind == all ]] && echo "every file holds find texts, CR LF line ends" || echo "2% of the files hold find texts, LF line ends")"
    echo "== generating the tree once (${gen_kind[*]} ${gen[*]:-})"
    "$bench" --generate-only "$pristine" "${bench_pairs[@]}" "${gen_kind[@]}" "${gen[@]}"
    local files bytes
    files=$(find "$pristine" -type f -name '*.htm' | wc -l)
    bytes=$(find "$pristine" -type f -name '*.htm' -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
    echo "tree: $files files, $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB"

    # The page cache cannot be dropped without privileges: warm it instead, so
    # that every tool reads from memory.
    echo "== warming the page cache: reading the pristine tree once"
    find "$pristine" -type f -print0 | xargs -0 cat >/dev/null

    # One sed process for all files: the whole argument room, and relative names.
    local xargs_room sed_procs have_utf8=false
    xargs_room=$(xargs --show-limits -r </dev/null 2>&1 | sed -n 's/^Maximum length of command we could actually use: //p')
    sed_procs=$(cd "$pristine" && find . -type f -name '*.htm' -print0 | xargs -0 -s "$xargs_room" echo | wc -l)
    echo "sed runs as $sed_procs process(es); sed expressions: ${sed_args[*]}"
    if locale -a 2>/dev/null | grep -qix 'c\.utf-\?8'; then have_utf8=true; fi

    # sed on every core, in batches small enough to keep all of them busy.
    local cores per_batch
    cores=$(nproc)
    per_batch=$(((files + 4 * cores - 1) / (4 * cores)))
    ((per_batch >= 1)) || per_batch=1
    # sd replaces every occurrence, not the first per line, so its files are
    # not compared: it is timed only, and only with one pair.
    local sd_note=""
    if ! command -v sd >/dev/null; then
        sd_note="sd not installed (Debian package sd)"
    elif ((${#pairs[@]} != 1)); then
        sd_note="sd timed only with one pair (--pair FIND=REPL)"
    fi

    local tess_run=() tess_proc=() nu_run=() old_run=() old_proc=() sed_c=() sed_u=() sed_p=() sd_t=() cp_t=()
    local identical="not checked" old_identical="not checked" written="not counted" r run proc times
    for ((r = 1; r <= rounds; r++)); do
        # (a) Tessaline: the run as it reports it, and the whole process.
        fresh
        (cd "$copy" && find . -type f -name '*.htm' -printf '%i %p\n' | sort) >"$work/inodes"
        # The store lives on from round to round, so that each run replaces
        # the run before as a user's next Go does.
        times=$(tess_round "$bench" --state "$work/state")
        read -r run proc <<<"$times"
        tess_run+=("$run")
        tess_proc+=("$proc")
        if ((r == 1)); then
            echo "== Tessaline, round 1:"
            sed -e '/^RESULT /d' -e 's/^/   /' "$work/tess.log"
            written=$(count_written "$work/inodes" "$copy")
            mv "$copy" "$work/tessaline-output"
        fi

        # (a2) Tessaline keeping nothing for Undo: every rename frees the old file.
        fresh
        times=$(tess_round "$bench" --no-undo)
        read -r run proc <<<"$times"
        nu_run+=("$run")

        # (b) The older build, if given.
        if [[ -n $old ]]; then
            fresh
            times=$(tess_round "$old")
            read -r run proc <<<"$times"
            old_run+=("$run")
            old_proc+=("$proc")
            if ((r == 1)); then
                echo "== the older build, round 1:"
                sed -e '/^RESULT /d' -e 's/^/   /' "$work/tess.log"
                old_identical=$(differ "$work/tessaline-output" "$copy")
            fi
        fi

        # (c) GNU sed -i, byte-wise (C locale), then as in a UTF-8 locale.
        fresh
        local t0 t1
        t0=$(usec)
        (cd "$copy" && find . -type f -name '*.htm' -print0 | LC_ALL=C xargs -0 -s "$xargs_room" sed -i "${sed_args[@]}")
        t1=$(usec)
        sync
        sed_c+=("$(secs "$t0" "$t1")")
        if ((r == 1)); then
            identical=$(differ "$work/tessaline-output" "$copy")
            rm -rf "$work/tessaline-output"
        fi
        if $have_utf8; then
            fresh
            t0=$(usec)
            (cd "$copy" && find . -type f -name '*.htm' -print0 | LC_ALL=C.UTF-8 xargs -0 -s "$xargs_room" sed -i "${sed_args[@]}")
            t1=$(usec)
            sync
            sed_u+=("$(secs "$t0" "$t1")")
        fi

        # (d) sed -i on every core, and sd.
        fresh
        t0=$(usec)
        (cd "$copy" && find . -type f -name '*.htm' -print0 | LC_ALL=C xargs -0 -P "$cores" -n "$per_batch" sed -i "${sed_args[@]}")
        t1=$(usec)
        sync
        sed_p+=("$(secs "$t0" "$t1")")
        if [[ -z $sd_note ]]; then
            fresh
            t0=$(usec)
            (cd "$copy" && find . -type f -name '*.htm' -print0 | xargs -0 -s "$xargs_room" sd -s -f i "${pairs[0]%%=*}" "${pairs[0]#*=}")
            t1=$(usec)
            sync
            sd_t+=("$(secs "$t0" "$t1")")
        fi

        # (e) cp -a: the floor of reading and writing every byte once.
        rm -rf "$copy"
        sync
        t0=$(usec)
        cp -a "$pristine" "$copy"
        t1=$(usec)
        sync
        cp_t+=("$(secs "$t0" "$t1")")

        printf 'round %d: tessaline run %ss (process %ss), without the undo store %ss%s, sed C %ss%s, sed on %d cores %ss%s, cp -a %ss\n' "$r" "${tess_run[-1]}" "${tess_proc[-1]}" "${nu_run[-1]}" \
            "$([[ -n $old ]] && printf ', older build run %ss (process %ss)' "${old_run[-1]}" "${old_proc[-1]}")" \
            "${sed_c[-1]}" "$($have_utf8 && printf ', sed UTF-8 %ss' "${sed_u[-1]}")" "$cores" "${sed_p[-1]}" \
            "$([[ -z $sd_note ]] && printf ', sd %ss' "${sd_t[-1]}")" "${cp_t[-1]}"
    done

    local m_run m_proc m_sed m_cp m_sedu m_old m_oldp
    m_run=$(median "${tess_run[@]}")
    m_proc=$(median "${tess_proc[@]}")
    m_sed=$(median "${sed_c[@]}")
    m_cp=$(median "${cp_t[@]}")
    echo "== medians of $rounds round(s), page cache warm, each on a fresh copy (copying not timed)"
    echo "tessaline run (BtnGo_Click, as reported): $m_run s  ($(awk -v b="$bytes" -v t="$m_run" 'BEGIN { printf "%.1f", b / 1e6 / t }') MB/s)"
    local m_nu
    m_nu=$(median "${nu_run[@]}")
    echo "tessaline run without the undo store:      $m_nu s  (--no-undo)"
    echo "tessaline whole process:                   $m_proc s  (start-up, tree walks for the byte count)"
    if [[ -n $old ]]; then
        m_old=$(median "${old_run[@]}")
        m_oldp=$(median "${old_proc[@]}")
        echo "older build run:                           $m_old s"
        echo "older build whole process:                 $m_oldp s"
    fi
    echo "sed -i, LC_ALL=C:                          $m_sed s"
    if $have_utf8; then
        m_sedu=$(median "${sed_u[@]}")
        echo "sed -i, LC_ALL=C.UTF-8:                    $m_sedu s"
    fi
    local m_sedp m_sd=""
    m_sedp=$(median "${sed_p[@]}")
    echo "sed -i on $cores cores (xargs -P $cores, C):     $m_sedp s"
    if [[ -z $sd_note ]]; then
        m_sd=$(median "${sd_t[@]}")
        echo "sd -s -f i:                                $m_sd s"
    else
        echo "sd:                                        not timed: $sd_note"
    fi
    echo "cp -a:                                     $m_cp s"
    echo "ratios: tessaline/sed(C) $(ratio "$m_run" "$m_sed") (process $(ratio "$m_proc" "$m_sed")),$($have_utf8 && printf ' tessaline/sed(UTF-8) %s,' "$(ratio "$m_run" "$m_sedu")") tessaline/cp $(ratio "$m_run" "$m_cp") (process $(ratio "$m_proc" "$m_cp"))"
    echo "ratios: tessaline/sed on $cores cores $(ratio "$m_run" "$m_sedp")$([[ -n $m_sd ]] && printf ', tessaline/sd %s' "$(ratio "$m_run" "$m_sd")")"
    echo "ratios without the undo store: tessaline/sed(C) $(ratio "$m_nu" "$m_sed"), tessaline/sed on $cores cores $(ratio "$m_nu" "$m_sedp")$([[ -n $m_sd ]] && printf ', tessaline/sd %s' "$(ratio "$m_nu" "$m_sd")")"
    [[ -n $old ]] && echo "ratio: tessaline/older build $(ratio "$m_run" "$m_old") (process $(ratio "$m_proc" "$m_oldp"))"
    echo "files tessaline wrote (round 1, a new inode): $written of $files"
    echo "outputs of tessaline and sed identical (round 1): $identical"
    [[ -n $old ]] && echo "outputs of tessaline and the older build identical (round 1): $old_identical"
    return 0
}

for kind in "${tree_kinds[@]}"; do
    compare_tree "$kind"
done
