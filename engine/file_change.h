// What the rewrite of one file changed, kept small: the count of changed
// lines and the first few of them, with the replaced stretches marked.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <vector>

// Marks around a replaced stretch, in the text a user reads.
inline constexpr char16_t MarkOpen = u'\u00AB';
inline constexpr char16_t MarkClose = u'\u00BB';
// How many changed lines a file keeps, and how many characters of each.
inline constexpr std::size_t LinesKept = 3;
inline constexpr std::size_t LineWidthKept = 160;

struct LineChange {
    std::int64_t number = 0; // from 1
    Text before; // marked and cut to LineWidthKept
    Text after;
};

struct FileChange {
    Text path; // as the window shows paths
    Text encoding; // EncodingName of a file not in UTF-8, "" for UTF-8
    std::int64_t linesChanged = 0;
    std::vector<LineChange> lines; // the first LinesKept changed lines
};

// A stretch of a line, [from, to); an empty one marks where text was taken out.
struct Stretch {
    std::size_t from = 0;
    std::size_t to = 0;
};

// The line with each stretch between the marks, cut to LineWidthKept
// characters from a little before the first stretch, with "..." where it
// was cut. The stretches are in order and do not overlap.
Text MarkedLine(const Text& line, const std::vector<Stretch>& stretches);
// Where MarkedLine cuts a line of `size` characters: the characters it shows.
Stretch ShownStretch(std::size_t size, const std::vector<Stretch>& stretches);
// MarkedLine for a line of `size` characters of which only those shown are
// at hand, `shown` (ShownStretch's): a long line is not copied for it.
Text MarkedLine(TextView shown, std::size_t size, const std::vector<Stretch>& stretches);
