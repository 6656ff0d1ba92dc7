#include "batch/rewrite_pool.h"
#include "batch/run.h"
#include "batch/run_observer.h"
#include "batch/time_left.h"
#include "controls/form_controls.h"
#include "files/fault_hook.h"
#include "files/paths.h"
#include "review/changes_list.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/btn_go.h"
#include "ui/btn_undo.h"
#include "ui/pair_list.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/stat.h>

using namespace Modulo1;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

struct RunResult {
    std::string summary;
    std::string dirDone;
    std::string fileDone;
    bool messageShown;
    Strings reads; // files read by the rewriter, in order, relative to the tree
    Strings shownAtListing; // what XMessage held whenever a directory was listed
    Strings boxes;
};

// A window over the tree with one pair, "old" -> "new".
struct BatchFixture : WindowFixture {
    BatchFixture()
        : WindowFixture(true)
    {
        // No preview of an earlier test reviews a Go of this one.
        Form1::ForgetLastRun();
        strFind = Text(u"old");
        strRepl = Text(u"new");
        Form1::ListBox1->AddItem(JoinedPairEntry());
    }

    void Omit(Strings fragments)
    {
        OmitCount = 0;
        for (const std::string& f : fragments)
            strOmit[OmitCount++] = T(f.c_str());
    }

    void SetPair(const char* find, const char* replace)
    {
        Form1::ListBox1->Clear();
        strFind = T(find);
        strRepl = T(replace);
        Form1::ListBox1->AddItem(JoinedPairEntry());
    }

    RunResult Go(const std::string& dir, const std::string& mask = "*.htm")
    {
        ChooseDirectory(dir);
        Form1::XExtention->SetText(T(mask.c_str()));
        return Run();
    }

    // A press of `button` over the folder chosen before, as it lies now.
    // `hook` is asked too, where given.
    RunResult Run(void (*button)() = Form1::BtnGo_Click, const FaultHook& hook = nullptr)
    {
        RunResult run;
        std::size_t before = boxes.size();
        SetFaultHook([&](FaultStep step, const std::string& path) {
            if (step == FaultStep::List)
                run.shownAtListing.push_back(U8(Form1::XMessage->GetText()));
            if (step == FaultStep::Read && path.find("@QUORVAN") == std::string::npos
                && (run.reads.empty() || run.reads.back() != path.substr(tree.root.size() + 1)))
                run.reads.push_back(path.substr(tree.root.size() + 1));
            return hook && hook(step, path);
        });
        button();
        // The run before is removed from the store after the run: settled
        // here, so that what a test finds in the home is the run's alone.
        FinishEmptying();
        SetFaultHook(nullptr);
        run.summary = U8(Form1::XMessage->GetText());
        run.dirDone = U8(Form1::XDirDone->GetText());
        run.fileDone = U8(Form1::XFileDone->GetText());
        run.messageShown = Form1::XMessage->Visible();
        for (std::size_t i = before; i < boxes.size(); ++i)
            run.boxes.push_back(boxes[i].text);
        return run;
    }
};

} // namespace

TEST(BatchRun, CollectsLevelByLevelAndRewritesEveryMatchingFile)
{
    BatchFixture w;
    for (const char* f : { "A/a.htm", "A/B/b.htm", "A/C/c.htm", "A/B/D/d.htm" })
        w.tree.Write(std::string("home/") + f, "old text\r\n");
    w.tree.Write("home/A/B/skip.txt", "old text\r\n");
    RunResult run = w.Go("c:\\A");
    EXPECT_EQ(run.summary, Summary(4, 3, 4, 0));
    EXPECT_EQ(run.dirDone, "3");
    EXPECT_EQ(run.fileDone, "4");
    EXPECT_TRUE(run.messageShown);
    EXPECT_EQ(run.reads,
        (Strings { "home/A/a.htm", "home/A/B/b.htm", "home/A/C/c.htm", "home/A/B/D/d.htm" }));
    // Collection lists A, B, C, D, then the file pass lists them again.
    ASSERT_EQ(run.shownAtListing.size(), 8u);
    EXPECT_EQ(run.shownAtListing[0], "");
    EXPECT_EQ(run.shownAtListing[1], "c:\\A\\C"); // the last found while A was listed
    EXPECT_EQ(run.shownAtListing[3], "c:\\A\\B\\D");
    EXPECT_EQ(run.shownAtListing[4], "Processing files...");
    EXPECT_EQ(w.tree.Read("home/A/B/D/d.htm"), "new text\r\n");
    EXPECT_EQ(w.tree.Read("home/A/B/skip.txt"), "old text\r\n");
    EXPECT_TRUE(run.boxes.empty());

    // The same tree again gives the same counts; nothing is left to change.
    RunResult again = w.Go("c:\\A");
    EXPECT_EQ(again.summary, Summary(4, 3, 0, 0));
    EXPECT_EQ(again.reads, run.reads);
}

// Linux files with LF line ends; most hold nothing to replace. Those are
// inspected but neither written nor counted as changed, and no work file stays.
TEST(BatchRun, FilesWithNothingToReplaceAreInspectedNotChangedAndNotWritten)
{
    BatchFixture w;
    w.tree.Write("home/L/one.htm", "old one\nold two\n");
    w.tree.Write("home/L/none.htm", "nothing\nhere\n");
    w.tree.Write("home/L/sub/none.htm", "neither\n");
    struct stat noneBefore { };
    struct stat subBefore { };
    stat(w.tree.At("home/L/none.htm").c_str(), &noneBefore);
    stat(w.tree.At("home/L/sub/none.htm").c_str(), &subBefore);
    RunResult run = w.Go("c:\\L");
    EXPECT_EQ(run.summary, Summary(3, 1, 1, 0));
    EXPECT_EQ(w.tree.Read("home/L/one.htm"), "new one\nnew two\n");
    EXPECT_EQ(w.tree.Read("home/L/none.htm"), "nothing\nhere\n");
    struct stat noneAfter { };
    struct stat subAfter { };
    stat(w.tree.At("home/L/none.htm").c_str(), &noneAfter);
    stat(w.tree.At("home/L/sub/none.htm").c_str(), &subAfter);
    EXPECT_EQ(noneAfter.st_ino, noneBefore.st_ino);
    EXPECT_EQ(subAfter.st_ino, subBefore.st_ino);
    EXPECT_EQ(noneAfter.st_ctim.tv_nsec, noneBefore.st_ctim.tv_nsec);
    EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
    EXPECT_TRUE(run.boxes.empty());
}

