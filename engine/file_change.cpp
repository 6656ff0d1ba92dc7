#include "engine/file_change.h"

#include <algorithm>

namespace {

// Characters kept before the first stretch, when the line must be cut.
constexpr std::size_t LeadKept = 40;

} // namespace

Text MarkedLine(const Text& line, const std::vector<Stretch>& stretches)
{
    std::size_t first = stretches.empty() ? 0 : stretches.front().from;
    std::size_t from = 0;
    if (line.size() > LineWidthKept && first > LeadKept)
        from = std::min(first - LeadKept, line.size() - LineWidthKept);
    const std::size_t to = std::min(line.size(), from + LineWidthKept);
    Text out;
    if (from > 0)
        out += u"...";
    std::size_t at = from;
    for (const Stretch& s : stretches) {
        if (s.to < from || s.from > to)
            continue;
        const std::size_t a = std::max(s.from, from);
        const std::size_t b = std::min(s.to, to);
        out.append(line, at, a - at);
        out += MarkOpen;
        out.append(line, a, b - a);
        out += MarkClose;
        at = b;
    }
    out.append(line, at, to - at);
    if (to < line.size())
        out += u"...";
    return out;
}
