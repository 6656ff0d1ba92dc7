// The history of runs in the undo store: every Go that changes files kept
// as a numbered run, any of them undone and redone in any order, the budget,
// a store of one run read as a run, damage told without blocking the rest,
// and kills during an Undo or a Redo of an older run.
#include "batch/run_record.h"
#include "files/fault_hook.h"
#include "settings/carica_default.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/btn_go.h"
#include "ui/form1.h"
#include "undo/run_history.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Modulo1;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

using Files = std::map<std::string, std::string>;

// A window over a tree of a few files, whose Go replaces one pair.
struct HistoryFixture : WindowFixture {
    HistoryFixture()
        : WindowFixture(true)
    {
    }

    std::string Go(
        const std::string& find, const std::string& replace, const std::string& dir = "c:\\site")
    {
        Form1::ListBox1->Clear();
        strFind = T(find.c_str());
        strRepl = T(replace.c_str());
        Form1::ListBox1->AddItem(JoinedPairEntry());
        ChooseDirectory(dir);
        Form1::XExtention->SetText(u"*.htm");
        Form1::BtnGo_Click();
        FinishEmptying();
        return U8(Form1::XMessage->GetText());
    }

    void Put(const Files& files) const
    {
        for (const auto& [name, bytes] : files)
            tree.Write("home/site/" + name, bytes);
    }

    Files Now(const Files& of) const
    {
        Files now;
        for (const auto& [name, bytes] : of)
            now[name] = tree.Exists("home/site/" + name) ? tree.Read("home/site/" + name) : "";
        return now;
    }

    std::string Store() const { return tree.state + "/tessaline/"; }
};

struct Done {
    std::vector<UndoStep> steps;
    std::function<void(const UndoStep&)> Tell()
    {
        return [this](const UndoStep& s) { steps.push_back(s); };
    }
    int Count(UndoStep::Kind kind) const
    {
        return int(std::count_if(
            steps.begin(), steps.end(), [kind](const UndoStep& s) { return s.kind == kind; }));
    }
};

const std::function<bool()> NoStop = [] { return false; };

bool Undo(std::uint64_t run, Done& done) { return UndoRun(run, NoStop, done.Tell()); }
bool Redo(std::uint64_t run, Done& done) { return RedoRun(run, NoStop, done.Tell()); }

// Replaces every `find` in `text` by `replace`.
std::string Replaced(std::string text, const std::string& find, const std::string& replace)
{
    for (std::size_t at = 0; (at = text.find(find, at)) != std::string::npos; at += replace.size())
        text.replace(at, find.size(), replace);
    return text;
}

// The three runs of the table, and the tree they go over: the third
// changes again what the first changed, the second a file of its own and
// one the first changed too.
const Files Tree = { { "a.htm", "one\n" }, { "b.htm", "two\n" }, { "c.htm", "one two\n" },
    { "d.htm", "nothing\n" } };
const std::pair<const char*, const char*> Runs[]
    = { { "one", "uno" }, { "two", "dos" }, { "uno", "eins" } };

// What Undo and Redo do, file by file, as the table expects it: where each
// run's change to each file stands, and the tree.
struct Model {
    Files files = Tree;
    // Of each run, by file: its content before and after the run.
    std::map<int, std::map<std::string, std::pair<std::string, std::string>>> changed;
    // By run and file: 'n' as the run left it, 'o' undone, 'l' left for good.
    std::map<int, std::map<std::string, char>> state;
    std::map<int, bool> undone;

    void Run(int run)
    {
        for (auto& [name, bytes] : files) {
            const std::string after = Replaced(bytes, Runs[run].first, Runs[run].second);
            if (after == bytes)
                continue;
            changed[run][name] = { bytes, after };
            state[run][name] = 'n';
            bytes = after;
        }
    }
    // Whether a run after `run` has its change to the file in place.
    bool HeldLater(int run, const std::string& name)
    {
        for (int later = run + 1; later < 3; ++later)
            if (state[later].count(name) && state[later][name] == 'n')
                return true;
        return false;
    }
    void Swap(int run, bool redo)
    {
        // A file a later run holds is tried again, and the run stays as it
        // stood until every file is through.
        bool pending = false;
        for (auto& [name, st] : state[run]) {
            const auto& [before, after] = changed[run][name];
            if (st != (redo ? 'o' : 'n'))
                continue;
            if (files[name] == (redo ? before : after)) {
                files[name] = redo ? after : before;
                st = redo ? 'n' : 'o';
            } else if (HeldLater(run, name))
                pending = true;
            else
                st = 'l';
        }
        if (!pending)
            undone[run] = !redo;
    }
};

} // namespace

