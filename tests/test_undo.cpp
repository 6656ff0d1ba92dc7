// Undo of the last run and Stop part-way, on the plain controls: what Undo
// puts back, what it leaves alone, and what a stopped run counts.
#include "batch/rewrite_pool.h"
#include "batch/run_record.h"
#include "controls/form_controls.h"
#include "files/fault_hook.h"
#include "files/paths.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/btn_go.h"
#include "ui/btn_undo.h"
#include "ui/form1.h"
#include "ui/pair_list.h"
#include "undo/run_history.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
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
        // The run before leaves the store after the run: settled here.
        FinishEmptying();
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

// The store's record as frames, to be altered by hand as a damaged disk or
// someone with the user's rights might alter it.
struct StoredRecord {
    std::string header;
    Strings payloads;

    static StoredRecord Read(const std::string& path)
    {
        StoredRecord r;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        std::size_t at = bytes.find('\n') + 1;
        r.header = bytes.substr(0, at);
        while (at < bytes.size()) {
            EXPECT_EQ(bytes.compare(at, 2, "E "), 0) << "at " << at;
            const std::size_t length = std::strtoull(bytes.c_str() + at + 2, nullptr, 10);
            at = bytes.find('\n', at) + 1;
            r.payloads.push_back(bytes.substr(at, length));
            at += length + 1;
        }
        return r;
    }
    // The frames as the store writes them; `frames` replaces any of them.
    std::string Bytes(const std::map<std::size_t, std::string>& frames = {}) const
    {
        std::string bytes = header;
        for (std::size_t i = 0; i < payloads.size(); ++i)
            bytes += frames.count(i) ? frames.at(i) : UndoRecordFrame(payloads[i]);
        return bytes;
    }
    // The entry of the file whose host path ends in `name`.
    std::size_t EntryOf(const std::string& name) const
    {
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            const std::string& p = payloads[i];
            if ((p.rfind("K ", 0) == 0 || p.rfind("P ", 0) == 0) && HostOf(i).size() >= name.size()
                && HostOf(i).compare(HostOf(i).size() - name.size(), name.size(), name) == 0)
                return i;
        }
        ADD_FAILURE() << "no entry for " << name;
        return 0;
    }
    std::string HostOf(std::size_t i) const
    {
        const std::string& p = payloads[i];
        const std::size_t eol = p.find('\n');
        const std::size_t length = std::strtoull(p.c_str() + p.rfind(' ', eol) + 1, nullptr, 10);
        return p.substr(eol + 1, length);
    }
    // Where the entry's old self is kept, below the run's directory.
    std::string KeptOf(std::size_t i) const
    {
        const unsigned long long number = std::strtoull(payloads[i].c_str() + 2, nullptr, 10);
        return ".s" + std::to_string(number % 16) + "/.k" + std::to_string(number);
    }
    // The entry with another host path, all else as it was.
    void SetHost(std::size_t i, const std::string& host)
    {
        std::string& p = payloads[i];
        const std::size_t eol = p.find('\n');
        const std::size_t space = p.rfind(' ', eol);
        const std::string shown = p.substr(eol + 1 + HostOf(i).size());
        p = p.substr(0, space + 1) + std::to_string(host.size()) + "\n" + host + shown;
    }
};

// The names in a run's directory besides its subdirectories and packs,
// which keep the files' selves.
Strings StoredBesideKept(const std::string& run)
{
    Strings stored;
    for (const auto& e : fs::directory_iterator(run)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".s", 0) != 0 && name.rfind(".p", 0) != 0)
            stored.push_back(name);
    }
    std::sort(stored.begin(), stored.end());
    return stored;
}

// The names in the store's own directory.
Strings InStore(const TempTree& tree)
{
    Strings names;
    for (const auto& e : fs::directory_iterator(tree.state + "/tessaline"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// While it lives, the store keeps `runs` runs at most.
struct RunsBudget {
    explicit RunsBudget(std::uint64_t runs) { SetUndoBudget(0, runs); }
    ~RunsBudget() { SetUndoBudget(0, 0); }
};

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Guards a step that could wait for ever on a FIFO: after a minute it
// opens the FIFO for writing and closes it, which ends the wait, and the
// test fails instead of blocking.
struct FifoWatchdog {
    std::string fifo;
    std::atomic<bool> fired { false };
    std::mutex mutex;
    std::condition_variable cv;
    bool over = false;
    std::thread thread;
    explicit FifoWatchdog(std::string path)
        : fifo(std::move(path))
        , thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            if (cv.wait_for(lock, std::chrono::seconds(60), [this] { return over; }))
                return;
            fired = true;
            while (!over) {
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
                cv.wait_for(lock, std::chrono::milliseconds(50), [this] { return over; });
            }
        })
    {
    }
    ~FifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            over = true;
        }
        cv.notify_all();
        thread.join();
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
        // The description, the record, and the run's changes for the changes
        // window; what Redo puts back stays in the subdirectories and packs.
        EXPECT_EQ(StoredBesideKept(w.Store()), (Strings { ".about", ".changes", ".record" }));
        // A second Undo has nothing to do.
        EXPECT_EQ(w.Undo(), UndoText(0));
    }
}

