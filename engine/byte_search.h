// Searching a line by its bytes, where the line and the text sought are
// ASCII: no decoding, and sixty-four starts filtered at a time.
#pragma once

#include <cstdint>
#include <string_view>

// First occurrence of `foldedSought` (ASCII, as FoldText gives it) in the
// ASCII `line`, ignoring case: 1-based, 0 when there is none, and an empty
// `foldedSought` gives 1 in a non-empty line. PositionOfFolded gives the same
// over the line decoded, since ASCII folds only A-Z, and to ASCII.
std::int64_t PositionOfFoldedAscii(std::string_view line, std::string_view foldedSought);

// How many lines end in `bytes`, as the reader ends them (CR LF, LF, or a
// lone CR), for bytes that do not end between the CR and LF of one.
std::int64_t LinesIn(std::string_view bytes);
