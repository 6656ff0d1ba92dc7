// Pair entries: a 35-character find field, " | ", a 35-character replace field.
#pragma once

#include "platform/text.h"

// The entry that strFind, strSeparator and strRepl now hold, joined.
Text JoinedPairEntry();