// From another file system the small old files go into the store's packs,
// each with its mode, owner and times in the record; a large one, or one with
// extended attributes, into a copy of its own. Undo gives each back whole,
// and a pack cut short since is told for the files it no longer holds.
TEST(Undo, OldFilesFromAnotherFileSystemComeBackFromPacksAndCopies)
{
    UndoFixture w;
    OtherFileSystem other(w.tree);
    if (other.path.empty())
        GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string base = other.path + "/site";
    SetDriveRoot(u's', other.path);
    const bool root = geteuid() == 0;
    struct Row {
        const char* name;
        std::string bytes;
        char kept; // 'P' in a pack, 'K' in a copy of its own
    } rows[] = {
        { "a.htm", "an old line\n", 'P' },
        { "owned.htm", "old, another's\n", 'P' },
        { "empty-but-old.htm", "old", 'P' },
        { "large.htm", std::string(3 << 19, 'x') + " old\n", 'K' },
        { "noted.htm", "old with a note\n", 'K' },
    };
    fs::create_directories(base);
    for (const Row& row : rows)
        WriteBytes(base + "/" + row.name, row.bytes);
    chmod((base + "/a.htm").c_str(), 0604);
    if (root) {
        // Another user's, and kept so by its special bit.
        ASSERT_EQ(chown((base + "/owned.htm").c_str(), 4242, 4243), 0);
        ASSERT_EQ(chmod((base + "/owned.htm").c_str(), 02640), 0);
    }
    setxattr((base + "/noted.htm").c_str(), "user.note", "kept", 4, 0);
    const bool noted = getxattr((base + "/noted.htm").c_str(), "user.note", nullptr, 0) > 0;
    const timespec times[2] = { { 1000000000, 123456789 }, { 1100000000, 987654321 } };
    for (const Row& row : rows)
        utimensat(AT_FDCWD, (base + "/" + row.name).c_str(), times, 0);
    std::map<std::string, FileState> before;
    for (const Row& row : rows)
        before[row.name] = StateOf(base + "/" + row.name);

    EXPECT_NE(w.Go("s:\\site").find("5 files changed"), std::string::npos);
    const StoredRecord record = StoredRecord::Read(w.Store() + "/.record");
    for (const Row& row : rows) {
        if (!noted && row.name == std::string("noted.htm"))
            continue;
        EXPECT_EQ(record.payloads[record.EntryOf("/" + std::string(row.name))][0], row.kept)
            << row.name;
    }

    EXPECT_EQ(w.Undo(), UndoText(5));
    EXPECT_EQ(w.BoxTexts(), Strings());
    for (const Row& row : rows) {
        const FileState now = StateOf(base + "/" + row.name);
        EXPECT_EQ(now.bytes, before[row.name].bytes) << row.name;
        EXPECT_EQ(now.metadata, before[row.name].metadata) << row.name;
        EXPECT_EQ(now.mtimeNsec, before[row.name].mtimeNsec) << row.name;
    }
    EXPECT_EQ(StoredBesideKept(w.Store()), (Strings { ".about", ".changes", ".record" }));

    // Again, and a pack cut short: the files whose bytes it lost are told
    // and stay as the run left them; the others are restored.
    w.boxes.clear();
    w.Go("s:\\site");
    const StoredRecord again = StoredRecord::Read(w.Store() + "/.record");
    const std::size_t a = again.EntryOf("/a.htm");
    unsigned long pack = 0;
    long long at = 0, length = 0;
    ASSERT_EQ(std::sscanf(again.payloads[a].c_str(), "P %lu %lld %lld", &pack, &at, &length), 3);
    const std::string packPath = w.Store() + "/.p" + std::to_string(pack);
    ASSERT_EQ(truncate(packPath.c_str(), off_t(at + length - 1)), 0);
    int lost = 0;
    for (const std::string& payload : again.payloads) {
        unsigned long p = 0;
        long long from = 0, bytes = 0;
        if (std::sscanf(payload.c_str(), "P %lu %lld %lld", &p, &from, &bytes) == 3 && p == pack
            && from + bytes > at + length - 1)
            ++lost;
    }
    ASSERT_GE(lost, 1);
    w.boxes.clear();
    EXPECT_EQ(w.Undo(), UndoText(5 - lost, lost));
    std::string box;
    for (const std::string& text : w.BoxTexts())
        box += text;
    EXPECT_NE(box.find("s:\\site\\a.htm - its old content is no longer in the undo store"),
        std::string::npos)
        << box;
    EXPECT_EQ(StateOf(base + "/a.htm").bytes, "an new line\n");
    EXPECT_EQ(StateOf(base + "/large.htm").bytes, before["large.htm"].bytes);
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
    EXPECT_EQ(w.Undo(), UndoText(3, 2));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "old\n");
    EXPECT_EQ(w.tree.Read("home/site/edited.htm"), "new\nand more\n");
    // Their content is as the run left it: a time or an inode of their own
    // is no change (an Undo of another run through a copy gives both).
    EXPECT_EQ(w.tree.Read("home/site/touched.htm"), "old\n");
    EXPECT_EQ(w.tree.Read("home/site/swapped.htm"), "old\n");
    EXPECT_FALSE(w.tree.Exists("home/site/gone.htm"));
    const std::string changed
        = " - was changed since the run (its size, time, inode or content differs); left as it is";
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text,
        "These were left unchanged:\r\nc:\\site\\edited.htm" + changed + "\r\nc:\\site\\gone.htm"
            + " - is no longer there; nothing was put in its place");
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

    // Go over a again, then over b: Undo takes back b's run, then a's.
    w.Go("c:\\site");
    w.Go("c:\\other");
    EXPECT_EQ(w.tree.Read("home/other/b.htm"), "new b\n");
    // The runs before keep their numbers.
    EXPECT_EQ(InStore(w.tree), (Strings { ".run", ".run-1", ".run-2" }));
    EXPECT_EQ(w.Undo(), UndoText(1));
    EXPECT_EQ(w.tree.Read("home/other/b.htm"), "old b\n");
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "new a\n");
    EXPECT_TRUE(Form1::UndoEnabled());
    EXPECT_EQ(w.Undo(), UndoText(1));
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "old a\n");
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
        RewritePool pool(4, pairs, false, WindowStop());
        for (int i = 0; i < 12; ++i)
            pool.Hand(RunFileAt(u"c:\\site\\f" + NumberText(i) + u".htm"), 1);
        std::vector<TakenFile> taken;
        while (pool.Pending() > 0)
            pool.TakeDone(taken);
        ASSERT_EQ(taken.size(), 12u);
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(taken[i].result.outcome == RewriteOutcome::Skipped) << i;
            EXPECT_FALSE(taken[i].result.outcome == RewriteOutcome::Changed) << i;
        }
    }
    ClearStop();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(w.tree.Read("home/site/f" + std::to_string(i) + ".htm"), "old\n");
}