TEST(BatchRun, ADirectoryWithoutSubdirectoriesAndAMaskThatMatchesNothing)
{
    BatchFixture w;
    w.tree.Write("home/solo/a.txt", "old\r\n");
    RunResult run = w.Go("c:\\solo");
    // The text files the mask did not take are named by their extension.
    EXPECT_EQ(run.summary,
        Summary(0, 0, 0, 0) + "\r\n  the mask *.htm took no file here; 1 files are *.txt");
    EXPECT_EQ(run.dirDone, "0");
    EXPECT_TRUE(run.messageShown);
    w.tree.MkDir("home/solo/s1");
    w.tree.MkDir("home/solo/s2");
    EXPECT_EQ(w.Go("c:\\solo", "*.zzz").summary,
        Summary(0, 2, 0, 0) + "\r\n  the mask *.zzz took no file here; 1 files are *.txt");
    EXPECT_EQ(w.Go("c:\\solo", "").summary, Summary(0, 2, 0, 0));
    EXPECT_EQ(w.tree.Read("home/solo/a.txt"), "old\r\n");
}

TEST(BatchRun, DriveRootsAndHiddenEntries)
{
    struct Row {
        const char* name;
        const char* dir;
        Strings rewritten; // relative to the tree, each holding "old" at first
        Strings untouched;
        std::string summary;
    } rows[] = {
        // A root's files reach the rewriter as "r:\\top.htm", which must be the file itself.
        { "drive root", "r:\\", { "r/top.htm", "r/sub/low.htm" }, {}, Summary(2, 1, 2, 0) },
        { "hidden directory searched, hidden file not", "c:\\site", { "home/site/.hdir/in.htm" },
            { "home/site/.secret.htm" }, Summary(1, 1, 1, 0) },
    };
    for (const Row& row : rows) {
        BatchFixture w;
        SetDriveRoot(u'r', w.tree.At("r"));
        for (const std::string& f : row.rewritten)
            w.tree.Write(f, "old\r\n");
        for (const std::string& f : row.untouched)
            w.tree.Write(f, "old\r\n");
        RunResult run = w.Go(row.dir);
        EXPECT_EQ(run.summary, row.summary) << row.name;
        for (const std::string& f : row.rewritten)
            EXPECT_EQ(w.tree.Read(f), "new\r\n") << row.name << ": " << f;
        for (const std::string& f : row.untouched)
            EXPECT_EQ(w.tree.Read(f), "old\r\n") << row.name << ": " << f;
        EXPECT_TRUE(run.boxes.empty()) << row.name;
    }
}

// A failure at a drive root names the file as the window shows it: one backslash.
TEST(BatchRun, AFailureAtADriveRootNamesItsFileOnce)
{
    BatchFixture w;
    SetDriveRoot(u'r', w.tree.At("r"));
    w.tree.Write("r/ro.htm", "old\r\n");
    chmod(w.tree.At("r/ro.htm").c_str(), 0444);
    RunResult run = w.Go("r:\\");
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_NE(run.boxes[0].find("\r\nr:\\ro.htm - "), std::string::npos) << run.boxes[0];
}

TEST(BatchRun, SymbolicLinksAreNeverFollowed)
{
    BatchFixture w;
    w.tree.Write("outside/far.htm", "old\r\n");
    w.tree.Write("home/site/real.htm", "old\r\n");
    fs::create_directory_symlink(w.tree.At("outside"), w.tree.At("home/site/away"));
    fs::create_symlink(w.tree.At("outside/far.htm"), w.tree.At("home/site/link.htm"));
    RunResult run = w.Go("c:\\site");
    EXPECT_EQ(run.summary, Summary(1, 0, 1, 0));
    EXPECT_EQ(w.tree.Read("outside/far.htm"), "old\r\n");
    EXPECT_TRUE(fs::is_symlink(w.tree.At("home/site/link.htm")));
}

TEST(BatchRun, OmitFragments)
{
    struct Row {
        const char* name;
        Strings fragments;
        int skipped;
    } rows[] = {
        { "none", {}, 0 },
        { "other case", { "draft" }, 1 }, // DRAFT.htm
        { "middle of the name", { "_bak_" }, 1 }, // page_bak_1.htm
        { "only in the directory path", { "omitdir" }, 0 },
        { "two fragments in one name", { "draft", ".HTM" }, 4 },
        { "empty fragment skips every file", { "" }, 4 },
    };
    for (const Row& row : rows) {
        BatchFixture w;
        for (const char* f : { "omitdir/DRAFT.htm", "omitdir/page_bak_1.htm", "omitdir/plain.htm",
                 "omitdir/x/y.htm" })
            w.tree.Write(std::string("home/") + f, "old\r\n");
        w.Omit(row.fragments);
        RunResult run = w.Go("c:\\omitdir");
        EXPECT_EQ(run.summary, Summary(4 - row.skipped, 1, 4 - row.skipped, row.skipped))
            << row.name;
        EXPECT_EQ(SkippedCount, row.skipped) << row.name;
    }
}

TEST(BatchRun, SixtyLevelsDeepAreCollectedToLevelFifty)
{
    BatchFixture w;
    std::string path = "home/deep";
    for (int level = 1; level <= 60; ++level) {
        w.tree.Write(path + "/f.htm", "old\r\n");
        path += "/d";
    }
    RunResult run = w.Go("c:\\deep");
    EXPECT_EQ(run.dirDone, "49");
    EXPECT_EQ(run.summary, Summary(50, 49, 50, 0));
    std::string level50 = "home/deep", level51;
    for (int i = 1; i < 50; ++i)
        level50 += "/d";
    level51 = level50 + "/d";
    EXPECT_EQ(w.tree.Read(level50 + "/f.htm"), "new\r\n");
    EXPECT_EQ(w.tree.Read(level51 + "/f.htm"), "old\r\n");
    // What lies below is told: every directory under level 50, and its files.
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_NE(run.boxes[0].find("10 directories below level 50 were not collected; their 10 "
                                "files were not processed"),
        std::string::npos)
        << run.boxes[0];
    EXPECT_EQ(run.boxes[0].find("\r\n", run.boxes[0].find("\r\n") + 1), std::string::npos)
        << run.boxes[0];

    // Exactly 50 levels: nothing below, nothing told.
    std::filesystem::remove_all(w.tree.At(level51));
    run = w.Go("c:\\deep");
    EXPECT_EQ(run.summary, Summary(50, 49, 0, 0));
    EXPECT_EQ(run.boxes, Strings {});
}

TEST(BatchRun, TenThousandDirectoriesPerLevel)
{
    BatchFixture w;
    // 10000 in level 2 and 10000 in level 3: no warning.
    for (int i = 0; i < 10000; ++i)
        fs::create_directories(w.tree.At("home/wide/d" + std::to_string(i)));
    for (int i = 0; i < 10000; ++i)
        fs::create_directories(w.tree.At("home/wide/d0/e" + std::to_string(i)));
    RunResult run = w.Go("c:\\wide");
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(run.dirDone, "20000");

    // One more in level 2: one warning, nothing stored past index 10000, and
    // the end of the run says what was left out.
    w.tree.Write("home/wide/zz_extra/lost.htm", "old\r\n");
    run = w.Go("c:\\wide");
    ASSERT_EQ(run.boxes.size(), 2u);
    EXPECT_EQ(run.boxes[0], "Attenzione X maggiore di 10000");
    EXPECT_NE(run.boxes[1].find("1 directories beyond the 10000"), std::string::npos)
        << run.boxes[1];
    EXPECT_EQ(run.dirDone, "20000");
    EXPECT_EQ(w.tree.Read("home/wide/zz_extra/lost.htm"), "old\r\n");
}

