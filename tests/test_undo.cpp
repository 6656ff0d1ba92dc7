// Undo of the last run and Stop part-way, on the plain controls: what Undo
// puts back, what it leaves alone, and what a stopped run counts.
#include "batch/btn_go.h"
#include "batch/btn_undo.h"
#include "batch/rewrite_pool.h"
#include "batch/run_record.h"
#include "platform/fault_hook.h"
#include "platform/form_controls.h"
#include "platform/paths.h"
#include "platform/undo_store.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/form1.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Modulo1;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// What a file is, for comparing before and after: its bytes, all its
// metadata, its modification time and its inode.
struct FileState {
    std::string bytes;
    std::string metadata;
    std::int64_t mtimeNsec = 0;
    ino_t inode = 0;
    bool operator==(const FileState& o) const
    {
        return bytes == o.bytes && metadata == o.metadata && mtimeNsec == o.mtimeNsec;
    }
};

FileState StateOf(const std::string& host)
{
    FileState s;
    std::ifstream in(host, std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    s.metadata = MetadataOf(host);
    struct stat st { };
    if (stat(host.c_str(), &st) == 0) {
        s.mtimeNsec = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.inode = st.st_ino;
    }
    return s;
}

// A window over the tree with one pair, "old" -> "new".
struct UndoFixture : WindowFixture {
    UndoFixture()
        : WindowFixture(true)
    {
        strFind = Text(u"old");
        strRepl = Text(u"new");
        Form1::ListBox1->AddItem(JoinedPairEntry());
    }

    std::string Go(const std::string& dir, const FaultHook& hook = nullptr)
    {
        ChooseDirectory(dir);
        Form1::XExtention->SetText(u"*.htm");
        SetFaultHook(hook);
        Form1::BtnGo_Click();
        SetFaultHook(nullptr);
        return U8(Form1::XMessage->GetText());
    }

    std::string Undo(const FaultHook& hook = nullptr)
    {
        SetFaultHook(hook);
        Form1::BtnUndo_Click();
        SetFaultHook(nullptr);
        return U8(Form1::XMessage->GetText());
    }

    std::string Store() const { return tree.state + "/tessaline/.run"; }
};

std::string UndoText(int restored, int left = 0)
{
    return U8(Form1::UndoSummaryText(restored, left, false));
}

// Another file system for a tree, where the machine has one at /dev/shm;
// empty when it has none.
struct OtherFileSystem {
    std::string path;
    explicit OtherFileSystem(const TempTree& t)
    {
        struct stat home {
        }, shm {};
        if (stat(t.root.c_str(), &home) != 0 || stat("/dev/shm", &shm) != 0
            || home.st_dev == shm.st_dev)
            return;
        path = "/dev/shm/tessaline-undo-XXXXXX";
        if (!mkdtemp(path.data()))
            path.clear();
    }
    ~OtherFileSystem()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

} // namespace

// Go then Undo gives every file back byte for byte with all it had: on the
// store's own file system through hard links, from another one through
// copies; a read-only file and one without a find text are never touched.
TEST(Undo, GivesBackEveryFileWithItsMetadata)
{
    for (bool otherFileSystem : { false, true }) {
        SCOPED_TRACE(otherFileSystem ? "tree on another file system" : "tree beside the store");
        UndoFixture w;
        OtherFileSystem other(w.tree);
        std::string base = w.tree.At("home/site");
        std::string dir = "c:\\site";
        if (otherFileSystem) {
            if (other.path.empty())
                GTEST_SKIP() << "no second file system at /dev/shm";
            base = other.path + "/site";
            SetDriveRoot(u's', other.path);
            dir = "s:\\site";
        }
        struct Row {
            const char* name;
            const char* bytes;
            bool changes;
        } rows[] = {
            { "lf.htm", "an old line\nold again\n", true },
            { "crlf.htm", "old\r\nkeep\r\nold\r\n", true },
            { "mixed.htm", "x old\ry\r\nold", true },
            { "readonly.htm", "old but read-only\n", false },
            { "plain.htm", "nothing here\n", false },
            { "sub/deep.htm", "deep old\n", true },
        };
        fs::create_directories(base + "/sub");
        for (const Row& row : rows)
            std::ofstream(base + "/" + row.name, std::ios::binary) << row.bytes;
        chmod((base + "/lf.htm").c_str(), 0640);
        chmod((base + "/readonly.htm").c_str(), 0444);
        // What the file system takes of these is compared, whatever it is.
        setxattr((base + "/crlf.htm").c_str(), "user.note", "kept", 4, 0);
        SetAcl(base + "/mixed.htm", "u::rw-,u:4242:r--,g::r--,m::r--,o::---");
        std::map<std::string, FileState> before;
        for (const Row& row : rows)
            before[row.name] = StateOf(base + "/" + row.name);

        EXPECT_FALSE(Form1::UndoEnabled());
        std::string summary = w.Go(dir);
        EXPECT_NE(summary.find("4 files changed"), std::string::npos) << summary;
        EXPECT_TRUE(Form1::UndoEnabled());
        for (const Row& row : rows)
            EXPECT_EQ(StateOf(base + "/" + row.name).bytes == before[row.name].bytes, !row.changes)
                << row.name;
        struct stat store { };
        ASSERT_EQ(stat(w.Store().c_str(), &store), 0);
        EXPECT_EQ(store.st_mode & 07777, 0700u);

        w.boxes.clear();
        EXPECT_EQ(w.Undo(), UndoText(4));
        EXPECT_EQ(w.BoxTexts(), Strings());
        for (const Row& row : rows) {
            FileState now = StateOf(base + "/" + row.name);
            EXPECT_EQ(now.bytes, before[row.name].bytes) << row.name;
            EXPECT_EQ(now.metadata, before[row.name].metadata) << row.name;
            EXPECT_EQ(now.mtimeNsec, before[row.name].mtimeNsec) << row.name;
            // A link puts back the old inode itself.
            if (!otherFileSystem)
                EXPECT_EQ(now.inode, before[row.name].inode) << row.name;
        }
        EXPECT_FALSE(Form1::UndoEnabled());
        // Nothing of the run is left beside the files or in the store.
        for (const auto& e : fs::recursive_directory_iterator(base))
            EXPECT_EQ(e.path().filename().string().rfind(".tessaline-", 0), std::string::npos)
                << e.path();
        Strings stored;
        for (const auto& e : fs::directory_iterator(w.Store()))
            stored.push_back(e.path().filename().string());
        EXPECT_EQ(stored, Strings { ".record" });
        // A second Undo has nothing to do.
        EXPECT_EQ(w.Undo(), UndoText(0));
    }
}

// A file changed after the run (content, time only, or replaced by another
// file, or removed) is left as it is and listed; the others are restored.
TEST(Undo, AFileChangedSinceTheRunIsLeftAloneAndListed)
{
    UndoFixture w;
    for (const char* name : { "a.htm", "edited.htm", "touched.htm", "swapped.htm", "gone.htm" })
        w.tree.Write(std::string("home/site/") + name, "old\n");
    w.Go("c:\\site");
    const std::string site = w.tree.At("home/site/");
    w.tree.Write("home/site/edited.htm", "new\nand more\n");
    timespec times[2] = { { 0, UTIME_OMIT }, { 1000000000, 0 } };
    utimensat(AT_FDCWD, (site + "touched.htm").c_str(), times, 0);
    fs::remove(site + "swapped.htm");
    w.tree.Write("home/site/swapped.htm", "new\n");
    fs::remove(site + "gone.htm");

    w.boxes.clear();
    EXPECT_EQ(w.Undo(), UndoText(1, 4));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "old\n");
    EXPECT_EQ(w.tree.Read("home/site/edited.htm"), "new\nand more\n");
    EXPECT_EQ(w.tree.Read("home/site/touched.htm"), "new\n");
    EXPECT_EQ(w.tree.Read("home/site/swapped.htm"), "new\n");
    EXPECT_FALSE(w.tree.Exists("home/site/gone.htm"));
    const std::string changed
        = " - was changed since the run (its size, time, inode or content differs); left as it is";
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text,
        "These were left unchanged:\r\nc:\\site\\edited.htm" + changed + "\r\nc:\\site\\gone.htm"
            + " - is no longer there; nothing was put in its place\r\nc:\\site\\swapped.htm"
            + changed + "\r\nc:\\site\\touched.htm" + changed);
    EXPECT_FALSE(Form1::UndoEnabled());
}

