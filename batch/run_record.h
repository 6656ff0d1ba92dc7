// What one run has counted and could not do, kept by the collection and the
// file pass alike and told at the run's end; and the rules both follow.
#pragma once

#include "engine/file_change.h"
#include "text/text.h"

#include <vector>

class RunObserver;

struct RunFailure {
    Text path; // empty for what concerns the run as a whole
    Text why;
};

struct RunRecord {
    // A preview reads what a run would, and writes nothing.
    bool preview = false;
    float FileDoneCount = 0;
    float DirDoneCount = 0;
    std::vector<RunFailure> failures;
    // The files changed, or that a preview found would change, in run order.
    std::vector<FileChange> changes;
    // The summary the run ended with, as XMessage shows it.
    Text summary;
    // Stopped part-way: the counts and changes are those of what was done.
    bool stopped = false;
};

// Counters are set for every directory and file but painted at most about
// 30 times a second, so that painting never weighs on a large run.
bool DueForPaint();

// Stop, pressed during a run (Escape, the Stop button; a test's fault hook
// presses it at the step it chooses). The run asks before each file it
// begins and stops after those in hand; a press outside a run is forgotten
// when the next one begins.
void PressStop();
void ClearStop();
// Whether Stop was pressed; first lets the observer take the user's Stop,
// at most about 30 times a second.
bool StopPressed(RunObserver& observer);
// Whether Stop was pressed, without a look at the window: for the workers.
bool StopWasPressed();

// Why an entry that no Windows path can name was left out.
Text LeftOutText(const Text& kind, const Text& name);

namespace Form1 {

// The path with one backslash at its end.
Text fncPutSlash(const Text& strToCheck);

} // namespace Form1