// Three runs over one tree, and every order of four Undos and Redos of
// them: after each step every file is what the model says, and the history
// tells which runs are undone.
TEST(History, EveryOrderOfUndoAndRedoOfThreeRunsMatchesTheModel)
{
    int orders = 1;
    for (int i = 0; i < 4; ++i)
        orders *= 3;
    for (int order = 0; order < orders; ++order) {
        HistoryFixture w;
        w.Put(Tree);
        Model model;
        for (int run = 0; run < 3; ++run) {
            w.Go(Runs[run].first, Runs[run].second);
            model.Run(run);
        }
        ASSERT_EQ(w.Now(Tree), model.files);
        std::string trace;
        for (int step = 0, code = order; step < 4; ++step, code /= 3) {
            const int run = code % 3;
            const bool redo = model.undone[run];
            trace += (redo ? " redo " : " undo ") + std::to_string(run + 1);
            SCOPED_TRACE(trace);
            Done done;
            EXPECT_TRUE(redo ? Redo(run + 1, done) : Undo(run + 1, done));
            model.Swap(run, redo);
            ASSERT_EQ(w.Now(Tree), model.files);
            const std::vector<RunAbout> runs = ListRuns();
            ASSERT_EQ(runs.size(), 3u);
            for (const RunAbout& about : runs) {
                EXPECT_EQ(about.undone, model.undone[int(about.number) - 1]) << about.number;
                EXPECT_FALSE(about.damaged) << U8(about.why);
            }
        }
    }
}

// A self put back by a link leaves the store: after an Undo and a Redo
// each file has no name besides its own, so that an edit in place of it
// never reaches what the store keeps, and a Go after them counts no other
// names; an Undo after the Redo still puts the old selves back.
TEST(History, AFilePutBackSharesNoNameWithTheStore)
{
    HistoryFixture w;
    const Files before = { { "a.htm", "one\n" }, { "b.htm", "one two\n" } };
    w.Put(before);
    w.Go("one", "uno");
    auto names = [&w](const char* file) {
        struct stat st { };
        EXPECT_EQ(stat((w.tree.root + "/home/site/" + file).c_str(), &st), 0);
        return st.st_nlink;
    };
    Done done;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(Undo(1, done));
        EXPECT_EQ(w.Now(before), before);
        EXPECT_EQ(names("a.htm"), 1u);
        EXPECT_EQ(names("b.htm"), 1u);
        // Written in place, as some editors save: the store is not reached.
        w.tree.Write("home/site/a.htm", "one\n");
        EXPECT_TRUE(Redo(1, done));
        EXPECT_EQ(w.tree.Read("home/site/a.htm"), "uno\n");
        EXPECT_EQ(w.tree.Read("home/site/b.htm"), "uno two\n");
        EXPECT_EQ(names("a.htm"), 1u);
        EXPECT_EQ(names("b.htm"), 1u);
    }
    EXPECT_EQ(done.Count(UndoStep::Restored), 8);
}

// A file whose rename failed is counted neither among the files the run
// changed nor among the bytes the budget holds.
TEST(History, AFileLeftByAFailedRenameIsNotCounted)
{
    HistoryFixture w;
    w.Put({ { "a.htm", "one\n" }, { "b.htm", "one two three\n" } });
    SetFaultHook([](FaultStep step, const std::string& host) {
        return step == FaultStep::Rename && host.find("b.htm") != std::string::npos;
    });
    w.Go("one", "uno");
    SetFaultHook(nullptr);
    EXPECT_EQ(w.tree.Read("home/site/b.htm"), "one two three\n");
    const std::vector<RunAbout> runs = ListRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].filesChanged, 1u);
    EXPECT_EQ(runs[0].bytesKept, 4u);
}