// The store is on disk only: a window built anew (as at a restart) finds
// the run and undoes it. A Go that changes nothing keeps it, a Preview never
// touches it, and the next Go that changes files replaces it.
TEST(Undo, TheStoreOutlivesTheWindowAndOnlyAChangingGoReplacesIt)
{
    UndoFixture w;
    w.tree.Write("home/site/a.htm", "old a\n");
    w.tree.Write("home/other/b.htm", "old b\n");
    w.tree.Write("home/none/c.htm", "nothing\n");
    w.Go("c:\\site");

    // A restart: the window and everything the program held go.
    w.form.reset();
    w.form = CreatePlainForm1();
    Form1::Form_Load();
    strFind = Text(u"old");
    strRepl = Text(u"new");
    Form1::ListBox1->AddItem(JoinedPairEntry());
    EXPECT_TRUE(Form1::UndoEnabled());

    w.Go("c:\\none");
    EXPECT_TRUE(Form1::UndoEnabled()) << "a Go that changed nothing replaced the undo";
    w.ChooseDirectory("c:\\other");
    Form1::BtnPreview_Click();
    EXPECT_EQ(w.tree.Read("home/other/b.htm"), "old b\n");
    EXPECT_EQ(w.Undo(), UndoText(1));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "old a\n");

    // Go over a again, then over b: Undo takes back b's run only.
    w.Go("c:\\site");
    w.Go("c:\\other");
    EXPECT_EQ(w.tree.Read("home/other/b.htm"), "new b\n");
    // The run before was put aside and is removed.
    FinishEmptying();
    Strings inStore;
    for (const auto& e : fs::directory_iterator(w.tree.state + "/tessaline"))
        inStore.push_back(e.path().filename().string());
    EXPECT_EQ(inStore, Strings { ".run" });
    EXPECT_EQ(w.Undo(), UndoText(1));
    EXPECT_EQ(w.tree.Read("home/other/b.htm"), "old b\n");
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "new a\n");
    EXPECT_FALSE(Form1::UndoEnabled());
}

