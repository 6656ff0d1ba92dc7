#include "batch/btn_go.h"

#include "engine/replace.h"
#include "platform/controls.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/form_controls.h"
#include "platform/path_text.h"
#include "state/modulo1.h"

#include <chrono>
#include <cstdint>
#include <vector>

using namespace Modulo1;

namespace {

constexpr std::int16_t MaxLevel = 50;

// What the run could not do, told once at its end.
struct Failure {
    Text path;
    Text why;
};
constexpr std::size_t FailuresShown = 20;

// Counters are set for every directory and file but painted at most about
// 30 times a second, so that painting never weighs on a large run.
std::chrono::steady_clock::time_point gLastPaint;
bool DueForPaint()
{
    auto now = std::chrono::steady_clock::now();
    if (now - gLastPaint < std::chrono::milliseconds(33))
        return false;
    gLastPaint = now;
    return true;
}

// The omit test on a bare file name, against fragments already upper-cased.
bool PassesOmitRules(const Text& name, const std::vector<Text>& upperOmit)
{
    ProcessFlag = True;
    Text upperName = UpperText(name);
    for (const Text& fragment : upperOmit)
        if (PositionOf(upperName, fragment, false) > 0)
            ProcessFlag = False;
    return ProcessFlag == True;
}

Text SummaryText(float FileDoneCount, float DirDoneCount)
{
    return u"Inspected " + NumberText(FileDoneCount) + u" files, over " + NumberText(DirDoneCount)
        + u" directory " + u"\r\n" + u"  " + NumberText(ChangedCount) + u" files changed, "
        + NumberText(SkippedCount) + u" files skipped due to rules.";
}

// Why an entry that no Windows path can name was left out.
Text LeftOutText(const Text& kind, const Text& name)
{
    return u"the " + kind + u" \"" + name
        + u"\" was left out: a name holding a backslash cannot be processed";
}

void ReportFailures(const std::vector<Failure>& failures)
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

} // namespace

