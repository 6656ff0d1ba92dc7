// The changes report: what a run changed, or a preview found it would
// change, as plain text for the changes window, the clipboard and a file.
#pragma once

#include "batch/run_record.h"

#include <cstdint>

// The window's title for the run: "Tessaline - Changes", and for a preview
// " (preview)" after it.
Text ChangesTitle(const RunRecord& run);
// The same for run `number` of the history: "Tessaline - Changes of run 2".
Text RunChangesTitle(std::uint64_t number);

// The summary, then one entry per changed file with every changed line
// before and after, read from the files now, then the failures; lines end
// with LF. The plain text of the changes list, unfiltered.
Text ChangesReport(const RunRecord& run);
