// A walk over a directory tree that nothing renamed or swapped meanwhile can
// lead outside of.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <string>
#include <vector>

// A walk over the directory `path`, opened as ListFirst opens it. While a
// thread goes through it (WalkGoing), whatever lies below it is listed,
// read, created and renamed there relative to a handle of its own
// directory, reached from the walk's directory one name at a time without
// following any link: whatever is renamed or swapped meanwhile, nothing
// outside it is read or written, and no limit holds on the length of a
// path. A directory on the way that is gone or has turned into a link fails
// as "path not found". Read only once made: threads share it.
class TreeWalk {
public:
    explicit TreeWalk(const Text& path);
    // The same over a host directory as a walk left it, for Undo over the
    // directory of a run that a record names; `throughLink` where the
    // directory itself may be a link (a drive's root).
    TreeWalk(std::string hostRoot, bool throughLink);
    const std::string& Root() const { return root_; }
    bool ThroughLink() const { return throughLink_; }
    // Whether a host directory is the walk's directory or lies below it.
    bool Beneath(const std::string& hostDir) const;
    // Whether the walk's directory is now a symbolic link, where it may not
    // be one (any directory but a drive's root): put in its place since it
    // was chosen, and never followed.
    bool RootIsLink() const;
    // Which walk it is: the handles reached in an earlier one are dropped.
    std::uint64_t Number() const { return number_; }

private:
    std::string root_; // host path
    bool throughLink_ = false;
    std::uint64_t number_;
};

// The handles of the directories from a walk's directory to the one last
// reached, each found in the one before by its name alone; of one thread at
// a time, kept from file to file and closed with it.
class WalkSteps {
public:
    WalkSteps() = default;
    WalkSteps(const WalkSteps&) = delete;
    WalkSteps& operator=(const WalkSteps&) = delete;
    ~WalkSteps() { CloseTo(0); }
    // The handle of a directory below the walk's directory, reached from the
    // walk's handle one name at a time, never through a link, those already
    // reached used again; -1 with errno on failure.
    int StepOf(const TreeWalk& walk, const std::string& hostDir);

private:
    void CloseTo(std::size_t keep);
    struct Step {
        std::string name;
        int fd;
    };
    std::vector<Step> steps_;
    std::uint64_t walk_ = 0; // the number of the walk they were reached in
};

// While it lives, the file services of the thread that made it go through
// `walk`, with the handles of `steps`; the one before comes back after. A
// thread through none opens paths as the system resolves them.
class WalkGoing {
public:
    WalkGoing(const TreeWalk& walk, WalkSteps& steps);
    ~WalkGoing();
    WalkGoing(const WalkGoing&) = delete;
    WalkGoing& operator=(const WalkGoing&) = delete;
    // The thread's, or none.
    static const WalkGoing* Current();
    const TreeWalk& Walk() const { return walk_; }
    WalkSteps& Steps() const { return steps_; }

private:
    const TreeWalk& walk_;
    WalkSteps& steps_;
    const WalkGoing* before_;
};
