// What one run has counted and could not do, kept by the collection and the
// file pass alike and told at the run's end; and the rules both follow.
#pragma once

#include "batch/walk_rules.h"
#include "engine/file_change.h"
#include "engine/line_pairs.h"
#include "text/errors.h"
#include "text/text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

class RunObserver;
class TreeWalk;
class UndoKeeping;

// Stop, pressed during a run (Escape, the Stop button; a test's fault hook
// presses it at the step it chooses). The run asks before each file it
// begins and stops after those in hand. Pressed on any thread; asked by the
// run's window thread and its workers.
class StopToken {
public:
    void Press() { pressed_ = true; }
    void Clear() { pressed_ = false; }
    // Without a look at the window: for the workers.
    bool Pressed() const { return pressed_; }
    // Whether it was pressed; first lets the observer take the user's Stop,
    // at most about 30 times a second. On the window thread only.
    bool Pressed(RunObserver& observer);

private:
    std::atomic<bool> pressed_ { false };
    std::chrono::steady_clock::time_point lastLook_;
};

struct RunFailure {
    // Empty for what concerns the run as a whole, or where `why` names
    // what it concerns itself.
    Text path;
    Text why;
    ErrorKind kind = ErrorKind::Other; // of a file's failure
};

// What the end of a run tells of a file it changed (or, in a preview, would
// change): no failure, and counted as changed.
struct RunNote {
    Text path;
    Text what;
};

// What the user left unchecked of one file of a preview: the whole file,
// or some of its lines.
struct FileChecks {
    bool fileOff = false;
    std::set<std::int64_t> linesOff; // line numbers; empty while fileOff
};

// What a Go after a review writes, by the path of each file the review found
// would change; a file it does not hold is written only where nothing in it
// would change.
struct RunReview {
    std::unordered_map<Text, FileReview> files;
    std::unordered_map<Text, bool> filesOff; // unchecked files, not opened for writing
};

struct RunRecord {
    // A preview reads what a run would, and writes nothing.
    bool preview = false;
    std::int64_t FileDoneCount = 0;
    std::int64_t DirDoneCount = 0;
    std::vector<RunFailure> failures;
    std::vector<RunNote> notes;
    // The files changed, or that a preview found would change, in run order;
    // in blocks, so that a long list never stands twice in memory as it grows.
    std::deque<FileChange> changes;
    // The summary the run ended with, as XMessage shows it.
    Text summary;
    // Where the mask took no file of the tree: what the tree holds instead.
    Text maskHint;
    // Stopped part-way: the counts and changes are those of what was done.
    bool stopped = false;
    // What the run was asked: a Go after a preview of the same writes only
    // what the preview's review left checked.
    Text directory;
    bool fileChosen = false;
    Text file;
    Text mask;
    bool hidden = false; // hidden files taken too
    std::vector<ReplacePair> pairs;
    // Of a preview: what the user unchecked, by the file's place in changes.
    std::map<std::size_t, FileChecks> unchecked;
    // Of a Go after a review: the review, while the run goes, and what it
    // left out as unchecked.
    const RunReview* review = nullptr;
    bool reviewed = false;
    // The Stop the run asks, the walk it goes through and what keeps its old
    // files for Undo (none in a preview), while it goes.
    StopToken* stop = nullptr;
    const TreeWalk* walk = nullptr;
    UndoKeeping* keeping = nullptr;
    std::int64_t filesLeftOut = 0;
    std::int64_t linesLeftOut = 0;
    // What the walk leaves out besides version control, and what it left.
    WalkRules walkRules;
    WalkLeftOut leftOut;
    // The runs before that the undo store no longer keeps, to stay within
    // its budget: "run 3 of 2027-01-05 10:32 is no longer kept", each told
    // at the run's end.
    std::vector<Text> runsDropped;
};

// Counters are set for every directory and file but painted at most about
// 30 times a second, so that painting never weighs on a large run.
bool DueForPaint();

// Why an entry that no Windows path can name was left out.
Text LeftOutText(const Text& kind, const Text& name);

namespace Form1 {

// The path with one backslash at its end.
Text fncPutSlash(const Text& strToCheck);

} // namespace Form1
