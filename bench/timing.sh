# Shared by the benchmark scripts: times, medians, ratios, and a fresh copy.
# Source it after setting $pristine and $copy.

# Microseconds, whatever the locale's decimal point.
usec() { local t=$EPOCHREALTIME; echo "${t//[!0-9]/}"; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# a / b with `places` decimals (2).
ratio() { awk -v a="$1" -v b="$2" -v p="${3:-2}" 'BEGIN { if (b > 0) printf "%.*f", p, a / b; else printf "n/a" }'; }

# A fresh copy, written out to disk before anything is timed on it.
fresh() {
    rm -rf "$copy"
    cp -a "$pristine" "$copy"
    sync
}
