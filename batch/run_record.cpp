/*
 * Paces painting and the looks for Stop, each by its own 33 ms clock, and words the note on
 * entries left out.
 */
#include "batch/run_record.h"

#include "batch/run_observer.h"

#include "files/path_text.h"
#include "state/modulo1.h"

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
    // Moved only on a true answer, so refused calls never delay the next paint.
    gLastPaint = now;
    return true;
}

bool StopToken::Pressed(RunObserver& observer)
{
    // lastLook_ is not atomic, unlike pressed_, so one thread alone may use it.
    Modulo1::ExpectWindowThread("the look at Stop");
    if (!pressed_) {
        auto now = std::chrono::steady_clock::now();
        if (now - lastLook_ >= std::chrono::milliseconds(33)) {
            lastLook_ = now;
            observer.TakeStopInput();
        }
    }
    // Read again, so that a Press made during TakeStopInput counts in this same call.
    return pressed_;
}

Text LeftOutText(const Text& kind, const Text& name)
{
    return u"the " + kind + u" \"" + name
        + u"\" was left out: a name holding a backslash cannot be processed";
}

namespace Form1 {

Text fncPutSlash(const Text& strToCheck) { return WithSlash(strToCheck); }

} // namespace Form1