// Counts beyond 2^31, which no run in a test reaches, handed to the end of a
// run as the window takes it: the summary tells them whole, the record kept
// for a restart reads them back whole, and so does Undo's summary.
TEST(RunCounts, BeyondTwoToTheThirtyOneAreToldAndKeptWhole)
{
    BatchFixture w;
    const std::int64_t big = (std::int64_t(1) << 31) + 5;
    RunRecord run;
    run.FileDoneCount = big + 2;
    run.DirDoneCount = big;
    ChangedCount = big + 1;
    SkippedCount = big + 3;
    Form1::WindowRun().Finished(run);
    const std::string summary
        = "Inspected 2147483655 files, over 2147483653 directory \r\n"
          "  2147483654 files changed, 2147483656 files skipped due to rules.";
    EXPECT_EQ(U8(Form1::XMessage->GetText()), summary);
    ASSERT_NE(Form1::LastRun(), nullptr);
    RunRecord back;
    ASSERT_TRUE(RunFromNotes(RunNotesOf(*Form1::LastRun()), back));
    EXPECT_EQ(back.FileDoneCount, big + 2);
    EXPECT_EQ(back.DirDoneCount, big);
    EXPECT_EQ(U8(back.summary), summary);
    EXPECT_EQ(U8(Form1::UndoSummaryText(big, big + 1, false, big + 2)),
        "Undo: 2147483653 files restored as they were before the last run.\r\n"
        "  2147483654 files were left as they are (listed).\r\n"
        "  2147483655 files could not be restored now (listed); Undo again restores them.");
}

// A folder of the tree that cannot be read is told once, its refusal in
// the system's words once, and the rest of the tree is done.
TEST(BatchRun, AFolderThatCannotBeReadIsToldOnce)
{
    BatchFixture w;
    w.tree.Write("home/site/a.htm", "old\r\n");
    w.tree.Write("home/site/locked/b.htm", "old\r\n");
    chmod(w.tree.At("home/site/locked").c_str(), 0);
    RunResult run;
    {
        ModesBindRoot binding;
        if (!binding.why.empty())
            GTEST_SKIP() << binding.why;
        run = w.Go("c:\\site");
    }
    chmod(w.tree.At("home/site/locked").c_str(), 0755);
    EXPECT_EQ(run.summary, Summary(1, 1, 1, 0));
    EXPECT_EQ(run.boxes,
        Strings { "These were left unchanged:\r\nc:\\site\\locked - Permission denied "
                  "(c:\\site\\locked)" });
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "new\r\n");
    EXPECT_EQ(w.tree.Read("home/site/locked/b.htm"), "old\r\n");
}