// The history tells a pair's find text as it was typed, though the run
// compares it folded where case does not matter.
TEST(History, APairIsToldAsTyped)
{
    HistoryFixture w;
    w.Put({ { "a.htm", "colour\n" } });
    w.Go("CoLoUr", "hue");
    ASSERT_EQ(w.Now({ { "a.htm", "" } })["a.htm"], "hue\n");
    std::vector<RunAbout> runs = ListRuns();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].pairs.size(), 1u);
    EXPECT_EQ(U8(runs[0].pairs[0].first), "CoLoUr");
}

// What the history tells of each run: newest first, its number, folder,
// mask, pairs, options and counts; Undo's Alt+U takes the newest run not
// undone, and Redo the oldest undone one newer than those.
TEST(History, RunsAreListedNewestFirstAndUndoTakesTheNewestNotUndone)
{
    HistoryFixture w;
    w.Put(Tree);
    for (const auto& [find, replace] : Runs)
        w.Go(find, replace);
    // A Go that changes nothing keeps no run.
    w.Go("absent", "x");
    std::vector<RunAbout> runs = ListRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].number, 3u);
    EXPECT_EQ(runs[2].number, 1u);
    EXPECT_EQ(U8(runs[2].folder), "c:\\site");
    EXPECT_EQ(U8(runs[2].mask), "*.htm");
    ASSERT_EQ(runs[2].pairs.size(), 1u);
    EXPECT_EQ(U8(runs[2].pairs[0].second), "uno");
    EXPECT_EQ(runs[2].filesChanged, 2u);
    EXPECT_EQ(runs[2].bytesKept, 4u + 8u);
    EXPECT_EQ(runs[1].filesChanged, 2u);
    EXPECT_GT(runs[0].madeAt, 0);
    EXPECT_EQ(U8(RunTimeText(runs[0].madeAt)).size(), std::string("2027-01-05 10:32").size());

    EXPECT_EQ(NewestNotUndone(), 3u);
    EXPECT_EQ(NextToRedo(), 0u);
    Done done;
    EXPECT_TRUE(UndoLastRun(NoStop, done.Tell()));
    EXPECT_EQ(NewestNotUndone(), 2u);
    EXPECT_EQ(NextToRedo(), 3u);
    EXPECT_TRUE(UndoLastRun(NoStop, done.Tell()));
    EXPECT_EQ(NextToRedo(), 2u);
    EXPECT_TRUE(UndoAvailable());
    EXPECT_TRUE(Redo(2, done));
    EXPECT_EQ(NextToRedo(), 3u);
    EXPECT_EQ(NewestNotUndone(), 2u);

    // A number the store does not hold: one step that says so.
    Done none;
    EXPECT_FALSE(Undo(9, none));
    ASSERT_EQ(none.steps.size(), 1u);
    EXPECT_EQ(none.steps[0].kind, UndoStep::Refused);
    EXPECT_EQ(U8(none.steps[0].path + u" " + none.steps[0].why), "run 9 is not in the undo store");
}