// The store lies in $XDG_STATE_HOME/tessaline, else in the home's
// .local/state; a relative XDG_STATE_HOME is not taken.
TEST(Undo, TheStoreLiesInTheStateDirectory)
{
    TempTree t;
    EXPECT_EQ(UndoStoreDirectory(), t.state + "/tessaline");
    const char* home = std::getenv("HOME");
    const std::string homeBefore = home ? home : "";
    setenv("HOME", t.home.c_str(), 1);
    setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(UndoStoreDirectory(), t.home + "/.local/state/tessaline");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(UndoStoreDirectory(), t.home + "/.local/state/tessaline");
    setenv("HOME", homeBefore.c_str(), 1);
}

// A file whose rename failed, or that the run never reached, counts neither
// as restored nor as changed since; it is as it was.
TEST(Undo, AFileNeverReplacedIsNeitherRestoredNorListed)
{
    UndoFixture w;
    w.tree.Write("home/site/a.htm", "old a\n");
    w.tree.Write("home/site/b.htm", "old b\n");
    w.Go("c:\\site", [](FaultStep step, const std::string& path) {
        return step == FaultStep::Rename && path.find("b.htm") != std::string::npos;
    });
    EXPECT_EQ(w.tree.Read("home/site/b.htm"), "old b\n");
    w.boxes.clear();
    EXPECT_EQ(w.Undo(), UndoText(1));
    EXPECT_EQ(w.BoxTexts(), Strings());
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "old a\n");
    EXPECT_EQ(w.tree.Read("home/site/b.htm"), "old b\n");
}

// Stop pressed at a chosen file: the files before it and the one in hand
// are new, the rest old; the summary, the changes and Undo cover exactly
// those. With several workers the files in hand are finished, and whatever
// the count, the three agree with the disk.
TEST(Stop, PartWayCountsWhatWasDoneAndUndoRestoresExactlyThat)
{
    struct Row {
        const char* name;
        std::int32_t workers;
    } rows[] = { { "one worker", 1 }, { "four workers", 4 } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UndoFixture w;
        SetWorkerCount(row.workers);
        const int files = 40;
        for (int i = 0; i < files; ++i)
            w.tree.Write("home/site/f" + std::to_string(100 + i) + ".htm",
                "old " + std::to_string(i) + "\r\n");
        std::string summary = w.Go("c:\\site", [](FaultStep step, const std::string& path) {
            if (step == FaultStep::Rename && path.find("f103.htm") != std::string::npos)
                PressStop();
            return false;
        });
        int renewed = 0;
        Strings renewedPaths;
        for (int i = 0; i < files; ++i) {
            std::string name = "f" + std::to_string(100 + i) + ".htm";
            std::string bytes = w.tree.Read("home/site/" + name);
            if (bytes == "new " + std::to_string(i) + "\r\n") {
                ++renewed;
                renewedPaths.push_back("c:\\site\\" + name);
            } else
                ASSERT_EQ(bytes, "old " + std::to_string(i) + "\r\n") << name;
        }
        // f100 to f103; with several workers also those that the others
        // had in hand, however far they had got meanwhile.
        if (row.workers == 1)
            EXPECT_EQ(renewed, 4);
        EXPECT_GE(renewed, 4);
        EXPECT_EQ(summary,
            "Stopped: inspected " + std::to_string(renewed) + " files, over 0 directory \r\n  "
                + std::to_string(renewed) + " files changed, 0 files skipped due to rules.");
        ASSERT_NE(Form1::LastRun(), nullptr);
        Strings changed;
        for (const FileChange& c : Form1::LastRun()->changes)
            changed.push_back(U8(c.path));
        EXPECT_EQ(changed, renewedPaths);

        EXPECT_EQ(w.Undo(), UndoText(renewed));
        for (int i = 0; i < files; ++i)
            EXPECT_EQ(w.tree.Read("home/site/f" + std::to_string(100 + i) + ".htm"),
                "old " + std::to_string(i) + "\r\n");
    }
}

