#include "engine/file_change.h"

#include <algorithm>

namespace {

// Characters kept before the first stretch, when the line must be cut.
constexpr std::size_t LeadKept = 40;

} // namespace

Stretch ShownStretch(std::size_t size, const std::vector<Stretch>& stretches)
{
    const std::size_t first = stretches.empty() ? 0 : stretches.front().from;
    std::size_t from = 0;
    if (size > LineWidthKept && first > LeadKept)
        from = std::min(first - LeadKept, size - LineWidthKept);
    return { from, std::min(size, from + LineWidthKept) };
}

Text MarkedLine(TextView shown, std::size_t size, const std::vector<Stretch>& stretches)
{
    const auto [from, to] = ShownStretch(size, stretches);
    // `shown` begins at `from`.
    auto append = [&, from = from](Text& out, std::size_t a, std::size_t b) {
        out.append(shown.substr(a - from, b - a));
    };
    Text out;
    if (from > 0)
        out += u"...";
    std::size_t at = from;
    for (const Stretch& s : stretches) {
        if (s.to < from || s.from > to)
            continue;
        const std::size_t a = std::max(s.from, from);
        const std::size_t b = std::min(s.to, to);
        append(out, at, a);
        out += MarkOpen;
        append(out, a, b);
        out += MarkClose;
        at = b;
    }
    append(out, at, to);
    if (to < size)
        out += u"...";
    return out;
}

Text MarkedLine(const Text& line, const std::vector<Stretch>& stretches)
{
    const Stretch shown = ShownStretch(line.size(), stretches);
    return MarkedLine(
        TextView(line).substr(shown.from, shown.to - shown.from), line.size(), stretches);
}
