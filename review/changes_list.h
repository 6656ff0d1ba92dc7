// The changes of a run as a list: one row per changed file, each with a row
// per changed line, every row checked or not, narrowed by a filter. The
// lines' text is read from the files when a file's lines are asked for;
// the record keeps their places only.
#pragma once

#include "batch/run.h"
#include "batch/run_record.h"
#include "engine/file_change.h"
#include "files/text_files.h"
#include "text/encoding.h"
#include "text/text.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One changed line as it is shown.
struct ShownChange {
    std::int64_t number = 0;
    // False where the text could not be read: the number alone is shown.
    bool haveText = false;
    ShownLine before; // cut around the first change, the stretches replaced
    ShownLine after;
    LineChange marked; // the same with « » around the stretches
};

// The changed lines of one file, read now.
struct ShownFile {
    std::vector<ShownChange> lines;
    // Empty where the lines are those the run read; else how they are shown.
    Text note;
    // Its changed lines beyond those kept, counted only: "and N more lines".
    std::int64_t more = 0;
};

// The row that stands for a file's changed lines beyond those kept.
Text MoreLinesText(std::int64_t more);

// Reads the changed lines of `file`, a change of `run`: for a preview, from
// the file when it is still what the preview read; for a Go, or a file that
// a Go wrote since, the new text from the file and the old from the undo
// store's copy; else the numbers alone, and `note` says so.
ShownFile ReadChanges(const RunRecord& run, const FileChange& file);
// The same through `codec`, whose pages' tables are built once, at the first
// file in each.
ShownFile ReadChanges(const RunRecord& run, const FileChange& file, CodePageCodec& codec);

// What reading one file's changed lines after another uses again: the pages'
// tables and the files' buffers. One for each thread that reads.
struct ChangesReader {
    CodePageCodec codec;
    TextFiles files;
};
ShownFile ReadChanges(const RunRecord& run, const FileChange& file, ChangesReader& reader);

// The threads that read the files' lines for a filter, and what they found.
struct FilterReaders;

// The list over a run's record, which holds the checks: they outlive the
// list and the window, for the next Go.
class ChangesList {
public:
    explicit ChangesList(RunRecord& run);
    // Stops the filter's threads first.
    ~ChangesList();
    ChangesList(const ChangesList&) = delete;
    ChangesList& operator=(const ChangesList&) = delete;

    const RunRecord& Run() const { return run_; }
    std::size_t FileCount() const { return run_.changes.size(); }
    const FileChange& File(std::size_t f) const { return run_.changes[f]; }
    // The numbers of the file's changed lines, in order.
    std::vector<std::int64_t> LineNumbers(std::size_t f) const;

    // Checked: the file with at least one line checked. A file of a Go is
    // written already: its rows are never unchecked.
    bool FileChecked(std::size_t f) const;
    // Some of its lines checked, not all.
    bool FilePartly(std::size_t f) const;
    bool LineChecked(std::size_t f, std::int64_t number) const;
    // A file toggles all its lines; a line only itself. Nothing for a Go,
    // nor for a line of a file beyond the lines kept, which is checked whole.
    void ToggleFile(std::size_t f);
    void ToggleLine(std::size_t f, std::int64_t number);
    bool Checkable() const { return run_.preview; }
    // Whether the file's lines have checks of their own.
    bool LinesCheckable(std::size_t f) const;

