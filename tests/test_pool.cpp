// The pool on its own: files handed out a few at a time, results taken a
// few at a time, whatever order the workers finish them in.
#include "batch/rewrite_pool.h"
#include "batch/run_record.h"
#include "batch/worker_policy.h"
#include "controls/form_controls.h"
#include "engine/replace.h"
#include "files/fault_hook.h"
#include "files/posix_support.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "text/text.h"
#include "ui/btn_go.h"
#include "ui/pair_list.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Modulo1;

namespace {

// The description of a file's failure; empty where it has none.
std::string WhyOf(const RewriteResult& result)
{
    return result.error ? U8(result.error->why) : std::string();
}

void SetOnePair(const Text& find, const Text& replace)
{
    Form1::ListBox1->Clear();
    strSeparator = u" | ";
    strFind = find;
    strRepl = replace;
    Form1::ListBox1->AddItem(JoinedPairEntry());
    PairCount = float(Form1::ListBox1->ListCount());
}

// Every file that passes through the pool, as the window thread hands it out.
struct File {
    std::string relative; // below the tree's root
    Text path;
    std::int64_t group;
    std::int64_t lines; // lines holding the find text
};

// The files of a test with its fault hook and threads set, and all three
// put back whatever happens.
struct PoolFixture : WindowFixture {
    PoolFixture(std::int32_t threadsThatStart)
    {
        SetOnePair(u"old", u"new");
        FailThreadStartsAfter(threadsThatStart);
    }
    ~PoolFixture()
    {
        SetFaultHook(nullptr);
        FailThreadStartsAfter(-1);
        ClearStop();
    }
};

std::string Lines(std::int64_t matching, std::int64_t others)
{
    std::string bytes;
    for (std::int64_t i = 0; i < others; ++i)
        bytes += "the same line, kept as it is " + std::to_string(i) + "\r\n";
    for (std::int64_t i = 0; i < matching; ++i)
        bytes += "old " + std::to_string(i) + "\r\n";
    return bytes;
}

std::string Renewed(std::int64_t matching, std::int64_t others)
{
    std::string bytes;
    for (std::int64_t i = 0; i < others; ++i)
        bytes += "the same line, kept as it is " + std::to_string(i) + "\r\n";
    for (std::int64_t i = 0; i < matching; ++i)
        bytes += "new " + std::to_string(i) + "\r\n";
    return bytes;
}

} // namespace

// Results come back in the order the files were handed out, each with its
// own file's change, while later files are done first: one file in the
// second directory is large, the others are handed out over many calls and
// taken meanwhile, the directories' numbers coming back or not.
TEST(Pool, ResultsComeInTheOrderHandedOutWhateverFinishesFirst)
{
    struct Row {
        const char* name;
        std::int32_t workers;
        std::int32_t threadsThatStart; // negative: all
        int directories;
        int filesEach;
        std::size_t handedAtOnce;
        bool groupsReturn; // each file's number that of its directory, or alternating
        bool preview;
    } rows[] = {
        { "four workers, a directory over several hand-outs", 4, -1, 5, 40, 32, false, false },
        { "fifteen workers, one file at a time", 15, -1, 6, 20, 1, false, false },
        { "fifteen workers, previews, many hand-outs", 15, -1, 8, 30, 7, false, true },
        { "four workers, the numbers alternating", 4, -1, 4, 25, 16, true, false },
        { "two workers, one thread started", 2, 1, 3, 20, 32, false, false },
        { "four workers, no thread started", 4, 0, 3, 10, 8, false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PoolFixture w(row.threadsThatStart);
        std::vector<File> files;
        for (int d = 0; d < row.directories; ++d)
            for (int f = 0; f < row.filesEach; ++f) {
                File file;
                const std::string dir = "d" + std::to_string(d);
                const std::string name = "f" + std::to_string(f) + ".htm";
                file.relative = "home/" + dir + "/" + name;
                file.path = T(("c:\\" + dir + "\\" + name).c_str());
                file.group = row.groupsReturn ? 1 + (f % 2) : 1 + d;
                file.lines = 1 + (d * row.filesEach + f) % 7;
                // The first of the second directory takes long.
                const std::int64_t others = d == 1 && f == 0 ? 200000 : 3;
                w.tree.Write(file.relative, Lines(file.lines, others));
                files.push_back(file);
            }
        const std::vector<ReplacePair> pairs = PairsInUse();
        ASSERT_EQ(pairs.size(), 1u);
        std::vector<TakenFile> taken;
        {
            RewritePool pool(row.workers, pairs, row.preview, WindowStop());
            std::vector<HandedFile> handing;
            for (std::size_t i = 0; i < files.size(); ++i) {
                handing.push_back({ RunFileAt(files[i].path), files[i].group });
                if (handing.size() == row.handedAtOnce || i + 1 == files.size()) {
                    pool.Hand(handing);
                    EXPECT_TRUE(handing.empty());
                }
                // Taken meanwhile, so that a later hand-out follows results gone.
                if (pool.Pending() > 3 * row.handedAtOnce)
                    pool.TakeDone(taken);
            }
            while (pool.Pending() > 0)
                pool.TakeDone(taken);
        }
        ASSERT_EQ(taken.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].relative);
            EXPECT_EQ(U8(taken[i].path), U8(files[i].path));
            const RewriteResult& result = taken[i].result;
            EXPECT_FALSE(result.outcome == RewriteOutcome::Failed) << WhyOf(result);
            EXPECT_FALSE(result.outcome == RewriteOutcome::Skipped);
            EXPECT_TRUE(result.outcome == RewriteOutcome::Changed);
            EXPECT_EQ(result.change.linesChanged, files[i].lines);
            const std::int64_t others = files[i].relative == "home/d1/f0.htm" ? 200000 : 3;
            EXPECT_EQ(w.tree.Read(files[i].relative),
                row.preview ? Lines(files[i].lines, others) : Renewed(files[i].lines, others));
        }
    }
}

