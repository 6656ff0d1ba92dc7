#include "state/pair_entry.h"

#include "controls/form_controls.h"
#include "state/modulo1.h"

#include <cfenv>
#include <cmath>
#include <cstdint>

using namespace Modulo1;

Text JoinedPairEntry() { return strFind + strSeparator + strRepl; }

PairTexts CutPairEntry(TextView entry, TextView separator)
{
    std::int64_t p = entry.empty() ? 0 : PositionOf(entry, separator, false);
    if (p == 0)
        return { Text(entry), Text() };
    return { Text(entry.substr(0, std::size_t(p - 1))),
        Text(entry.substr(std::size_t(p - 1 + separator.size()))) };
}

namespace {

// The item at position j (nearest whole number, a half to the even one), cut.
PairTexts ItemAt(float j)
{
    double position = std::nearbyint(double(j)); // default rounding: half to even
    if (!(position >= 0 && position <= INT16_MAX))
        return {};
    return CutPairEntry(Form1::ListBox1->List(std::int16_t(position)), strSeparator.value);
}

} // namespace

namespace Form1 {

Text fncGetFind(float j) { return TrimBlanks(ItemAt(j).find); }

Text fncGetReplace(float j) { return TrimBlanks(ItemAt(j).replace); }

} // namespace Form1
