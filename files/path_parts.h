// A Windows path cut into its drive and elements, and the host path it
// names: for the file services and the undo store alone.
#pragma once

#include "files/path_text.h"
#include "text/text.h"

#include <string>
#include <vector>

struct ParsedPath {
    char16_t drive = 0;
    std::vector<Text> elements;
};

// The path made absolute against `base` as AbsolutePath makes it.
ParsedPath Resolve(const Text& path, const Text& base);
// "x:\a\b"; "x:\" for a drive root.
Text JoinWindows(const ParsedPath& p);
std::string HostOf(const ParsedPath& p);
// The host directory that holds a host path.
std::string HostParentOf(const std::string& host);
