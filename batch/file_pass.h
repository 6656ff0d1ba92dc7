// The file pass: each file that passes the omit rules rewritten in turn.
#pragma once

#include "batch/collection.h"
#include "batch/run_record.h"
#include "engine/replace.h"

#include <vector>

class RunObserver;

namespace Form1 {

// The omit fragments of the settings, upper-cased once for the run.
std::vector<Text> UpperOmitFragments();

// One file chosen in the file list: that file alone, by the same rules.
void PassChosenFile(const Text& directory, const Text& name, const std::vector<Text>& upperOmit,
    const std::vector<ReplacePair>& pairs, RunRecord& run, RunObserver& observer);

// Files named one by one, each by the rules of the chosen file where its
// name matches the mask, on the run's workers.
void PassGivenFiles(const std::vector<Text>& paths, const Text& mask,
    const std::vector<Text>& upperOmit, const std::vector<ReplacePair>& pairs, RunRecord& run,
    RunObserver& observer);

// The files of each directory that match the mask, a directory at a time,
// in the order given, from the listing the collection made of it (the
// directory is opened again by its name in its parent, not listed, and
// taken only if it is still the one listed). The observer is told each
// file done.
void PassDirectories(std::vector<CollectedDirectory>&& directories, const Text& mask,
    const std::vector<Text>& upperOmit, const std::vector<ReplacePair>& pairs, RunRecord& run,
    RunObserver& observer);

} // namespace Form1
