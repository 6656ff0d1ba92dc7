#include "engine/replace.h"

#include "engine/file_change.h"
#include "engine/work_directory.h"
#include "platform/errors.h"
#include "platform/file_moves.h"
#include "platform/listing.h"
#include "platform/text_files.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

using namespace Modulo1;

namespace {

using Pair = ReplacePair;

void CloseQuietly(TextHandle& handle)
{
    if (handle) {
        try {
            CloseText(handle);
        } catch (const TessError&) {
        }
        handle = 0;
    }
}

// Applies the pairs, from the one at `first`, to one line; true if any of
// them found its text.
bool ApplyPairs(Text& line, const std::vector<Pair>& pairs, std::size_t first = 0)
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

// One changed line worked out again, following every stretch: the line as
// pieces, each the text as read (with its place there) or replaced text.
LineChange NotedLine(const Text& read, const std::vector<Pair>& pairs, std::int64_t number)
{
    struct Piece {
        Text text;
        bool replaced;
        std::size_t origin; // where an unreplaced piece stood in the line read
    };
    std::vector<Piece> pieces { { read, false, 0 } };
    std::vector<Stretch> taken;
    Text line = read;
    for (const Pair& pair : pairs) {
        std::int64_t p = PositionOfFolded(line, pair.foldedFind);
        if (p == 0)
            continue;
        const std::size_t start = std::size_t(p - 1);
        const std::size_t end = start + pair.foldedFind.size();
        std::vector<Piece> next;
        std::size_t at = 0;
        for (const Piece& c : pieces) {
            const std::size_t from = at;
            const std::size_t to = at + c.text.size();
            at = to;
            if (from < start || (from == to && from <= start))
                next.push_back(
                    { c.text.substr(0, std::min(to, start) - from), c.replaced, c.origin });
            const std::size_t a = std::max(from, start);
            const std::size_t b = std::min(to, end);
            if (a < b && !c.replaced)
                taken.push_back({ c.origin + a - from, c.origin + b - from });
        }
        next.push_back({ pair.replace, true, 0 });
        at = 0;
        for (const Piece& c : pieces) {
            const std::size_t from = at;
            const std::size_t to = at + c.text.size();
            at = to;
            if (to > end || (from == to && from >= end)) {
                const std::size_t a = std::max(from, end);
                next.push_back({ c.text.substr(a - from), c.replaced, c.origin + a - from });
            }
        }
        pieces = std::move(next);
        line.replace(start, pair.foldedFind.size(), pair.replace);
    }
    std::vector<Stretch> put;
    std::size_t at = 0;
    bool open = false;
    for (const Piece& c : pieces) {
        if (c.replaced && !open)
            put.push_back({ at, at });
        open = c.replaced;
        at += c.text.size();
        if (open)
            put.back().to = at;
    }
    return { number, MarkedLine(read, Merged(std::move(taken))), MarkedLine(line, put) };
}

// ApplyPairs, counting a changed line in `change` and keeping the first few.
bool ApplyPairsNoted(
    Text& line, const std::vector<Pair>& pairs, std::int64_t number, FileChange& change)
{
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::int64_t p = PositionOfFolded(line, pairs[i].foldedFind);
        if (p == 0)
            continue;
        // The line is still as read: nothing before pair i found anything.
        ++change.linesChanged;
        if (change.lines.size() < LinesKept)
            change.lines.push_back(NotedLine(line, pairs, number));
        line.replace(std::size_t(p - 1), pairs[i].foldedFind.size(), pairs[i].replace);
        ApplyPairs(line, pairs, i + 1);
        return true;
    }
    return false;
}

// What the pairs would change in the file, read to its end; nothing written.
void NoteChanges(const Text& path, const std::vector<Pair>& pairs, FileChange& change)
{
    TextHandle in = OpenTextRead(path);
    try {
        Text line;
        std::int64_t number = 0;
        while (!AtEndOfText(in)) {
            ReadTextLine(in, line);
            ApplyPairsNoted(line, pairs, ++number, change);
        }
    } catch (...) {
        CloseQuietly(in);
        throw;
    }
    CloseText(in);
}

