// The file rewriter: every pair of a run applied to one file.
#pragma once

#include "engine/file_change.h"
#include "engine/line_pairs.h"
#include "files/file_moves.h"
#include "files/listing.h"
#include "files/posix_support.h"
#include "files/replacement.h"
#include "files/text_files.h"
#include "files/walk.h"
#include "text/encoding.h"
#include "text/text.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct KeptPack;
class UndoKeeping;

// A file of a run: its directory, kept open, and its name there.
struct FileAt {
    const RunDirectory& dir;
    const std::string& name; // host name
    const Text& shown; // its Windows path
};

// What one worker rewrites through, for a run: its work file, the work
// directory's handle (opened once, at the first file written), and the note
// of what stands beside a target. Good on one thread at a time.
class RewriteWorker {
public:
    // `shared`: other workers put files in place at the same time.
    // `codePage`: the settings' code page, for files that are not UTF-8 and
    // declare none ("" for windows-1252). `walk`: the run's, which the work
    // directory is reached through where it lies below it (none: as the
    // thread reaches it). `keeping`: the run's, which keeps the old self of
    // each file put in place (none: nothing is kept).
    RewriteWorker(const Text& workFile, bool shared, std::string codePage = std::string(),
        const TreeWalk* walk = nullptr, UndoKeeping* keeping = nullptr);
    ~RewriteWorker();
    RewriteWorker(const RewriteWorker&) = delete;
    RewriteWorker& operator=(const RewriteWorker&) = delete;

private:
    friend bool RewriteFileAt(const FileAt& file, const std::vector<ReplacePair>& pairs,
        RewriteWorker& worker, bool writeNothing, FileChange& change, const FileReview* review);
    int WorkDirectory();
    // A new self for the file: in the work directory where it shares the
    // file's file system, else beside the file.
    // `st`: the file as it was opened.
    void MakeReplacement(
        const FileAt& file, const struct stat& st, std::optional<Replacement>& made);
    // RewriteFileAt once the file is open, as `old` gives it.
    bool RewriteOpened(const FileAt& file, Fd& old, const struct stat& st,
        const std::vector<ReplacePair>& pairs, bool writeNothing, FileChange& change,
        const FileReview* review);
    const bool shared_;
    const std::string codePage_;
    const TreeWalk* const walk_;
    UndoKeeping* const keeping_;
    // This worker's handles in the walk.
    WalkSteps steps_;
    // Its pages' tables are built once per worker, at the first file in each.
    CodePageCodec codec_;
    // The files it reads and writes, their buffers kept from one to the next.
    TextFiles files_;
    const Text workShown_;
    // Known once the work directory is open.
    std::string workHost_;
    std::string workName_;
    std::optional<MoveNote> note_;
    Fd workDir_ { -1 };
    std::uint64_t workDevice_ = 0;
    // Where the undo store keeps the old files this worker replaces.
    std::unique_ptr<KeptPack> pack_;
};

// Rewrites a file of a run through the worker's work file: true when the
// new content is in place, false when there was nothing to replace; a
// failure leaves the file as it was and raises. It touches nothing shared
// besides the two files, so that workers rewrite at once, each through a
// work file of its own; where the file's file system is not the work
// directory's, the new file is written beside it instead. The file is opened
// once, by its name in its directory, and read again, where it changes, from
// the same descriptor. `change` counts the lines changed and notes where
// each changed. With `writeNothing` the file is only read, to its end, and
// nothing of it or of the work directory changes: true when it would
// change. With a `review`, the file is written only when it is what the
// review read (else it raises, and stays), and the lines the review left
// out are written as they were.
// Each file is read and written in its own encoding (text/encoding.h); a
// binary file, one in a code page that is not of 8 bits, and one that a
// replace text found in it cannot be written in are left as they are and
// raise, saying so. Changed lines are noted in the characters of their
// text as decoded.
bool RewriteFileAt(const FileAt& file, const std::vector<ReplacePair>& pairs, RewriteWorker& worker,
    bool writeNothing, FileChange& change, const FileReview* review = nullptr);
