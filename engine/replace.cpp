#include "engine/replace.h"

#include "engine/byte_search.h"
#include "engine/file_change.h"
#include "engine/work_directory.h"
#include "files/file_moves.h"
#include "files/listing.h"
#include "files/text_files.h"
#include "text/errors.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The pairs for lines that are ASCII, as bytes. Such a line decodes to the
// same characters, so a pair whose folded find text is ASCII is found where
// its bytes are, and one whose find text is not cannot be found at all: no
// ASCII character folds to a wider one. Most lines of most files are ASCII,
// and most of those hold nothing to replace; they are neither decoded nor
// encoded.
struct AsciiPairs {
    struct Bytes {
        bool findable; // the folded find text is ASCII, and may be found
        std::string find;
        std::string replace;
    };
    std::vector<Bytes> pairs;
    // Every findable pair's replace text is ASCII: a changed ASCII line
    // stays ASCII, so that the pairs after the first found go on by bytes.
    bool keepAscii = true;

    explicit AsciiPairs(const std::vector<Pair>& all)
    {
        for (const Pair& pair : all) {
            // No line holds a line end: a find text with one is never found.
            const bool findable
                = IsAscii(pair.foldedFind) && pair.foldedFind.find_first_of(u"\r\n") == Text::npos;
            pairs.push_back({ findable, findable ? ToUtf8(pair.foldedFind) : std::string(),
                ToUtf8(pair.replace) });
            if (findable && !IsAscii(pair.replace))
                keepAscii = false;
        }
    }

    // ApplyPairs by bytes, on a line where pair `first` was found at `at`;
    // for keepAscii only.
    void Apply(std::string& line, std::size_t first, std::int64_t at) const
    {
        line.replace(std::size_t(at - 1), pairs[first].find.size(), pairs[first].replace);
        for (std::size_t i = first + 1; i < pairs.size(); ++i) {
            const Bytes& pair = pairs[i];
            if (!pair.findable)
                continue;
            const std::int64_t p = PositionOfFoldedAscii(line, pair.find);
            if (p != 0)
                line.replace(std::size_t(p - 1), pair.find.size(), pair.replace);
        }
    }
};

// Where in the reader's pending bytes the next line begins that a pair may
// change: one with a character beyond ASCII, or with a find text in it. The
// lines before it go on as they are, unread as lines. What each search
// found is kept while the pending bytes are passed, so that every byte is
// searched once for each.
class Lookout {
public:
    Lookout(const AsciiPairs& ascii, std::string_view pending)
        : ascii_(ascii)
        , stop_(pending.data() + pending.size())
        , found_(ascii.pairs.size(), nullptr)
    {
    }

    // How many of the pending bytes are lines that no pair changes; they end
    // a line, and never with a CR at their end (its LF may come with the
    // next read). The pending bytes must be those the lookout was made for,
    // less what was taken since.
    std::size_t UnchangedLines(std::string_view pending)
    {
        const char* const from = pending.data();
        if (!wide_ || wide_ < from)
            wide_ = from + AsciiLength(std::string_view(from, std::size_t(stop_ - from)));
        const char* next = wide_;
        for (std::size_t i = 0; i < found_.size(); ++i) {
            if (!ascii_.pairs[i].findable)
                continue;
            const char*& at = found_[i];
            if (!at || at < from) {
                const std::int64_t p = PositionOfFoldedAscii(
                    std::string_view(from, std::size_t(stop_ - from)), ascii_.pairs[i].find);
                at = p ? from + (p - 1) : stop_;
            }
            next = std::min(next, at);
        }
        const char* end = next;
        if (end == stop_ && end > from && end[-1] == '\r')
            --end;
        // Back to the last line end before it: an LF, or a CR after that.
        const void* lf = memrchr(from, '\n', std::size_t(end - from));
        const char* start = lf ? static_cast<const char*>(lf) + 1 : from;
        const void* cr = memrchr(start, '\r', std::size_t(end - start));
        if (cr)
            start = static_cast<const char*>(cr) + 1;
        return std::size_t(start - from);
    }

    // Of the line taken just after those: whether it is ASCII, and then the
    // first pair found in it, in list order, and where (pairs.size() if none).
    // What the searches found from before it on says so: a find text never
    // spans a line end.
    bool IsAsciiLine(std::string_view line) const { return wide_ >= line.data() + line.size(); }
    std::size_t FirstFound(std::string_view line, std::int64_t& at) const
    {
        for (std::size_t i = 0; i < found_.size(); ++i)
            if (ascii_.pairs[i].findable && found_[i] < line.data() + line.size()) {
                at = std::int64_t(found_[i] - line.data()) + 1;
                return i;
            }
        return found_.size();
    }

private:
    const AsciiPairs& ascii_;
    const char* stop_;
    const char* wide_ = nullptr;
    std::vector<const char*> found_;
};

// A line as ReadLines gives it: its bytes when they are ASCII, with the
// first pair found in them and where (ascii.pairs.size() when none).
struct LineRead {
    bool ascii = false;
    std::string_view bytes;
    std::size_t first = 0;
    std::int64_t at = 0;
    LineEnd end = LineEnd::None;
};

