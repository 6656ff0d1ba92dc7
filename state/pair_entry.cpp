/*
 * Builds a pair entry from the shared fields and cuts one apart.
 */
#include "state/pair_entry.h"

#include "state/modulo1.h"

#include <cstdint>

using namespace Modulo1;

Text JoinedPairEntry() { return strFind + strSeparator + strRepl; }

PairTexts CutPairEntry(TextView entry, TextView separator)
{
    std::int64_t p = entry.empty() ? 0 : PositionOf(entry, separator, false);
    if (p == 0)
        return { Text(entry), Text() };
    // Position p counts from 1: p 36 leaves 35 characters, then skips the separator.
    return { Text(entry.substr(0, std::size_t(p - 1))),
        Text(entry.substr(std::size_t(p - 1 + separator.size()))) };
}
