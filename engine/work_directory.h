// The fixed work directory through which every rewrite goes.
#pragma once

#include "text/text.h"

#include <cstdint>

extern const Text WorkDirectory;
// The work file of the first worker of a run, and of a run with one.
extern const Text WorkFile;

// The most workers a run has, each rewriting through a work file of its own.
constexpr std::int32_t MostWorkers = 16;
// The work file of worker `worker` (0 to MostWorkers - 1): dummy.txt, then
// dummy2.txt and on.
Text WorkFileOf(std::int32_t worker);

// Empties the work directory of its files, or creates it; first removes the
// copies that any worker's move across file systems left when killed.
void PrepareWorkDirectory();
// Empties and removes the work directory, if it exists.
void RemoveWorkDirectory();
