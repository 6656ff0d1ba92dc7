// The collection: the chosen directory and every directory below it.
#pragma once

#include "batch/run_record.h"
#include "batch/walk_rules.h"
#include "files/listing.h"

#include <vector>

class RunObserver;

namespace Form1 {

// A directory collected, as its parent's listing found it and with its own
// listing as the walk made it, which the file pass takes instead of
// listing it again or finding it by its path.
struct CollectedDirectory {
    Text path;
    FoundDirectory dir;
    std::vector<ListedEntry> entries;
    std::vector<UnlistedName> unlisted;
    WalkPlace place; // for the rules of what the walk leaves out
};

// Walks the tree level by level, down to level 50, and gives its directories
// in that order, the chosen one first; each is counted and told the observer
// as it is found. What cannot be listed, or lies too deep or beyond a level's
// limit, goes to the record's failures. What the run's walk rules leave out
// is taken out of each listing, never entered, and counted in the record.
std::vector<CollectedDirectory> CollectDirectories(
    const Text& chosen, RunRecord& run, RunObserver& observer);

} // namespace Form1
