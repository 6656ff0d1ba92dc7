// The entries of a directory: listing them, their attributes, deleting
// files and making and removing directories.
#pragma once

#include "platform/text.h"

#include <cstdint>
#include <vector>

namespace Attr {
constexpr std::int32_t Normal = 0;
constexpr std::int32_t ReadOnly = 1;
constexpr std::int32_t Hidden = 2;
constexpr std::int32_t System = 4;
constexpr std::int32_t Directory = 16;
}

// An entry that a listing matched but could not give, since no Windows path
// can name it (its name holds '\'), with its attributes.
struct UnlistedName {
    Text name;
    std::int32_t attributes;
};

// The bare names matching `pattern` (a path whose last element may hold
// * and ?, and several patterns separated by ';'; a pattern ending in a
// backslash lists every entry of that directory), in a fixed order: without
// regard to case, then exactly. An entry with the hidden or directory bit
// qualifies only if the mask holds it. Symbolic links and special files are
// never listed. What matched but cannot be given goes to `unlisted`, if
// given.
std::vector<Text> ListNames(
    const Text& pattern, std::int32_t attributes, std::vector<UnlistedName>* unlisted = nullptr);
// A cursor over ListNames: its first name, or the empty text. The names are
// read when the listing starts, so rewriting files does not disturb it.
Text ListFirst(const Text& pattern, std::int32_t attributes);
// Next bare name of the current listing; the empty text at its end.
Text ListNext();
// What the last ListFirst or ListFiles matched but could not give.
const std::vector<UnlistedName>& UnlistedNames();
// The plain files of a directory that match a mask, read whole before the
// caller touches any of them. An empty mask matches no file, so that an
// emptied mask box never means "every file"; nor does a mask holding a
// path separator.
std::vector<Text> ListFiles(const Text& directory, const Text& mask);
// True when `name` matches the ';'-separated wildcard mask, ignoring case.
bool MatchesMask(TextView name, TextView mask);

std::int32_t AttributesOf(const Text& path);

// Deletes every plain file matching the pattern; fails (53) if none does,
// and (75) before deleting anything if one of them is read-only.
void DeleteFiles(const Text& pattern);
void MakeDirectory(const Text& path);
// Removes an empty directory.
void DeleteDirectory(const Text& path);