// A file changed since by another program is left and told as ever; one a
// later run changed again names that run, and once it is undone the earlier
// run's Undo puts it back.
TEST(History, AFileChangedSinceIsLeftAndALaterRunIsNamed)
{
    HistoryFixture w;
    w.Put({ { "a.htm", "one\n" }, { "b.htm", "one\n" }, { "c.htm", "one\n" } });
    w.Go("one", "uno"); // run 1: a, b, c
    w.Go("uno", "eins"); // run 2 changes them again
    Done second;
    EXPECT_TRUE(Undo(2, second));
    w.tree.Write("home/site/b.htm", "edited\n"); // another program
    w.Go("uno", "un", "c:\\site"); // run 3: a and c
    Done done;
    EXPECT_TRUE(Undo(1, done));
    std::map<std::string, std::string> why;
    for (const UndoStep& s : done.steps)
        why[U8(s.path)] = U8(s.why);
    EXPECT_EQ(why["c:\\site\\a.htm"], "changed again by run 3; undo run 3 first");
    EXPECT_EQ(why["c:\\site\\b.htm"],
        "was changed since the run (its size, time, inode or content differs); left as it is");
    EXPECT_EQ(done.Count(UndoStep::ChangedSince), 3);
    EXPECT_EQ(w.tree.Read("home/site/b.htm"), "edited\n");
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "un\n");
    // Run 1 is not yet undone while a later run holds its files: once that
    // run is undone, undoing run 1 again puts them back.
    EXPECT_EQ(NewestNotUndone(), 3u);
    Done third;
    EXPECT_TRUE(Undo(3, third));
    EXPECT_EQ(NewestNotUndone(), 1u);
    Done again;
    EXPECT_TRUE(Undo(1, again));
    EXPECT_EQ(again.Count(UndoStep::Restored), 2);
    EXPECT_EQ(again.Count(UndoStep::ChangedSince), 0);
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "one\n");
    EXPECT_EQ(w.tree.Read("home/site/c.htm"), "one\n");
    EXPECT_EQ(w.tree.Read("home/site/b.htm"), "edited\n");
    EXPECT_EQ(NewestNotUndone(), 0u);
}

// The budget drops the oldest runs, never the one being made, and the run
// that dropped them tells each: by their number, and by their bytes.
TEST(History, TheBudgetDropsTheOldestRunsByCountAndByBytes)
{
    struct Budget {
        ~Budget() { SetUndoBudget(0, 0); }
    } reset;
    {
        HistoryFixture w;
        SetUndoBudget(0, 2);
        w.Put(Tree);
        w.Go(Runs[0].first, Runs[0].second);
        w.Go(Runs[1].first, Runs[1].second);
        EXPECT_TRUE(Form1::LastRun()->runsDropped.empty());
        const std::int64_t first = ListRuns().back().madeAt;
        w.Go(Runs[2].first, Runs[2].second);
        const std::vector<RunAbout> runs = ListRuns();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1].number, 2u);
        const RunRecord* last = Form1::LastRun();
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last->runsDropped.size(), 1u);
        EXPECT_EQ(
            U8(last->runsDropped[0]), "run 1 of " + U8(RunTimeText(first)) + " is no longer kept");
        EXPECT_FALSE(fs::exists(w.Store() + ".run-1"));
    }
    {
        // Each run keeps 700 KB: a budget of 1 MB holds one.
        HistoryFixture w;
        SetUndoBudget(1, 0);
        const std::string big(700 * 1024, 'x');
        w.Put({ { "a.htm", "one" + big }, { "b.htm", "two" + big } });
        w.Go("one", "uno");
        EXPECT_TRUE(Form1::LastRun()->runsDropped.empty());
        w.Go("two", "dos");
        ASSERT_EQ(Form1::LastRun()->runsDropped.size(), 1u);
        const std::vector<RunAbout> runs = ListRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].number, 2u);
        Done done;
        EXPECT_FALSE(Undo(1, done));
        EXPECT_TRUE(Undo(2, done));
        EXPECT_EQ(w.tree.Read("home/site/b.htm"), "two" + big);
    }
}

// A store of one run without a description, as a version before kept it,
// is read as a run: numbered after any other, undone, and kept under its
// number by the next Go.
TEST(History, AStoreOfOneRunWithoutADescriptionIsReadAsARun)
{
    HistoryFixture w;
    w.Put(Tree);
    w.Go("one", "uno");
    ASSERT_TRUE(fs::remove(w.Store() + ".run/.about"));
    std::vector<RunAbout> runs = ListRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].number, 1u);
    EXPECT_FALSE(runs[0].damaged);
    EXPECT_FALSE(runs[0].undone);
    EXPECT_EQ(runs[0].filesChanged, 2u);
    w.Go("two", "dos");
    runs = ListRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].number, 2u);
    EXPECT_TRUE(fs::exists(w.Store() + ".run-1/.record"));
    Done done;
    EXPECT_TRUE(Undo(2, done));
    EXPECT_TRUE(Undo(1, done));
    EXPECT_EQ(w.Now(Tree), Tree);
    EXPECT_TRUE(Redo(1, done));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "uno\n");
}

