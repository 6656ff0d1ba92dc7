#!/usr/bin/env bash
# Reads the includes of every file of the product and fails where one
# points up the order of tools/layers.txt, names no layer, brings Qt in
# outside qt/, or closes a circle of includes; each is named with its file
# and line.
#   tools/check_layers.sh [SOURCE_DIR]
set -euo pipefail

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
mapfile -t layers < <(grep -v -e '^#' -e '^[[:space:]]*$' tools/layers.txt)

# One record a line: the file, the line's number, whether the name came in
# quotes or angle brackets, and the included name.
includes() {
    local layer
    for layer in "${layers[@]}"; do
        find "$layer" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print
    done | LC_ALL=C sort | while read -r file; do
        awk -v file="$file" '
            match($0, /^[ \t]*#[ \t]*include[ \t]*["<][^">]+[">]/) {
                s = substr($0, RSTART, RLENGTH)
                sub(/^[ \t]*#[ \t]*include[ \t]*/, "", s)
                print file, FNR, substr(s, 1, 1), substr(s, 2, length(s) - 2)
            }' "$file"
    done
}

includes | awk -v order="${layers[*]}" '
    BEGIN {
        n = split(order, names, " ")
        for (i = 1; i <= n; i++)
            rank[names[i]] = i
    }
    {
        file = $1; line = $2; quote = $3; name = $4
        own = file; sub(/\/.*/, "", own)
        to = name; sub(/\/.*/, "", to)
        if (quote == "<") {
            if (name ~ /^Q/ && own != "qt") {
                printf "%s:%s: includes <%s>: Qt belongs to qt/ alone\n", file, line, name
                bad = 1
            }
            if (!(to in rank) || index(name, "/") == 0)
                next
        } else if (index(name, "/") == 0 || !(to in rank)) {
            printf "%s:%s: includes \"%s\", which names no layer (folder/file.h)\n", file, line, name
            bad = 1
            next
        }
        if (rank[to] > rank[own]) {
            printf "%s:%s: includes \"%s\": %s/ lies above %s/\n", file, line, name, to, own
            bad = 1
        }
        edges[file] = edges[file] " " name
        where[file, name] = line
        if (!(file in nodes))
            files[++count] = file
        nodes[file] = 1
    }
    # A depth-first walk over the includes; a file met again while it is
    # still on the walk closes a circle, told from that file round to it.
    function walk(f,    list, k, m, g, i, circle) {
        state[f] = 1
        path[++depth] = f
        m = split(edges[f], list, " ")
        for (k = 1; k <= m; k++) {
            g = list[k]
            if (state[g] == 1) {
                circle = ""
                for (i = depth; path[i] != g; i--)
                    ;
                for (; i <= depth; i++)
                    circle = circle (circle == "" ? "" : ", ") path[i] ":" \
                        where[path[i], (i < depth ? path[i + 1] : g)] ": includes \"" \
                        (i < depth ? path[i + 1] : g) "\""
                printf "%s: a circle\n", circle
                bad = 1
            } else if (state[g] == 0 && g in nodes)
                walk(g)
        }
        depth--
        state[f] = 2
    }
    END {
        for (k = 1; k <= count; k++)
            if (state[files[k]] == 0)
                walk(files[k])
        exit bad
    }'
