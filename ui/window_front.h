// What the main window's procedures ask of the window that shows them, as
// the run asks its observer: the window on Qt implements it, and so does the
// main window of plain controls.
#pragma once

#include "text/text.h"

#include <memory>

struct RunRecord;

class WindowFront {
public:
    // The window's caption, set by Load.
    virtual void SetCaption(const Text& caption) = 0;
    // Opens the changes window on the run.
    virtual void ShowChanges(const std::shared_ptr<RunRecord>& run) = 0;
    // During a run: takes what the user pressed meanwhile, dropping all but
    // Stop.
    virtual void TakeStopInput() = 0;

protected:
    ~WindowFront() = default;
};

namespace Form1 {

// The window built, which points this at itself; none before, or after it
// went.
extern WindowFront* Front;

} // namespace Form1
