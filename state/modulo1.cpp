#include "state/modulo1.h"

namespace Modulo1 {

Text strOmit[MaxOmit];
std::int32_t OmitCount = 0;
std::int16_t ChangedCount = 0;
Text strEditEntry;
FixedText<3> strSeparator;
FixedText<FieldWidth> strFind;
FixedText<FieldWidth> strRepl;
float PairCount = 0;
std::int16_t ProcessFlag = 0;
std::int32_t SkippedCount = 0;

void ResetSharedState()
{
    for (Text& omit : strOmit)
        omit.clear();
    OmitCount = 0;
    ChangedCount = 0;
    strEditEntry.clear();
    strSeparator = Text();
    strFind = Text();
    strRepl = Text();
    PairCount = 0;
    ProcessFlag = 0;
    SkippedCount = 0;
}

} // namespace Modulo1
