// The undo store: the old self of every file that the last run changed,
// kept just before the new content was renamed over it, so that the run can
// be taken back, also after a restart or a kill.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

// $XDG_STATE_HOME/tessaline, else ~/.local/state/tessaline; empty when
// neither the one nor the home is known.
std::string UndoStoreDirectory();

// Whether runs keep the old files: always, but for the benchmark's
// measure of what keeping costs.
void SetUndoKeeping(bool on);

// What a run that writes over the directory `tree` keeps for Undo, from its
// making to its end: made while no worker runs, and handed to whatever puts
// the run's files in place, which share it under its own lock. While it
// lives, each file put in place through it has its old self kept in the
// store; the store of the run before is emptied only when the first file of
// this one is about to change, so that a run which changes nothing keeps it.
// The record names `tree`: Undo puts back only files beneath it. Its end
// puts the record of the run on disk for good, and waits for the removal of
// any run put aside before the run before (left by a program that ended
// first), so that one at most is ever left aside. The store holds one run: of
// two that keep at once, the one that changes a file last is what Undo puts
// back.
class UndoKeeping {
public:
    explicit UndoKeeping(const Text& tree);
    ~UndoKeeping();
    UndoKeeping(const UndoKeeping&) = delete;
    UndoKeeping& operator=(const UndoKeeping&) = delete;

    // Its state, the store's own.
    struct State;
    State& Kept() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// At a start: the runs before that an earlier program put aside and did
// not live to remove go, on the thread that removes them after a run, so
// that the window opens at once; where no thread starts, the next Go that
// changes files removes them. Nothing is told.
void RemoveRunsLeftAside();

// Waits until the runs before, put aside by a new run, are removed; for
// tests, which remove the store's directory afterwards.
void FinishEmptying();

// At the program's end: waits a moment that is not felt for the removal
// under way to end; what is left of it then goes at the next start.
void FinishEmptyingAtEnd();

// For tests: the store's threads fail to start, as where the system has
// none to give; its removals then run on the thread that asked.
void SetStoreThreadsFail(bool fail);

// For tests: the store's thread removes nothing until something waits for
// it, as where the disk frees the old files more slowly than a program that
// ends after its Go lives.
void SetRemovalHeld(bool held);

// For tests, which write records by hand: one entry of the record, framed
// with its length and check as the store writes it.
std::string UndoRecordFrame(const std::string& payload);

// True when the store holds files of its run that Undo has not yet put back
// or left alone (a restore that failed counts as not yet), or a record that
// Undo has not yet told it cannot read. Also removes what a restore cut
// short by a kill left beside its file.
bool UndoAvailable();

struct UndoStep {
    enum Kind : std::uint8_t {
        Restored,
        // Its rename never happened (the run was stopped or killed first, or
        // it failed): the file is its old self already.
        NeverReplaced,
        ChangedSince,
        // Not touched for good: a path not beneath the run's directory or
        // reached through a link, a damaged entry, an old self that is gone
        // from the store or is no plain file, a record that cannot be read.
        Refused,
        // Could not be put back now (a full disk): Undo again tries it.
        Failed,
        // No file of the run: something in the store that is told, such as a
        // device, FIFO or socket left there as it is.
        Noted,
    };
    Kind kind = Restored;
    Text path; // as the run showed it
    Text why; // for ChangedSince, Refused, Failed and Noted
};

// Puts back the files of the store's run, one at a time and each in one
// step, each opened beneath the run's directory as Go opens it; a file whose
// size, time, inode or content is no longer what the run left is not
// touched. Asks `stop` before each file and tells `done` after it. True when
// it went through every file; the old selves of the files not put back stay
// in the store until the next run, and those that failed are tried again by
// the next Undo.
bool UndoLastRun(
    const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done);

// The old self that the store's run kept of the file it showed as `shown`,
// opened to read, with its status in `st`, while the file (`now`) is what
// the run left; -1 where it keeps none, or the file changed since.
int OpenKeptOld(const Text& shown, const struct stat& now, struct stat& st);

// The store's own names of the files `of`, by device and inode: the old
// selves that runs kept by a link, as many as each has, and the number of
// names each has in all as it is now. Once the removal of the runs before has
// ended, so that their names are not counted while they go.
struct StoreNames {
    std::uint32_t inStore = 0;
    std::uint64_t inAll = 0;
};
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;
std::map<FileIdentity, StoreNames> StoreNamesOfTreeFiles(const std::set<FileIdentity>& of);

// The run's notes for the changes window, kept in a file of their own
// beside the store's record, so that they outlive a restart as the record
// does; replaced whole or not at all. False with errno where that fails
// (ENOMEM where memory ran out writing them); true, keeping nothing, where
// the run kept nothing for Undo. `writeNotes` hands them to the function it
// is given a piece at a time. A device, FIFO or socket in the place of the
// notes or of their temporary file is left as it is: false, and `refused`
// (where given) says so.
using NotesWriter = std::function<void(const std::function<void(std::string_view)>& put)>;
bool KeepRunNotes(const NotesWriter& writeNotes, Text* refused = nullptr);

// Whether the store's run has an entry for its notes, of whatever kind; a
// look at its name alone, for a start, which reads nothing of them.
bool RunNotesKept();

// What reading the notes kept with the store's run found.
struct NotesRead {
    enum Status : std::uint8_t {
        Read, // handed over
        Link,
        NotPlain,
        Failed, // `error` says why
    };
    Status status = Failed;
    int error = 0;
    std::string path; // their host path, for what is told
};
// Opens the notes without following a link or waiting on a FIFO and hands
// `read` a source of their bytes (it fills up to `most` bytes and gives
// how many, 0 at their end) and their size, so that they are read a piece
// at a time; a read that fails ends the bytes and makes it Failed.
using NotesGetter = std::function<std::size_t(char* into, std::size_t most)>;
NotesRead ReadRunNotes(const std::function<void(const NotesGetter& get, std::uint64_t size)>& read);

// A worker's own file in the store's run: the old selves that cannot be
// linked there (another file system) are appended to it, so that keeping one
// makes no file of its own. One worker uses it at a time; the store begins it
// at the worker's first such file of a run and closes it when the run ends.
struct KeptPack {
    std::uint64_t run = 0; // the run it was begun in; 0 for none
    int fd = -1;
    std::uint32_t slot = 0;
    std::int64_t length = 0;
};

// For the move of a run's rewrite (an OldFileKeeper), through the run's
// `keeping`: keeps the old file (`oldFd`, `old`) whose new
// self (`made`, as it stands written) is about to be renamed over `target`, and records both before
// the rename; raises when it cannot, so that the file stays as it is. The number of what was kept,
// 0 when the run keeps nothing. `newHash` is the ContentHash of the new file, taken as it was
// written. A copy goes into `pack` where there is one (the file then has
// nothing besides its mode, owner and times) and the file fits it.
std::uint64_t KeepOldFile(UndoKeeping& keeping, KeptPack* pack, int oldFd, const struct stat& old,
    const struct stat& made, const std::string& hostTarget, const Text& target,
    std::uint64_t newHash);
// For a rename that then failed: the kept file goes and its record is
// cancelled.
void DropKept(UndoKeeping& keeping, std::uint64_t kept);
