/*
 * Turns the undo store's list of runs into display rows and hands a row's Undo, Redo or Changes on
 * by run number. No state is kept here: the list and a run's record are read anew on each call.
 */
#include "ui/btn_history.h"

#include "batch/run_record.h"
#include "review/run_history_text.h"
#include "ui/btn_go.h"
#include "ui/btn_undo.h"
#include "ui/window_front.h"
#include "undo/undo_store.h"

#include <memory>

namespace Form1 {

std::vector<HistoryRow> HistoryRows()
{
    std::vector<HistoryRow> rows;
    for (RunAbout& run : ListRuns()) {
        HistoryRow row;
        row.number = NumberText(double(run.number));
        // A damaged run leaves when, folder and files empty; its reason takes the pairs column.
        if (run.damaged) {
            row.pairs = run.why;
            row.undone = u"damaged";
        } else {
            row.when = RunTimeText(run.madeAt);
            row.folder = RunFolderText(run);
            row.files = NumberText(double(run.filesChanged));
            row.pairs = RunPairsText(run);
            row.undone = run.undone ? u"undone" : u"";
        }
        // Moved last, since the texts above are still built from `run`.
        row.run = std::move(run);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool HistoryUndoEnabled(const RunAbout& run) { return !run.damaged && !run.undone; }

bool HistoryRedoEnabled(const RunAbout& run) { return !run.damaged && run.undone; }

bool HistoryChangesEnabled(const RunAbout& run) { return !run.damaged; }

void HistoryUndo_Click(std::uint64_t number) { UndoRunOfHistory(number, false); }

void HistoryRedo_Click(std::uint64_t number) { UndoRunOfHistory(number, true); }

void HistoryChanges_Click(std::uint64_t number)
{
    bool outOfMemory = false;
    // For number 3 a failure message speaks of "run 3's changes".
    std::shared_ptr<RunRecord> run = ReadKeptChanges(
        u"run " + NumberText(double(number)) + u"'s",
        [number](const NotesReader& read) { return ReadNotesOfRun(number, read); }, outOfMemory);
    // A null `run` was already told by ReadKeptChanges, so nothing more is said here.
    if (run && Front)
        Front->ShowChangesOfRun(run, number);
}

} // namespace Form1
