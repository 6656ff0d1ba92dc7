// The main window's Go, Preview and Changes: the run over the chosen file,
// or every file under the chosen directory, with the pairs of the pair list.
#pragma once

#include "batch/run_record.h"
#include "undo/undo_store.h"

#include <functional>
#include <memory>

class RunObserver;

// The window's Stop (Escape, the Stop button), which the run it starts and
// its Undo ask: pressed outside them, it is forgotten when the next begins.
StopToken& WindowStop();
void PressStop();
void ClearStop();

namespace Form1 {

// Collects the directories, then passes over their files; tells the counts
// and, once at the end, what was left unchanged.
void BtnGo_Click();

// The same run with nothing written, then the changes window on it.
void BtnPreview_Click();

// The changes window on the latest run; nothing before the first. After a
// start, the undo store's record of the last Go's changes is read first,
// and what keeps it from being read is told once.
void BtnChanges_Click();
// Whether Changes has a run to show, or one kept to read.
bool ChangesEnabled();

// A run, written or previewed; kept as the latest run.
void RunOver(bool preview);

// Where no run was made yet: the last Go's record that the undo store keeps,
// while it keeps that run, as the latest run (at the start). Only its name
// is looked at; Changes reads it.
void TakeKeptRun();

// The latest run, or none yet.
const RunRecord* LastRun();
// The same, for its checks to be set (a preview's review).
RunRecord* LastRunToReview();
// As before the first run: no last run to show.
void ForgetLastRun();

// What a run (or an Undo) could not do, told once at its end in one box:
// the first 20, then how many more; `after`, where given, ends the box.
void ReportFailures(const std::vector<RunFailure>& failures, const Text& after = Text());

// A record of changes that the undo store keeps, read through `read`
// (ReadRunNotes, ReadNotesOfRun) whole; else none, and why not told, naming
// `whose` changes ("the last run's"). Memory that runs out is told and sets
// `outOfMemory`, so that the reading may be tried again.
using NotesReader = std::function<void(const NotesGetter& get, std::uint64_t size)>;
std::shared_ptr<RunRecord> ReadKeptChanges(
    const Text& whose, const std::function<NotesRead(const NotesReader&)>& read, bool& outOfMemory);

// A run as the main window shows it, for Stop to be taken (StopToken).
RunObserver& WindowRun();

} // namespace Form1