// Stop pressed while a file is read: that file is finished, every file after
// it comes back skipped and stays as it was, even one the worker had already
// taken with the file in hand; those before are done.
TEST(Pool, StopInTheMiddleOfTheFilesAWorkerTook)
{
    struct Row {
        const char* name;
        std::int32_t threadsThatStart;
        int stopAt; // the file whose reading presses Stop
    } rows[] = {
        { "one thread, at the first file", 1, 0 },
        { "one thread, at the second file", 1, 1 },
        { "one thread, a few files in", 1, 5 },
        { "one thread, in a later take", 1, 13 },
        { "one thread, at the last file", 1, 39 },
        { "no thread, a few files in", 0, 5 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PoolFixture w(row.threadsThatStart);
        const int count = 40;
        std::vector<HandedFile> handing;
        for (int f = 0; f < count; ++f) {
            w.tree.Write("home/d/f" + std::to_string(f) + ".htm", Lines(1, 1));
            handing.push_back(
                { RunFileAt(T(("c:\\d\\f" + std::to_string(f) + ".htm").c_str())), 1 });
        }
        const std::string stopper = w.tree.At("home/d/f" + std::to_string(row.stopAt) + ".htm");
        SetFaultHook([&](FaultStep step, const std::string& path) {
            if (step == FaultStep::Read && path == stopper)
                PressStop();
            return false;
        });
        const std::vector<ReplacePair> pairs = PairsInUse();
        std::vector<TakenFile> taken;
        {
            // Four asked: a worker takes several of the forty at once.
            RewritePool pool(4, pairs, false, WindowStop());
            pool.Hand(handing);
            while (pool.Pending() > 0)
                pool.TakeDone(taken);
        }
        SetFaultHook(nullptr);
        ASSERT_EQ(taken.size(), std::size_t(count));
        for (int f = 0; f < count; ++f) {
            SCOPED_TRACE(f);
            const RewriteResult& result = taken[std::size_t(f)].result;
            EXPECT_EQ(U8(taken[std::size_t(f)].path), "c:\\d\\f" + std::to_string(f) + ".htm");
            EXPECT_FALSE(result.outcome == RewriteOutcome::Failed) << WhyOf(result);
            EXPECT_EQ(result.outcome == RewriteOutcome::Skipped, f > row.stopAt);
            EXPECT_EQ(result.outcome == RewriteOutcome::Changed, f <= row.stopAt);
            EXPECT_EQ(w.tree.Read("home/d/f" + std::to_string(f) + ".htm"),
                f <= row.stopAt ? Renewed(1, 1) : Lines(1, 1));
        }
    }
}

// Stop pressed at a file that a worker reads, while the window thread waits
// for results: the files after it are not rewritten, and the run is told as
// stopped with the counts of what was done, however many of the results the
// window thread took at once.
TEST(Pool, AStopOnlyAWorkerSawIsToldAsStopped)
{
    struct Row {
        const char* name;
        std::int32_t threadsThatStart; // negative: all
        int stopAt;
    } rows[] = {
        { "one thread, in the last hand-out", 1, 35 },
        { "one thread, in the first", 1, 9 },
        { "no thread", 0, 35 },
        { "four threads", -1, 35 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PoolFixture w(row.threadsThatStart);
        SetWorkerCount(4);
        const int count = 40;
        for (int f = 0; f < count; ++f)
            w.tree.Write("home/t/f" + std::to_string(100 + f) + ".htm", Lines(1, 1));
        const std::string stopper
            = w.tree.At("home/t/f" + std::to_string(100 + row.stopAt) + ".htm");
        w.ChooseDirectory("c:\\t");
        Form1::XExtention->SetText(u"*.htm");
        SetFaultHook([&](FaultStep step, const std::string& path) {
            if (step == FaultStep::Read && path == stopper)
                PressStop();
            return false;
        });
        Form1::BtnGo_Click();
        SetFaultHook(nullptr);
        SetWorkerCount(1);
        int renewed = 0;
        for (int f = 0; f < count; ++f) {
            const std::string bytes = w.tree.Read("home/t/f" + std::to_string(100 + f) + ".htm");
            if (bytes == Renewed(1, 1))
                ++renewed;
            else
                EXPECT_EQ(bytes, Lines(1, 1)) << f;
            // With one worker: those before it are done, and it too.
            if (row.threadsThatStart >= 0 && f <= row.stopAt)
                EXPECT_EQ(bytes, Renewed(1, 1)) << f;
        }
        const std::string counts = std::to_string(renewed) + " files, over 0 directory \r\n  "
            + std::to_string(renewed) + " files changed, 0 files skipped due to rules.";
        const std::string summary = U8(Form1::XMessage->GetText());
        if (row.threadsThatStart >= 0)
            EXPECT_EQ(renewed, row.stopAt + 1);
        // Several workers may have had every file after it in hand already;
        // then nothing was left undone, and the press may come too late.
        if (renewed < count)
            EXPECT_EQ(summary, "Stopped: inspected " + counts);
        else
            EXPECT_TRUE(
                summary == "Stopped: inspected " + counts || summary == "Inspected " + counts)
                << summary;
    }
}

// Under ulimit -v, the workers started are those whose stacks and buffers
// the address space left holds with room to spare; unlimited, all asked.
TEST(Pool, WorkersStartedAreThoseTheAddressSpaceHolds)
{
    EXPECT_EQ(WorkersTheAddressSpaceHolds(16), 16);
    EXPECT_EQ(WorkersTheAddressSpaceHolds(1), 1);
    // In a child, whose limits are its own: room for about four workers
    // above what it holds now, none, and plenty.
    struct Row {
        std::uint64_t above;
        std::int32_t least, most;
    };
    const std::uint64_t each = WorkerStack + 8 * BufferSize;
    for (const Row row : { Row { 8 * each + each / 2, 4, 4 }, Row { 0, 1, 1 },
             Row { std::uint64_t(1) << 34, 16, 16 } }) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            unsigned long long pages = 0;
            std::FILE* statm = std::fopen("/proc/self/statm", "r");
            if (!statm || std::fscanf(statm, "%llu", &pages) != 1)
                _exit(100);
            std::fclose(statm);
            const rlimit limit { pages * std::uint64_t(sysconf(_SC_PAGESIZE)) + row.above,
                RLIM_INFINITY };
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(101);
            _exit(WorkersTheAddressSpaceHolds(16));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_GE(WEXITSTATUS(status), row.least) << row.above;
        EXPECT_LE(WEXITSTATUS(status), row.most) << row.above;
    }
}
