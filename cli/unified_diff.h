// A unified diff of a file's old and new bytes, lines cut at each LF so
// that every other byte (a CR, a UTF-16 unit's other half) stays in its
// line, as the tools that apply a diff read it.
#pragma once

#include <string>
#include <string_view>

struct DiffColours {
    bool on = false;
};

// The diff of `before` and `after` under the header `--- a/PATH` and
// `+++ b/PATH`, with three lines of context; empty when they are the same.
std::string UnifiedDiff(const std::string& path, std::string_view before, std::string_view after,
    DiffColours colours = {});
