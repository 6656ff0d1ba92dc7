/*
 * Sends message boxes and the program's end to two file-wide callbacks; until one is installed,
 * its call does nothing.
 */
#include "controls/controls.h"

#include "text/errors.h"

namespace {
MessageSink gSink;
std::function<void()> gEnd;
}

const Text AppTitle = u"Tessaline";

void MsgBox(const Text& prompt, const Text& title)
{
    if (gSink)
        gSink(prompt, title.empty() ? AppTitle : title);
}

void ShowFailure(const TessError& e)
{
    // No title is passed, so the box falls back to AppTitle.
    MsgBox(e.Description + u" error number " + NumberText(e.Number));
}

void SetMessageSink(MessageSink sink) { gSink = std::move(sink); }

void EndProgram()
{
    if (gEnd)
        gEnd();
}

void SetEndProgram(std::function<void()> end) { gEnd = std::move(end); }
