// The main window's Undo: the files that the newest run not undone changed
// put back as they were; and the Undo and Redo of any run of the history.
#pragma once

#include "text/text.h"

#include <cstdint>

namespace Form1 {

// Restores every file of the newest run not yet undone that is still as the
// run left it, and tells in the message box how many; the files left alone
// are listed in one box at the end. Stop ends it after the file in hand.
void BtnUndo_Click();

// Whether Undo has a run to take back: a run of the history that changed
// files and has not been undone since (also after a restart, from the
// store's record).
bool UndoEnabled();

// What the message box says after an Undo, for the tests: `leftAlone` files
// left for good, `failed` ones that Undo again tries.
Text UndoSummaryText(
    std::int64_t restored, std::int64_t leftAlone, bool stopped, std::int64_t failed = 0);

// The same after the Undo (`redo` false) or Redo of run `number` of the
// history: "Undo of run 2: 3 files restored as they were before that run."
Text RunUndoSummaryText(bool redo, std::uint64_t number, std::int64_t restored,
    std::int64_t leftAlone, bool stopped, std::int64_t failed = 0);

// Undo or Redo of run `number`, told as the main window's Undo tells it:
// the counters, the summary, and the files left in one box at the end.
void UndoRunOfHistory(std::uint64_t number, bool redo);

} // namespace Form1
