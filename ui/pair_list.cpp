/*
 * Turns the pair list's items into the pairs a run applies. Each position is rounded, its item cut
 * at the separator and trimmed, and the texts are made into a pair under options read once from
 * the check boxes. A check box not set counts as unchecked, but ListBox1 must be set before an
 * item is read.
 */
#include "ui/pair_list.h"

#include "controls/form_controls.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

using namespace Modulo1;

namespace {

// The item at position j (nearest whole number, a half to the even one), cut.
PairTexts ItemAt(float j)
{
    double position = std::nearbyint(double(j)); // default rounding: half to even
    // Negated so that NaN, which fails both comparisons, gives empty texts too. 2.5 has become 2
    // here, and 3.5 has become 4.
    if (!(position >= 0 && position <= INT16_MAX))
        return {};
    return CutPairEntry(Form1::ListBox1->List(std::int16_t(position)), strSeparator.value);
}

} // namespace

std::vector<ReplacePair> PairsInUse(Text* bad)
{
    MatchOptions how;
    how.matchCase = Form1::ChkMatchCase && Form1::ChkMatchCase->Value();
    how.wholeWord = Form1::ChkWholeWord && Form1::ChkWholeWord->Value();
    how.allInLine = Form1::ChkAllInLine && Form1::ChkAllInLine->Value();
    how.keepCase = Form1::ChkKeepCase && Form1::ChkKeepCase->Value();
    const bool regex = Form1::ChkRegex && Form1::ChkRegex->Value();
    std::vector<ReplacePair> pairs;
    for (float j = 0; j < PairCount; ++j) {
        Text find = Form1::fncGetFind(j);
        Text replace = Form1::fncGetReplace(j);
        if (find.empty())
            continue;
        Text error;
        if (std::optional<ReplacePair> pair = PairOf(find, std::move(replace), how, regex, error))
            pairs.push_back(std::move(*pair));
        else if (bad && bad->empty())
            *bad = error + u"; nothing was run";
    }
    return pairs;
}

namespace Form1 {

Text fncGetFind(float j) { return TrimBlanks(ItemAt(j).find); }

Text fncGetReplace(float j) { return TrimBlanks(ItemAt(j).replace); }

} // namespace Form1
