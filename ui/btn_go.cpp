#include "ui/btn_go.h"

#include "batch/time_left.h"

#include "batch/run.h"
#include "batch/run_observer.h"
#include "batch/run_record.h"
#include "batch/walk_rules.h"
#include "controls/controls.h"
#include "controls/form_controls.h"
#include "review/changes_list.h"
#include "review/changes_report.h"
#include "state/modulo1.h"
#include "text/errors.h"
#include "ui/pair_list.h"
#include "ui/window_front.h"
#include "undo/undo_store.h"

#include <cerrno>
#include <new>
#include <string>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace Modulo1;

namespace {

constexpr std::size_t FailuresShown = 20;

Text SummaryText(const RunRecord& run)
{
    // The last line is added only when run.reviewed is set, and counts the files and lines left
    // unchecked.
    return Text(run.stopped ? u"Stopped: inspected " : u"Inspected ")
        + NumberText(run.FileDoneCount) + u" files, over " + NumberText(run.DirDoneCount)
        + u" directory " + u"\r\n" + u"  " + NumberText(ChangedCount) + u" files changed, "
        + NumberText(SkippedCount) + u" files skipped due to rules."
        + (run.reviewed ? u"\r\n  " + NumberText(double(run.filesLeftOut)) + u" files and "
                    + NumberText(double(run.linesLeftOut)) + u" lines left out as unchecked."
                        : Text());
}

// The files that would change are counted from run.changes, where SummaryText takes ChangedCount.
Text PreviewSummaryText(const RunRecord& run)
{
    return Text(run.stopped ? u"Preview stopped: inspected " : u"Preview: inspected ")
        + NumberText(run.FileDoneCount) + u" files, over " + NumberText(run.DirDoneCount)
        + u" directory \r\n  " + NumberText(double(run.changes.size())) + u" files would change, "
        + NumberText(SkippedCount) + u" files skipped due to rules; nothing was written.";
}

// What the run tells of the files it changed, as FailuresShown cuts a list.
Text NotesText(const RunRecord& run)
{
    if (run.notes.empty())
        return Text();
    Text text = run.preview ? u"Of the files that would change:" : u"Of the files changed:";
    for (std::size_t i = 0; i < run.notes.size() && i < FailuresShown; ++i)
        text += u"\r\n" + run.notes[i].path + u" - " + run.notes[i].what;
    if (run.notes.size() > FailuresShown)
        text += u"\r\n... and " + NumberText(double(run.notes.size() - FailuresShown)) + u" more.";
    return text;
}

// The latest run, for the changes window.
// Shared with the changes window, which may go on showing a preview after
// a Go took its place.
std::shared_ptr<RunRecord> gLastRun;
// At a start: the undo store's run has its record of changes, which is read
// only when Changes is pressed.
bool gKeptRunUnread = false;

const char16_t NotShownText[] = u"; Changes cannot show that run";

// The last Go's record of changes that the undo store keeps, read; else
// why not, told once (Changes is then disabled until the next start).
// Memory that runs out is told too, and Changes stays enabled for another
// try.
void ReadKeptRun()
{
    bool outOfMemory = false;
    std::shared_ptr<RunRecord> kept = Form1::ReadKeptChanges(
        u"the last run's", [](const Form1::NotesReader& read) { return ReadRunNotes(read); },
        outOfMemory);
    if (outOfMemory)
        return;
    gKeptRunUnread = false;
    if (kept)
        gLastRun = std::move(kept);
}

// A run as the main window shows it: the counters and the message set as
// they change, painted at most about 30 times a second.
class WindowRunObserver final : public RunObserver {
public:
    void FilesFound(std::int64_t found) override
    {
        found_ = found;
        passStart_ = std::chrono::steady_clock::now();
        Progress(true, 0);
    }
    void DirCollected(std::int64_t dirDone, const Text& path) override
    {
        Form1::XDirDone->SetText(NumberText(dirDone));
        Form1::XMessage->SetText(path);
        if (DueForPaint()) {
            Form1::XDirDone->Refresh();
            Form1::XMessage->Refresh();
        }
    }
    void CollectionDone() override
    {
        Form1::XDirDone->Refresh();
        Form1::XMessage->Refresh();
    }
    void FileDone(std::int64_t fileDone) override
    {
        Form1::XFileDone->SetText(NumberText(fileDone));
        if (DueForPaint()) {
            Form1::XFileDone->Refresh();
            Progress(true, fileDone);
        }
    }
    void Doing(const Text& message) override
    {
        Form1::XMessage->SetText(message);
        Form1::XMessage->Refresh();
    }
    void ShowMessage() override { Form1::XMessage->SetVisible(true); }
    void Tell(const Text& prompt) override { MsgBox(prompt); }
    void TakeStopInput() override
    {
        if (Form1::Front)
            Form1::Front->TakeStopInput();
    }
    void Finished(RunRecord& run) override
    {
        Form1::XFileDone->Refresh();
        Progress(false, run.FileDoneCount);
        run.summary = run.preview ? PreviewSummaryText(run) : SummaryText(run);
        if (!run.maskHint.empty())
            run.summary += u"\r\n  " + run.maskHint;
        Form1::XMessage->SetText(run.summary);
        Form1::XMessage->Refresh();
        // Kept with the undo store's record, for Changes after a restart;
        // where that fails, it is told in the one box after the summary.
        Text notKept;
        Text refused;
        if (!run.preview && !run.changes.empty()
            && !KeepRunNotes(
                [&run](
                    const std::function<void(std::string_view)>& put) { WriteRunNotes(run, put); },
                &refused))
            notKept = u"The changes of this run were not kept for a restart: "
                + (refused.empty() ? FromUtf8(SystemErrorText(errno)) : refused);
        // A preview lists its failures in the changes window it opens; the
        // notes of the files changed come in the box either way.
        // What the walk left out goes in that box where there is one, else
        // after the summary: never in a box of its own.
        Text notes = NotesText(run);
        if (!run.preview && !notKept.empty())
            notes += (notes.empty() ? u"" : u"\r\n") + notKept;
        // The runs the history no longer keeps are told with what the walk
        // left out.
        Text leftOut = WalkLeftOutText(run.leftOut);
        for (const Text& dropped : run.runsDropped)
            leftOut += (leftOut.empty() ? u"" : u"\r\n") + dropped;
        const bool boxed = !notes.empty() || (!run.preview && !run.failures.empty());
        if (!leftOut.empty() && boxed)
            notes += (notes.empty() ? u"" : u"\r\n") + leftOut;
        else if (!leftOut.empty()) {
            run.summary += u"\r\n  " + leftOut;
            Form1::XMessage->SetText(run.summary);
            Form1::XMessage->Refresh();
        }
        if (!run.preview)
            Form1::ReportFailures(run.failures, notes);
        else if (!notes.empty())
            Form1::ReportFailures({}, notes);
        gLastRun = std::make_shared<RunRecord>(std::move(run));
        gKeptRunUnread = false;
    }

