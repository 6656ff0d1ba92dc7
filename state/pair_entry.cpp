#include "state/pair_entry.h"

#include "state/modulo1.h"
#include "ui/form1.h"

#include <cfenv>
#include <cmath>
#include <cstdint>

using namespace Modulo1;

Text JoinedPairEntry() { return strFind + strSeparator + strRepl; }

namespace {

// The item at position j (nearest whole number, a half to the even one),
// and where its separator stands: 0 when it has none.
Text ItemAt(float j, std::int64_t& separatorAt)
{
    separatorAt = 0;
    double position = std::nearbyint(double(j)); // default rounding: half to even
    if (!(position >= 0 && position <= INT16_MAX))
        return Text();
    Text item = Form1::ListBox1->List(std::int16_t(position));
    if (!item.empty())
        separatorAt = PositionOf(item, strSeparator.value, false);
    return item;
}

} // namespace

namespace Form1 {

Text fncGetFind(float j)
{
    std::int64_t p;
    Text item = ItemAt(j, p);
    // An item without a separator is all find text.
    return TrimBlanks(p > 0 ? TextView(item).substr(0, std::size_t(p - 1)) : TextView(item));
}

Text fncGetReplace(float j)
{
    std::int64_t p;
    Text item = ItemAt(j, p);
    if (p == 0)
        return Text();
    return TrimBlanks(TextView(item).substr(std::size_t(p - 1 + strSeparator.value.size())));
}

} // namespace Form1