// A damaged description or record is listed once as damaged, with why,
// and never blocks the runs that can be read.
TEST(History, ADamagedRunIsListedOnceAndBlocksNoOther)
{
    HistoryFixture w;
    w.Put(Tree);
    for (const auto& [find, replace] : Runs)
        w.Go(find, replace);
    std::ofstream(w.Store() + ".run-1/.about", std::ios::binary | std::ios::app) << "x";
    std::ofstream(w.Store() + ".run-2/.record", std::ios::binary | std::ios::trunc) << "garbage";
    fs::remove(w.Store() + ".run-2/.about");
    const std::vector<RunAbout> runs = ListRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].damaged);
    EXPECT_TRUE(runs[1].damaged);
    EXPECT_EQ(U8(runs[1].why), "its undo record cannot be read");
    // A damaged description alone: the run is read from its record, which
    // is all its Undo needs.
    EXPECT_FALSE(runs[2].damaged);
    EXPECT_EQ(U8(runs[2].why), "its description is damaged; read from its undo record");
    EXPECT_EQ(U8(runs[2].folder), w.tree.home + "/site");
    EXPECT_EQ(runs[2].filesChanged, 2u);
    Done done;
    EXPECT_TRUE(Undo(3, done));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "uno\n");
    // Run 2's record cannot be read: Alt+U passes over it to run 1.
    EXPECT_EQ(NewestNotUndone(), 1u);
    Done first;
    EXPECT_TRUE(Undo(1, first));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "one\n");
    // c.htm, changed again by run 2, whose record tells nothing, is left.
    EXPECT_EQ(w.tree.Read("home/site/c.htm"), "uno dos\n");
    EXPECT_EQ(first.Count(UndoStep::Restored), 1);
    EXPECT_EQ(first.Count(UndoStep::ChangedSince), 1);
    EXPECT_EQ(NewestNotUndone(), 0u);
    // Its Undo gave it a description again.
    EXPECT_TRUE(ListRuns()[2].undone);
    EXPECT_TRUE(ListRuns()[2].why.empty());
}

