#include "engine/replace.h"

#include "engine/file_change.h"
#include "engine/line_pairs.h"
#include "engine/work_directory.h"
#include "files/file_moves.h"
#include "files/listing.h"
#include "files/paths.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/text_files.h"
#include "text/errors.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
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
void NoteChanges(TextHandle in, const std::vector<Pair>& pairs, FileChange& change)
{
    const AsciiPairs ascii(pairs);
    std::int64_t number = 0;
    ReadLines(
        in, ascii, [&](std::string_view same) { number += LinesIn(same); },
        [&](const LineRead& read, Text& line) {
            ++number;
            if (read.ascii) {
                if (read.first == ascii.pairs.size())
                    return true;
                line.assign(read.bytes.begin(), read.bytes.end());
            }
            ApplyPairsNoted(line, pairs, number, change);
            return true;
        });
}

// Whether a pair finds its text in any line of the file, read up to the
// first where one does. Most files of a run hold nothing to replace: nothing
// at all is written for those, not even the work file.
bool AnyLineReplaced(TextHandle in, const std::vector<Pair>& pairs, const AsciiPairs& ascii)
{
    bool replaced = false;
    ReadLines(
        in, ascii, [](std::string_view) {},
        [&](const LineRead& read, Text& line) {
            replaced = read.ascii ? read.first != ascii.pairs.size() : ApplyPairs(line, pairs);
            return !replaced;
        });
    return replaced;
}

// Whether the line numbered so is one a review left out (`leftOut` in
// order, `next` the first not yet passed).
bool LeftOut(const std::vector<std::int64_t>* leftOut, std::size_t& next, std::int64_t number)
{
    if (!leftOut)
        return false;
    while (next < leftOut->size() && (*leftOut)[next] < number)
        ++next;
    return next < leftOut->size() && (*leftOut)[next] == number;
}

// Writes the file's lines to `out` with the pairs applied, but for the
// lines numbered in `leftOut`, which are written as they were; true when
// any pair changed a line written.
bool WriteReplaced(TextHandle in, TextHandle out, const std::vector<Pair>& pairs,
    const AsciiPairs& ascii, FileChange& change, const std::vector<std::int64_t>* leftOut)
{
    bool replaced = false;
    std::int64_t number = 0;
    std::size_t nextLeft = 0;
    ReadLines(
        in, ascii,
        [&](std::string_view same) {
            number += LinesIn(same);
            WriteBytes(out, same);
        },
        [&](const LineRead& read, Text& line) {
            ++number;
            if (read.ascii) {
                if (read.first == ascii.pairs.size() || LeftOut(leftOut, nextLeft, number)) {
                    WriteLineBytes(out, read.bytes, read.end);
                    return true;
                }
                line.assign(read.bytes.begin(), read.bytes.end());
            } else if (LeftOut(leftOut, nextLeft, number)) {
                WriteTextLine(out, line, read.end);
                return true;
            }
            replaced = ApplyPairsNoted(line, pairs, number, change) || replaced;
            WriteTextLine(out, line, read.end);
            return true;
        });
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
    std::uint64_t Keep(int oldFd, const struct stat& old, int, const struct stat& made,
        const std::string& hostTarget, const Text& target) override
    {
        return KeepOldFile(oldFd, old, made, hostTarget, target, newHash_);
    }
    void Drop(std::uint64_t kept) override { DropKept(kept); }

private:
    const std::uint64_t newHash_;
};

[[noreturn]] void RaiseLineTooLong(const Text& path)
{
    RaiseError(ErrNo::OutOfMemory,
        u"not enough memory for a line of " + NumberText(LongestLineMegabytes(path)) + u" MB");
}

} // namespace

RewriteWorker::RewriteWorker(const Text& workFile, bool shared)
    : shared_(shared)
    , workShown_(workFile)
{
}

RewriteWorker::~RewriteWorker()
{
    if (note_)
        note_->Remove();
}

int RewriteWorker::WorkDirectory()
{
    if (workDir_.fd >= 0)
        return workDir_.fd;
    workHost_ = HostPathOf(workShown_);
    workName_ = workHost_.substr(workHost_.find_last_of('/') + 1);
    if (!note_)
        note_.emplace(MoveNoteOf(workHost_));
    const std::string dir = workHost_.substr(0, workHost_.find_last_of('/'));
    const Text shownDir
        = workShown_.substr(0, std::min(workShown_.size(), workShown_.find_last_of(u"\\/")));
    Fd opened = OpenOwnDirectory(dir, shownDir);
    struct stat st { };
    if (fstat(opened.fd, &st) != 0)
        RaiseErrno(errno, shownDir);
    workDevice_ = std::uint64_t(st.st_dev);
    workDir_.fd = std::exchange(opened.fd, -1);
    return workDir_.fd;
}

