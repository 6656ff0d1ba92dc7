// What the main window's procedures ask of the window that shows them, as
// the run asks its observer: the window on Qt implements it, and so does the
// main window of plain controls.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <memory>

struct RunRecord;

// What the window shows of a run's files as they are done.
struct RunProgress {
    bool going = false; // false: none shown
    std::int64_t done = 0;
    std::int64_t found = 0;
    Text left; // the time left, as told; empty while it means nothing yet
};

class WindowFront {
public:
    // The window's caption, set by Load.
    virtual void SetCaption(const Text& caption) = 0;
    // Opens the changes window on the run.
    virtual void ShowChanges(const std::shared_ptr<RunRecord>& run) = 0;
    // The same on run `number` of the history, read back from the undo
    // store: a list to read, named after the run.
    virtual void ShowChangesOfRun(const std::shared_ptr<RunRecord>& run, std::uint64_t)
    {
        ShowChanges(run);
    }
    // During a run: takes what the user pressed meanwhile, dropping all but
    // Stop.
    virtual void TakeStopInput() = 0;
    // The files of a run done of those found; a window without a place for
    // it shows nothing.
    virtual void ShowProgress(const RunProgress&) { }

protected:
    ~WindowFront() = default;
};

namespace Form1 {

// The window built, which points this at itself; none before, or after it
// went.
extern WindowFront* Front;

} // namespace Form1
