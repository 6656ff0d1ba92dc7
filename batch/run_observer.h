// What a run tells the window as it goes, and asks of it: the window shows
// the counts and the message, paints them at its own pace, tells what
// cannot wait for the run's end, and takes the user's Stop.
#pragma once

#include "text/text.h"

#include <cstdint>

struct RunRecord;

class RunObserver {
public:
    // A directory collected: how many so far, and its path.
    virtual void DirCollected(std::int64_t dirDone, const Text& path) = 0;
    // The collection is over: what it showed last is painted.
    virtual void CollectionDone() = 0;
    // The file pass begins: how many files it will take (the mask's and the
    // omit rules'), so that what is done can be told of what was found.
    virtual void FilesFound(std::int64_t found) = 0;
    // A file done: how many so far.
    virtual void FileDone(std::int64_t fileDone) = 0;
    // What the run does now, painted at once.
    virtual void Doing(const Text& message) = 0;
    // The message box is shown from here on.
    virtual void ShowMessage() = 0;
    // Told at once, in a box of its own.
    virtual void Tell(const Text& prompt) = 0;
    // Takes what the user pressed meanwhile, dropping all but Stop.
    virtual void TakeStopInput() = 0;
    // The run is over and its record whole: its last step, while it still
    // holds its directory and keeps the old files.
    virtual void Finished(RunRecord& run) = 0;

protected:
    ~RunObserver() = default;
};
