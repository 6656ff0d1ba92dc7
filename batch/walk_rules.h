// What a walk leaves out of a tree: version-control folders, what a pattern
// excludes, and what the tree's ignore files name.
#pragma once

#include "files/listing.h"
#include "text/text.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Whether `text` matches `pattern` as ignore files match a path: `*`, `?`
// and `[...]` within one folder's name, `**` between slashes (or at either
// end) over any folders, `\` taking the next character as it is. `text`
// holds '/' between folders.
bool GlobMatches(TextView pattern, TextView text);

// The folders of version control (and a `.git` file, a worktree's or a
// submodule's link to one), which a run never enters: rewriting a
// repository's own files damages it.
bool IsVersionControlName(TextView name, bool directory);

// Whether a Windows path lies in a version-control folder, or is a `.git`
// file: never rewritten, whoever names it.
bool PathInVersionControl(const Text& path);

// The patterns of the ignore files that hold for a directory's entries,
// the nearest last; shared by every directory below.
class IgnoreScope;

// Where a directory lies for the walk's rules.
struct WalkPlace {
    std::shared_ptr<const IgnoreScope> scope;
    // Its path below the chosen folder, '/' between folders and at the end
    // (empty for the chosen one), which the exclude patterns match.
    Text below;
    // The same below its repository's top, which its ignore files match.
    Text top;
};

// What a run asks the walk to leave out besides version control.
struct WalkRules {
    bool ignoreFiles = false; // `.gitignore`, `.ignore`, `.git/info/exclude` honoured
    // Exclude patterns, each matched against the path below the chosen folder
    // and against the bare name, without regard to case; `dir/**` leaves out
    // the folder itself.
    std::vector<Text> excluded;
};

// What the walk left out: never searched, so neither inspected nor skipped.
struct WalkLeftOut {
    std::int64_t versionControl = 0; // folders (and `.git` files)
    std::int64_t ignored = 0; // files and folders, by the ignore files or a pattern
};

// The chosen folder's place: where it lies inside a repository, the ignore
// files of the folders above it, up to the repository's top, and that
// repository's own excludes.
WalkPlace ChosenPlace(const std::string& chosenHost, const WalkRules& rules);

// The place of a folder found in the directory of `place`.
WalkPlace PlaceBelow(const WalkPlace& place, const Text& name);

// Takes out of a directory's entries what the rules leave out, counted in
// `left`, but for the files its ignore files ignore, which
// LeaveOutIgnoredFiles takes; first reads its own ignore files through
// `listing` (and its repository's excludes, where it is a repository's top)
// into `place`.
void LeaveOut(const WalkRules& rules, WalkPlace& place, const DirectoryListing& listing,
    std::vector<ListedEntry>& entries, WalkLeftOut& left);

// Takes out of a directory's entries, as LeaveOut left them, the files that
// the ignore files of `place` ignore, and gives how many. It reads nothing
// and changes no place, so that the names of many directories are tried at
// once, each on any thread.
std::int64_t LeaveOutIgnoredFiles(const WalkPlace& place, std::vector<ListedEntry>& entries);

// What the end of a run tells of what the walk left out; empty for nothing.
Text WalkLeftOutText(const WalkLeftOut& left);
