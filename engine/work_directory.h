// The fixed work directory through which every rewrite goes.
#pragma once

#include "platform/text.h"

extern const Text WorkDirectory;
extern const Text WorkFile;

// Empties the work directory of its files, or creates it.
void PrepareWorkDirectory();
// Empties and removes the work directory, if it exists.
void RemoveWorkDirectory();