namespace {

// Where a child doing an Undo or a Redo is killed: just before the rename
// of its Nth file, or just after the Nth file's step, with or without the
// mark that tells it.
struct KillPoint {
    const char* name;
    bool redo;
    bool beforeRename;
    bool markLost;
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

// Cuts the record's last frame off, as a kill between a file's rename and
// its mark leaves it.
void CutLastFrame(const std::string& record)
{
    std::ifstream in(record, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::size_t last = bytes.rfind("E ");
    if (last != std::string::npos)
        fs::resize_file(record, last);
}

class KilledSwap : public ::testing::TestWithParam<KillPoint> { };

} // namespace

// An Undo or Redo of an older run killed at each file in turn: every file is
// its old or its new self, the history reads, and the next Undo or Redo
// ends what was begun.
TEST_P(KilledSwap, LeavesEveryFileOldOrNewAndTheNextOneEndsIt)
{
    const KillPoint point = GetParam();
    Files tree;
    for (int i = 0; i < 6; ++i)
        tree["f" + std::to_string(i) + ".htm"] = "one " + std::to_string(i) + "\n";
    tree["other.htm"] = "two\n";
    Files fresh;
    for (const auto& [name, bytes] : tree)
        fresh[name] = Replaced(bytes, "one", "uno");
    for (int killAt = 1; killAt <= 6; ++killAt) {
        SCOPED_TRACE("killed at file " + std::to_string(killAt));
        HistoryFixture w;
        w.Put(tree);
        w.Go("one", "uno"); // run 1, the older
        w.Go("two", "dos"); // run 2, over another file
        Done before;
        if (point.redo)
            ASSERT_TRUE(Undo(1, before));
        const Files start = w.Now(tree);
        const Files end = point.redo ? [&] {
            Files f = fresh;
            f["other.htm"] = "dos\n";
            return f;
        }()
                                     : [&] {
                                           Files f = tree;
                                           f["other.htm"] = "dos\n";
                                           return f;
                                       }();
        FinishEmptying();
        const std::string record = w.Store() + ".run-1/.record";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int renames = 0, steps = 0;
            if (point.beforeRename)
                SetFaultHook([&](FaultStep step, const std::string&) {
                    if (step == FaultStep::Rename && ++renames == killAt)
                        _exit(9);
                    return false;
                });
            auto done = [&](const UndoStep&) {
                if (!point.beforeRename && ++steps == killAt) {
                    if (point.markLost)
                        CutLastFrame(record);
                    _exit(9);
                }
            };
            point.redo ? RedoRun(1, NoStop, done) : UndoRun(1, NoStop, done);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
        int moved = 0;
        for (const auto& [name, bytes] : w.Now(tree)) {
            if (bytes == end.at(name) && bytes != start.at(name))
                ++moved;
            else
                ASSERT_EQ(bytes, start.at(name)) << name << " is neither its old nor its new self";
        }
        EXPECT_EQ(moved, point.beforeRename ? killAt - 1 : killAt);
        const std::vector<RunAbout> runs = ListRuns();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_FALSE(runs[1].damaged) << U8(runs[1].why);
        // Half done: still to be undone (or redone), and the next one ends it.
        EXPECT_EQ(runs[1].undone, point.redo);
        Done next;
        EXPECT_TRUE(point.redo ? Redo(1, next) : Undo(1, next));
        EXPECT_EQ(next.Count(UndoStep::ChangedSince) + next.Count(UndoStep::Failed)
                + next.Count(UndoStep::Refused),
            0);
        EXPECT_EQ(w.Now(tree), end);
        EXPECT_EQ(ListRuns()[1].undone, !point.redo);
        for (const auto& e : fs::recursive_directory_iterator(w.tree.At("home/site")))
            EXPECT_EQ(e.path().filename().string().rfind(".tessaline-", 0), std::string::npos)
                << e.path();
        // And back again, on the same terms.
        Done again;
        EXPECT_TRUE(point.redo ? Undo(1, again) : Redo(1, again));
        EXPECT_EQ(w.Now(tree), start);
    }
}

INSTANTIATE_TEST_SUITE_P(Points, KilledSwap,
    ::testing::Values(KillPoint { "UndoBeforeRename", false, true, false },
        KillPoint { "UndoAfterMark", false, false, false },
        KillPoint { "UndoBeforeMark", false, false, true },
        KillPoint { "RedoBeforeRename", true, true, false },
        KillPoint { "RedoAfterMark", true, false, false },
        KillPoint { "RedoBeforeMark", true, false, true }),
    [](const auto& info) { return std::string(info.param.name); });

// The budget's keys: the last good one of each read, a value that is no
// whole number within its limits told and left for the default.
TEST(History, TheBudgetsKeysAreReadAndABadValueIsTold)
{
    TempTree t;
    t.Write("config/budget.txt",
        "UndoKeepMB: 200\r\nUndoKeepRuns:7\r\nUndoKeepMB:lots\r\nUndoKeepRuns:0\r\n");
    const DefaultSettings read = ReadSettingsFile(t.At("config/budget.txt"));
    EXPECT_EQ(read.undoKeepMB, 200u);
    EXPECT_EQ(read.undoKeepRuns, 7u);
    Strings told;
    for (const SettingsStep& step : read.steps)
        told.push_back(U8(step.value));
    EXPECT_EQ(told,
        (Strings { "Default Loading - UndoKeepMB:lots is not a whole number from 1 to 1048576; the "
                   "default stays",
            "Default Loading - UndoKeepRuns:0 is not a whole number from 1 to 1000; the default "
            "stays" }));
    const DefaultSettings none = ReadSettingsFile(t.At("config/none.txt"));
    EXPECT_EQ(none.undoKeepMB, 0u);
    EXPECT_EQ(none.undoKeepRuns, 0u);
}
