#include "engine/line_pairs.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

using Pair = ReplacePair;

namespace {

// Merges stretches that touch or overlap, in order.
std::vector<Stretch> Merged(std::vector<Stretch> stretches)
{
    std::sort(stretches.begin(), stretches.end(),
        [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    std::vector<Stretch> out;
    for (const Stretch& s : stretches) {
        if (!out.empty() && s.from <= out.back().to)
            out.back().to = std::max(out.back().to, s.to);
        else
            out.push_back(s);
    }
    return out;
}

// The pairs from `first` on, found at `at` in the line, applied to the line
// in place, following every stretch: the line as pieces, each a stretch of
// the text as read (with its place there) or replaced text. The line as
// read is not copied (it may be most of the memory there is); what the
// replacements take out of it is kept, to show the line as it was.
LineChange NotedLine(Text& line, const std::vector<Pair>& pairs, std::size_t first, std::int64_t at,
    std::int64_t number)
{
    struct Piece {
        std::size_t size;
        bool replaced;
        std::size_t origin; // where an unreplaced piece stood in the line read
    };
    struct Lost {
        std::size_t origin;
        Text text; // characters of the line read that a find text took
    };
    const std::size_t readSize = line.size();
    std::vector<Piece> pieces { { readSize, false, 0 } };
    std::vector<Stretch> taken;
    std::vector<Lost> lost;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        const std::int64_t p = i == first ? at : PositionOfFolded(line, pair.foldedFind);
        if (p == 0)
            continue;
        const std::size_t start = std::size_t(p - 1);
        const std::size_t end = start + pair.foldedFind.size();
        std::vector<Piece> next;
        std::size_t to = 0;
        for (const Piece& c : pieces) {
            const std::size_t from = to;
            to = from + c.size;
            if (from < start || (from == to && from <= start))
                next.push_back({ std::min(to, start) - from, c.replaced, c.origin });
            const std::size_t a = std::max(from, start);
            const std::size_t b = std::min(to, end);
            if (a < b && !c.replaced) {
                taken.push_back({ c.origin + a - from, c.origin + b - from });
                lost.push_back({ c.origin + a - from, line.substr(a, b - a) });
            }
        }
        next.push_back({ pair.replace.size(), true, 0 });
        to = 0;
        for (const Piece& c : pieces) {
            const std::size_t from = to;
            to = from + c.size;
            if (to > end || (from == to && from >= end)) {
                const std::size_t a = std::max(from, end);
                next.push_back({ to - a, c.replaced, c.origin + a - from });
            }
        }
        pieces = std::move(next);
        line.replace(start, pair.foldedFind.size(), pair.replace);
    }
    std::vector<Stretch> put;
    std::size_t to = 0;
    bool open = false;
    for (const Piece& c : pieces) {
        if (c.replaced && !open)
            put.push_back({ to, to });
        open = c.replaced;
        to += c.size;
        if (open)
            put.back().to = to;
    }
    // The characters of the line read that its excerpt shows: each is still
    // in an unreplaced piece, or was taken by a find text.
    const std::vector<Stretch> marked = Merged(std::move(taken));
    const Stretch shown = ShownStretch(readSize, marked);
    Text before(shown.to - shown.from, u'\0');
    auto fill = [&](std::size_t origin, TextView text) {
        const std::size_t a = std::max(origin, shown.from);
        const std::size_t b = std::min(origin + text.size(), shown.to);
        if (a < b)
            before.replace(a - shown.from, b - a, text.substr(a - origin, b - a));
    };
    to = 0;
    for (const Piece& c : pieces) {
        if (!c.replaced)
            fill(c.origin, TextView(line).substr(to, c.size));
        to += c.size;
    }
    for (const Lost& l : lost)
        fill(l.origin, l.text);
    return { number, MarkedLine(before, readSize, marked), MarkedLine(line, put) };
}

} // namespace

bool ApplyPairs(Text& line, const std::vector<Pair>& pairs, std::size_t first)
{
    bool found = false;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        std::int64_t p = PositionOfFolded(line, pair.foldedFind);
        if (p == 0)
            continue;
        found = true;
        line.replace(std::size_t(p - 1), pair.foldedFind.size(), pair.replace);
    }
    return found;
}

bool ApplyPairsNoted(
    Text& line, const std::vector<Pair>& pairs, std::int64_t number, FileChange& change)
{
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::int64_t p = PositionOfFolded(line, pairs[i].foldedFind);
        if (p == 0)
            continue;
        // The line is still as read: nothing before pair i found anything.
        ++change.linesChanged;
        if (change.lines.size() < LinesKept) {
            change.lines.push_back(NotedLine(line, pairs, i, p, number));
            return true;
        }
        line.replace(std::size_t(p - 1), pairs[i].foldedFind.size(), pairs[i].replace);
        ApplyPairs(line, pairs, i + 1);
        return true;
    }
    return false;
}