    // A run begins: nothing found yet.
    // Hidden, as the run left it.
    void Hide() { Progress(false, done_); }

    void Begin()
    {
        found_ = 0;
        done_ = 0;
    }

    // What the window shows of the files done; hidden once the run is over.
    void Progress(bool going, std::int64_t done)
    {
        done_ = done;
        if (!Form1::Front)
            return;
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - passStart_).count();
        Form1::Front->ShowProgress(
            { going, done, found_, going ? TimeLeftText(done, found_, seconds) : Text() });
    }

private:
    std::int64_t found_ = 0;
    std::int64_t done_ = 0;
    std::chrono::steady_clock::time_point passStart_;
};

WindowRunObserver gWindowRun;
StopToken gWindowStop;

} // namespace

StopToken& WindowStop() { return gWindowStop; }

void PressStop() { gWindowStop.Press(); }

void ClearStop() { gWindowStop.Clear(); }

namespace Form1 {

void ReportFailures(const std::vector<RunFailure>& failures, const Text& after)
{
    if (failures.empty() && after.empty())
        return;
    Text text;
    if (!failures.empty()) {
        text = u"These were left unchanged:";
        // A failure without a path shows its reason alone.
        for (std::size_t i = 0; i < failures.size() && i < FailuresShown; ++i)
            text += u"\r\n" + (failures[i].path.empty() ? Text() : failures[i].path + u" - ")
                + failures[i].why;
        // With 23 failures the box lists 20 and ends with "... and 3 more."
        if (failures.size() > FailuresShown)
            text += u"\r\n... and " + NumberText(double(failures.size() - FailuresShown))
                + u" more.";
    }
    if (!after.empty())
        text += (text.empty() ? Text() : Text(u"\r\n")) + after;
    MsgBox(text);
}

std::shared_ptr<RunRecord> ReadKeptChanges(
    const Text& whose, const std::function<NotesRead(const NotesReader&)>& read, bool& outOfMemory)
{
    outOfMemory = false;
    NotesRead status;
    bool good = false;
    try {
        auto kept = std::make_shared<RunRecord>();
        status = read([&](const NotesGetter& get, std::uint64_t size) {
            good = RunFromNotes(get, size, *kept);
        });
        if (status.status == NotesRead::Read && good)
            return kept;
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        MsgBox(u"Out of memory: the record of " + whose + u" changes could not be read"
            + NotShownText);
        return nullptr;
    }
    Text why;
    switch (status.status) {
    case NotesRead::Link:
        why = u"is a symbolic link, not the record of " + whose + u" changes";
        break;
    case NotesRead::NotPlain:
        why = u"is not a plain file, not the record of " + whose + u" changes";
        break;
    case NotesRead::Failed:
        why = u"cannot be read (" + FromUtf8(SystemErrorText(status.error)) + u")";
        break;
    case NotesRead::Read:
        why = u"is not a record of " + whose + u" changes that can be read";
        break;
    }
    MsgBox(FromUtf8(status.path) + u" - " + why + NotShownText);
    return nullptr;
}

// The pointer does not own the record: it must not be kept across a run or ForgetLastRun, which
// may free it.
const RunRecord* LastRun() { return gLastRun.get(); }

RunRecord* LastRunToReview() { return gLastRun.get(); }

void ForgetLastRun()
{
    gLastRun.reset();
    gKeptRunUnread = false;
}

bool ChangesEnabled() { return gLastRun || gKeptRunUnread; }

void BtnGo_Click() { RunOver(false); }

void BtnPreview_Click()
{
    // The changes window shows whatever gLastRun holds, so the preview has to be stored there
    // before the next call.
    RunOver(true);
    BtnChanges_Click();
}

void BtnChanges_Click()
{
    if (!gLastRun && gKeptRunUnread)
        ReadKeptRun();
    if (gLastRun && Front)
        Front->ShowChanges(gLastRun);
}

void TakeKeptRun()
{
    if (!gLastRun)
        gKeptRunUnread = UndoAvailable() && RunNotesKept();
}

namespace {

