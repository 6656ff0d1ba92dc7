// The history of runs in the undo store: every Go that changed files is kept
// as a run of its own, numbered from 1 upward in the order made, within the
// budget the settings give; any run can be undone and redone.
#pragma once

#include "text/text.h"
#include "undo/undo_store.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a run was, as the history tells it.
struct RunAbout {
    std::uint64_t number = 0;
    std::int64_t madeAt = 0; // seconds since the epoch
    Text folder; // the run's directory, as shown
    Text mask;
    // Each pair's find and replace texts, as typed.
    std::vector<std::pair<Text, Text>> pairs;
    // The options that change what a pair finds, in words ("match case",
    // "whole word", "pattern", "keep case"...), one run's alike for all pairs.
    std::vector<Text> options;
    std::uint64_t filesChanged = 0;
    std::uint64_t bytesKept = 0;
    bool undone = false; // undone and not redone since
    // Its record cannot be read (told in `why`): listed, but neither undone
    // nor redone.
    bool damaged = false;
    Text why;
};

// What a Go tells the store of itself, before its first file changes.
void DescribeRun(UndoKeeping& keeping, const RunAbout& about);

// Ends what the keeping keeps: the run's record made to last, its
// description given its counts, and the runs before dropped that the budget
// has no room for. Once; its destructor does it where it was not asked.
void EndKeeping(UndoKeeping& keeping);

// The budget: the runs kept while their bytes fit in `megabytes` and they
// number at most `runs`, the oldest dropped first. 0 for either: the
// default (1024 MB, 50 runs).
void SetUndoBudget(std::uint64_t megabytes, std::uint64_t runs);

// The runs the store holds, newest first. A run whose record is damaged is
// listed with `damaged` set; the others are read as ever.
std::vector<RunAbout> ListRuns();

// The runs the keeping's run dropped to stay within the budget, each as
// "run 3 of 2027-01-05 10:32 is no longer kept"; asked once the keeping ended.
std::vector<Text> DroppedRuns(const UndoKeeping& keeping);

// The newest run not undone; 0 where there is none.
std::uint64_t NewestNotUndone();

// The oldest undone run that is newer than every run not undone (the one
// Redo puts back first); 0 where there is none.
std::uint64_t NextToRedo();

// Puts back the files of run `number` that are still as it left them (their
// content hash); a file changed since is left and told (UndoStep::ChangedSince),
// with the run that changed it where one did ("changed again by run 5; undo
// run 5 first"). The files' current selves are kept, so that the run can be
// redone. Asks `stop` before each file and tells `done` after it; true when
// it went through every file. A number the store does not hold: false, with
// one Refused step that says so.
bool UndoRun(std::uint64_t number, const std::function<bool()>& stop,
    const std::function<void(const UndoStep&)>& done);

// Puts back what undone run `number` had left, on the same terms: each file
// still as the Undo left it.
bool RedoRun(std::uint64_t number, const std::function<bool()>& stop,
    const std::function<void(const UndoStep&)>& done);

// The notes of run `number` for the changes window, as ReadRunNotes reads
// those of the newest.
NotesRead ReadNotesOfRun(std::uint64_t number,
    const std::function<void(const NotesGetter& get, std::uint64_t size)>& read);

// "2027-01-05 10:32", in local time, as the history shows a run's time.
Text RunTimeText(std::int64_t madeAt);
