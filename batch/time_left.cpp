#include "batch/time_left.h"

#include <algorithm>
#include <cmath>

Text TimeLeftText(std::int64_t done, std::int64_t found, double seconds)
{
    // A rate of fewer files or seconds than these says little of the rest.
    if (done < 10 || seconds < 3 || done >= found)
        return Text();
    const double left = double(found - done) * seconds / double(done);
    if (left < 60)
        return u"about " + NumberText(std::max(5.0, std::ceil(left / 5) * 5)) + u" s left";
    const double minutes = std::ceil(left / 60);
    if (minutes < 60)
        return u"about " + NumberText(minutes) + u" min left";
    return u"about " + NumberText(std::floor(minutes / 60)) + u" h "
        + NumberText(std::fmod(minutes, 60)) + u" min left";
}
