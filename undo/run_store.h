// The runs of the undo store as directories: how each is named and
// numbered, what its description file holds, and the lock under which a
// number is given and the budget kept. Shared by the keeping of a run, its
// Undo and Redo and the history.
#pragma once

#include "text/text.h"
#include "undo/run_history.h"

#include <cstdint>
#include <string>
#include <vector>

namespace UndoStore {

// The newest run is ".run"; a new run renames it ".run-N", N its number,
// and the runs before keep those names until the budget drops them.
inline constexpr char RunPrefix[] = ".run-";
// A run's description: one frame after its header line, replaced whole.
inline constexpr char AboutName[] = ".about";
inline constexpr char AboutTemp[] = ".about.new";
inline constexpr char AboutHeader[] = "tessaline run 1\n";

// Where a run stands, as its description keeps it.
enum RunState : char {
    Kept = 'k', // not undone
    Undoing = 'u', // an Undo begun and not through: still to be undone
    Undone = 'U',
    Redoing = 'r', // a Redo begun and not through: still to be redone
};

struct AboutRead {
    enum Status : std::uint8_t { None, Good, Damaged };
    Status status = None;
    RunAbout about;
    char state = Kept;
    bool ended = false; // the run's end wrote its counts
    Text why; // for Damaged
};

// The description of the run in `runFd`; None where it has none (a run
// kept before there were any).
AboutRead ReadAbout(int runFd);
// Replaces it whole; false with errno where that fails.
bool WriteAbout(int runFd, const RunAbout& about, char state, bool ended);

struct RunPlace {
    std::uint64_t number = 0;
    std::string name; // ".run" or ".run-N"
};

// The runs the store (`storeFd`) holds, oldest first: each ".run-N" by its
// number, and ".run" after them, by the number its description gives where
// that is above theirs.
std::vector<RunPlace> RunsOf(int storeFd);

// The store's lock, held while a run is given its number, runs are renamed
// or dropped, and while an Undo or Redo goes through a run: of one process
// or another, one at a time. Taken on the store's directory itself.
class StoreLock {
public:
    explicit StoreLock(int storeFd);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_;
};

// The budget SetUndoBudget gave.
std::uint64_t UndoBudgetBytes();
std::uint64_t UndoBudgetRuns();

// "run 3 of 2027-01-05 10:32 is no longer kept".
Text DroppedRunText(std::uint64_t number, std::int64_t madeAt);

} // namespace UndoStore
