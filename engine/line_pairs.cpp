#include "engine/line_pairs.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

using Pair = ReplacePair;

namespace {

// The pattern's next match from `from` on that counts: with whole words,
// one bounded as a literal text is, the others giving way to the next start.
bool NextMatch(TextView line, const Pair& pair, std::size_t from, bool notEmptyAt, PatternMatch& m)
{
    for (;;) {
        if (!pair.pattern->Find(line, from, notEmptyAt, m))
            return false;
        if (!pair.how.wholeWord || m.end == m.begin
            || IsWholeWordAt(line, m.begin, m.end - m.begin))
            return true;
        from = m.begin + 1;
        notEmptyAt = false;
    }
}

// Every stretch the pair finds in the line, the first at `at` (1-based)
// where that is known, only the first unless how.allInLine; and what each
// is replaced by when that depends on it. After a pattern's empty match the
// next may not be empty where it ended, and else begins a character on, so
// that every place in the line is tried once.
void Occurrences(TextView line, const Pair& pair, std::int64_t at, std::vector<Stretch>& found,
    std::vector<Text>& puts)
{
    found.clear();
    puts.clear();
    if (pair.pattern) {
        PatternMatch m;
        std::size_t from = 0;
        bool notEmptyAt = false;
        while (from <= line.size()) {
            if (!NextMatch(line, pair, from, notEmptyAt, m)) {
                if (!notEmptyAt || from >= line.size())
                    break;
                from += IsHighSurrogate(line[from]) && from + 1 < line.size()
                        && IsLowSurrogate(line[from + 1])
                    ? 2
                    : 1;
                notEmptyAt = false;
                continue;
            }
            found.push_back({ m.begin, m.end });
            Text put = pair.pattern->Expand(pair.replace, line, m);
            puts.push_back(pair.how.keepCase ? KeepCase(line.substr(m.begin, m.end - m.begin), put)
                                             : std::move(put));
            if (!pair.how.allInLine)
                break;
            from = m.end;
            notEmptyAt = m.end == m.begin;
        }
        return;
    }
    const std::size_t length = pair.foldedFind.size();
    for (std::int64_t p = at != 0 ? at : PositionFound(line, pair, 0); p != 0;) {
        const std::size_t start = std::size_t(p - 1);
        found.push_back({ start, start + length });
        if (pair.how.keepCase)
            puts.push_back(KeepCase(line.substr(start, length), pair.replace));
        if (!pair.how.allInLine || length == 0)
            break;
        p = PositionFound(line, pair, start + length);
    }
}

// The stretches found replaced in the line, by `puts` where there are those.
void ReplaceStretches(
    Text& line, const Pair& pair, const std::vector<Stretch>& found, const std::vector<Text>& puts)
{
    auto put = [&](std::size_t k) -> const Text& { return puts.empty() ? pair.replace : puts[k]; };
    if (found.size() == 1) {
        line.replace(found[0].from, found[0].to - found[0].from, put(0));
        return;
    }
    Text out;
    out.reserve(line.size() + 2 * pair.replace.size());
    std::size_t from = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        out.append(line, from, found[k].from - from);
        out += put(k);
        from = found[k].to;
    }
    out.append(line, from, Text::npos);
    line.swap(out);
}

} // namespace

std::optional<Pair> PairOf(
    const Text& find, Text replace, const MatchOptions& how, bool regex, Text& error)
{
    if (!regex)
        return Pair { how.matchCase ? find : FoldText(find), std::move(replace), how, nullptr,
            find };
    std::shared_ptr<const Pattern> pattern = Pattern::Compile(find, !how.matchCase, error);
    if (!pattern)
        return std::nullopt;
    return Pair { find, std::move(replace), how, std::move(pattern), find };
}

std::int64_t PositionFound(TextView line, const Pair& pair, std::size_t from)
{
    if (pair.pattern) {
        PatternMatch m;
        return NextMatch(line, pair, from, false, m) ? std::int64_t(m.begin) + 1 : 0;
    }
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
    if (PutsComputed(pair)) {
        std::vector<Stretch> found;
        std::vector<Text> puts;
        Occurrences(line, pair, pair.pattern ? 0 : at, found, puts);
        ReplaceStretches(line, pair, found, puts);
        return;
    }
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
// `found` and `puts` come with those of pair `first`, for a pattern.
LineMarks NotedLine(Text& line, const std::vector<Pair>& pairs, std::size_t first, std::int64_t at,
    std::int64_t number, std::vector<Stretch>& found, std::vector<Text>& puts)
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
    std::vector<std::size_t> place; // where each piece begins in the line as it is
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        // `puts`: what each replaces it by, where it depends on it.
        if (i != first || !pair.pattern)
            Occurrences(line, pair, i == first ? at : 0, found, puts);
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
            next.push_back({ puts.empty() ? pair.replace.size() : puts[j].size(), true, 0 });
        }
        pieces = std::move(next);
        ReplaceStretches(line, pair, found, puts);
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

bool AnyPairFinds(TextView line, const std::vector<Pair>& pairs, std::int64_t number)
try {
    // The line is as it was up to the first pair that finds anything.
    for (const Pair& pair : pairs)
        if (PositionFound(line, pair, 0) != 0)
            return true;
    return false;
} catch (PatternTooLong& e) {
    e.line = number;
    throw;
}

bool ApplyPairs(Text& line, const std::vector<Pair>& pairs, std::size_t first, std::int64_t number)
try {
    bool found = false;
    std::vector<Stretch> stretches;
    std::vector<Text> puts;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        if (pair.pattern) {
            // Each match found once: the first says whether there are any.
            Occurrences(line, pair, 0, stretches, puts);
            if (stretches.empty())
                continue;
            found = true;
            ReplaceStretches(line, pair, stretches, puts);
            continue;
        }
        std::int64_t p = PositionFound(line, pair, 0);
        if (p == 0)
            continue;
        found = true;
        ReplaceAt(line, pair, p);
    }
    return found;
} catch (PatternTooLong& e) {
    e.line = number;
    throw;
}

bool ApplyPairsNoted(
    Text& line, const std::vector<Pair>& pairs, std::int64_t number, FileChange& change)
try {
    std::vector<Stretch> found;
    std::vector<Text> puts;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::int64_t p = 0;
        if (pairs[i].pattern) {
            Occurrences(line, pairs[i], 0, found, puts);
            if (found.empty())
                continue;
        } else if ((p = PositionFound(line, pairs[i], 0)) == 0) {
            continue;
        }
        // The line is still as read: nothing before pair i found anything.
        AddMarks(change, NotedLine(line, pairs, i, p, number, found, puts));
        return true;
    }
    return false;
} catch (PatternTooLong& e) {
    e.line = number;
    throw;
}