// Undo opens every recorded path beneath the run's directory, one name at a
// time and never through a link: a directory of the tree swapped for a link
// to another place, an entry that names a file outside the tree, or one
// whose path climbs out with "..", is refused and told, and the file
// outside keeps its bytes.
TEST(Undo, RefusesWhatIsNotBeneathTheRunsDirectory)
{
    struct Row {
        const char* name;
        const char* told;
    } rows[] = {
        { "a directory swapped for a link",
            "c:\\tree\\sub\\a.htm - a directory on its way is a symbolic link now; nothing was "
            "followed, left as it is" },
        { "an entry outside the tree",
            "c:\\tree\\sub\\a.htm - lies outside the directory of the run; left as it is" },
        { "an entry climbing out",
            "c:\\tree\\sub\\a.htm - has \".\", \"..\" or an empty name in the path the undo record "
            "gives; left as it is" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UndoFixture w;
        w.tree.Write("home/tree/sub/a.htm", "old a\n");
        w.tree.Write("home/tree/b.htm", "old b\n");
        w.tree.MkDir("home/outside");
        w.Go("c:\\tree");
        ASSERT_EQ(w.tree.Read("home/tree/sub/a.htm"), "new a\n");
        std::string outside;
        if (row.name == rows[0].name) {
            fs::rename(w.tree.At("home/tree/sub"), w.tree.At("home/outside/sub"));
            fs::create_directory_symlink(w.tree.At("home/outside/sub"), w.tree.At("home/tree/sub"));
            outside = "home/outside/sub/a.htm";
        } else {
            // The file itself, moved out: without the check its size, time,
            // inode and content are all what the run left.
            fs::rename(w.tree.At("home/tree/sub/a.htm"), w.tree.At("home/outside/a.htm"));
            outside = "home/outside/a.htm";
            StoredRecord record = StoredRecord::Read(w.Store() + "/.record");
            const std::size_t a = record.EntryOf("/a.htm");
            record.SetHost(a,
                row.name == rows[1].name ? w.tree.At("home/outside/a.htm")
                                         : w.tree.At("home/tree/../outside/a.htm"));
            WriteBytes(w.Store() + "/.record", record.Bytes());
        }
        const FileState before = StateOf(w.tree.At(outside));
        w.boxes.clear();
        EXPECT_EQ(w.Undo(), UndoText(1, 1));
        EXPECT_EQ(
            w.BoxTexts(), Strings { std::string("These were left unchanged:\r\n") + row.told });
        EXPECT_EQ(StateOf(w.tree.At(outside)), before) << "the file outside the tree was touched";
        EXPECT_EQ(w.tree.Read(outside), "new a\n");
        EXPECT_EQ(w.tree.Read("home/tree/b.htm"), "old b\n");
        EXPECT_FALSE(Form1::UndoEnabled());
    }
}

// Each entry of the record stands on its own: one damaged in the middle,
// one cut short at the end, one asking for a huge number or a huge length,
// is told and its file left as the run left it, with its old self still
// in the store; every other file is restored.
TEST(Undo, ADamagedEntryIsToldAndTheOthersAreStillRestored)
{
    struct Row {
        const char* name;
        std::function<std::string(const StoredRecord&, std::size_t)> damage;
    } rows[] = {
        { "a byte changed in the middle",
            [](const StoredRecord& r, std::size_t c) {
                std::string frame = UndoRecordFrame(r.payloads[c]);
                frame[frame.size() - 8] ^= 0x20;
                return r.Bytes({ { c, frame } });
            } },
        { "the last entry cut short",
            [](const StoredRecord& r, std::size_t) {
                std::string bytes = r.Bytes();
                return bytes.substr(0, bytes.size() - 9);
            } },
        { "a huge number",
            [](const StoredRecord& r, std::size_t c) {
                std::string payload = r.payloads[c];
                payload.replace(2, payload.find(' ', 2) - 2, "99999999999999999999");
                return r.Bytes({ { c, UndoRecordFrame(payload) } });
            } },
        { "a number just above the bound",
            [](const StoredRecord& r, std::size_t c) {
                std::string payload = r.payloads[c];
                payload.replace(2, payload.find(' ', 2) - 2, "4000000000000");
                return r.Bytes({ { c, UndoRecordFrame(payload) } });
            } },
        { "a huge length",
            [](const StoredRecord& r, std::size_t c) {
                std::string frame = UndoRecordFrame(r.payloads[c]);
                frame.replace(2, frame.find(' ', 2) - 2, "999999999999");
                return r.Bytes({ { c, frame } });
            } },
        { "a huge host length",
            [](const StoredRecord& r, std::size_t c) {
                std::string payload = r.payloads[c];
                const std::size_t eol = payload.find('\n');
                const std::size_t space = payload.rfind(' ', eol);
                payload.replace(space + 1, eol - space - 1, "18446744073709551615");
                return r.Bytes({ { c, UndoRecordFrame(payload) } });
            } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UndoFixture w;
        const Strings names { "a.htm", "b.htm", "c.htm", "d.htm", "e.htm" };
        for (const std::string& n : names)
            w.tree.Write("home/tree/" + n, "old " + n + "\n");
        w.Go("c:\\tree");
        const std::string path = w.Store() + "/.record";
        const StoredRecord record = StoredRecord::Read(path);
        // The last entry where it is cut short, else the middle one.
        const bool last = row.name == rows[1].name;
        std::size_t damaged = 0;
        for (std::size_t i = 0; i < record.payloads.size(); ++i)
            if (record.payloads[i].rfind("K ", 0) == 0)
                damaged = i;
        if (!last)
            damaged = record.EntryOf("/c.htm");
        const std::string host = record.HostOf(damaged);
        const std::string kept = record.KeptOf(damaged);
        std::size_t at = record.header.size();
        for (std::size_t i = 0; i < damaged; ++i)
            at += UndoRecordFrame(record.payloads[i]).size();
        WriteBytes(path, row.damage(record, damaged));

        EXPECT_TRUE(Form1::UndoEnabled());
        w.boxes.clear();
        EXPECT_EQ(w.Undo(), UndoText(4, 1));
        EXPECT_EQ(w.BoxTexts(),
            Strings { "These were left unchanged:\r\n" + path + " - holds a damaged entry at byte "
                + std::to_string(at)
                + "; the file it names was not restored, and what the store keeps for it stays "
                  "there" });
        for (const std::string& n : names) {
            const std::string now = w.tree.Read("home/tree/" + n);
            if (w.tree.At("home/tree/" + n) == host)
                EXPECT_EQ(now, "new " + n + "\n") << n;
            else
                EXPECT_EQ(now, "old " + n + "\n") << n;
        }
        EXPECT_TRUE(fs::exists(w.Store() + "/" + kept)) << "the old self of " << host << " went";
        EXPECT_FALSE(Form1::UndoEnabled());
    }
}

// An edit that keeps the file's size, its time (set back) and its inode is
// still an edit: Undo compares the content the run left, leaves the file
// alone and tells it.
TEST(Undo, AnEditThatKeepsSizeAndTimeIsLeftAlone)
{
    UndoFixture w;
    w.tree.Write("home/tree/a.htm", "old a\n");
    w.tree.Write("home/tree/b.htm", "old b\n");
    w.Go("c:\\tree");
    const std::string a = w.tree.At("home/tree/a.htm");
    struct stat run { };
    ASSERT_EQ(stat(a.c_str(), &run), 0);
    {
        std::ofstream edit(a, std::ios::binary | std::ios::in | std::ios::out);
        edit << "wen";
    }
    const timespec times[2] = { run.st_atim, run.st_mtim };
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    struct stat edited { };
    ASSERT_EQ(stat(a.c_str(), &edited), 0);
    ASSERT_EQ(edited.st_size, run.st_size);
    ASSERT_EQ(edited.st_ino, run.st_ino);
    ASSERT_EQ(edited.st_mtim.tv_nsec, run.st_mtim.tv_nsec);

    w.boxes.clear();
    EXPECT_EQ(w.Undo(), UndoText(1, 1));
    EXPECT_EQ(w.tree.Read("home/tree/a.htm"), "wen a\n");
    EXPECT_EQ(w.tree.Read("home/tree/b.htm"), "old b\n");
    EXPECT_EQ(w.BoxTexts(),
        Strings { "These were left unchanged:\r\nc:\\tree\\a.htm - was changed since the run (its "
                  "size, time, inode or content differs); left as it is" });
}

// A store altered by hand neither hangs nor aborts: a FIFO as the record
// (at the start, which asks whether Undo has anything to do, and at Undo),
// a FIFO or a link as an old self, a record of a format or a hash before.
// Each is told once; nothing of the store is removed.
TEST(Undo, ATamperedStoreIsToldWithoutWaitingOrFollowing)
{
    struct Row {
        const char* name;
        const char* told; // after "<path> - "
        bool wholeRecord; // the record itself is refused
    } rows[] = {
        { "a FIFO as the record",
            "is not a plain file, not an undo record; nothing was restored or "
            "removed",
            true },
        { "a link as the record",
            "is a symbolic link, not an undo record; nothing was restored or removed", true },
        { "a record of the format before",
            "was written by an earlier version of Tessaline and cannot be read; nothing was "
            "restored or removed",
            true },
        // Framed, and checked by the hash of then: a file packed, a file linked.
        { "a record of the hash before, a packed file",
            "was written by an earlier version of Tessaline and cannot be read; nothing was "
            "restored or removed",
            true },
        { "a record of the hash before, a linked file",
            "was written by an earlier version of Tessaline and cannot be read; nothing was "
            "restored or removed",
            true },
        { "a FIFO as an old self",
            "its old content in the undo store is not a plain file; left as it is", false },
        { "a link as an old self",
            "its old content in the undo store is a symbolic link; left as it is", false },
    };
    // A record is told once a start by its device and inode: a fixture after
    // may be given the inode again, which was told already.
    std::set<std::pair<dev_t, ino_t>> told;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UndoFixture w;
        w.tree.Write("home/tree/a.htm", "old a\n");
        w.tree.Write("home/tree/b.htm", "old b\n");
        w.tree.Write("home/elsewhere.htm", "elsewhere\n");
        w.Go("c:\\tree");
        const std::string record = w.Store() + "/.record";
        const StoredRecord stored = StoredRecord::Read(record);
        const std::string kept = w.Store() + "/" + stored.KeptOf(stored.EntryOf("/a.htm"));
        std::string fifo;
        const std::string name(row.name);
        if (name == "a FIFO as the record") {
            fs::remove(record);
            ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
            fifo = record;
        } else if (name == "a link as the record") {
            fs::remove(record);
            fs::create_symlink(w.tree.At("home/elsewhere.htm"), record);
        } else if (name == "a record of the format before") {
            WriteBytes(record,
                "tessaline undo record 1\nK 1 1 2 3 4 5 6 7 10 14\n" + w.tree.At("home/tree/a.htm")
                    + "c:\\tree\\a.htm\n");
        } else if (name == "a record of the hash before, a packed file") {
            WriteBytes(record,
                "tessaline undo record 2\nE 9 ae8a183fe4c5aa6c\nT 0 /gone\n"
                "E 86 da226c261620d5d8\nP 0 0 6 420 0 0 1 0 1 0 K 1 1 2 3 4 6 1 0 "
                "0123456789abcdef 11 /gone/a.htmc:\\tree\\a.htm\n");
        } else if (name == "a record of the hash before, a linked file") {
            WriteBytes(record,
                "tessaline undo record 2\nE 9 ae8a183fe4c5aa6c\nT 0 /gone\n"
                "E 62 258d91b984315443\nK 2 1 2 3 4 6 1 0 0123456789abcdef 11 "
                "/gone/b.htmc:\\tree\\b.htm\n");
        } else if (name == "a FIFO as an old self") {
            fs::remove(kept);
            ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
            fifo = kept;
        } else {
            fs::remove(kept);
            fs::create_symlink(w.tree.At("home/elsewhere.htm"), kept);
        }
        const bool written = name.rfind("a record of", 0) == 0;
        auto inode = [&record] {
            struct stat st { };
            EXPECT_EQ(lstat(record.c_str(), &st), 0);
            return std::pair<dev_t, ino_t>(st.st_dev, st.st_ino);
        };
        // Each inode moved aside stays in use, so that the copy gets another.
        for (int aside = 0; written && told.count(inode()) != 0; ++aside) {
            const std::string held = w.tree.At("home/held" + std::to_string(aside));
            fs::rename(record, held);
            fs::copy_file(held, record);
        }
        if (written)
            told.insert(inode());
        Strings storeBefore;
        for (const auto& e : fs::directory_iterator(w.Store()))
            storeBefore.push_back(e.path().filename().string());
        std::sort(storeBefore.begin(), storeBefore.end());
        {
            std::unique_ptr<FifoWatchdog> watchdog(fifo.empty() ? nullptr : new FifoWatchdog(fifo));
            // As at a start: Undo is enabled, so that pressing it tells.
            EXPECT_TRUE(Form1::UndoEnabled());
            w.boxes.clear();
            const std::string summary = w.Undo();
            if (row.wholeRecord) {
                EXPECT_EQ(summary, UndoText(0, 1));
                EXPECT_EQ(w.BoxTexts(),
                    Strings { "These were left unchanged:\r\n" + record + " - " + row.told });
                EXPECT_EQ(w.tree.Read("home/tree/b.htm"), "new b\n");
                // Told once: Undo is then disabled.
                EXPECT_FALSE(Form1::UndoEnabled());
            } else {
                EXPECT_EQ(summary, UndoText(1, 1));
                EXPECT_EQ(w.BoxTexts(),
                    Strings { std::string("These were left unchanged:\r\nc:\\tree\\a.htm - ")
                        + row.told });
                EXPECT_EQ(w.tree.Read("home/tree/b.htm"), "old b\n");
                EXPECT_FALSE(Form1::UndoEnabled());
            }
            if (watchdog)
                EXPECT_FALSE(watchdog->fired) << "Undo waited on the FIFO";
        }
        EXPECT_EQ(w.tree.Read("home/tree/a.htm"), "new a\n");
        EXPECT_EQ(w.tree.Read("home/elsewhere.htm"), "elsewhere\n");
        Strings storeAfter;
        for (const auto& e : fs::directory_iterator(w.Store()))
            storeAfter.push_back(e.path().filename().string());
        std::sort(storeAfter.begin(), storeAfter.end());
        if (row.wholeRecord)
            EXPECT_EQ(storeAfter, storeBefore);
        else
            EXPECT_TRUE(fs::symlink_status(kept).type() != fs::file_type::not_found) << kept;
    }
}

// The record of the last run's changes altered by hand: a start leaves
// Changes enabled without reading it; pressing Changes tells it once,
// without waiting on a FIFO or following a link, and then disables it.
// Nothing of the store is touched, and Undo still puts the run back.
TEST(Undo, ADamagedFifoOrLinkRecordOfChangesIsToldOnceWhenChangesIsPressed)
{
    struct Row {
        const char* name;
        const char* told; // after "<path> - "
    } rows[] = {
        { "damaged",
            "is not a record of the last run's changes that can be read; Changes cannot show "
            "that run" },
        { "a FIFO",
            "is not a plain file, not the record of the last run's changes; Changes cannot show "
            "that run" },
        { "a link",
            "is a symbolic link, not the record of the last run's changes; Changes cannot show "
            "that run" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UndoFixture w;
        w.tree.Write("home/tree/a.htm", "old a\n");
        w.Go("c:\\tree");
        const std::string notes = w.Store() + "/.changes";
        const std::string good = w.tree.At("good.changes");
        fs::copy_file(notes, good);
        fs::remove(notes);
        const std::string name(row.name);
        if (name == "damaged") {
            std::string bytes = w.tree.Read("good.changes");
            WriteBytes(notes, bytes.substr(0, bytes.size() / 2));
        } else if (name == "a FIFO") {
            ASSERT_EQ(mkfifo(notes.c_str(), 0600), 0);
        } else {
            // Followed, it would be read as a good record.
            fs::create_symlink(good, notes);
        }
        std::unique_ptr<FifoWatchdog> watchdog(
            name == "a FIFO" ? new FifoWatchdog(notes) : nullptr);
        // As at a start.
        Form1::ForgetLastRun();
        Form1::TakeKeptRun();
        EXPECT_TRUE(Form1::ChangesEnabled());
        w.boxes.clear();
        Form1::BtnChanges_Click();
        EXPECT_EQ(w.BoxTexts(), Strings { notes + " - " + row.told });
        EXPECT_EQ(Form1::LastRun(), nullptr);
        EXPECT_FALSE(Form1::ChangesEnabled());
        // Once: pressed again, nothing more.
        Form1::BtnChanges_Click();
        EXPECT_EQ(w.BoxTexts().size(), 1u);
        if (watchdog)
            EXPECT_FALSE(watchdog->fired) << "Changes waited on the FIFO";
        watchdog.reset();
        EXPECT_TRUE(fs::symlink_status(notes).type() != fs::file_type::not_found);
        w.boxes.clear();
        // A FIFO in the store stays, told by Undo too, but is no file left.
        EXPECT_EQ(w.Undo(), UndoText(1));
        EXPECT_EQ(w.tree.Read("home/tree/a.htm"), "old a\n");
        if (name == "a FIFO")
            EXPECT_EQ(w.BoxTexts(),
                Strings { "These were left unchanged:\r\n" + notes
                    + " - is a FIFO, not a plain file; left as it is" });
        EXPECT_TRUE(fs::symlink_status(notes).type() != fs::file_type::not_found);
    }
}

// The record's disk fills up during a run: a file whose entry finds no room
// stays as it was and is told, and once there is room again the later files
// are kept and recorded as ever; Undo then restores every file that was
// changed. Where the entries go one at a time, a write cut short is cut back
// off the record; where the disk reserves room ahead and the workers write
// them at once, it is the reservation that fails. Also where the files' own
// names hold the words of a file not kept for Undo: what the failure is
// comes from its kind, not from its text.
TEST(Undo, AnEntryCutShortOnAFullDiskIsCutBackAndTheLaterOnesAreRestored)
{
    struct Row {
        const char* name;
        const char* disk; // its size: too small to reserve room ahead, or not
        int files;
        std::size_t nameLength; // long names, for more entries than are reserved at first
        const char* ending;
        int fillAt, freeAt;
    } rows[] = {
        { "one at a time", "1m", 60, 0, ".htm", 5, 45 },
        { "one at a time, names as the failure's words", "1m", 60, 0,
            " could not be kept for Undo.htm", 5, 45 },
        { "at once, into room reserved ahead", "32m", 3000, 240, ".htm", 100, 2700 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UndoFixture w;
        SmallDisk disk(w.tree.state, row.disk);
        if (!disk.why.empty())
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why
                         << "); a full disk is tested only where that works, as root";
        // The tree beside the store, so that every old self is a link, and new
        // contents that are empty: the record alone needs room.
        strRepl = Text();
        Form1::ListBox1->Clear();
        Form1::ListBox1->AddItem(JoinedPairEntry());
        const int files = row.files;
        auto name = [&](int i) {
            return "f" + std::string(row.nameLength, 'n') + std::to_string(1000 + i) + row.ending;
        };
        fs::create_directories(disk.path + "/tree");
        for (int i = 0; i < files; ++i)
            WriteBytes(disk.path + "/tree/" + name(i), "old");
        std::string summary = w.Go("z:\\state\\tree", [&](FaultStep step, const std::string& path) {
            if (step == FaultStep::Open && path.find(name(row.fillAt)) != std::string::npos)
                disk.FillUp("filler");
            if (step == FaultStep::Open && path.find(name(row.freeAt)) != std::string::npos)
                fs::remove(disk.path + "/filler");
            return false;
        });
        int changed = 0, told = 0, full = 0, notKept = 0;
        std::string boxes;
        for (const std::string& box : w.BoxTexts()) {
            boxes += box;
            full += int(Count(box, "No space left on device"));
            notKept += int(
                Count(box, " was left as it was, as its old content could not be kept for Undo ("));
        }
        for (int i = 0; i < files; ++i) {
            const std::string now = w.tree.Read("state/tree/" + name(i));
            ASSERT_TRUE(now.empty() || now == "old") << name(i) << " is " << now;
            changed += now.empty();
            told += now == "old" && boxes.find(name(i)) != std::string::npos;
        }
        EXPECT_GT(full, 0) << "the record never met the full disk";
        EXPECT_EQ(notKept, full) << boxes;
        // Each file is new, or left and told (the box names so many and
        // counts the rest: "... and N more.").
        const std::size_t more = boxes.find("... and ");
        if (more != std::string::npos)
            told += std::atoi(boxes.c_str() + more + 8);
        EXPECT_EQ(changed + told, files) << boxes;
        EXPECT_GE(told, notKept);
        EXPECT_TRUE(w.tree.Read("state/tree/" + name(files - 1)).empty());
        EXPECT_NE(summary.find(std::to_string(changed) + " files changed"), std::string::npos)
            << summary;

        w.boxes.clear();
        EXPECT_EQ(w.Undo(), UndoText(changed));
        EXPECT_EQ(w.BoxTexts(), Strings());
        for (int i = 0; i < files; ++i)
            EXPECT_EQ(w.tree.Read("state/tree/" + name(i)), "old") << name(i);
    }
}

// An Undo on a disk that is full restores nothing and says so; Undo stays
// enabled while the store holds the old selves, and once there is room
// again it restores them.
TEST(Undo, AfterAnUndoThatFailedOnAFullDiskUndoAgainRestoresTheFiles)
{
    UndoFixture w;
    SmallDisk disk(w.tree.root + "/small");
    if (!disk.why.empty())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why
                     << "); a full disk is tested only where that works, as root";
    // The store on another disk: each old self is put back through a copy
    // beside its file, which needs room.
    fs::create_directories(disk.path + "/tree");
    for (int i = 0; i < 10; ++i)
        WriteBytes(disk.path + "/tree/f" + std::to_string(i) + ".htm", "old\n");
    w.Go("z:\\small\\tree");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(w.tree.Read("small/tree/f" + std::to_string(i) + ".htm"), "new\n");
    disk.FillUp("filler");

    w.boxes.clear();
    EXPECT_EQ(w.Undo(), U8(Form1::UndoSummaryText(0, 0, false, 10)));
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_NE(w.boxes[0].text.find("Disk full"), std::string::npos) << w.boxes[0].text;
    EXPECT_TRUE(Form1::UndoEnabled()) << "Undo was disabled with every old self still kept";
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(w.tree.Read("small/tree/f" + std::to_string(i) + ".htm"), "new\n");

    fs::remove(disk.path + "/filler");
    w.boxes.clear();
    EXPECT_EQ(w.Undo(), UndoText(10));
    EXPECT_EQ(w.BoxTexts(), Strings());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(w.tree.Read("small/tree/f" + std::to_string(i) + ".htm"), "old\n");
    EXPECT_FALSE(Form1::UndoEnabled());
}

// Where the system gives no thread, the store removes the run before on
// the thread of the run, and nothing is told.
TEST(Undo, TheRunBeforeIsRemovedWithoutAThreadOfItsOwn)
{
    UndoFixture w;
    RunsBudget one(1);
    struct NoThreads {
        NoThreads() { SetStoreThreadsFail(true); }
        ~NoThreads() { SetStoreThreadsFail(false); }
    } noThreads;
    for (int i = 0; i < 20; ++i)
        w.tree.Write("home/tree/f" + std::to_string(i) + ".htm", "old\n");
    w.Go("c:\\tree");
    for (int i = 0; i < 20; ++i)
        w.tree.Write("home/tree/f" + std::to_string(i) + ".htm", "old again\n");
    w.boxes.clear();
    const std::string summary = w.Go("c:\\tree");
    EXPECT_NE(summary.find("20 files changed"), std::string::npos) << summary;
    EXPECT_EQ(w.BoxTexts(), Strings());
    // Already removed: nothing was left to a thread.
    EXPECT_EQ(InStore(w.tree), Strings { ".run" });
    EXPECT_EQ(w.Undo(), UndoText(20));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(w.tree.Read("home/tree/f" + std::to_string(i) + ".htm"), "old again\n");
}

// The threads of this process of the name given, by their ids.
std::set<std::string> ThreadsNamed(const std::string& name)
{
    std::set<std::string> ids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string told;
        if (std::getline(comm, told) && told == name)
            ids.insert(task.path().filename().string());
    }
    return ids;
}

// The runs before go on one thread of the store's, which stays for the
// next: never a thread a directory, nor one a removal.
TEST(Undo, TheRunsBeforeGoOnOneThreadThatStays)
{
    UndoFixture w;
    RunsBudget one(1);
    for (int i = 0; i < 40; ++i)
        w.tree.Write("home/tree/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".htm",
            "old old old\n");
    std::set<std::string> remover;
    for (int go = 0; go < 3; ++go) {
        SCOPED_TRACE(go);
        const std::string summary = w.Go("c:\\tree");
        EXPECT_NE(summary.find("40 files changed"), std::string::npos) << summary;
        EXPECT_EQ(InStore(w.tree), Strings { ".run" });
        if (go == 0)
            continue; // nothing before it to remove
        const std::set<std::string> now = ThreadsNamed("tessaline-store");
        EXPECT_EQ(now.size(), 1u);
        if (go == 1)
            remover = now;
        EXPECT_EQ(now, remover);
    }
}

// Runs that each put aside the one before while the store's thread holds
// its removals back (a disk slower than the runs): a run ends once the runs
// put aside before its own are gone, so that one at most is left aside, and
// Undo gives back the last run.
TEST(Undo, ARunEndsOnceTheRunsPutAsideBeforeItsOwnAreGone)
{
    UndoFixture w;
    RunsBudget one(1);
    struct Held {
        Held() { SetRemovalHeld(true); }
        ~Held()
        {
            SetRemovalHeld(false);
            FinishEmptying();
        }
    } held;
    for (int go = 0; go < 4; ++go) {
        SCOPED_TRACE(go);
        for (int i = 0; i < 8; ++i)
            w.tree.Write("home/tree/d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".htm",
                "old " + std::to_string(go) + "\n");
        w.ChooseDirectory("c:\\tree");
        Form1::XExtention->SetText(u"*.htm");
        Form1::BtnGo_Click();
        EXPECT_NE(U8(Form1::XMessage->GetText()).find("8 files changed"), std::string::npos);
        Strings aside;
        for (const auto& e : fs::directory_iterator(w.tree.state + "/tessaline"))
            if (e.path().filename().string().rfind(".old-", 0) == 0)
                aside.push_back(e.path().filename().string());
        EXPECT_LE(aside.size(), 1u) << ::testing::PrintToString(aside);
    }
    EXPECT_EQ(w.Undo(), UndoText(8));
    EXPECT_EQ(w.tree.Read("home/tree/d1/f7.htm"), "old 3\n");
}

// The runs put aside that an earlier program did not live to remove go at
// the next start, on the store's own thread; a link of such a name is none
// of the store's and stays, and so does the store's run. Where no thread
// starts, the start leaves them to the next Go that changes files.
TEST(Undo, AStartRemovesTheRunsPutAsideBeforeAndNothingElse)
{
    for (const bool threads : { true, false }) {
        SCOPED_TRACE(threads ? "on the store's thread" : "no thread: the next Go");
        UndoFixture w;
        w.tree.Write("home/site/a.htm", "old a\n");
        w.tree.Write("home/more/b.htm", "old b\n");
        w.Go("c:\\site");
        const std::string store = "state/tessaline/";
        for (const char* old : { ".old-aaaaaa", ".old-bbbbbb", ".old-cccccc" }) {
            const std::string run = store + old + "/";
            w.tree.Write(run + ".record", "tessaline undo record 2\n");
            w.tree.Write(run + ".s1/.k1", "kept\n");
            w.tree.Write(run + ".s2/.k2", "kept\n");
            w.tree.Write(run + ".p0", "packed");
            w.tree.MkDir(run + ".s3");
        }
        w.tree.Write("outside/keep/f.htm", "mine\n");
        fs::create_directory_symlink(w.tree.At("outside/keep"), w.tree.At(store + ".old-x"));
        // Within a run put aside, a link goes itself; where it leads stays.
        fs::create_directory_symlink(
            w.tree.At("outside/keep"), w.tree.At(store + ".old-aaaaaa/.s4"));
        const std::string record = w.tree.Read(store + ".run/.record");
        auto inStore = [&] {
            Strings names;
            for (const auto& e : fs::directory_iterator(w.tree.At(store)))
                names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };

        SetStoreThreadsFail(!threads);
        w.form.reset();
        w.form = CreatePlainForm1();
        Form1::Form_Load();
        FinishEmptying();
        if (!threads) {
            EXPECT_EQ(inStore().size(), 5u) << "the start removed them on the window's thread";
            strFind = Text(u"old");
            strRepl = Text(u"new");
            Form1::ListBox1->AddItem(JoinedPairEntry());
            w.Go("c:\\more");
        }
        SetStoreThreadsFail(false);
        EXPECT_EQ(inStore(),
            threads ? (Strings { ".old-x", ".run" }) : (Strings { ".old-x", ".run", ".run-1" }));
        EXPECT_TRUE(fs::is_symlink(w.tree.At(store + ".old-x")));
        EXPECT_EQ(w.tree.Read("outside/keep/f.htm"), "mine\n");
        EXPECT_EQ(w.BoxTexts(), Strings {});
        if (threads) {
            EXPECT_EQ(w.tree.Read(store + ".run/.record"), record);
            EXPECT_EQ(w.Undo(), UndoText(1));
            EXPECT_EQ(w.tree.Read("home/site/a.htm"), "old a\n");
        } else {
            EXPECT_EQ(w.Undo(), UndoText(1));
            EXPECT_EQ(w.tree.Read("home/more/b.htm"), "old b\n");
        }
    }
}

// A FIFO where a restore notes its temporary file neither holds up a Go
// nor an Undo: no restore of ours made it, and it goes.
TEST(Undo, AFifoAsTheRestoresNoteHoldsNothingUpAndIsLeftAsItIs)
{
    UndoFixture w;
    w.tree.Write("home/tree/a.htm", "old a\n");
    w.Go("c:\\tree");
    const std::string note = w.Store() + "/.restoring";
    ASSERT_EQ(mkfifo(note.c_str(), 0600), 0);
    for (const char* then : { "Undo", "Go" }) {
        SCOPED_TRACE(then);
        FifoWatchdog watchdog(note);
        w.boxes.clear();
        if (std::string(then) == "Undo") {
            w.Undo();
            EXPECT_EQ(w.tree.Read("home/tree/a.htm"), "new a\n");
        } else {
            w.tree.Write("home/tree/a.htm", "old a\n");
            EXPECT_NE(w.Go("c:\\tree").find("0 files changed"), std::string::npos);
            EXPECT_EQ(w.tree.Read("home/tree/a.htm"), "old a\n");
        }
        ASSERT_EQ(w.BoxTexts().size(), 1u);
        EXPECT_NE(w.BoxTexts()[0].find(".restoring"), std::string::npos) << w.BoxTexts()[0];
        EXPECT_NE(
            w.BoxTexts()[0].find("is a FIFO, not a plain file; left as it is"), std::string::npos)
            << w.BoxTexts()[0];
        EXPECT_FALSE(watchdog.fired) << then << " waited on the FIFO";
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(note)));
    }
}