// The time a run's files take yet, told from the rate so far once that
// says something: not before 10 files and 3 seconds, nor once all are done.
TEST(RunCounts, TheTimeLeftIsToldFromTheRateSoFar)
{
    struct Row {
        std::int64_t done, found;
        double seconds;
        const char* told;
    } rows[] = {
        { 0, 100, 10, "" },
        { 9, 100, 10, "" },
        { 50, 100, 2.9, "" },
        { 100, 100, 30, "" },
        { 50, 100, 3, "about 5 s left" },
        { 100, 400, 10, "about 30 s left" },
        { 1000, 40000, 60, "about 39 min left" },
        { 1000, 200000, 40, "about 2 h 13 min left" },
        { 10, std::int64_t(1) << 40, 3600, "about 109951162776 h 36 min left" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(U8(TimeLeftText(row.done, row.found, row.seconds)), row.told)
            << row.done << " of " << row.found << " in " << row.seconds << " s";
}

TEST(BatchRun, AChosenDirectoryThatIsALinkIsRunWhereItLies)
{
    BatchFixture w;
    w.tree.Write("home/real/a.htm", "old\r\n");
    w.tree.Write("home/real/sub/b.htm", "old\r\n");
    fs::create_directory_symlink("real", w.tree.At("home/site"));
    RunResult run = w.Go("c:\\site");
    EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\real");
    EXPECT_EQ(run.summary, Summary(2, 1, 2, 0));
    EXPECT_EQ(run.boxes, Strings {});
    EXPECT_EQ(w.tree.Read("home/real/a.htm"), "new\r\n");
    EXPECT_EQ(w.tree.Read("home/real/sub/b.htm"), "new\r\n");
    EXPECT_TRUE(fs::is_symlink(w.tree.At("home/site")));
}

TEST(BatchRun, SingleFileMode)
{
    BatchFixture w;
    w.tree.Write("home/one/a.htm", "old\r\n");
    w.tree.Write("home/one/b.htm", "old\r\n");
    w.tree.Write("home/one/sub/c.htm", "old\r\n");
    w.ChooseDirectory("c:\\one");
    Form1::XExtention->SetText(u"*.htm");
    ASSERT_EQ(Form1::File1->ListCount(), 2);
    Form1::File1->SetListIndex(1);
    RunResult run = w.Go("c:\\one");
    EXPECT_EQ(run.summary, Summary(1, 0, 1, 0));
    EXPECT_TRUE(run.messageShown);
    EXPECT_EQ(run.fileDone, "1");
    EXPECT_EQ(w.tree.Read("home/one/a.htm"), "old\r\n");
    EXPECT_EQ(w.tree.Read("home/one/b.htm"), "new\r\n");
    EXPECT_EQ(w.tree.Read("home/one/sub/c.htm"), "old\r\n");

    // The omit rules hold for the chosen file too.
    w.Omit({ "A.H" });
    Form1::File1->SetListIndex(0);
    run = w.Go("c:\\one");
    EXPECT_EQ(run.summary, Summary(0, 0, 0, 1));
    EXPECT_EQ(w.tree.Read("home/one/a.htm"), "old\r\n");
}

TEST(BatchRun, FailuresAreToldOnceAtTheEndAndEverythingElseIsDone)
{
    BatchFixture w;
    w.tree.Write("home/t/ro.htm", "old\r\n");
    chmod(w.tree.At("home/t/ro.htm").c_str(), 0444);
    w.tree.Write("home/t/ok.htm", "old\r\n");
    w.tree.Write("home/t/locked/in.htm", "old\r\n");
    w.tree.Write("home/t/open/in.htm", "old\r\n");
    w.tree.Write("home/t/open/zz_vanishes.htm", "old\r\n");
    std::string locked = w.tree.At("home/t/locked");
    RunResult run;
    {
        // The locked directory cannot be listed; a file vanishes while the run goes.
        SetFaultHook(nullptr);
        w.ChooseDirectory("c:\\t");
        Form1::XExtention->SetText(u"*.htm");
        SetFaultHook([&](FaultStep step, const std::string& path) {
            if (step == FaultStep::List)
                run.shownAtListing.push_back(U8(Form1::XMessage->GetText()));
            if (step == FaultStep::Read && path.find("open/in.htm") != std::string::npos)
                fs::remove(w.tree.At("home/t/open/zz_vanishes.htm"));
            return step == FaultStep::List && path == locked;
        });
        std::size_t before = w.boxes.size();
        Form1::BtnGo_Click();
        // The run before is removed from the store after the run: settled
        // here, so that what a test finds in the home is the run's alone.
        FinishEmptying();
        SetFaultHook(nullptr);
        run.summary = U8(Form1::XMessage->GetText());
        for (std::size_t i = before; i < w.boxes.size(); ++i)
            run.boxes.push_back(w.boxes[i].text);
    }
    EXPECT_EQ(run.summary, Summary(4, 2, 2, 0));
    ASSERT_EQ(run.boxes.size(), 1u);
    const std::string& box = run.boxes[0];
    EXPECT_NE(box.find("c:\\t\\ro.htm - "), std::string::npos) << box;
    EXPECT_NE(box.find("read-only"), std::string::npos) << box;
    EXPECT_NE(box.find("c:\\t\\locked - "), std::string::npos) << box;
    // Told by the collection, which could not list it; the file pass does
    // not list it again to tell it twice.
    EXPECT_EQ(Count(box, "c:\\t\\locked - "), 1u) << box;
    EXPECT_NE(box.find("c:\\t\\open\\zz_vanishes.htm - File not found"), std::string::npos) << box;
    EXPECT_EQ(w.tree.Read("home/t/ro.htm"), "old\r\n");
    EXPECT_EQ(w.tree.Read("home/t/ok.htm"), "new\r\n");
    EXPECT_EQ(w.tree.Read("home/t/open/in.htm"), "new\r\n");
    EXPECT_EQ(w.tree.Read("home/t/locked/in.htm"), "old\r\n");
}

// What a run gives does not depend on how many workers rewrite its files:
// the same files, the same summary and the same failures in the same order.
TEST(BatchRun, TheSameTreeGivesTheSameRunWithAnyNumberOfWorkers)
{
    struct Outcome {
        std::string summary;
        std::string fileDone;
        Strings boxes;
        std::map<std::string, std::string> files;
    };
    auto runWith = [](std::int32_t workers) {
        BatchFixture w;
        SetWorkerCount(workers);
        for (int d = 0; d < 4; ++d)
            for (int f = 0; f < 30; ++f) {
                const std::string file
                    = "home/t/d" + std::to_string(d) + "/f" + std::to_string(10 + f) + ".htm";
                w.tree.Write(file, f % 3 == 0 ? "nothing here\r\n" : "old\r\nand old\r\n");
                if (f % 7 == 3)
                    chmod(w.tree.At(file).c_str(), 0444);
            }
        w.tree.Write("home/t/ro.htm", "old\r\n");
        chmod(w.tree.At("home/t/ro.htm").c_str(), 0444);
        w.tree.Write("home/t/ok.htm", "old\r\n");
        w.tree.Write("home/t/d1/locked/in.htm", "old\r\n");
        w.tree.Write("home/t/d2/vanishes.htm", "old\r\n");
        const std::string locked = w.tree.At("home/t/d1/locked");
        const std::string vanishes = w.tree.At("home/t/d2/vanishes.htm");
        w.ChooseDirectory("c:\\t");
        Form1::XExtention->SetText(u"*.htm");
        // The locked directory cannot be listed; one file is gone by the
        // time it is read again to be written, whichever worker has it.
        SetFaultHook([&](FaultStep step, const std::string& path) {
            if (step == FaultStep::Read && path == vanishes)
                fs::remove(vanishes);
            return step == FaultStep::List && path == locked;
        });
        Form1::BtnGo_Click();
        SetFaultHook(nullptr);
        Outcome o;
        o.summary = U8(Form1::XMessage->GetText());
        o.fileDone = U8(Form1::XFileDone->GetText());
        // Each run has its own temporary tree: boxes and files told below it.
        o.boxes = w.BoxTextsFromRoot();
        o.files = w.FilesBelow("home/t");
        return o;
    };
    const Outcome one = runWith(1);
    EXPECT_EQ(one.summary, Summary(123, 5, 73, 0));
    EXPECT_EQ(one.fileDone, "123");
    ASSERT_EQ(one.boxes.size(), 1u);
    const std::string& box = one.boxes[0];
    EXPECT_NE(box.find("c:\\t\\ro.htm - "), std::string::npos) << box;
    EXPECT_NE(box.find("c:\\t\\d1\\locked - "), std::string::npos) << box;
    EXPECT_NE(box.find("c:\\t\\d2\\vanishes.htm - File not found"), std::string::npos) << box;
    for (std::int32_t workers : { 2, 8, 16 }) {
        SCOPED_TRACE(workers);
        const Outcome many = runWith(workers);
        EXPECT_EQ(many.summary, one.summary);
        EXPECT_EQ(many.fileDone, one.fileDone);
        EXPECT_EQ(many.boxes, one.boxes);
        EXPECT_EQ(many.files, one.files);
    }
}

TEST(BatchRun, ALongListOfFailuresIsCut)
{
    BatchFixture w;
    for (int i = 0; i < 25; ++i) {
        std::string f = "home/ro/f" + std::to_string(100 + i) + ".htm";
        w.tree.Write(f, "old\r\n");
        chmod(w.tree.At(f).c_str(), 0444);
    }
    RunResult run = w.Go("c:\\ro");
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_NE(run.boxes[0].find("f119.htm"), std::string::npos);
    EXPECT_EQ(run.boxes[0].find("f120.htm"), std::string::npos);
    EXPECT_NE(run.boxes[0].find("... and 5 more."), std::string::npos) << run.boxes[0];
    EXPECT_EQ(run.summary, Summary(25, 0, 0, 0));
}

// A tree that holds the work directory and the undo store (the home, here
// with the store in it) is run without them, whatever the number of
// workers: the work files the workers write meanwhile are never taken for
// files of the tree, and the store is not gone into. The work directory,
// which the user sees, is told once; the store, whose names are all hidden,
// is not.
TEST(BatchRun, TheWorkDirectoryAndTheUndoStoreAreNeverPartOfTheTree)
{
    for (std::int32_t workers : { 1, 2, 4 }) {
        SCOPED_TRACE(workers);
        BatchFixture w;
        // The store in the home: the state directory is home/state.
        ASSERT_EQ(setenv("XDG_STATE_HOME", w.tree.At("home/state").c_str(), 1), 0);
        SetWorkerCount(workers);
        std::map<std::string, std::string> expected;
        for (int d = 0; d < 10; ++d)
            for (int f = 0; f < 20; ++f) {
                const std::string file
                    = "home/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
                const std::string line = "old " + std::to_string(d * 100 + f) + "\r\n";
                w.tree.Write(file, line + line);
                expected[file] = "new" + line.substr(3) + "new" + line.substr(3);
            }
        // A first run fills the store, a second one goes over the home.
        RunResult first = w.Go("c:\\d0", "*.*");
        ASSERT_EQ(first.summary, Summary(20, 0, 20, 0));
        for (int f = 0; f < 20; ++f) {
            const std::string file = "home/d0/f" + std::to_string(f) + ".txt";
            w.tree.Write(
                file, "old " + std::to_string(f) + "\r\nold " + std::to_string(f) + "\r\n");
        }
        ASSERT_TRUE(w.tree.Exists("home/state/tessaline/.run"));
        RunResult run = w.Go("c:\\", "*.*");
        // 200 files, 10 directories and home/state, nothing of the work
        // directory or of the store.
        EXPECT_EQ(run.summary, Summary(200, 11, 200, 0));
        EXPECT_EQ(run.fileDone, "200");
        for (const std::string& read : run.reads)
            EXPECT_EQ(read.find("tessaline"), std::string::npos) << read;
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0].find("c:\\@QUORVAN.TMP - "), run.boxes[0].rfind("c:\\@QUORVAN.TMP"))
            << run.boxes[0];
        EXPECT_NE(
            run.boxes[0].find(
                "c:\\@QUORVAN.TMP - is the work directory of Tessaline; it is not part of a run"),
            std::string::npos)
            << run.boxes[0];
        EXPECT_EQ(run.boxes[0].find("state"), std::string::npos) << run.boxes[0];
        // The run put aside by the second is removed on a thread of its own,
        // inside the home walked here: walked once it is gone.
        FinishEmptying();
        std::size_t files = 0;
        for (auto& e : fs::recursive_directory_iterator(w.tree.At("home")))
            if (e.is_regular_file() && e.path().native().find("/home/d") != std::string::npos) {
                const std::string relative = e.path().native().substr(w.tree.root.size() + 1);
                ++files;
                ASSERT_TRUE(expected.count(relative)) << relative;
                EXPECT_EQ(w.tree.Read(relative), expected[relative]) << relative;
            }
        EXPECT_EQ(files, expected.size());
        EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
        // Chosen itself, it is told and nothing is run.
        RunResult inside = w.Go("c:\\@QUORVAN.TMP", "*.*");
        EXPECT_EQ(inside.summary, Summary(0, 0, 0, 0));
        ASSERT_EQ(inside.boxes.size(), 1u);
        EXPECT_NE(inside.boxes[0].find("is the work directory of Tessaline"), std::string::npos)
            << inside.boxes[0];
    }
}

