/*
 * Paces painting and the looks at Stop by two separate clocks of 33 ms, and holds the stop flag
 * that the window thread and the workers share. A press stays set until ClearStop, so later
 * questions get the same answer.
 */
#include "batch/run_record.h"

#include "batch/run_observer.h"

#include "files/path_text.h"
#include "state/modulo1.h"

#include <atomic>
#include <chrono>

namespace {

// One clock for the collection and the file pass, kept from run to run.
std::chrono::steady_clock::time_point gLastPaint;

// Atomic, since workers read it without a lock.
std::atomic<bool> gStopPressed { false };
std::chrono::steady_clock::time_point gLastLook;

} // namespace

bool DueForPaint()
{
    auto now = std::chrono::steady_clock::now();
    if (now - gLastPaint < std::chrono::milliseconds(33))
        return false;
    gLastPaint = now;
    return true;
}

void PressStop() { gStopPressed = true; }

void ClearStop() { gStopPressed = false; }

bool StopWasPressed() { return gStopPressed; }

bool StopPressed(RunObserver& observer)
{
    // gLastLook is a plain variable, so one thread alone may come past here.
    Modulo1::ExpectWindowThread("the look at Stop");
    if (!gStopPressed) {
        auto now = std::chrono::steady_clock::now();
        if (now - gLastLook >= std::chrono::milliseconds(33)) {
            gLastLook = now;
            observer.TakeStopInput();
        }
    }
    // Read afresh, as TakeStopInput may just have set it.
    return gStopPressed;
}

Text LeftOutText(const Text& kind, const Text& name)
{
    return u"the " + kind + u" \"" + name
        + u"\" was left out: a name holding a backslash cannot be processed";
}

namespace Form1 {

Text fncPutSlash(const Text& strToCheck) { return WithSlash(strToCheck); }

} // namespace Form1