bool RewriteFileAt(const FileAt& file, const std::vector<Pair>& pairs, RewriteWorker& worker,
    bool writeNothing, FileChange& change, const FileReview* review)
{
    const std::string host = file.dir.host + "/" + file.name;
    struct stat st { };
    Fd old(OpenToReplace(file.dir.fd, file.name, host, file.shown, st));
    TextHandle in = 0;
    TextHandle out = 0;
    // The new file, once made: its name, in the work directory or beside
    // the target, goes again unless the file is put in place.
    NewFile made { -1, -1, std::string(), false };
    Fd madeFd(-1);
    auto cleanUp = [&] {
        CloseQuietly(in);
        CloseQuietly(out);
        if (!made.name.empty()) {
            unlinkat(made.dirFd, made.name.c_str(), 0);
            if (made.beside)
                worker.note_->Clear();
        }
    };
    change.stamp = StampOf(st);
    // A review holds for the file as it read it only.
    if (review && !writeNothing && review->listed && !(change.stamp == review->stamp))
        RaiseError(ErrNo::PathFileAccess, ErrorKind::Changed, ChangedSinceReviewText);
    try {
        in = ReadTextFrom(old.fd, st, host, file.shown);
        if (writeNothing) {
            NoteChanges(in, pairs, change);
            TextHandle done = std::exchange(in, 0);
            CloseText(done);
            return change.linesChanged > 0;
        }
        const AsciiPairs ascii(pairs);
        if (!AnyLineReplaced(in, pairs, ascii)) {
            TextHandle done = std::exchange(in, 0);
            CloseText(done);
            return false;
        }
        if (review && !review->listed)
            RaiseError(ErrNo::PathFileAccess, ErrorKind::Changed, ChangedSinceReviewText);
        // Read again from the first byte, from the same descriptor.
        RewindText(in);
        const int workDir = worker.WorkDirectory();
        static const bool canName = access("/proc/self/fd", X_OK) == 0;
        if (worker.workDevice_ == file.dir.device) {
            made.dirFd = workDir;
            // Where workers move at once, the work file is unnamed: made,
            // then linked beside its target and renamed there, it takes the
            // lock of no shared directory, and no rename from one directory
            // into another waits for the others.
            if (worker.shared_ && canName && !Faulted(FaultStep::TmpFile, worker.workHost_))
                out = CreateUnnamedTextIn(workDir, worker.workHost_, worker.workShown_, false);
            if (!out) {
                made.name = worker.workName_;
                out = CreateTextIn(workDir, made.name, worker.workHost_, worker.workShown_);
            }
        } else {
            // Another file system than the work directory's: the new file
            // is written beside its target, once, and renamed there.
            made.dirFd = file.dir.fd;
            made.beside = true;
            if (canName && !Faulted(FaultStep::TmpFile, file.dir.host))
                out = CreateUnnamedTextIn(file.dir.fd, host, file.shown, true);
            for (int attempt = 0; !out; ++attempt) {
                // Its name is noted before it is made, so that a start after
                // a kill removes it.
                const std::string temp = TemporaryName();
                worker.note_->Name(file.dir.noted + "/" + temp, nullptr, file.shown);
                try {
                    out = CreateTextIn(file.dir.fd, temp, host, file.shown);
                    made.name = temp;
                } catch (const TessError&) {
                    worker.note_->Clear();
                    if (attempt == 100)
                        throw;
                }
            }
        }
        const bool replaced
            = WriteReplaced(in, out, pairs, ascii, change, review ? &review->leftOut : nullptr);
        TextHandle done = std::exchange(in, 0);
        CloseText(done);
        done = std::exchange(out, 0);
        const std::uint64_t written = FinishWritten(done, madeFd.fd);
        made.fd = madeFd.fd;
        if (!replaced) {
            // Nothing to put in place: the file keeps its bytes, times, inode
            // and links.
            cleanUp();
            return false;
        }
        // One rename: the file is its old or its new self at every moment.
        KeptForUndo keeper(written);
        const OldFile target { file.dir.fd, file.name, file.dir.noted, old.fd, st, host,
            file.shown };
        PutInPlace(target, made, &keeper, *worker.note_, worker.shared_,
            file.dir.ext4 && (worker.shared_ || made.beside));
    } catch (const TessError&) {
        cleanUp();
        throw;
    } catch (const std::bad_alloc&) {
        // A line too long for the memory left: the file stays, the run goes on.
        cleanUp();
        RaiseLineTooLong(file.shown);
    }
    return true;
}

bool RewriteFile(const Text& strFilename, const std::vector<Pair>& pairs, const Text& workFile,
    bool writeNothing, FileChange& change, const FileReview* review)
{
    std::string name;
    const std::shared_ptr<const RunDirectory> dir = OpenDirectoryOf(strFilename, name);
    RewriteWorker worker(workFile, false);
    return RewriteFileAt({ *dir, name, strFilename }, pairs, worker, writeNothing, change, review);
}
