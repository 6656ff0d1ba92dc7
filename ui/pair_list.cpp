#include "ui/pair_list.h"

#include "controls/form_controls.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <utility>

using namespace Modulo1;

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

std::vector<ReplacePair> PairsInUse()
{
    MatchOptions how;
    how.matchCase = Form1::ChkMatchCase && Form1::ChkMatchCase->Value();
    how.wholeWord = Form1::ChkWholeWord && Form1::ChkWholeWord->Value();
    how.allInLine = Form1::ChkAllInLine && Form1::ChkAllInLine->Value();
    std::vector<ReplacePair> pairs;
    for (float j = 0; j < PairCount; ++j) {
        Text find = Form1::fncGetFind(j);
        Text replace = Form1::fncGetReplace(j);
        if (!find.empty())
            pairs.push_back(
                { how.matchCase ? find : FoldText(find), std::move(replace), how, nullptr });
    }
    return pairs;
}

namespace Form1 {

Text fncGetFind(float j) { return TrimBlanks(ItemAt(j).find); }

Text fncGetReplace(float j) { return TrimBlanks(ItemAt(j).replace); }

} // namespace Form1