namespace Form1 {

Text fncPutSlash(const Text& strToCheck) { return WithSlash(strToCheck); }

void BtnGo_Click()
{
    std::int16_t selected = File1->ListIndex();
    XFileDone->SetText(u"0");
    XDirDone->SetText(u"0");
    XMessage->SetText(Text());
    ChangedCount = 0;
    SkippedCount = 0;
    PairCount = float(ListBox1->ListCount());
    Text chosen = Dir1->Path();
    std::int32_t MaxDirsPerLevel = 10000;
    std::int16_t NextLevel = 1;
    float FileDoneCount = 0;
    float DirDoneCount = 0;
    Text mask = XExtention->GetText();
    XMessage->SetVisible(false);
    // Nothing of the run reaches outside the chosen directory.
    struct Walk {
        explicit Walk(const Text& directory) { BeginWalk(directory); }
        ~Walk() { EndWalk(); }
    } walk(chosen);

    std::vector<Text> upperOmit;
    for (std::int32_t i = 0; i < OmitCount; ++i)
        upperOmit.push_back(UpperText(strOmit[i]));
    std::vector<Failure> failures;

    // Rewrites one file that passed the omit rules; a failure leaves it as it was.
    auto rewrite = [&](const Text& fullPath) {
        try {
            FncReplaceNew(fullPath);
        } catch (const TessError& e) {
            failures.push_back({ fullPath, e.Description });
        }
        ++FileDoneCount;
        XFileDone->SetText(NumberText(FileDoneCount));
        if (DueForPaint())
            XFileDone->Refresh();
    };

    if (selected != -1) {
        // One file chosen in the file list: that file alone, by the same rules.
        Text name = File1->FileName();
        if (PassesOmitRules(name, upperOmit))
            rewrite(fncPutSlash(chosen) + name);
        else
            ++SkippedCount;
        XMessage->SetVisible(true);
    } else {
        XMessage->SetVisible(true);
        // Level L holds its directories at indexes 1.. as elements 0..; a level
        // has no gaps, so its end is its first empty entry.
        std::vector<Text> LevelTable[MaxLevel + 1];
        LevelTable[1].push_back(chosen);
        // Level 50 is listed only to count what lies below it, which is told.
        std::int32_t deeper = 0;
        for (std::int16_t L = 1; L <= MaxLevel; ++L) {
            if (L < MaxLevel && !LevelTable[L].empty())
                ++NextLevel;
            float LevelDirCount = 0;
            std::int32_t dropped = 0;
            for (const Text& entry : LevelTable[L]) {
                Text parent = fncPutSlash(entry);
                std::vector<Text> names;
                try {
                    for (Text name = ListFirst(parent, Attr::Directory | Attr::Hidden);
                         !name.empty(); name = ListNext())
                        if (name != u"." && name != u"..")
                            names.push_back(std::move(name));
                    for (const UnlistedName& left : UnlistedNames())
                        if (left.attributes & Attr::Directory) {
                            if (L == MaxLevel)
                                ++deeper;
                            else
                                failures.push_back({ entry, LeftOutText(u"directory", left.name) });
                        }
                } catch (const TessError& e) {
                    failures.push_back({ entry, e.Description });
                }
                for (const Text& name : names) {
                    std::int32_t attributes;
                    try {
                        attributes = AttributesOf(parent + name);
                    } catch (const TessError& e) {
                        // Gone since the listing is nothing lost; else it is told.
                        if (e.Number != ErrNo::FileNotFound)
                            failures.push_back({ parent + name, e.Description });
                        continue;
                    }
                    if (!(attributes & Attr::Directory))
                        continue;
                    if (L == MaxLevel) {
                        ++deeper;
                        continue;
                    }
                    ++LevelDirCount;
                    if (LevelDirCount > float(MaxDirsPerLevel)) {
                        if (dropped++ == 0)
                            MsgBox(u"Attenzione X maggiore di " + NumberText(MaxDirsPerLevel));
                        continue;
                    }
                    LevelTable[NextLevel].push_back(parent + name);
                    ++DirDoneCount;
                    XDirDone->SetText(NumberText(DirDoneCount));
                    XMessage->SetText(parent + name);
                    if (DueForPaint()) {
                        XDirDone->Refresh();
                        XMessage->Refresh();
                    }
                }
            }
            if (dropped > 0)
                failures.push_back({ Text(),
                    NumberText(dropped) + u" directories beyond the " + NumberText(MaxDirsPerLevel)
                        + u" of one level were not collected; their files were not processed" });
        }
        if (deeper > 0)
            failures.push_back({ Text(),
                NumberText(deeper) + u" directories below level " + NumberText(MaxLevel)
                    + u" were not collected; their files were not processed" });
        XDirDone->Refresh();
        XMessage->Refresh();

        XMessage->SetText(u"Processing files...");
        XMessage->Refresh();
        for (std::int16_t L = 1; L <= MaxLevel; ++L) {
            for (const Text& entry : LevelTable[L]) {
                // All names first, so that no rewritten file comes up again.
                std::vector<Text> names;
                try {
                    names = ListFiles(fncPutSlash(entry), mask);
                    for (const UnlistedName& left : UnlistedNames()) {
                        if (PassesOmitRules(left.name, upperOmit))
                            failures.push_back({ entry, LeftOutText(u"file", left.name) });
                        else
                            ++SkippedCount;
                    }
                } catch (const TessError& e) {
                    failures.push_back({ entry, e.Description });
                }
                for (const Text& name : names) {
                    if (!PassesOmitRules(name, upperOmit)) {
                        ++SkippedCount;
                        continue;
                    }
                    rewrite(entry + u"\\" + name);
                }
            }
        }
    }
    XFileDone->Refresh();

    XMessage->SetText(SummaryText(FileDoneCount, DirDoneCount));
    XMessage->Refresh();
    ReportFailures(failures);
}

} // namespace Form1
