// The pair list as a run takes it: each item cut into its find and replace
// texts, and the pairs of a run.
#pragma once

#include "engine/line_pairs.h"
#include "text/text.h"

#include <vector>

// The pairs of the pair list as a run applies them, cut and folded once
// (not folded when Match case is checked), with the matching options of the
// window's check boxes; with Regular expressions checked, compiled as
// patterns. A find text that does not compile is left out, and the first
// such told in `bad` where there is one.
std::vector<ReplacePair> PairsInUse(Text* bad = nullptr);

namespace Form1 {

// The find and replace texts of the pair list's item at position j (nearest
// whole number, a half to the even one), blanks trimmed; empty past the end.
Text fncGetFind(float j);
Text fncGetReplace(float j);

} // namespace Form1
