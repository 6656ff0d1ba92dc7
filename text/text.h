// Text services: 16-bit texts, UTF-8 conversion that keeps every byte, and
// the comparisons the logic relies on. Positions are 1-based; 0 is "not found".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using Text = std::u16string;
using TextView = std::u16string_view;

// Bytes that are not part of valid UTF-8 travel as the lone low surrogates
// U+DC80..U+DCFF (one per byte) and are written back as the same byte.
constexpr char16_t EscapeBase = 0xDC00;
inline bool IsByteEscape(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }
// The two halves of a character beyond 16 bits.
inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends the decoded bytes to `out`. Never fails: every byte comes back.
void DecodeUtf8(const char* bytes, std::size_t count, Text& out);
// Appends the encoded text to `out`; byte escapes become their bytes again.
void EncodeUtf8(const char16_t* chars, std::size_t count, std::string& out);

// How many bytes from the first are below 0x80. Such bytes decode one
// character each, of the same value, and nothing else encodes to them.
std::size_t AsciiLength(std::string_view bytes);
// Whether every character is below 0x80.
bool IsAscii(TextView text);

Text FromUtf8(std::string_view bytes);
std::string ToUtf8(TextView text);

// Unicode simple case folding and simple upper-case mapping, one 16-bit
// character for one; surrogates and byte escapes map to themselves.
char16_t FoldChar(char16_t c);
char16_t UpperChar(char16_t c);
Text FoldText(TextView text);

// First occurrence of `sought` in `text`, 1-based, 0 when there is none.
// An empty `sought` gives 1 in a non-empty text (0 in an empty one).
// A match never starts or ends inside a surrogate pair.
std::int64_t PositionOf(TextView text, TextView sought, bool ignoreCase);
// The same, ignoring case, for a `sought` already passed through FoldText.
// The run's hot path: the pairs are folded once per file, not once per line.
std::int64_t PositionOfFolded(TextView text, TextView foldedSought);
// PositionOf with case, and PositionOfFolded, for starts from `from`
// (0-based) on: the position is still 1-based in the whole text, and a match
// never splits a surrogate pair of it. An empty `sought` gives from + 1 while
// `from` is inside the text.
std::int64_t PositionOfFrom(TextView text, TextView sought, std::size_t from);
std::int64_t PositionOfFoldedFrom(TextView text, TextView foldedSought, std::size_t from);

// Letters and decimal digits in Unicode's sense, and the underscore: what a
// whole word may not have just before or after it.
bool IsWordChar(char32_t c);
// Whether the stretch of `length` characters from `begin` (0-based) has no
// word character just before or just after it in `text`; a character beyond
// 16 bits counts whole, a byte escape or lone surrogate is no word character.
bool IsWholeWordAt(TextView text, std::size_t begin, std::size_t length);

// Removes leading and trailing blanks (character 32) only.
Text TrimBlanks(TextView text);
Text UpperText(TextView text);
// Decimal digits, no leading blank; whole values without a decimal point.
Text NumberText(double number);

// Narrow ASCII literal to Text, for messages built from fixed texts.
Text AsciiText(std::string_view ascii);
