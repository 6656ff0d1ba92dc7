// Writing the settings file back: the pair list and the matching options
// go in, every other line stays as it was and where it was.
#pragma once

#include "text/text.h"

#include <string>
#include <vector>

// One pair as the window holds it, both texts trimmed.
struct SavedPair {
    Text find;
    Text replace;
};

// An option's key ("MatchCase:") and its value.
struct SavedOption {
    Text key;
    bool on;
};

// A line of text a save keeps: its key ("Drive    :") and its value.
struct SavedLine {
    Text key;
    Text value;
};

// Replaces the settings file `host` (a host path) in one step by itself
// with its "Find     :"/"Repl     :" lines replaced by `pairs`, in their
// order, where the first such line stood (at the end when there was none),
// and each option's lines set to its value; an option that is off and that
// the file does not name is not written. New lines end as the file's first
// line does (LF when it has none). A file that is not there is made, with
// the directories above it (0700). The mode, and when run as root the owner,
// are kept. A failure raises and leaves the file as it was; so does a file
// that is read-only (owner-write bit clear) or that the user may not write.
// Each of `lines` sets every line of its key to its value; those the file
// lacks go in right after the key before them in `lines`, else before the
// first line of a key after them, else at the end: a drive comes before its
// directory.
void SaveSettingsFile(const std::string& host, const std::vector<SavedPair>& pairs,
    const std::vector<SavedOption>& options, const std::vector<SavedLine>& lines = {});

// The bytes that SaveSettingsFile writes in place of `old`.
std::string SettingsWithPairs(const std::string& old, const std::vector<SavedPair>& pairs,
    const std::vector<SavedOption>& options, const std::vector<SavedLine>& lines = {});

// Makes `dir` and the directories above it that are not there, the user's
// own (0700); a failure raises.
void MakeUserDirectories(const std::string& dir);

// The Windows path of an absolute host path, on the drive whose root holds
// it most closely; false when no drive of the table holds it.
bool DrivePathOfHost(const std::string& host, Text& path);