// Whether a pair finds its text in any line of the file, read up to the
// first where one does. Most files of a run hold nothing to replace: nothing
// at all is written for those, not even the work file.
bool AnyLineReplaced(const Text& path, const std::vector<Pair>& pairs)
{
    TextHandle in = OpenTextRead(path);
    bool replaced = false;
    try {
        Text line;
        while (!replaced && !AtEndOfText(in)) {
            ReadTextLine(in, line);
            replaced = ApplyPairs(line, pairs);
        }
    } catch (...) {
        CloseQuietly(in);
        throw;
    }
    CloseText(in);
    return replaced;
}

} // namespace

std::vector<ReplacePair> PairsInUse()
{
    std::vector<ReplacePair> pairs;
    for (float j = 0; j < PairCount; ++j) {
        Text find = Form1::fncGetFind(j);
        Text replace = Form1::fncGetReplace(j);
        if (!find.empty())
            pairs.push_back({ FoldText(find), std::move(replace) });
    }
    return pairs;
}

bool RewriteFile(const Text& strFilename, const std::vector<Pair>& pairs, const Text& workFile,
    bool writeNothing, FileChange& change)
{
    // What cannot be replaced is refused before anything is written for it.
    std::int32_t attributes = AttributesOf(strFilename);
    if (attributes & Attr::Directory)
        RaiseAccessError(strFilename, u"is a directory");
    if (attributes & Attr::ReadOnly)
        RaiseAccessError(strFilename, u"is read-only");

    if (writeNothing) {
        try {
            NoteChanges(strFilename, pairs, change);
        } catch (const std::bad_alloc&) {
            RaiseError(ErrNo::OutOfMemory,
                u"not enough memory for a line of " + NumberText(LongestLineMegabytes(strFilename))
                    + u" MB");
        }
        return change.linesChanged > 0;
    }
    bool replaced = false;
    TextHandle in = 0;
    TextHandle out = 0;
    try {
        if (!AnyLineReplaced(strFilename, pairs))
            return false;
        // Read again, and written this time. Should the file have changed
        // since, what this reading finds counts.
        in = OpenTextRead(strFilename);
        out = OpenTextWrite(workFile);
        Text line;
        LineEnd end;
        std::int64_t number = 0;
        while (!AtEndOfText(in)) {
            ReadTextLine(in, line, end);
            replaced = ApplyPairsNoted(line, pairs, ++number, change) || replaced;
            WriteTextLine(out, line, end);
        }
        TextHandle done = in;
        in = 0;
        CloseText(done);
        done = out;
        out = 0;
        CloseText(done);
        if (!replaced) {
            // Nothing to put in place: the file keeps its bytes, times, inode
            // and links. A work file left here is emptied by the next rewrite.
            try {
                DeleteFiles(workFile);
            } catch (const TessError&) {
            }
            return false;
        }
        // One rename: the file is its old or its new self at every moment.
        MoveFileOver(workFile, strFilename);
    } catch (const TessError&) {
        CloseQuietly(in);
        CloseQuietly(out);
        try {
            DeleteFiles(workFile);
        } catch (const TessError&) {
        }
        throw;
    } catch (const std::bad_alloc&) {
        // A line too long for the memory left: the file stays, the run goes on.
        CloseQuietly(in);
        CloseQuietly(out);
        try {
            DeleteFiles(workFile);
        } catch (const TessError&) {
        }
        RaiseError(ErrNo::OutOfMemory,
            u"not enough memory for a line of " + NumberText(LongestLineMegabytes(strFilename))
                + u" MB");
    }
    return true;
}

namespace Form1 {

Text FncReplaceNew(const Text& strFilename)
{
    FileChange unused;
    if (!RewriteFile(strFilename, PairsInUse(), WorkFile, false, unused))
        return u"no replace done";
    // Counts only files whose new content is in place; stays at its top.
    if (ChangedCount < INT16_MAX)
        ++ChangedCount;
    return u"replace done";
}

} // namespace Form1
