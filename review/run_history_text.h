// How the history shows a run, alike on the command line and in the window.
#pragma once

#include "text/text.h"
#include "undo/run_history.h"

// The run's folder as a host path, the home shown as "~" ("~/site"); a
// folder that no drive of the table names any longer is shown as kept.
Text RunFolderText(const RunAbout& run);

// Its pairs, each as "find" -> "replace", joined with ", ".
Text RunPairsText(const RunAbout& run);

// "412 files".
Text RunFilesText(const RunAbout& run);
