#include "ui/btn_undo.h"

#include "batch/run_record.h"
#include "controls/controls.h"
#include "controls/form_controls.h"
#include "ui/btn_go.h"
#include "undo/run_history.h"
#include "undo/undo_store.h"

#include <functional>
#include <vector>

namespace {

// What an Undo or a Redo says, in its own words.
struct TakeBackWords {
    Text head; // "Undo", "Undo of run 2"
    Text done; // " files restored as they were before the last run."
    Text others; // what the files not reached are, and what takes them
    Text failed; // " files could not be restored now (listed); ..."
};

TakeBackWords WordsOf(bool redo, std::uint64_t number)
{
    if (number == 0)
        return { u"Undo", u" files restored as they were before the last run.",
            u"The others are as the run left them; Undo again restores them.",
            u" files could not be restored now (listed); Undo again restores them." };
    const Text head = Text(redo ? u"Redo of run " : u"Undo of run ") + NumberText(double(number));
    if (redo)
        return { head, u" files put back as that run left them.",
            u"The others are as its Undo left them; Redo again puts them back.",
            u" files could not be put back now (listed); Redo again puts them back." };
    return { head, u" files restored as they were before that run.",
        u"The others are as the runs left them; Undo again restores them.",
        u" files could not be restored now (listed); Undo again restores them." };
}

Text SummaryOf(const TakeBackWords& words, std::int64_t restored, std::int64_t leftAlone,
    bool stopped, std::int64_t failed)
{
    Text text = words.head + (stopped ? u" stopped: " : u": ") + NumberText(restored) + words.done;
    if (stopped)
        return text + u"\r\n  " + words.others;
    if (leftAlone > 0)
        text += u"\r\n  " + NumberText(leftAlone) + u" files were left as they are (listed).";
    if (failed > 0)
        text += u"\r\n  " + NumberText(failed) + words.failed;
    return text;
}

// The files of a run put back, one step at a time, told in the window: the
// counter as they go, then the summary and the files left in one box.
void TakeBack(const TakeBackWords& words, const Text& doing,
    const std::function<bool(
        const std::function<bool()>&, const std::function<void(const UndoStep&)>&)>& run)
{
    using namespace Form1;
    ClearStop();
    XDirDone->SetText(u"0");
    XFileDone->SetText(u"0");
    XMessage->SetText(doing);
    XMessage->SetVisible(true);
    XMessage->Refresh();
    std::int64_t restored = 0;
    std::int64_t failed = 0;
    std::int64_t noted = 0;
    std::int64_t gone = 0;
    std::vector<RunFailure> leftAlone;
    bool whole = run([] { return WindowStop().Pressed(WindowRun()); },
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
    // A run the store refused whole (a number it does not hold) was no
    // stop: its one step is listed.
    const bool stopped = !whole && WindowStop().Pressed();
    XMessage->SetText(SummaryOf(
        words, restored, std::int64_t(leftAlone.size()) - failed - noted, stopped, failed));
    XMessage->Refresh();
    ReportFailures(leftAlone);
}

} // namespace

namespace Form1 {

Text UndoSummaryText(
    std::int64_t restored, std::int64_t leftAlone, bool stopped, std::int64_t failed)
{
    return SummaryOf(WordsOf(false, 0), restored, leftAlone, stopped, failed);
}

Text RunUndoSummaryText(bool redo, std::uint64_t number, std::int64_t restored,
    std::int64_t leftAlone, bool stopped, std::int64_t failed)
{
    return SummaryOf(WordsOf(redo, number), restored, leftAlone, stopped, failed);
}

bool UndoEnabled() { return UndoAvailable(); }

void BtnUndo_Click()
{
    // The newest run not undone, in the words it always had.
    TakeBack(WordsOf(false, 0), u"Undoing the last run...",
        [](const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done) {
            return UndoLastRun(stop, done);
        });
}

void UndoRunOfHistory(std::uint64_t number, bool redo)
{
    TakeBack(WordsOf(redo, number),
        Text(redo ? u"Redoing run " : u"Undoing run ") + NumberText(double(number)) + u"...",
        [number, redo](
            const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done) {
            return redo ? RedoRun(number, stop, done) : UndoRun(number, stop, done);
        });
}

} // namespace Form1
