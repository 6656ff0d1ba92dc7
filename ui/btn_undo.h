// The main window's Undo: the files that the last Go changed put back as
// they were.
#pragma once

#include "text/text.h"

#include <cstdint>

namespace Form1 {

// Restores every file of the last run that is still as the run left it, and
// tells in the message box how many; the files left alone are listed in
// one box at the end. Stop ends it after the file in hand.
void BtnUndo_Click();

// Whether Undo has a run to take back: the last run changed files and has
// not been undone since (also after a restart, from the store's record).
bool UndoEnabled();

// What the message box says after an Undo, for the tests: `leftAlone` files
// left for good, `failed` ones that Undo again tries.
Text UndoSummaryText(
    std::int64_t restored, std::int64_t leftAlone, bool stopped, std::int64_t failed = 0);

} // namespace Form1