// Stop during the collection of directories: no file is rewritten; in a
// preview: the preview's summary says so; during an Undo: the files done are
// restored and Undo goes on with the others next time.
TEST(Stop, InCollectionPreviewAndUndo)
{
    UndoFixture w;
    for (int d = 0; d < 5; ++d)
        w.tree.Write("home/site/d" + std::to_string(d) + "/a.htm", "old\n");
    std::string summary = w.Go("c:\\site", [](FaultStep step, const std::string&) {
        if (step == FaultStep::List)
            PressStop();
        return false;
    });
    EXPECT_EQ(summary.rfind("Stopped: inspected 0 files", 0), 0u) << summary;
    EXPECT_NE(summary.find("0 files changed"), std::string::npos);
    EXPECT_EQ(w.tree.Read("home/site/d0/a.htm"), "old\n");
    EXPECT_FALSE(Form1::UndoEnabled());

    SetFaultHook([&](FaultStep step, const std::string& path) {
        if (step == FaultStep::Read && path.find("d1/a.htm") != std::string::npos)
            PressStop();
        return false;
    });
    Form1::BtnPreview_Click();
    SetFaultHook(nullptr);
    EXPECT_EQ(U8(Form1::XMessage->GetText()),
        "Preview stopped: inspected 2 files, over 5 directory \r\n  2 files would change, 0 "
        "files skipped due to rules; nothing was written.");

    w.Go("c:\\site");
    ASSERT_TRUE(Form1::UndoEnabled());
    int renames = 0;
    EXPECT_EQ(w.Undo([&](FaultStep step, const std::string&) {
        if (step == FaultStep::Rename && ++renames == 2)
            PressStop();
        return false;
    }),
        U8(Form1::UndoSummaryText(2, 0, true)));
    int old = 0;
    for (int d = 0; d < 5; ++d)
        old += w.tree.Read("home/site/d" + std::to_string(d) + "/a.htm") == "old\n";
    EXPECT_EQ(old, 2);
    EXPECT_TRUE(Form1::UndoEnabled());
    EXPECT_EQ(w.Undo(), UndoText(3));
    for (int d = 0; d < 5; ++d)
        EXPECT_EQ(w.tree.Read("home/site/d" + std::to_string(d) + "/a.htm"), "old\n");
    EXPECT_FALSE(Form1::UndoEnabled());
}

// A worker begins no file once Stop is pressed: what is handed out after
// the press comes back skipped, the files untouched.
TEST(Stop, WorkersBeginNothingAfterThePress)
{
    UndoFixture w;
    for (int i = 0; i < 12; ++i)
        w.tree.Write("home/site/f" + std::to_string(i) + ".htm", "old\n");
    PairCount = float(Form1::ListBox1->ListCount());
    const std::vector<ReplacePair> pairs = PairsInUse();
    ASSERT_EQ(pairs.size(), 1u);
    PressStop();
    {
        RewritePool pool(4, pairs, false);
        for (int i = 0; i < 12; ++i)
            pool.Hand(u"c:\\site\\f" + NumberText(i) + u".htm", 1);
        for (int i = 0; i < 12; ++i) {
            RewriteResult result = pool.TakeOldest();
            EXPECT_TRUE(result.skipped) << i;
            EXPECT_FALSE(result.changed) << i;
        }
    }
    ClearStop();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(w.tree.Read("home/site/f" + std::to_string(i) + ".htm"), "old\n");
}
