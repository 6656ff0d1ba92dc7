#include "engine/replace.h"

#include "engine/file_change.h"
#include "engine/line_pairs.h"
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