// Below level 50 nothing is collected, and the end tells every directory and
// every file that is not hidden lying there, as the run would have reached
// them: no link followed, hidden directories searched.
TEST(BatchRun, WhatLiesBelowLevelFiftyIsCountedWhole)
{
    struct Row {
        const char* name;
        int levels; // of the chain, the chosen directory being the first
        int filesPerLevel;
        const char* told; // empty: nothing told
    };
    const Row rows[] = {
        { "fifty levels", 50, 3, "" },
        { "fifty-one levels", 51, 3,
            "1 directories below level 50 were not collected; their 3 files were not processed" },
        { "two hundred levels", 200, 4,
            "150 directories below level 50 were not collected; their 600 files were not "
            "processed" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BatchFixture w;
        std::string path = "home/deep";
        for (int level = 1; level <= row.levels; ++level) {
            for (int f = 0; f < row.filesPerLevel; ++f)
                w.tree.Write(path + "/f" + std::to_string(f) + ".htm", "old\r\n");
            if (level > 50) {
                // Neither a hidden file nor what a link leads to counts; a
                // link back up would never end.
                w.tree.Write(path + "/.hidden.htm", "old\r\n");
                fs::create_directory_symlink(w.tree.At("home/deep"), w.tree.At(path + "/up"));
            }
            path += "/d";
        }
        RunResult run = w.Go("c:\\deep");
        EXPECT_EQ(run.summary, Summary(50 * row.filesPerLevel, 49, 50 * row.filesPerLevel, 0));
        if (std::string(row.told).empty()) {
            EXPECT_TRUE(run.boxes.empty());
            continue;
        }
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_NE(run.boxes[0].find(row.told), std::string::npos) << run.boxes[0];
        EXPECT_EQ(Count(run.boxes[0], "below level 50"), 1u) << run.boxes[0];
    }
}

// A folder that a bind mount brings back into its own tree is searched once,
// by its device and inode; the second meeting is told, neither inspected nor
// counted, and Undo gives back what the one visit changed. On a disk of its
// own, and on the file system of the work directory and the undo store.
TEST(BatchRun, AFolderMetTwiceIsSearchedOnce)
{
    const std::string told
        = "c:\\t\\sub\\loop is a folder already searched (a mount or a loop); not searched again";
    for (const bool ownDisk : { true, false }) {
        SCOPED_TRACE(ownDisk ? "on a disk of its own" : "beside the work directory");
        BatchFixture w;
        w.SetPair("2025", "2025-2026");
        std::unique_ptr<SmallDisk> disk;
        if (ownDisk) {
            disk = std::make_unique<SmallDisk>(w.tree.At("home/t"), "4m");
            if (!disk->why.empty())
                GTEST_SKIP() << "no tmpfs could be mounted: " << disk->why;
        }
        w.tree.Write("home/t/a.txt", "2025\n");
        w.tree.Write("home/t/sub/b.txt", "in 2025\r\n");
        const BindMount loop(w.tree.At("home/t"), w.tree.At("home/t/sub/loop"));
        if (!loop.why.empty())
            GTEST_SKIP() << "no bind mount could be made: " << loop.why;
        ASSERT_EQ(w.tree.Read("home/t/sub/loop/a.txt"), "2025\n");

        RunResult run = w.Go("c:\\t", "*.txt");
        EXPECT_EQ(run.summary, Summary(2, 1, 2, 0));
        EXPECT_EQ(w.tree.Read("home/t/a.txt"), "2025-2026\n");
        EXPECT_EQ(w.tree.Read("home/t/sub/b.txt"), "in 2025-2026\r\n");
        EXPECT_EQ(run.boxes, Strings { "These were left unchanged:\r\n" + told });

        Form1::BtnUndo_Click();
        FinishEmptying();
        EXPECT_EQ(w.tree.Read("home/t/a.txt"), "2025\n");
        EXPECT_EQ(w.tree.Read("home/t/sub/b.txt"), "in 2025\r\n");

        // A preview meets it the same way.
        RunResult preview = w.Run(Form1::BtnPreview_Click);
        ASSERT_NE(Form1::LastRun(), nullptr);
        EXPECT_EQ(Form1::LastRun()->changes.size(), 2u);
        ASSERT_EQ(Form1::LastRun()->failures.size(), 1u);
        EXPECT_EQ(U8(Form1::LastRun()->failures[0].why), told);
        EXPECT_EQ(w.tree.Read("home/t/a.txt"), "2025\n");
    }
}

namespace {

// The window's own observer, with a step of the test's taken as each folder
// is collected.
struct CollectingObserver final : RunObserver {
    RunObserver& window = Form1::WindowRun();
    std::function<void(const Text& path)> collected;
    void DirCollected(std::int64_t dirDone, const Text& path) override
    {
        window.DirCollected(dirDone, path);
        collected(path);
    }
    void CollectionDone() override { window.CollectionDone(); }
    void FilesFound(std::int64_t found) override { window.FilesFound(found); }
    void FileDone(std::int64_t fileDone) override { window.FileDone(fileDone); }
    void Doing(const Text& message) override { window.Doing(message); }
    void ShowMessage() override { window.ShowMessage(); }
    void Tell(const Text& prompt) override { window.Tell(prompt); }
    void TakeStopInput() override { window.TakeStopInput(); }
    void Finished(RunRecord& run) override { window.Finished(run); }
};

} // namespace

namespace {

// A run told through an observer of its own, which keeps its record.
struct OwnObserver final : RunObserver {
    std::function<void(const Text& path)> collected = [](const Text&) {};
    std::function<void()> fileDone = [] {};
    RunRecord record;
    void DirCollected(std::int64_t, const Text& path) override { collected(path); }
    void CollectionDone() override { }
    void FilesFound(std::int64_t) override { }
    void FileDone(std::int64_t) override { fileDone(); }
    void Doing(const Text&) override { }
    void ShowMessage() override { }
    void Tell(const Text&) override { }
    void TakeStopInput() override { }
    void Finished(RunRecord& run) override { record = run; }
};

RunRequest RequestOver(const Text& directory, bool preview, StopToken* stop)
{
    RunRequest request;
    request.directory = directory;
    request.mask = u"*.htm";
    request.pairs = PairsInUse();
    request.preview = preview;
    request.stop = stop;
    return request;
}

} // namespace

// Two runs in one process, each through its own walk, asking its own Stop
// and keeping for Undo through its own keeping: a preview and then a Go made
// and run while a Go goes (from the Go's observer, as it collects), each
// stopped at its first file, and the Go goes on to its end; then a Go after
// them, with nothing set back between, while the window's Stop stays pressed.
// The store holds one run, the last that changed a file: each Go is undone
// while it is that run.
TEST(BatchRun, TwoRunsGoSideBySide)
{
    BatchFixture w;
    for (const char* f : { "a/f.htm", "a/d/g.htm", "b/h.htm", "b/e/i.htm" })
        w.tree.Write(std::string("home/") + f, "old\r\n");
    PairCount = 1;
    auto undo = [] {
        Strings restored;
        const bool whole = UndoLastRun([] { return false; },
            [&](const UndoStep& step) {
                restored.push_back(U8(step.path) + (step.kind == UndoStep::Restored ? "" : " not"));
            });
        EXPECT_TRUE(whole);
        std::sort(restored.begin(), restored.end());
        return restored;
    };
    StopToken outerStop;
    struct Inner {
        bool preview;
        StopToken stop;
        OwnObserver told;
    } inner[] = { { true, {}, {} }, { false, {}, {} } };
    for (Inner& run : inner)
        run.told.fileDone = [&run] { run.stop.Press(); };
    OwnObserver outer;
    bool innerRan = false;
    Strings innerUndone;
    Strings innerLeft;
    outer.collected = [&](const Text& path) {
        if (path != u"c:\\a\\d" || innerRan)
            return;
        innerRan = true;
        for (Inner& run : inner)
            RunTree(RequestOver(u"c:\\b", run.preview, &run.stop), run.told);
        innerUndone = undo();
        for (const char* f : { "b/h.htm", "b/e/i.htm" })
            innerLeft.push_back(w.tree.Read(std::string("home/") + f));
    };
    RunTree(RequestOver(u"c:\\a", false, &outerStop), outer);
    ASSERT_TRUE(innerRan);
    for (Inner& run : inner) {
        SCOPED_TRACE(run.preview ? "preview" : "go");
        EXPECT_TRUE(run.told.record.stopped);
        EXPECT_TRUE(run.told.record.failures.empty());
        EXPECT_EQ(run.told.record.changes.size(), 1u);
        EXPECT_TRUE(run.stop.Pressed());
    }
    ASSERT_EQ(inner[1].told.record.changes.size(), 1u);
    EXPECT_EQ(innerUndone, Strings { U8(inner[1].told.record.changes[0].path) });
    EXPECT_EQ(innerLeft, (Strings { "old\r\n", "old\r\n" }));
    EXPECT_FALSE(outer.record.stopped);
    EXPECT_TRUE(outer.record.failures.empty());
    EXPECT_EQ(outer.record.changes.size(), 2u);
    EXPECT_FALSE(outerStop.Pressed());
    for (const char* f : { "a/f.htm", "a/d/g.htm" })
        EXPECT_EQ(w.tree.Read(std::string("home/") + f), "new\r\n") << f;
    for (const char* f : { "b/h.htm", "b/e/i.htm" })
        EXPECT_EQ(w.tree.Read(std::string("home/") + f), "old\r\n") << f;
    EXPECT_EQ(undo(), (Strings { "c:\\a\\d\\g.htm", "c:\\a\\f.htm" }));
    for (const char* f : { "a/f.htm", "a/d/g.htm" })
        EXPECT_EQ(w.tree.Read(std::string("home/") + f), "old\r\n") << f;

    PressStop();
    OwnObserver after;
    RunTree(RequestOver(u"c:\\b", false, nullptr), after);
    ClearStop();
    FinishEmptying();
    EXPECT_FALSE(after.record.stopped);
    EXPECT_TRUE(after.record.failures.empty());
    EXPECT_EQ(after.record.changes.size(), 2u);
    for (const char* f : { "b/h.htm", "b/e/i.htm" })
        EXPECT_EQ(w.tree.Read(std::string("home/") + f), "new\r\n") << f;
}

// A folder removed while the run goes is told as vanished, at whichever
// step it went; everything else is done.
TEST(BatchRun, AFolderThatVanishesDuringTheRunIsToldSo)
{
    struct Row {
        const char* name;
        int onListing; // the listing of t/gone it goes before; 0: see below
        int dirs; // the folders counted
    } rows[] = {
        { "before the collection lists it", 1, 3 },
        { "before the file pass lists it", 2, 3 },
        { "between its parent's listing and its examination", 0, 2 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BatchFixture w;
        for (const char* f : { "t/top.htm", "t/a/x.htm", "t/gone/g.htm", "t/keep/k.htm" })
            w.tree.Write(std::string("home/") + f, "old\r\n");
        const std::string gone = w.tree.At("home/t/gone");
        w.ChooseDirectory("c:\\t");
        Form1::XExtention->SetText(u"*.htm");
        RunResult run;
        if (row.onListing > 0) {
            int listings = 0;
            run = w.Run(Form1::BtnGo_Click, [&](FaultStep step, const std::string& path) {
                if (step == FaultStep::List && path == gone && ++listings == row.onListing)
                    fs::remove_all(gone);
                return false;
            });
        } else {
            // Once c:\t\a is collected, c:\t\gone has been listed with it.
            CollectingObserver observer;
            observer.collected = [&](const Text& path) {
                if (path == u"c:\\t\\a")
                    fs::remove_all(gone);
            };
            RunRequest request;
            request.directory = u"c:\\t";
            request.mask = u"*.htm";
            ChangedCount = 0;
            SkippedCount = 0;
            PairCount = float(Form1::ListBox1->ListCount());
            request.pairs = PairsInUse();
            const std::size_t before = w.boxes.size();
            RunTree(request, observer);
            FinishEmptying();
            run.summary = U8(Form1::XMessage->GetText());
            for (std::size_t i = before; i < w.boxes.size(); ++i)
                run.boxes.push_back(w.boxes[i].text);
        }
        EXPECT_FALSE(fs::exists(gone));
        EXPECT_EQ(run.summary, Summary(3, row.dirs, 3, 0));
        EXPECT_EQ(run.boxes,
            Strings { "These were left unchanged:\r\nc:\\t\\gone - vanished during the run" });
        for (const char* f : { "t/top.htm", "t/a/x.htm", "t/keep/k.htm" })
            EXPECT_EQ(w.tree.Read(std::string("home/") + f), "new\r\n") << f;
    }
}

// A folder moved into the place of another while the run goes: one moved
// there before the collection lists that place is taken as what it found
// there; one moved there after, when the folder it replaced was listed, is
// not the folder collected and is told as vanished, so that a folder whose
// files were rewritten already is never rewritten again under another name.
TEST(BatchRun, AFolderMovedIntoAnothersPlaceIsRewrittenOnce)
{
    struct Row {
        const char* name;
        int onListing; // the listing of t/b it is moved before
        const char* movedFile; // t/b/f.txt at the end: the one from t/a
        Strings told;
    } rows[] = {
        { "before the collection lists that place", 1, "2025-2026\n",
            { "These were left unchanged:\r\nc:\\t\\a - vanished during the run" } },
        { "before the file pass lists that place", 2, "2025-2026\n",
            { "These were left unchanged:\r\nc:\\t\\b - vanished during the run" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BatchFixture w;
        w.SetPair("2025", "2025-2026");
        w.tree.Write("home/t/a/f.txt", "2025\n");
        w.tree.Write("home/t/b/f.txt", "2025\n");
        const std::string b = w.tree.At("home/t/b");
        int listings = 0;
        w.ChooseDirectory("c:\\t");
        Form1::XExtention->SetText(u"*.txt");
        RunResult run = w.Run(Form1::BtnGo_Click, [&](FaultStep step, const std::string& path) {
            if (step == FaultStep::List && path == b && ++listings == row.onListing) {
                fs::rename(b, w.tree.At("home/t/b-away"));
                fs::rename(w.tree.At("home/t/a"), b);
            }
            return false;
        });
        EXPECT_EQ(w.tree.Read("home/t/b/f.txt"), row.movedFile);
        EXPECT_EQ(w.tree.Read("home/t/b-away/f.txt"), "2025\n");
        EXPECT_EQ(run.boxes, row.told);
    }
}

// A folder replaced by a link after it was chosen is told as such by Go,
// over the folder or one chosen file, and by Preview; nothing is read or
// written there or where the link leads.
TEST(BatchRun, AChosenFolderThatBecameALinkIsToldAndNothingIsWritten)
{
    const std::string told = "c:\\site is a link, not a folder; nothing was written.";
    struct Row {
        const char* name;
        void (*button)();
        bool fileChosen;
    } rows[] = {
        { "Go over the folder", Form1::BtnGo_Click, false },
        { "Go for a chosen file", Form1::BtnGo_Click, true },
        { "Preview", Form1::BtnPreview_Click, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BatchFixture w;
        w.tree.Write("home/site/a.htm", "old\r\n");
        w.tree.Write("home/elsewhere/a.htm", "old\r\n");
        w.ChooseDirectory("c:\\site");
        Form1::XExtention->SetText(u"*.htm");
        if (row.fileChosen)
            Form1::File1->SetListIndex(0);
        fs::rename(w.tree.At("home/site"), w.tree.At("home/away"));
        fs::create_directory_symlink(w.tree.At("home/elsewhere"), w.tree.At("home/site"));
        RunResult run = w.Run(row.button);
        EXPECT_TRUE(run.reads.empty());
        EXPECT_EQ(w.tree.Read("home/elsewhere/a.htm"), "old\r\n");
        EXPECT_EQ(w.tree.Read("home/away/a.htm"), "old\r\n");
        ASSERT_NE(Form1::LastRun(), nullptr);
        const RunRecord& last = *Form1::LastRun();
        ASSERT_EQ(last.failures.size(), 1u);
        EXPECT_EQ(U8(last.failures[0].path), "");
        EXPECT_EQ(U8(last.failures[0].why), told);
        if (row.button == Form1::BtnPreview_Click) {
            EXPECT_TRUE(run.boxes.empty()); // a preview tells it in its window
            continue;
        }
        EXPECT_EQ(run.summary, Summary(0, 0, 0, 0));
        EXPECT_EQ(run.boxes, Strings { "These were left unchanged:\r\n" + told });
    }
}

// What a preview listed and is gone, a link or no plain file by the Go after
// it is told by that Go, checked or not; nothing is written through a link.
TEST(BatchRun, WhatThePreviewListedAndIsGoneOrALinkSinceIsTold)
{
    BatchFixture w;
    for (const char* f : { "a", "b", "c", "d", "e", "sub/s", "way/w" })
        w.tree.Write(std::string("home/t/") + f + ".htm", "old\n");
    w.tree.Write("outside/b.htm", "old\n");
    w.tree.Write("outside/w.htm", "old\n");
    w.ChooseDirectory("c:\\t");
    Form1::XExtention->SetText(u"*.htm");
    Form1::BtnPreview_Click();
    ASSERT_NE(Form1::LastRunToReview(), nullptr);
    ASSERT_EQ(Form1::LastRunToReview()->changes.size(), 7u);
    {
        ChangesList list(*Form1::LastRunToReview());
        for (std::size_t f = 0; f < list.FileCount(); ++f)
            if (list.File(f).path == u"c:\\t\\e.htm")
                list.ToggleFile(f);
    }
    const std::string t = w.tree.At("home/t/");
    fs::remove(t + "a.htm");
    fs::remove(t + "b.htm");
    fs::create_symlink(w.tree.At("outside/b.htm"), t + "b.htm");
    fs::remove(t + "c.htm");
    ASSERT_EQ(mkfifo((t + "c.htm").c_str(), 0644), 0);
    fs::remove(t + "e.htm");
    fs::remove_all(t + "sub");
    fs::rename(t + "way", w.tree.At("away"));
    fs::create_directory_symlink(w.tree.At("outside"), t + "way");

    RunResult run = w.Run();
    EXPECT_NE(run.summary.find(Summary(1, 0, 1, 0)), std::string::npos) << run.summary;
    EXPECT_EQ(w.tree.Read("home/t/d.htm"), "new\n");
    EXPECT_EQ(w.tree.Read("outside/b.htm"), "old\n");
    EXPECT_EQ(w.tree.Read("outside/w.htm"), "old\n");
    EXPECT_EQ(w.tree.Read("away/w.htm"), "old\n");
    EXPECT_TRUE(fs::is_symlink(t + "b.htm"));
    EXPECT_EQ(run.boxes,
        Strings { "These were left unchanged:"
                  "\r\nc:\\t\\a.htm - gone since the Preview"
                  "\r\nc:\\t\\b.htm - a link since the Preview; left as it is"
                  "\r\nc:\\t\\c.htm - not a plain file since the Preview; left as it is"
                  "\r\nc:\\t\\e.htm - gone since the Preview"
                  "\r\nc:\\t\\sub\\s.htm - gone since the Preview"
                  "\r\nc:\\t\\way\\w.htm - a folder on its way is a link since the Preview; "
                  "left as it is" });
}

// A file with other hard links gets a new inode where it changes; its other
// names keep the old text, which the end of the run tells as a note, not a
// failure. A preview tells what would be.
TEST(BatchRun, OtherHardLinksOfAChangedFileAreTold)
{
    for (std::int32_t workers : { 1, 4 }) {
        SCOPED_TRACE(workers);
        BatchFixture w;
        SetWorkerCount(workers);
        w.tree.Write("home/t/one.htm", "old\r\n");
        w.tree.Write("home/t/two.htm", "old\r\n");
        w.tree.Write("home/t/alone.htm", "old\r\n");
        w.tree.Write("home/t/same.htm", "nothing here\r\n");
        ASSERT_EQ(link(w.tree.At("home/t/one.htm").c_str(), w.tree.At("home/one.keep").c_str()), 0);
        for (const char* other : { "home/t/two.keep", "home/two.keep" })
            ASSERT_EQ(link(w.tree.At("home/t/two.htm").c_str(), w.tree.At(other).c_str()), 0);
        ASSERT_EQ(
            link(w.tree.At("home/t/same.htm").c_str(), w.tree.At("home/same.keep").c_str()), 0);

        w.ChooseDirectory("c:\\t");
        Form1::XExtention->SetText(u"*.htm");
        const std::size_t before = w.boxes.size();
        Form1::BtnPreview_Click();
        ASSERT_EQ(w.boxes.size(), before + 1);
        EXPECT_EQ(w.boxes.back().text,
            "Of the files that would change:\r\n"
            "c:\\t\\one.htm - has 1 other name, which would keep the old text\r\n"
            "c:\\t\\two.htm - has 2 other names, which would keep the old text");
        EXPECT_EQ(w.tree.Read("home/t/one.htm"), "old\r\n");

        // A Go after its preview, which it takes as its review.
        const RunResult run = w.Go("c:\\t");
        EXPECT_EQ(run.summary.rfind(Summary(4, 0, 3, 0), 0), 0u) << run.summary;
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0],
            "Of the files changed:\r\n"
            "c:\\t\\one.htm - had 1 other name, which keeps the old text\r\n"
            "c:\\t\\two.htm - had 2 other names, which keep the old text");
        EXPECT_EQ(w.tree.Read("home/t/one.htm"), "new\r\n");
        EXPECT_EQ(w.tree.Read("home/one.keep"), "old\r\n");
        EXPECT_EQ(w.tree.Read("home/two.keep"), "old\r\n");
        EXPECT_EQ(w.tree.Read("home/t/alone.htm"), "new\r\n");
        SetWorkerCount(0);
    }
}

// A run handed files and folders beneath its directory takes those alone: a
// file where its name matches the mask, a folder walked as the directory is
// and searched once however often it is given, hidden files only where asked;
// a binary file is left with its kind.
TEST(BatchRun, AGivenListTakesItsFilesAndFoldersAlone)
{
    for (bool hidden : { false, true }) {
        SCOPED_TRACE(hidden ? "hidden" : "not hidden");
        BatchFixture w;
        for (const char* f : { "t/a/x.htm", "t/a/y.txt", "t/a/z.htm", "t/b/f.htm", "t/b/s/g.htm",
                 "t/b/.h.htm", "t/c.htm" })
            w.tree.Write(std::string("home/") + f, "old\n");
        w.tree.Write("home/t/a/bin.htm", std::string("old\0", 4));
        OwnObserver observer;
        RunRequest request = RequestOver(u"c:\\t", false, nullptr);
        request.pairs = { { FoldText(u"old"), u"oldold", MatchOptions {} } };
        request.hidden = hidden;
        request.given = { u"c:\\t\\a\\x.htm", u"c:\\t\\a\\y.txt", u"c:\\t\\a\\bin.htm", u"c:\\t\\b",
            u"c:\\t\\b\\s" };
        RunTree(request, observer);
        EXPECT_EQ(w.tree.Read("home/t/a/x.htm"), "oldold\n");
        EXPECT_EQ(w.tree.Read("home/t/a/y.txt"), "old\n");
        EXPECT_EQ(w.tree.Read("home/t/a/z.htm"), "old\n");
        EXPECT_EQ(w.tree.Read("home/t/b/f.htm"), "oldold\n");
        EXPECT_EQ(w.tree.Read("home/t/b/s/g.htm"), "oldold\n");
        EXPECT_EQ(w.tree.Read("home/t/b/.h.htm"), hidden ? "oldold\n" : "old\n");
        EXPECT_EQ(w.tree.Read("home/t/c.htm"), "old\n");
        ASSERT_EQ(observer.record.failures.size(), 1u);
        EXPECT_EQ(U8(observer.record.failures[0].path), "c:\\t\\a\\bin.htm");
        EXPECT_EQ(observer.record.failures[0].kind, ErrorKind::Binary);
        EXPECT_EQ(observer.record.changes.size(), hidden ? 4u : 3u);
    }
}
