#include "ui/btn_undo.h"

#include "batch/run_record.h"
#include "controls/controls.h"
#include "controls/form_controls.h"
#include "ui/btn_go.h"
#include "undo/undo_store.h"

#include <vector>

namespace Form1 {

Text UndoSummaryText(
    std::int64_t restored, std::int64_t leftAlone, bool stopped, std::int64_t failed)
{
    Text text = Text(stopped ? u"Undo stopped: " : u"Undo: ") + NumberText(restored)
        + u" files restored as they were before the last run.";
    if (stopped)
        return text + u"\r\n  The others are as the run left them; Undo again restores them.";
    if (leftAlone > 0)
        text += u"\r\n  " + NumberText(leftAlone) + u" files were left as they are (listed).";
    if (failed > 0)
        text += u"\r\n  " + NumberText(failed)
            + u" files could not be restored now (listed); Undo again restores them.";
    return text;
}

bool UndoEnabled() { return UndoAvailable(); }

void BtnUndo_Click()
{
    ClearStop();
    XDirDone->SetText(u"0");
    XFileDone->SetText(u"0");
    XMessage->SetText(u"Undoing the last run...");
    XMessage->SetVisible(true);
    XMessage->Refresh();
    std::int64_t restored = 0;
    std::int64_t failed = 0;
    std::int64_t noted = 0;
    std::int64_t gone = 0;
    std::vector<RunFailure> leftAlone;
    bool whole = UndoLastRun([] { return WindowStop().Pressed(WindowRun()); },
        [&](const UndoStep& step) {
            if (step.kind == UndoStep::Restored)
                ++restored;
            else if (step.kind != UndoStep::NeverReplaced)
                leftAlone.push_back({ step.path, step.why });
            if (step.kind == UndoStep::Failed)
                ++failed;
            if (step.kind == UndoStep::Noted) {
                ++noted; // told, but no file of the run
                return;
            }
            ++gone;
            XFileDone->SetText(NumberText(gone));
            if (DueForPaint())
                XFileDone->Refresh();
        });
    XFileDone->Refresh();
    XMessage->SetText(
        UndoSummaryText(restored, std::int64_t(leftAlone.size()) - failed - noted, !whole, failed));
    XMessage->Refresh();
    ReportFailures(leftAlone);
}

} // namespace Form1
