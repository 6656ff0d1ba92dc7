#include "batch/run_record.h"

#include "platform/path_text.h"

#include <chrono>

namespace {

// One clock for the collection and the file pass, kept from run to run.
std::chrono::steady_clock::time_point gLastPaint;

} // namespace

bool DueForPaint()
{
    auto now = std::chrono::steady_clock::now();
    if (now - gLastPaint < std::chrono::milliseconds(33))
        return false;
    gLastPaint = now;
    return true;
}

Text LeftOutText(const Text& kind, const Text& name)
{
    return u"the " + kind + u" \"" + name
        + u"\" was left out: a name holding a backslash cannot be processed";
}

namespace Form1 {

Text fncPutSlash(const Text& strToCheck) { return WithSlash(strToCheck); }

} // namespace Form1
