#include "ui/btn_go.h"

#include "batch/changes_report.h"
#include "batch/collection.h"
#include "batch/file_pass.h"
#include "batch/run_record.h"
#include "controls/controls.h"
#include "controls/form_controls.h"
#include "files/listing.h"
#include "files/walk.h"
#include "state/modulo1.h"
#include "text/errors.h"
#include "ui/pair_list.h"
#include "undo/undo_store.h"

#include <cstdint>
#include <utility>
#include <vector>

using namespace Modulo1;

namespace {

constexpr std::size_t FailuresShown = 20;

Text SummaryText(const RunRecord& run)
{
    return Text(run.stopped ? u"Stopped: inspected " : u"Inspected ")
        + NumberText(run.FileDoneCount) + u" files, over " + NumberText(run.DirDoneCount)
        + u" directory " + u"\r\n" + u"  " + NumberText(ChangedCount) + u" files changed, "
        + NumberText(SkippedCount) + u" files skipped due to rules.";
}

Text PreviewSummaryText(const RunRecord& run)
{
    return Text(run.stopped ? u"Preview stopped: inspected " : u"Preview: inspected ")
        + NumberText(run.FileDoneCount) + u" files, over " + NumberText(run.DirDoneCount)
        + u" directory \r\n  " + NumberText(double(run.changes.size())) + u" files would change, "
        + NumberText(SkippedCount) + u" files skipped due to rules; nothing was written.";
}

// The latest run, for the changes window.
RunRecord gLastRun;
bool gHaveLastRun = false;

} // namespace

namespace Form1 {

void ReportFailures(const std::vector<RunFailure>& failures)
{
    if (failures.empty())
        return;
    Text text = u"These were left unchanged:";
    for (std::size_t i = 0; i < failures.size() && i < FailuresShown; ++i)
        text += u"\r\n" + (failures[i].path.empty() ? Text() : failures[i].path + u" - ")
            + failures[i].why;
    if (failures.size() > FailuresShown)
        text += u"\r\n... and " + NumberText(double(failures.size() - FailuresShown)) + u" more.";
    MsgBox(text);
}

void (*ShowChanges)(const Text& title, const Text& report) = nullptr;

const RunRecord* LastRun() { return gHaveLastRun ? &gLastRun : nullptr; }

void ForgetLastRun()
{
    gLastRun = RunRecord();
    gHaveLastRun = false;
}

void BtnGo_Click() { RunOver(false); }

void BtnPreview_Click()
{
    RunOver(true);
    BtnChanges_Click();
}

void BtnChanges_Click()
{
    if (gHaveLastRun && ShowChanges)
        ShowChanges(ChangesTitle(gLastRun), ChangesReport(gLastRun));
}

void RunOver(bool preview)
{
    std::int16_t selected = File1->ListIndex();
    XFileDone->SetText(u"0");
    XDirDone->SetText(u"0");
    XMessage->SetText(Text());
    ChangedCount = 0;
    SkippedCount = 0;
    PairCount = float(ListBox1->ListCount());
    const std::vector<ReplacePair> pairs = PairsInUse();
    Text chosen = Dir1->Path();
    Text mask = XExtention->GetText();
    XMessage->SetVisible(false);
    // Nothing of the run reaches outside the chosen directory.
    struct Walk {
        explicit Walk(const Text& directory) { BeginWalk(directory); }
        ~Walk() { EndWalk(); }
    } walk(chosen);

    // The old self of each file replaced is kept for Undo.
    struct Keeping {
        bool on;
        Keeping(bool writes, const Text& tree)
            : on(writes)
        {
            if (on)
                BeginKeeping(tree);
        }
        ~Keeping()
        {
            if (on)
                EndKeeping();
        }
    } keeping(!preview, chosen);
    ClearStop();

    std::vector<Text> upperOmit = UpperOmitFragments();
    RunRecord run;
    run.preview = preview;
    if (selected != -1) {
        PassChosenFile(chosen, File1->FileName(), upperOmit, pairs, run);
        XMessage->SetVisible(true);
    } else {
        XMessage->SetVisible(true);
        PassDirectories(CollectDirectories(chosen, run), mask, upperOmit, pairs, run);
    }
    XFileDone->Refresh();

    run.summary = preview ? PreviewSummaryText(run) : SummaryText(run);
    XMessage->SetText(run.summary);
    XMessage->Refresh();
    // A preview lists its failures in the changes window it opens.
    if (!preview)
        ReportFailures(run.failures);
    gLastRun = std::move(run);
    gHaveLastRun = true;
}

} // namespace Form1
