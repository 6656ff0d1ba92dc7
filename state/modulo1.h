// The variables that the windows and the run share. Plain data on the one
// window thread, read and written directly.
#pragma once

#include "state/fixed_text.h"
#include "text/text.h"

#include <cstdint>
#include <string>

namespace Modulo1 {

constexpr std::int32_t MaxOmit = 50;
constexpr std::size_t FieldWidth = 35;

// Name fragments: a file whose name holds one is skipped. 0..OmitCount-1 in use.
extern Text strOmit[MaxOmit];
extern std::int32_t OmitCount;
// Patterns of files and folders a run leaves out (ExcludeDir:). 0..ExcludeCount-1 in use.
extern Text strExcludeDir[MaxOmit];
extern std::int32_t ExcludeCount;
// Files in which the current run made at least one replacement.
extern std::int64_t ChangedCount;
// The pair entry handed to the pair editor and back.
extern Text strEditEntry;
extern FixedText<3> strSeparator;
// Scratch fields of an entry being built.
extern FixedText<FieldWidth> strFind;
extern FixedText<FieldWidth> strRepl;
// Items of the pair list when the current run started.
extern float PairCount;
// True (-1) while the file being tested passes the omit rules.
extern std::int16_t ProcessFlag;
// Files skipped by the omit rules in the current run.
extern std::int64_t SkippedCount;
// The `CodePage :` of the settings read, an iconv name; "" for windows-1252.
extern std::string strCodePage;

constexpr std::int16_t True = -1;
constexpr std::int16_t False = 0;

// Back to the values at program start (tests start each case afresh).
void ResetSharedState();

// These variables, the listing cursor and the painting belong to the
// thread that started the program: touched from another (a worker), the
// program ends at once with `where` on standard error, rather than race.
void ExpectWindowThread(const char* where);

} // namespace Modulo1
