// The test seam of the file services: a hook that the steps which may fail
// ask first, so that a test can make one fail midway.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The steps that ask the hook. True makes Open, Read, Write, Close, Rename,
// Copy, Chmod and List fail as a device I/O error, Attributes as extended
// attributes that the new file could not keep; true for TmpFile makes a copy
// across file systems start with a name, as where the file system cannot
// make an unnamed one. Open is asked just before a text file is opened for
// reading, so that a test can change what a worker is about to open.
enum class FaultStep : std::uint8_t {
    Open,
    Read,
    Write,
    Close,
    Rename,
    Copy,
    Chmod,
    Attributes,
    List,
    TmpFile,
};

// The step's name, as an injected failure tells it ("read").
const char* FaultStepName(FaultStep step);

using FaultHook = std::function<bool(FaultStep step, const std::string& hostPath)>;
// Set it while no run is going; the workers of a run ask it one at a time.
void SetFaultHook(FaultHook hook);
