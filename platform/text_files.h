// Text files read and written a line at a time, as UTF-8 with the line ends
// they had.
#pragma once

#include "platform/text.h"

#include <cstdint>

using TextHandle = std::int32_t;

// How a line ended when it was read; writing it back with the same end
// gives the file's own bytes again. `None` only for a last line that runs to
// the end of the file.
enum class LineEnd : std::uint8_t { None, Lf, Cr, CrLf };

TextHandle OpenTextRead(const Text& path);
// Creates the file or empties it.
TextHandle OpenTextWrite(const Text& path);
// The characters up to the next line end, which is consumed and not kept:
// CR LF, LF, or a CR not followed by LF (also when the two lie in different
// reads of the file). The last line may end at the end of the file.
Text ReadTextLine(TextHandle handle);
// The same into `line`, reusing its storage.
void ReadTextLine(TextHandle handle, Text& line);
// The same, telling how the line ended.
void ReadTextLine(TextHandle handle, Text& line, LineEnd& end);
// The text, then the line end `end` (nothing for `None`).
void WriteTextLine(TextHandle handle, TextView text, LineEnd end);
bool AtEndOfText(TextHandle handle);
// Flushes what is written; fails if that fails (disk full), closing anyway.
void CloseText(TextHandle handle);
// The length of a file's longest line in MB (2^20 bytes), rounded up, as
// ReadTextLine divides it; 0 when it cannot be read. Reads with no more
// memory than a small buffer, so that it can tell what did not fit.
std::int64_t LongestLineMegabytes(const Text& path);
