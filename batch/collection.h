// The collection: the chosen directory and every directory below it.
#pragma once

#include "batch/run_record.h"

#include <vector>

class RunObserver;

namespace Form1 {

// Walks the tree level by level, down to level 50, and gives its directories
// in that order, the chosen one first; each is counted and told the observer
// as it is found. What cannot be listed, or lies too deep or beyond a level's
// limit, goes to the record's failures.
std::vector<Text> CollectDirectories(const Text& chosen, RunRecord& run, RunObserver& observer);

} // namespace Form1
