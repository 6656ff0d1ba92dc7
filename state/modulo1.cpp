/*
 * Holds the plain global variables that other code reads and writes directly, with a function that
 * sets them all back to their starting values. Nothing here locks them; ExpectWindowThread is the
 * guard, comparing the calling thread with the one recorded at start-up.
 */
#include "state/modulo1.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace {

// Static objects are made on the thread that starts the program.
const pthread_t gWindowThread = pthread_self();

} // namespace

namespace Modulo1 {

Text strOmit[MaxOmit];
std::int32_t OmitCount = 0;
Text strExcludeDir[MaxOmit];
std::int32_t ExcludeCount = 0;
std::int64_t ChangedCount = 0;
Text strEditEntry;
FixedText<3> strSeparator;
FixedText<FieldWidth> strFind;
FixedText<FieldWidth> strRepl;
float PairCount = 0;
std::int16_t ProcessFlag = 0;
std::int64_t SkippedCount = 0;
std::string strCodePage;

void ResetSharedState()
{
    // Every slot is cleared, not just those below the count.
    for (Text& omit : strOmit)
        omit.clear();
    OmitCount = 0;
    for (Text& glob : strExcludeDir)
        glob.clear();
    ExcludeCount = 0;
    ChangedCount = 0;
    strEditEntry.clear();
    // Assigning an empty text leaves blanks at full width, as FixedText pads it.
    strSeparator = Text();
    strFind = Text();
    strRepl = Text();
    PairCount = 0;
    ProcessFlag = 0;
    SkippedCount = 0;
    strCodePage.clear();
}

void ExpectWindowThread(const char* where)
{
    if (!pthread_equal(pthread_self(), gWindowThread)) {
        std::fprintf(stderr, "tessaline: %s was reached off the window thread\n", where);
        std::abort();
    }
}

} // namespace Modulo1
