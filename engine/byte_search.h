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
// The same from `from` (0-based) on, still 1-based in the whole line: with
// `matchCase` the bytes of `sought` compared as they are (not folded), and
// with `wholeWord` only where no letter, digit or underscore is just before
// or after it in the line; one that is gives way to the next start.
std::int64_t PositionOfAscii(std::string_view line, std::string_view sought, std::size_t from,
    bool matchCase, bool wholeWord);

// How many lines end in `bytes`, as the reader ends them (CR LF, LF, or a
// lone CR), for bytes that do not end between the CR and LF of one.
std::int64_t LinesIn(std::string_view bytes);
