#include "engine/line_pairs.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

using Pair = ReplacePair;

std::int64_t PositionFound(TextView line, const Pair& pair, std::size_t from)
{
    const Text& find = pair.foldedFind;
    if (!pair.how.matchCase && !pair.how.wholeWord && from == 0)
        return PositionOfFolded(line, find);
    for (;;) {
        const std::int64_t p = pair.how.matchCase ? PositionOfFrom(line, find, from)
                                                  : PositionOfFoldedFrom(line, find, from);
        if (p == 0 || !pair.how.wholeWord || find.empty()
            || IsWholeWordAt(line, std::size_t(p - 1), find.size()))
            return p;
        from = std::size_t(p);
    }
}

namespace {

// The pair found at `at` replaced in the line, as its options say.
void ReplaceAt(Text& line, const Pair& pair, std::int64_t at)
{
    ReplaceFound(line, at, pair.foldedFind.size(), pair.replace, pair.how.allInLine,
        [&pair](const Text& l, std::size_t from) { return PositionFound(l, pair, from); });
}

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
// the text as read (with its place there) or replaced text; the stretches
// taken from the line as read and put into it, for the line to be marked
// when it is shown. The line as read is not copied (it may be most of the
// memory there is).
LineMarks NotedLine(Text& line, const std::vector<Pair>& pairs, std::size_t first, std::int64_t at,
    std::int64_t number)
{
    struct Piece {
        std::size_t size;
        bool replaced;
        std::size_t origin; // where an unreplaced piece stood in the line read
    };
    const std::size_t readSize = line.size();
    std::vector<Piece> pieces { { readSize, false, 0 } };
    std::vector<Stretch> taken;
    // The excerpt of the line read ends within LineWidthKept of the first
    // stretch taken: what a pair takes beyond that is neither kept nor marked
    // (every occurrence of a short find in a long line would be a lot).
    std::size_t firstTaken = Text::npos;
    std::vector<Stretch> found;
    std::vector<std::size_t> place; // where each piece begins in the line as it is
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        const std::size_t length = pair.foldedFind.size();
        found.clear();
        for (std::int64_t p = i == first ? at : PositionFound(line, pair, 0); p != 0;) {
            const std::size_t start = std::size_t(p - 1);
            found.push_back({ start, start + length });
            if (!pair.how.allInLine || length == 0)
                break;
            p = PositionFound(line, pair, start + length);
        }
        if (found.empty())
            continue;
        place.clear();
        std::size_t to = 0;
        for (const Piece& c : pieces) {
            place.push_back(to);
            to += c.size;
        }
        // The pieces between the stretches found, cut at their edges, and a
        // replaced piece for each stretch. An empty piece at an edge stays
        // on its side; one inside a stretch goes with it.
        std::vector<Piece> next;
        std::size_t q0 = 0; // the first piece that may reach into the gap
        for (std::size_t j = 0; j <= found.size(); ++j) {
            const bool hasLow = j > 0;
            const bool hasHigh = j < found.size();
            const std::size_t low = hasLow ? found[j - 1].to : 0;
            const std::size_t high = hasHigh ? found[j].from : 0;
            for (std::size_t q = q0; q < pieces.size(); ++q) {
                const Piece& c = pieces[q];
                const std::size_t from = place[q];
                const std::size_t end = from + c.size;
                if (hasHigh && (from > high || (from == high && end > from)))
                    break;
                const bool afterLow = !hasLow || end > low || (from == end && from >= low);
                const bool beforeHigh = !hasHigh || from < high || (from == end && from <= high);
                if (!afterLow || !beforeHigh)
                    continue;
                const std::size_t a = hasLow ? std::max(from, low) : from;
                const std::size_t b = hasHigh ? std::min(end, high) : end;
                if (b > a || from == end)
                    next.push_back({ b - a, c.replaced, c.origin + a - from });
            }
            if (!hasHigh)
                break;
            while (q0 < pieces.size() && place[q0] + pieces[q0].size < high)
                ++q0;
            const Stretch& f = found[j];
            for (std::size_t q = q0; q < pieces.size() && place[q] < f.to; ++q) {
                const Piece& c = pieces[q];
                const std::size_t from = place[q];
                const std::size_t a = std::max(from, f.from);
                const std::size_t b = std::min(from + c.size, f.to);
                const std::size_t origin = c.origin + a - from;
                if (a < b && !c.replaced
                    && (firstTaken == Text::npos || origin <= firstTaken + LineWidthKept)) {
                    firstTaken = std::min(firstTaken, origin);
                    taken.push_back({ origin, c.origin + b - from });
                }
            }
            next.push_back({ pair.replace.size(), true, 0 });
        }
        pieces = std::move(next);
        if (found.size() == 1) {
            line.replace(found[0].from, length, pair.replace);
        } else {
            Text out;
            out.reserve(line.size() + 2 * pair.replace.size());
            std::size_t from = 0;
            for (const Stretch& f : found) {
                out.append(line, from, f.from - from);
                out += pair.replace;
                from = f.to;
            }
            out.append(line, from, Text::npos);
            line.swap(out);
        }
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
    return { number, Merged(std::move(taken)), std::move(put) };
}

} // namespace

const std::vector<Pair>& PairsFor(
    const Encoding& encoding, const std::vector<Pair>& pairs, std::vector<Pair>& own)
{
    auto findsByte = [](const Pair& pair) {
        return std::any_of(pair.foldedFind.begin(), pair.foldedFind.end(), IsByteEscape);
    };
    if (!(encoding.IsUtf16() || encoding.IsUtf32())
        || std::none_of(pairs.begin(), pairs.end(), findsByte))
        return pairs;
    own.clear();
    for (const Pair& pair : pairs)
        if (!findsByte(pair))
            own.push_back(pair);
    return own;
}

bool ApplyPairs(Text& line, const std::vector<Pair>& pairs, std::size_t first)
{
    bool found = false;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        std::int64_t p = PositionFound(line, pair, 0);
        if (p == 0)
            continue;
        found = true;
        ReplaceAt(line, pair, p);
    }
    return found;
}

bool ApplyPairsNoted(
    Text& line, const std::vector<Pair>& pairs, std::int64_t number, FileChange& change)
{
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::int64_t p = PositionFound(line, pairs[i], 0);
        if (p == 0)
            continue;
        // The line is still as read: nothing before pair i found anything.
        AddMarks(change, NotedLine(line, pairs, i, p, number));
        return true;
    }
    return false;
}