    // Memory ran out where the run could not end itself (its record could not
    // be finished): its record is not the latest run's.
    void OutOfMemoryInRun(bool preview)
    {
        gLastRun.reset();
        gKeptRunUnread = false;
        XMessage->SetVisible(true);
        MsgBox(preview ? u"Out of memory: the preview could not be finished; nothing was written"
                       : u"Out of memory: the run could not be finished; what it changed is kept "
                         u"for Undo");
    }

} // namespace

void RunOver(bool preview)
{
    std::int16_t selected = File1->ListIndex();
    // The bar is hidden again however the run ends.
    struct ProgressHidden {
        ~ProgressHidden() { gWindowRun.Hide(); }
    } progressHidden;
    gWindowRun.Begin();
    gWindowRun.Progress(false, 0);
    XFileDone->SetText(u"0");
    XDirDone->SetText(u"0");
    XMessage->SetText(Text());
    ChangedCount = 0;
    SkippedCount = 0;
    PairCount = float(ListBox1->ListCount());
    RunRequest request;
    Text bad;
    request.pairs = PairsInUse(&bad);
    // A find text that is no pattern: told before anything is read or written.
    if (!bad.empty()) {
        MsgBox(bad);
        return;
    }
    request.directory = Dir1->Path();
    request.mask = XExtention->GetText();
    request.preview = preview;
    request.stop = &WindowStop();
    request.skipIgnored = ChkSkipIgnored && ChkSkipIgnored->Value();
    request.excluded.assign(strExcludeDir, strExcludeDir + ExcludeCount);
    request.fileChosen = selected != -1;
    if (request.fileChosen)
        request.file = File1->FileName();
    // A Go after a preview of the same run writes what its review left checked.
    XMessage->SetVisible(false);
    try {
        RunReview review;
        if (gLastRun && SameRun(*gLastRun, request)) {
            review = ReviewOf(*gLastRun);
            request.review = &review;
        }
        RunTree(request, gWindowRun);
    } catch (const std::bad_alloc&) {
        OutOfMemoryInRun(preview);
    } catch (const TessError& e) {
        if (e.Kind != ErrorKind::OutOfMemory)
            throw;
        OutOfMemoryInRun(preview);
    }
}

RunObserver& WindowRun() { return gWindowRun; }

} // namespace Form1