    // Rows narrowed to the files whose path holds `text`, or with a line
    // that holds it before or after (as case-blind as the pairs' default);
    // empty: every row. Looks at every file before it returns.
    void SetFilter(const Text& text);
    // The same, begun only: the files are looked at in run order by
    // FilterMore, so that a list of many files is narrowed a piece at a
    // time. A text that holds the one before looks only at the files that
    // one showed and those it had not reached.
    void BeginFilter(const Text& text);
    // Looks at the next files, the path of each and, where it does not hold
    // the filter, the lines of at most `reads` files or about `bytes` of
    // them; those that hold it are added to ShownFiles. True while files
    // are left to look at.
    // While threads read ahead, it reads none itself: it takes, in run order,
    // those they have read and those whose path holds the filter, up to the
    // first file not read yet.
    bool FilterMore(std::size_t reads = 400, std::int64_t bytes = 4 << 20);
    // Reads the lines of the files the filter has still to look at on up to
    // `threads` threads (each with a reader of its own) while the caller goes
    // on; a new BeginFilter, StopReading or the list's end stops them. Where
    // the system gives no thread, FilterMore reads as before.
    void ReadAhead(std::size_t threads);
    // As many as are worth starting on this machine.
    static std::size_t ReadersWorthStarting();
    bool ReadingAhead() const { return readers_ != nullptr; }
    // Stops the threads, keeping what they found in run order; FilterMore
    // reads the rest.
    void StopReading();
    // Until the threads have read every file, the caller's thread reading
    // with them; FilterMore then reads none.
    void WaitForReaders();
    // Looks at every file left, on the threads where they read.
    void FinishFilter();
    bool FilterDone() const { return next_ >= pending_.size(); }
    // The files looked at, of those the filter looks at.
    std::size_t FilterLooked() const { return next_; }
    std::size_t FilterToLook() const { return pending_.size(); }
    const Text& Filter() const { return filter_; }
    // The files shown, in run order: those of the files looked at that the
    // filter takes.
    const std::vector<std::size_t>& ShownFiles() const { return shown_; }
    // The file's lines shown: all when its path holds the filter, else those
    // that hold it.
    ShownFile LinesShown(std::size_t f) const;

    // The list as plain text, as the filter narrows it, LF line ends.
    Text PlainText() const;

private:
    bool PathHolds(std::size_t f) const;
    static bool LineHolds(const ShownChange& line, const Text& folded);
    // Whether the file's path or one of its lines holds the filter.
    bool Holds(std::size_t f, ChangesReader& reader) const;
    // Takes what the threads found, in run order, up to the first file they
    // had not read or left to the caller's thread (memory ran out there).
    void TakeFound(const FilterReaders& readers);
    // The threads stopped and gone, once FilterMore has taken all they found.
    void EndReaders();
    ChangesReader& Reader() const;
    RunRecord& run_;
    Text filter_;
    Text folded_;
    std::vector<std::size_t> shown_;
    // The files the filter looks at, in run order, and the next to look at.
    std::vector<std::size_t> pending_;
    std::size_t next_ = 0;
    // The reader of the caller's thread, made when first needed: for the
    // files read as they are shown and those the filter reads here.
    mutable std::unique_ptr<ChangesReader> reader_;
    std::unique_ptr<FilterReaders> readers_;
};

// Whether the Go asked is the run that `preview` previewed: the same
// folder, chosen file, mask and pairs with their options.
bool SameRun(const RunRecord& preview, const RunRequest& go);
// What a Go after the preview writes: each file listed, as the preview read
// it, less what was unchecked.
RunReview ReviewOf(const RunRecord& preview);

// The record as bytes for the undo store's notes, and back; false for
// bytes that are not such a record. WriteRunNotes hands them to `put` a
// piece at a time, so that a large record is not held twice. RunFromNotes
// takes them from `get` a piece at a time (it fills up to `most` bytes and
// gives how many, 0 at their end), `size` in all, and keeps of each file's
// marks only those of the lines kept: a record that marks every line, as
// the version before wrote, is read as one that counts the rest.
using NotesSource = std::function<std::size_t(char* into, std::size_t most)>;
void WriteRunNotes(const RunRecord& run, const std::function<void(std::string_view)>& put);
std::string RunNotesOf(const RunRecord& run);
bool RunFromNotes(const NotesSource& get, std::uint64_t size, RunRecord& run);
bool RunFromNotes(const std::string& bytes, RunRecord& run);