// Every line of the file, in order: whole lines that no pair can change go
// to `unchanged` as bytes, a stretch at a time; every other line to
// `visit(read, line)`, as its bytes when they are ASCII and otherwise
// decoded into `line`, until `visit` returns false.
template <typename Unchanged, typename Visit>
void ReadLines(TextHandle in, const AsciiPairs& ascii, Unchanged unchanged, Visit visit)
{
    Text line;
    LineRead read;
    while (!AtEndOfText(in)) {
        Lookout lookout(ascii, PendingBytes(in));
        for (;;) {
            const std::string_view pending = PendingBytes(in);
            if (const std::size_t same = lookout.UnchangedLines(pending)) {
                unchanged(pending.substr(0, same));
                SkipBytes(in, same);
            }
            if (!TakeLineBytes(in, read.bytes, read.end))
                break;
            read.ascii = lookout.IsAsciiLine(read.bytes);
            if (read.ascii) {
                read.first = lookout.FirstFound(read.bytes, read.at);
            } else {
                line.clear();
                DecodeUtf8(read.bytes.data(), read.bytes.size(), line);
            }
            if (!visit(read, line))
                return;
        }
        // A line that goes on past what is read.
        if (!PendingBytes(in).empty()) {
            read.ascii = false;
            read.bytes = std::string_view();
            ReadTextLine(in, line, read.end);
            if (!visit(read, line))
                return;
        }
    }
}

// What the pairs would change in the file, read to its end; nothing written.
void NoteChanges(const Text& path, const std::vector<Pair>& pairs, FileChange& change)
{
    const AsciiPairs ascii(pairs);
    TextHandle in = OpenTextRead(path);
    try {
        // Numbers matter only for the lines kept.
        std::int64_t number = 0;
        ReadLines(
            in, ascii,
            [&](std::string_view same) {
                if (change.lines.size() < LinesKept)
                    number += LinesIn(same);
            },
            [&](const LineRead& read, Text& line) {
                ++number;
                if (read.ascii) {
                    if (read.first == ascii.pairs.size())
                        return true;
                    if (change.lines.size() >= LinesKept) {
                        ++change.linesChanged;
                        return true;
                    }
                    line.assign(read.bytes.begin(), read.bytes.end());
                }
                ApplyPairsNoted(line, pairs, number, change);
                return true;
            });
    } catch (...) {
        CloseQuietly(in);
        throw;
    }
    CloseText(in);
}

// Whether a pair finds its text in any line of the file, read up to the
// first where one does. Most files of a run hold nothing to replace: nothing
// at all is written for those, not even the work file.
bool AnyLineReplaced(const Text& path, const std::vector<Pair>& pairs, const AsciiPairs& ascii)
{
    TextHandle in = OpenTextRead(path);
    bool replaced = false;
    try {
        ReadLines(
            in, ascii, [](std::string_view) {},
            [&](const LineRead& read, Text& line) {
                replaced = read.ascii ? read.first != ascii.pairs.size() : ApplyPairs(line, pairs);
                return !replaced;
            });
    } catch (...) {
        CloseQuietly(in);
        throw;
    }
    CloseText(in);
    return replaced;
}

// The undo store keeps the old self of each file put in place, given the
// hash that the work file got as it was written.
class KeptForUndo final : public OldFileKeeper {
public:
    explicit KeptForUndo(std::uint64_t newHash)
        : newHash_(newHash)
    {
    }
    std::uint64_t Keep(int oldFd, const struct stat& old, int newFd, const std::string& hostTarget,
        const Text& target) override
    {
        return KeepOldFile(oldFd, old, newFd, hostTarget, target, newHash_);
    }
    void Drop(std::uint64_t kept) override { DropKept(kept); }

private:
    const std::uint64_t newHash_;
};

} // namespace

bool RewriteFile(const Text& strFilename, const std::vector<Pair>& pairs, const Text& workFile,
    bool writeNothing, FileChange& change)
{
    // What cannot be replaced is refused before anything is written for it.
    std::int32_t attributes = AttributesOf(strFilename);
    if (attributes & Attr::Directory)
        RaiseAccessError(strFilename, u"is a directory", ErrorKind::NotPlainFile);
    if (attributes & Attr::ReadOnly)
        RaiseAccessError(strFilename, u"is read-only", ErrorKind::ReadOnly);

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
        const AsciiPairs ascii(pairs);
        if (!AnyLineReplaced(strFilename, pairs, ascii))
            return false;
        // Read again, and written this time. Should the file have changed
        // since, what this reading finds counts.
        in = OpenTextRead(strFilename);
        out = OpenTextWrite(workFile);
        std::string changed;
        // Numbers matter only for the lines kept.
        std::int64_t number = 0;
        ReadLines(
            in, ascii,
            [&](std::string_view same) {
                if (change.lines.size() < LinesKept)
                    number += LinesIn(same);
                WriteBytes(out, same);
            },
            [&](const LineRead& read, Text& line) {
                ++number;
                if (read.ascii) {
                    if (read.first == ascii.pairs.size()) {
                        WriteLineBytes(out, read.bytes, read.end);
                        return true;
                    }
                    if (ascii.keepAscii && change.lines.size() >= LinesKept) {
                        ++change.linesChanged;
                        replaced = true;
                        changed.assign(read.bytes);
                        ascii.Apply(changed, read.first, read.at);
                        WriteLineBytes(out, changed, read.end);
                        return true;
                    }
                    // Kept, or turned wider: as text.
                    line.assign(read.bytes.begin(), read.bytes.end());
                }
                replaced = ApplyPairsNoted(line, pairs, number, change) || replaced;
                WriteTextLine(out, line, read.end);
                return true;
            });
        TextHandle done = in;
        in = 0;
        CloseText(done);
        done = out;
        out = 0;
        const std::uint64_t written = CloseWritten(done);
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
        KeptForUndo keeper(written);
        MoveFileOver(workFile, strFilename, &keeper);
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
