// Pair entries: a 35-character find field, " | ", a 35-character replace field.
#pragma once

#include "text/text.h"

// The entry that strFind, strSeparator and strRepl now hold, joined.
Text JoinedPairEntry();

// An entry's two texts, blanks and all.
struct PairTexts {
    Text find;
    Text replace;
};

// Cuts at the first separator; an entry without one is all find text.
PairTexts CutPairEntry(TextView entry, TextView separator);
