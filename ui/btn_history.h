// The History window's procedures: the runs the undo store keeps, newest
// first, and the Undo, Redo and Changes of the one selected.
#pragma once

#include "text/text.h"
#include "undo/run_history.h"

#include <cstdint>
#include <vector>

namespace Form1 {

// A run as the History window lists it, a text a column.
struct HistoryRow {
    RunAbout run;
    Text number; // "3"
    Text when; // "2027-01-05 10:32"
    Text folder; // "~/site"
    Text files; // "412"
    Text pairs; // "colour" -> "color", ...; for a damaged run, why it is
    Text undone; // "undone", "damaged" or nothing
};

// The runs of the history, newest first.
std::vector<HistoryRow> HistoryRows();

// Whether the run's Undo, and its Redo, can be pressed: a run not undone
// can be undone, an undone one redone; a damaged one neither.
bool HistoryUndoEnabled(const RunAbout& run);
bool HistoryRedoEnabled(const RunAbout& run);
// Whether Changes can show the run: its record can be read.
bool HistoryChangesEnabled(const RunAbout& run);

// Undo and Redo of run `number`, told as the main window's Undo tells it.
void HistoryUndo_Click(std::uint64_t number);
void HistoryRedo_Click(std::uint64_t number);

// The changes window on run `number`, read from the record the undo store
// keeps of it: the list of what the run wrote, nothing in it to check; what
// keeps it from being read is told.
void HistoryChanges_Click(std::uint64_t number);

} // namespace Form1
