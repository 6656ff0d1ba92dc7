// Runs over trees that fight back: binary and malformed text, odd names,
// links, FIFOs, and entries that change while the run goes on.
#include "batch/rewrite_pool.h"
#include "controls/form_controls.h"
#include "engine/work_directory.h"
#include "files/fault_hook.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "text/errors.h"
#include "ui/btn_go.h"
#include "ui/btn_undo.h"
#include "ui/form1.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using namespace Modulo1;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

struct BytePair {
    std::string find; // ASCII without 'k' and 's', which other characters fold to
    std::string replace; // UTF-8
};

// Non-idempotent on purpose: a file rewritten twice comes out different.
const std::vector<BytePair> HostilePairs = {
    { "colour", "color" },
    { "foo", "" },
    { "Bar", "b\xc3\xa4r" },
    { "end", "END!" },
    { "a 1", "A-1" },
};

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return s;
}

// The rewrite worked out on bytes: CR LF, LF or a CR not followed by LF ends
// a line and is written after it again; each pair replaces its first match in
// the line, ignoring ASCII case. Replaced means that the bytes changed.
std::string Rewritten(const std::string& old, bool* replaced = nullptr)
{
    // A NUL in the first 8 KiB: a binary file, never written.
    if (old.find('\0') < 8192) {
        if (replaced)
            *replaced = false;
        return old;
    }
    std::string out;
    std::size_t i = 0;
    while (i < old.size()) {
        const std::size_t stop = std::min(old.find_first_of("\r\n", i), old.size());
        std::size_t next = stop == old.size() ? stop : stop + 1;
        if (next < old.size() && old[stop] == '\r' && old[next] == '\n')
            ++next;
        std::string line = old.substr(i, stop - i);
        std::string lower = LowerAscii(line);
        for (const BytePair& pair : HostilePairs) {
            std::size_t p = lower.find(LowerAscii(pair.find));
            if (p == std::string::npos)
                continue;
            line.replace(p, pair.find.size(), pair.replace);
            lower.replace(p, pair.find.size(), LowerAscii(pair.replace));
        }
        out += line;
        out += old.substr(stop, next - stop);
        i = next;
    }
    if (replaced)
        *replaced = out != old;
    return out;
}

// Equal bytes, or where they first differ (a 50 MB diff helps nobody).
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto around = [at](const std::string& s) {
        std::size_t from = at < 20 ? 0 : at - 20;
        return testing::PrintToString(s.substr(from, 60));
    };
    return testing::AssertionFailure()
        << "sizes " << actual.size() << " and " << expected.size() << ", first difference at byte "
        << at << ": " << around(actual) << " vs " << around(expected);
}

// What one entry is, seen without following links.
struct Entry {
    char kind; // 'f' file, 'd' directory, 'l' link, 'p' FIFO, '?' other
    std::string bytes; // a file's content, a link's target
    timespec mtime;
    bool operator==(const Entry& o) const
    {
        return kind == o.kind && bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec
            && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
using Snapshot = std::map<std::string, Entry>;

Snapshot Take(const TempTree& tree, const std::string& relative)
{
    FinishEmptying(); // a run before in the store goes after its next run
    Snapshot shot;
    std::string top = tree.At(relative);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string& host = it->path().native();
        struct stat st { };
        if (lstat(host.c_str(), &st) != 0)
            continue;
        Entry e { '?', {}, st.st_mtim };
        if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            e.bytes = tree.Read(host.substr(tree.root.size() + 1));
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.bytes = fs::read_symlink(host).native();
        } else if (S_ISFIFO(st.st_mode)) {
            e.kind = 'p';
        }
        shot[host.substr(top.size() + 1)] = e;
    }
    return shot;
}

std::string Printable(const std::string& bytes)
{
    std::string s = testing::PrintToString(bytes);
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

// A run that blocks opening a FIFO is let go after a while (the other end is
// opened for it) and marked, so that the test fails instead of hanging.
struct FifoWatch {
    std::vector<std::string> fifos;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool blocked = false;
    std::thread watcher;

    explicit FifoWatch(std::vector<std::string> paths)
        : fifos(std::move(paths))
        , watcher([this] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!wake.wait_for(lock, std::chrono::seconds(10), [this] { return done; }))
                for (const std::string& p : fifos) {
                    struct stat st { };
                    if (lstat(p.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                        continue;
                    // Succeeds only while a reader has it open.
                    int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                    if (fd >= 0) {
                        blocked = true;
                        close(fd);
                    }
                }
        })
    {
    }
    bool Finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        watcher.join();
        return blocked;
    }
    ~FifoWatch()
    {
        if (watcher.joinable())
            Finish();
    }
};

struct RunResult {
    std::string summary;
    Strings boxes;
    Strings reads; // host paths read by the rewriter, in order, each once per file
    bool blocked = false;
};

struct HostileFixture : WindowFixture {
    HostileFixture()
        : WindowFixture(true)
    {
        for (const BytePair& pair : HostilePairs) {
            strFind = FromUtf8(pair.find);
            strRepl = FromUtf8(pair.replace);
            Form1::ListBox1->AddItem(JoinedPairEntry());
        }
    }

    // Goes over `dir` with `mask`; `midRun` sees every step and may change the tree.
    RunResult Go(const std::string& dir, const std::string& mask, const Strings& fifos,
        std::function<void(FaultStep step, const std::string& host)> midRun)
    {
        ChooseDirectory(dir);
        Form1::XExtention->SetText(T(mask.c_str()));
        RunResult run;
        std::size_t before = boxes.size();
        // A worker reads one file at a time: a file is read once where its
        // reads follow one another on one thread.
        std::map<std::thread::id, std::string> lastRead;
        SetFaultHook([&](FaultStep step, const std::string& host) {
            std::string& last = lastRead[std::this_thread::get_id()];
            if (step == FaultStep::Read && host.find("@QUORVAN") == std::string::npos
                && last != host)
                run.reads.push_back(last = host);
            if (midRun)
                midRun(step, host);
            return false;
        });
        FifoWatch watch(fifos);
        Form1::BtnGo_Click();
        run.blocked = watch.Finish();
        SetFaultHook(nullptr);
        run.summary = U8(Form1::XMessage->GetText());
        for (std::size_t i = before; i < boxes.size(); ++i)
            run.boxes.push_back(boxes[i].text);
        return run;
    }

    bool WorkDirectoryEmpty() const { return fs::is_empty(tree.At("home/@QUORVAN.TMP")); }
};

// Seeded, so every run sees the same bytes.
std::string BinaryBytes(std::size_t size)
{
    std::mt19937 random(20240611);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random() & 0xFF);
    const std::string words[]
        = { "colour", "FOO", "bar", "End", "a 1", "\r\n", "\r", "\n", std::string(2, '\0') };
    for (std::size_t at = 1000; at + 8 < size; at += 997) {
        const std::string& word = words[(at / 997) % std::size(words)];
        bytes.replace(at, word.size(), word);
    }
    return bytes;
}

// One line of about 50 MB, its only matches near its end, a two-byte
// character straddling many buffer ends.
std::string FiftyMegabyteLine()
{
    const std::string piece = "lorem_ipsum_dolor_\xc3\xa9\t"; // 21 bytes
    std::string line;
    line.reserve((50u << 20) + 64);
    while (line.size() + piece.size() < (50u << 20))
        line += piece;
    return line + "the COLOUR at the End, Foo";
}

} // namespace

namespace {

void RunOverEverythingAtOnce(std::int32_t workers)
{
    SCOPED_TRACE(std::to_string(workers) + " workers");
    HostileFixture w;
    SetWorkerCount(workers);
    const std::string tree = "home/tree/";
    const std::string outside = w.tree.At("outside");
    w.tree.Write("outside/victim.txt", "colour foo bar end\r\n");
    w.tree.Write("outside/inner/deeper.txt", "colour\n");
    w.tree.Write("outside/mid/e-last.txt", "colour\n"); // what a followed link would reach

    // Plain files, each rewritten once; their names are byte names.
    std::map<std::string, std::string> plain = {
        { "plain.txt", "foofoo colour\r\nbarbar\r\n" },
        { "binary.bin", BinaryBytes(300 * 1024) },
        { "nul.txt", std::string("a\0colour\0\r\nfoo\0\0bar\0", 21) },
        // Declared UTF-8, so that its stray bytes are UTF-8's (and its FF FE no BOM).
        { "invalid.txt",
            "<meta charset=utf-8>\xff\xfe colour \xc3\x28 \xe2\x82 foo \xed\xa0\x80 \xed\xb2\x80 "
            "\xf4\x90\x80\x80\r\n"
            "overlong \xc1\xa3olour \xe0\x81\xa3olour \xf0\x80\x81\xa3olour \xc0\xaf\r\n"
            "\xf0\x9f\x98\x80"
            "colour\xf0\x9f\x98\x80 \xe2\x84\xaa \xc5\xbf \xe2\r" },
        { "bom.txt",
            "\xef\xbb\xbf"
            "colour\r\n\xef\xbb\xbf"
            "end\r\n" },
        { "cr-only.txt", "colour one\rcolour two\rfoo\r\r" },
        { "lf-only.txt", "colour one\ncolour two\nfoo bar\n" },
        { "mixed.txt", "\r\n\n\r\r\n colour\n\rEND\n\r\n\r" },
        { "empty.txt", "" },
        { "nothing-to-replace.txt", "nothing\nto see\rhere\r\n" },
        { "noext", "a 1 a 1\r\n" },
        // CR LF split by the end of the read buffer, and CR CR there.
        { "straddle.txt",
            std::string(256 * 1024 - 1, 'x') + "\r\ncolour\r\n" + std::string(256 * 1024 - 3, 'y')
                + "\r\rfoo" },
        { "big/long.txt", FiftyMegabyteLine() },
        { "names/with blanks.txt", "colour\r\n" },
        { "names/ lead.txt", "colour\r\n" },
        { "names/trail .txt", "colour\r\n" },
        { "names/two  blanks", "colour\r\n" },
        { "names/\xc3\xbcn\xc3\xaf"
          "c\xc3\xb8"
          "d\xc3\xa9-\xe5\x90\x8d\xe5\x89\x8d.txt",
            "colour\r\n" },
        { "names/cafe\xcc\x81.txt", "colour foo\r\n" }, // decomposed, stays so
        { "names/emoji-\xf0\x9f\x98\x80.txt", "colour\r\n" },
        { "names/bad-\xff\xfe.txt", "colour\r\n" },
        { "names/bad-\xc3.txt", "bar\r\n" },
        { "names/bad-\xed\xa0\x80.txt", "end\r\n" },
        { "names/line\nfeed.txt", "colour\r\n" },
        { "names/colon:star*what?;semi.txt", "colour\r\n" },
        { "names/Colour.txt", "upper colour\r\n" },
        { "names/COLOUR.txt", "all upper colour foo\r\n" },
        { "names/\xe2\x84\xaa.txt", "kelvin colour\r\n" },
        { "names/k.txt", "small k bar\r\n" },
        { "names/dir-\xff/in.txt", "colour\r\n" },
        { "names/\xe6\x97\xa5\xe6\x9c\xac/in.txt", "foo\r\n" },
        { "sub/deep/file.txt", "end end\r\n" },
        { ".hdir/in.txt", "colour\r\n" },
        { "mid/a-first.txt", "colour\r\n" },
        { "mid/e-last.txt", "colour\r\n" },
    };
    for (auto& [name, bytes] : plain)
        w.tree.Write(tree + name, bytes);
    // Never touched: hidden, omitted, or with a backslash in its name (told).
    w.tree.Write(tree + ".hidden.txt", "colour\r\n");
    w.tree.Write(tree + "old.bak", "colour\r\n");
    w.tree.Write(tree + "names/back\\slash.txt", "colour\r\n");
    w.tree.Write(tree + "names/back\\dir/inner.txt", "colour\r\n");
    // Entries that change during the run.
    w.tree.Write(tree + "mid/b-vanish.txt", "colour\r\n");
    w.tree.Write(tree + "mid/c-fifo.txt", "colour\r\n");
    w.tree.Write(tree + "mid/d-link.txt", "colour\r\n");
    w.tree.Write(tree + "gone-dir/in.txt", "colour\r\n");
    w.tree.Write(tree + "gone-dir/child/x.txt", "colour\r\n");
    w.tree.Write(tree + "turned-link/e-last.txt", "colour\r\n");
    // Links and a FIFO.
    const std::string at = w.tree.At(tree);
    fs::create_symlink("plain.txt", at + "in-file.txt");
    fs::create_symlink(outside + "/victim.txt", at + "out-file.txt");
    fs::create_symlink("nowhere.txt", at + "dangling.txt");
    fs::create_symlink("pipe.txt", at + "pipe-link.txt");
    fs::create_directory_symlink(outside, at + "link-out");
    fs::create_directory_symlink("../..", at + "sub/deep/up");
    ASSERT_EQ(mkfifo((at + "pipe.txt").c_str(), 0644), 0);
    OmitCount = 1;
    strOmit[0] = u".BAK";

    const Snapshot outsideBefore = Take(w.tree, "outside");
    const Snapshot treeBefore = Take(w.tree, "home/tree");
    int changed = 0;
    for (auto& [name, bytes] : plain) {
        bool replaced = false;
        Rewritten(bytes, &replaced);
        changed += replaced;
    }

    // Listed already: one goes, one turns FIFO, one turns link.
    auto vanish = [&] { fs::remove(at + "mid/b-vanish.txt"); };
    auto turnFifo = [&] {
        fs::remove(at + "mid/c-fifo.txt");
        mkfifo((at + "mid/c-fifo.txt").c_str(), 0644);
    };
    auto turnLink = [&] {
        fs::remove(at + "mid/d-link.txt");
        fs::create_symlink(outside + "/victim.txt", at + "mid/d-link.txt");
    };
    std::map<std::string, std::function<void()>> beforeOpened
        = { { at + "mid/b-vanish.txt", vanish }, { at + "mid/c-fifo.txt", turnFifo },
              { at + "mid/d-link.txt", turnLink } };
    bool swapped = false;
    int goneLists = 0;
    int turnedLists = 0;
    RunResult run = w.Go("c:\\tree", "*.*", { at + "pipe.txt", at + "mid/c-fifo.txt" },
        [&](FaultStep step, const std::string& host) {
            if (workers == 1 && step == FaultStep::Read && host == at + "mid/a-first.txt"
                && !swapped) {
                swapped = true;
                vanish();
                turnFifo();
                turnLink();
            }
            if (workers > 1 && step == FaultStep::Open && beforeOpened.count(host)) {
                beforeOpened[host]();
                beforeOpened.erase(host);
            }
            // Collected, then changed before the file pass lists them.
            if (step == FaultStep::List && host == at + "gone-dir" && ++goneLists == 2) {
                fs::remove_all(host);
                w.tree.Write(tree + "gone-dir", "colour\r\n");
            }
            if (step == FaultStep::List && host == at + "turned-link" && ++turnedLists == 2) {
                fs::remove_all(host);
                fs::create_directory_symlink(outside + "/mid", host);
            }
        });
    EXPECT_FALSE(run.blocked) << "the run waited on a FIFO";
    EXPECT_TRUE(workers == 1 ? swapped : beforeOpened.empty()) << "mid/ was never changed";

    // Collected: big, names and its two, sub, sub/deep, .hdir, mid, gone-dir,
    // gone-dir/child, turned-link.
    EXPECT_EQ(run.summary, Summary(int(plain.size()) + 3, 11, changed, 1));

    ASSERT_EQ(run.boxes.size(), 1u);
    const std::string& box = run.boxes[0];
    for (const char* failed : { "c:\\tree\\mid\\b-vanish.txt - File not found",
             "c:\\tree\\mid\\c-fifo.txt - ", "c:\\tree\\mid\\d-link.txt - ",
             "c:\\tree\\gone-dir - ", "c:\\tree\\gone-dir\\child - ", "c:\\tree\\turned-link - ",
             "c:\\tree\\names - the file \"back\\slash.txt\" was left out",
             "c:\\tree\\names - the directory \"back\\dir\" was left out",
             "c:\\tree\\binary.bin - binary file; left as it is",
             "c:\\tree\\nul.txt - binary file; left as it is" })
        EXPECT_EQ(Count(box, failed), 1u) << failed << " in\n" << box;
    EXPECT_EQ(Count(box, "\r\n"), 10u) << box;

    // Every plain file: its old bytes with replaced stretches and line ends
    // only, under its own byte name, read once.
    Strings expectedReads;
    for (auto& [name, bytes] : plain) {
        EXPECT_TRUE(SameBytes(w.tree.Read(tree + name), Rewritten(bytes))) << Printable(name);
        expectedReads.push_back(at + name);
    }
    std::sort(expectedReads.begin(), expectedReads.end());
    Strings reads = run.reads;
    std::sort(reads.begin(), reads.end());
    for (std::size_t i = 1; i < reads.size(); ++i)
        EXPECT_NE(reads[i], reads[i - 1]) << "read twice";
    Strings extra, missing;
    std::set_difference(reads.begin(), reads.end(), expectedReads.begin(), expectedReads.end(),
        std::back_inserter(extra));
    std::set_difference(expectedReads.begin(), expectedReads.end(), reads.begin(), reads.end(),
        std::back_inserter(missing));
    EXPECT_EQ(extra, Strings()) << "read but not plain files of the tree";
    EXPECT_EQ(missing, Strings()) << "never read";

    // The rest of the tree is as it was, bar the changes made mid-run; nothing added.
    Snapshot expected = treeBefore;
    for (auto& [name, bytes] : plain)
        expected.erase(name);
    for (auto it = expected.begin(); it != expected.end();)
        if (it->first.rfind("gone-dir", 0) == 0 || it->first.rfind("turned-link", 0) == 0
            || it->first.rfind("mid/", 0) == 0)
            it = expected.erase(it);
        else
            ++it;
    Snapshot after = Take(w.tree, "home/tree");
    int untouched = 0;
    for (auto& [name, bytes] : plain) {
        EXPECT_EQ(after[name].kind, 'f') << Printable(name);
        bool replaced = false;
        Rewritten(bytes, &replaced);
        if (!replaced) {
            // Not written at all: its time is the one it had.
            EXPECT_TRUE(after[name] == treeBefore.at(name)) << "written: " << Printable(name);
            ++untouched;
        }
        after.erase(name);
    }
    EXPECT_GT(untouched, 0);
    EXPECT_EQ(after["gone-dir"].kind, 'f');
    EXPECT_EQ(after["gone-dir"].bytes, "colour\r\n");
    EXPECT_EQ(after["turned-link"].kind, 'l');
    EXPECT_EQ(after["turned-link"].bytes, outside + "/mid");
    EXPECT_EQ(after["mid/c-fifo.txt"].kind, 'p');
    EXPECT_EQ(after["mid/d-link.txt"].kind, 'l');
    EXPECT_EQ(after["mid/d-link.txt"].bytes, outside + "/victim.txt");
    EXPECT_EQ(after.count("mid/b-vanish.txt"), 0u);
    for (const char* changedMidRun :
        { "gone-dir", "turned-link", "mid/c-fifo.txt", "mid/d-link.txt" })
        after.erase(changedMidRun);
    for (auto& [name, e] : after) {
        // A directory's own time moves when a file in it is replaced.
        bool same = expected.count(name)
            && (e.kind == 'd' ? expected[name].kind == 'd' : expected[name] == e);
        EXPECT_TRUE(same) << "changed: " << Printable(name);
    }
    for (auto& [name, e] : expected)
        EXPECT_TRUE(after.count(name)) << "gone: " << Printable(name);

    EXPECT_TRUE(Take(w.tree, "outside") == outsideBefore) << "the outside tree changed";
    EXPECT_TRUE(w.WorkDirectoryEmpty());
}

} // namespace

// The same run with one worker and with four. The entries of mid/ change
// after the file pass listed them: with one worker while the file before
// them is read; with several, where any worker may be at any file, each
// just before it is opened.
TEST(HostileTree, OneRunOverEverythingAtOnce)
{
    for (const std::int32_t workers : { 1, 4 })
        RunOverEverythingAtOnce(workers);
}

// Each entry changes kind after the run has collected or listed it; the run
// must neither go through a link nor wait on a FIFO, tell the entry at the
// end, and go on; with one worker and with four.
TEST(HostileTree, EntriesThatChangeKindMidRun)
{
    // The step, on this path below c:\f, that changes the entry.
    struct When {
        FaultStep step;
        const char* at;
        int onCall; // which such step
    };
    struct Row {
        const char* name;
        const char* changed; // below c:\f
        // With one worker a.txt is read before b.txt: a file changes while
        // it is. With several, where any worker may be at any file, it
        // changes just before it is opened. The file pass lists a directory
        // on the window thread, whatever the workers.
        When oneWorker;
        When severalWorkers;
        std::function<void(const std::string& host, const std::string& outside)> change;
        char kindAfter;
    } rows[] = {
        { "a directory turned link is not listed through it", "d", { FaultStep::List, "d", 2 },
            { FaultStep::List, "d", 2 },
            [](const std::string& host, const std::string& outside) {
                fs::remove_all(host);
                fs::create_directory_symlink(outside, host);
            },
            'l' },
        { "a file turned link is not read through it", "b.txt", { FaultStep::Read, "a.txt", 1 },
            { FaultStep::Open, "b.txt", 1 },
            [](const std::string& host, const std::string& outside) {
                fs::remove(host);
                fs::create_symlink(outside + "/b.txt", host);
            },
            'l' },
        { "a file turned FIFO does not block the run", "b.txt", { FaultStep::Read, "a.txt", 1 },
            { FaultStep::Open, "b.txt", 1 },
            [](const std::string& host, const std::string&) {
                fs::remove(host);
                mkfifo(host.c_str(), 0644);
            },
            'p' },
    };
    for (const Row& row : rows)
        for (const std::int32_t workers : { 1, 4 }) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            HostileFixture w;
            SetWorkerCount(workers);
            const When& when = workers == 1 ? row.oneWorker : row.severalWorkers;
            const std::string outside = w.tree.At("outside");
            w.tree.Write("outside/b.txt", "colour\r\n");
            for (const char* f : { "a.txt", "b.txt", "c.txt", "d/b.txt" })
                w.tree.Write(std::string("home/f/") + f, "colour\r\n");
            const Snapshot outsideBefore = Take(w.tree, "outside");
            const std::string changed = w.tree.At(std::string("home/f/") + row.changed);
            const std::string trigger = w.tree.At(std::string("home/f/") + when.at);
            int calls = 0;
            RunResult run
                = w.Go("c:\\f", "*.txt", { changed }, [&](FaultStep step, const std::string& host) {
                      if (step == when.step && host == trigger && ++calls == when.onCall)
                          row.change(changed, outside);
                  });
            EXPECT_GE(calls, when.onCall) << row.name << ": the step never came";
            EXPECT_FALSE(run.blocked) << row.name;
            EXPECT_EQ(std::count(run.reads.begin(), run.reads.end(), changed), 0) << row.name;
            EXPECT_EQ(run.boxes.size(), 1u) << row.name;
            const std::string box = run.boxes.empty() ? std::string() : run.boxes[0];
            EXPECT_EQ(Count(box, "c:\\f\\" + std::string(row.changed) + " - "), 1u)
                << row.name << ": " << box;
            EXPECT_EQ(Count(box, "\r\n"), 1u) << row.name << ": " << box;
            EXPECT_EQ(w.tree.Read("home/f/c.txt"), "color\r\n") << row.name;
            Snapshot after = Take(w.tree, "home/f");
            EXPECT_EQ(after[row.changed].kind, row.kindAfter) << row.name;
            EXPECT_TRUE(Take(w.tree, "outside") == outsideBefore) << row.name;
            EXPECT_TRUE(w.WorkDirectoryEmpty()) << row.name;
        }
}

// A directory of the tree is renamed away and a link to a directory outside
// put in its place, at one chosen step of the run: nothing outside is read or
// written, the rest of the tree is rewritten, and what went missing is told.
TEST(HostileTree, ADirectorySwappedForALinkNeverLeadsOutOfTheTree)
{
    struct Row {
        const char* name;
        FaultStep step;
        const char* below; // the host path of the step, below the tree
        int onCall;
    } rows[] = {
        { "before its subdirectories are collected", FaultStep::List, "a", 1 },
        { "before the file pass lists it", FaultStep::List, "a", 2 },
        { "before the file pass lists its subdirectory", FaultStep::List, "a/b", 2 },
        { "while a file in its subdirectory is read", FaultStep::Read, "a/b/x.txt", 1 },
        { "while a file in it is put in place", FaultStep::Rename, "a/z.txt", 1 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostileFixture w;
        SetWorkerCount(4); // rewriting at once changes none of it
        // The outside holds the same names, so that a followed link would find them.
        for (const char* f : { "a/b/x.txt", "a/b/y.txt", "a/z.txt", "c.txt" })
            w.tree.Write(std::string("home/tree/") + f, "colour\r\n");
        for (const char* f : { "b/x.txt", "b/y.txt", "z.txt" })
            w.tree.Write(std::string("outside/") + f, "colour\r\n");
        const std::string at = w.tree.At("home/tree/");
        const std::string outside = w.tree.At("outside");
        const Snapshot outsideBefore = Take(w.tree, "outside");
        int calls = 0;
        RunResult run = w.Go("c:\\tree", "*.txt", {}, [&](FaultStep step, const std::string& host) {
            if (step == row.step && host == at + row.below && ++calls == row.onCall) {
                fs::rename(at + "a", w.tree.At("away"));
                fs::create_directory_symlink(outside, at + "a");
            }
        });
        EXPECT_GE(calls, row.onCall) << "the step never came";
        EXPECT_TRUE(Take(w.tree, "outside") == outsideBefore) << "the outside tree changed";
        EXPECT_EQ(w.tree.Read("home/tree/c.txt"), "color\r\n");
        EXPECT_TRUE(fs::is_symlink(at + "a"));
        // Whatever the run reached of the directory before it went is whole:
        // each file old or new, none lost, nothing left beside them.
        Snapshot away = Take(w.tree, "away");
        for (const char* f : { "b/x.txt", "b/y.txt", "z.txt" }) {
            EXPECT_TRUE(away[f].bytes == "colour\r\n" || away[f].bytes == "color\r\n") << f;
            away.erase(f);
        }
        away.erase("b");
        EXPECT_TRUE(away.empty()) << "something was left in the directory";
        int missing = 0;
        for (const char* f : { "b/x.txt", "b/y.txt", "z.txt" })
            missing += w.tree.Read(std::string("away/") + f) != "color\r\n";
        if (missing > 0) {
            EXPECT_EQ(run.boxes.size(), 1u);
            const std::string box = run.boxes.empty() ? std::string() : run.boxes[0];
            EXPECT_NE(box.find("c:\\tree\\a"), std::string::npos) << box;
        }
        EXPECT_NE(run.summary.find("Inspected "), std::string::npos) << run.summary;
        EXPECT_TRUE(w.WorkDirectoryEmpty());
    }
}

namespace {

// Directories below `top` whose paths together pass the system's limit on a
// path's length, made, read and removed one name at a time.
int OpenChain(const std::string& top, const std::vector<std::string>& names, std::size_t count)
{
    int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < count && fd >= 0; ++i) {
        int next = openat(fd, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

void RemoveBelow(int dir)
{
    int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fdopendir(listed);
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            entries.emplace_back(e->d_name, e->d_type == DT_DIR);
    if (d)
        closedir(d);
    for (auto& [name, isDir] : entries) {
        if (isDir) {
            int sub = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            RemoveBelow(sub);
            close(sub);
        }
        unlinkat(dir, name.c_str(), isDir ? AT_REMOVEDIR : 0);
    }
}

} // namespace

// 20 nested directories of 250-byte names, a file in each: paths far beyond
// 4096 bytes are listed, read and replaced like any other.
TEST(HostileTree, PathsLongerThanTheSystemLimitAreRewritten)
{
    HostileFixture w;
    SetWorkerCount(4); // rewriting at once changes none of it
    const std::string top = w.tree.At("home/long");
    fs::create_directories(top);
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i)
        names.push_back(std::string(247, char('a' + i)) + ".dd");
    for (std::size_t depth = 0; depth < names.size(); ++depth) {
        int dir = OpenChain(top, names, depth);
        ASSERT_GE(dir, 0) << depth;
        ASSERT_EQ(mkdirat(dir, names[depth].c_str(), 0755), 0) << depth;
        int sub = OpenChain(top, names, depth + 1);
        int file = openat(sub, "page.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(write(file, "colour\r\n", 8), 8);
        close(file);
        close(sub);
        close(dir);
    }
    RunResult run = w.Go("c:\\long", "*.txt", {}, nullptr);
    EXPECT_EQ(run.summary, Summary(20, 20, 20, 0));
    EXPECT_EQ(run.boxes, Strings {});
    for (std::size_t depth = 1; depth <= names.size(); ++depth) {
        int dir = OpenChain(top, names, depth);
        int file = openat(dir, "page.txt", O_RDONLY | O_CLOEXEC);
        char bytes[64];
        ssize_t got = read(file, bytes, sizeof bytes);
        EXPECT_EQ(std::string(bytes, std::size_t(std::max<ssize_t>(got, 0))), "color\r\n") << depth;
        close(file);
        close(dir);
    }
    EXPECT_TRUE(w.WorkDirectoryEmpty());
    int dir = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    RemoveBelow(dir);
    close(dir);
}

// Memory runs out while a file with a long line is rewritten, at each step
// of its rewrite, with one worker and with four: that file stays as it was
// and is told with the size of its line, the work directory is left empty,
// and the run goes on.
TEST(HostileTree, MemoryThatRunsOutLeavesTheFileAndTheRunGoesOn)
{
    for (const std::int32_t workers : { 1, 4 })
        for (FaultStep step :
            { FaultStep::Read, FaultStep::Write, FaultStep::Close, FaultStep::Rename }) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + FaultStepName(step));
            HostileFixture w;
            SetWorkerCount(workers);
            const std::string line = std::string(3 * 1024 * 1024 - 100, 'x') + " colour";
            w.tree.Write("home/m/a.txt", "colour\r\n");
            w.tree.Write("home/m/b-long.txt", "short colour\r\n" + line + "\r\nend\r\n");
            w.tree.Write("home/m/c.txt", "colour\r\n");
            const std::string longFile = w.tree.At("home/m/b-long.txt");
            const std::string before = w.tree.Read("home/m/b-long.txt");
            bool thrown = false;
            // Whether each thread's file is the long one: a worker reads its file
            // before it writes its work file, and has one file at a time.
            std::map<std::thread::id, bool> onLongFile;
            RunResult run = w.Go("c:\\m", "*.txt", {}, [&](FaultStep s, const std::string& host) {
                bool& onLong = onLongFile[std::this_thread::get_id()];
                if (s == FaultStep::Read)
                    onLong = host == longFile;
                // The step of that file's rewrite: its own read, or the work file's steps.
                bool ours = s == FaultStep::Read ? host == longFile
                                                 : onLong
                        && (host.find("@QUORVAN") != std::string::npos
                            || (s == FaultStep::Rename && host == longFile));
                // With one worker, a.txt is done by then; with several any may be.
                const bool due = workers > 1 || w.tree.Read("home/m/a.txt") == "color\r\n";
                if (s == step && ours && !thrown && due) {
                    thrown = true;
                    throw std::bad_alloc();
                }
            });
            EXPECT_TRUE(thrown);
            EXPECT_EQ(w.tree.Read("home/m/b-long.txt"), before);
            EXPECT_EQ(w.tree.Read("home/m/a.txt"), "color\r\n");
            EXPECT_EQ(w.tree.Read("home/m/c.txt"), "color\r\n");
            EXPECT_EQ(run.summary, Summary(3, 0, 2, 0));
            ASSERT_EQ(run.boxes.size(), 1u);
            EXPECT_EQ(run.boxes[0],
                "These were left unchanged:\r\nc:\\m\\b-long.txt - not enough memory for a line of "
                "3 "
                "MB");
            EXPECT_TRUE(w.WorkDirectoryEmpty());
        }
}

// Memory runs out on a file with a long line that another file has since
// replaced under its name: the line told is that of the file read, measured
// through what the run opened, never the one now under its name.
TEST(HostileTree, MemoryThatRunsOutTellsTheLineOfTheFileRead)
{
    for (const std::int32_t workers : { 1, 4 }) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        HostileFixture w;
        SetWorkerCount(workers);
        w.tree.Write("home/m/a.txt", "colour\r\n");
        w.tree.Write("home/m/b-long.txt",
            "short colour\r\n" + std::string(3 * 1024 * 1024 - 100, 'x') + " colour\r\n");
        w.tree.Write("home/m/since.bak", "short\r\n");
        const std::string longFile = w.tree.At("home/m/b-long.txt");
        bool thrown = false;
        RunResult run = w.Go("c:\\m", "*.txt", {}, [&](FaultStep s, const std::string& host) {
            if (s == FaultStep::Read && host == longFile && !thrown) {
                thrown = true;
                fs::rename(w.tree.At("home/m/since.bak"), longFile);
                throw std::bad_alloc();
            }
        });
        EXPECT_TRUE(thrown);
        EXPECT_EQ(w.tree.Read("home/m/b-long.txt"), "short\r\n");
        EXPECT_EQ(w.tree.Read("home/m/a.txt"), "color\r\n");
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0],
            "These were left unchanged:\r\nc:\\m\\b-long.txt - not enough memory for a line of 3 "
            "MB");
        EXPECT_TRUE(w.WorkDirectoryEmpty());
    }
}

// Memory runs out on the window thread, outside any one file: listing a
// directory of the file pass, collecting one, or writing the record of the
// run's changes at its end. It is told, never an abort: the run ends there
// with what it did counted (stopped), or, for the record, the run is whole
// and its changes are told as not kept for a restart; nothing is left
// half-written in the undo store.
TEST(HostileTree, MemoryThatRunsOutOutsideAFileIsToldAndTheRunEnds)
{
    const std::string stopped = "These were left unchanged:\r\nOut of memory: the run stopped "
                                "here; the files it had not reached are as they were";
    struct Row {
        const char* name;
        FaultStep step;
        const char* host; // the step's path ends so
        int nth; // its nth such step
        std::string summary;
        std::string box;
        const char* d1; // what d1/a.txt and d3/a.txt hold after
        const char* d3;
        bool notesKept;
    } rows[] = {
        { "listing a directory's files", FaultStep::List, "/m/d2", 2,
            "Stopped: inspected 1 files, over 3 directory \r\n  1 files changed, 0 files "
            "skipped due to rules.",
            stopped, "color\r\n", "colour\r\n", true },
        { "collecting a directory", FaultStep::List, "/m/d2", 1,
            "Stopped: inspected 0 files, over 3 directory \r\n  0 files changed, 0 files "
            "skipped due to rules.",
            stopped, "colour\r\n", "colour\r\n", false },
        { "writing the record of its changes", FaultStep::Write, "/.changes.new", 1,
            Summary(3, 3, 3, 0),
            "The changes of this run were not kept for a restart: Cannot allocate memory",
            "color\r\n", "color\r\n", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostileFixture w;
        for (const char* d : { "d1", "d2", "d3" })
            w.tree.Write(std::string("home/m/") + d + "/a.txt", "colour\r\n");
        int seen = 0;
        RunResult run = w.Go("c:\\m", "*.txt", {}, [&](FaultStep step, const std::string& host) {
            const std::string end(row.host);
            if (step == row.step && host.size() >= end.size()
                && host.compare(host.size() - end.size(), end.size(), end) == 0
                && ++seen == row.nth)
                throw std::bad_alloc();
        });
        EXPECT_EQ(run.summary, row.summary);
        EXPECT_EQ(run.boxes, Strings { row.box });
        EXPECT_EQ(w.tree.Read("home/m/d1/a.txt"), row.d1);
        EXPECT_EQ(w.tree.Read("home/m/d3/a.txt"), row.d3);
        EXPECT_TRUE(w.WorkDirectoryEmpty());
        const std::string store = w.tree.state + "/tessaline/.run";
        EXPECT_FALSE(fs::exists(store + "/.changes.new"));
        EXPECT_EQ(fs::exists(store + "/.changes"), row.notesKept);
        // The run is the latest, for Changes.
        ASSERT_NE(Form1::LastRun(), nullptr);
        EXPECT_EQ(Form1::LastRun()->stopped, row.box == stopped);
    }
}

// ---- The work directory ----------------------------------------------------------

namespace {

// The description that preparing the work directory fails with; empty when
// it succeeds.
std::string PrepareFailure()
{
    try {
        PrepareWorkDirectory();
    } catch (const TessError& e) {
        return U8(e.Description);
    }
    return std::string();
}

mode_t ModeOf(const std::string& host)
{
    struct stat st { };
    return lstat(host.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// The work directory is the user's own, 0700 and without any ACL, whatever
// the umask, the default ACL of the home, or the mode it had.
TEST(HostileWorkDirectory, IsTheUsersOwnWhateverTheUmaskAndTheAcls)
{
    struct Row {
        const char* name;
        std::function<void(const TempTree&)> before;
    };
    const Row rows[] = {
        { "umask 0", [](const TempTree&) { umask(0); } },
        { "a default ACL on the home",
            [](const TempTree& t) {
                ASSERT_TRUE(SetAcl(
                    t.home, "user::rwx,group::rwx,other::rwx,user:4242:rwx,mask::rwx", true));
            } },
        { "an existing one open to everyone",
            [](const TempTree& t) {
                ASSERT_EQ(mkdir(t.At("home/@QUORVAN.TMP").c_str(), 0777), 0);
                ASSERT_EQ(chmod(t.At("home/@QUORVAN.TMP").c_str(), 01777), 0);
                ASSERT_TRUE(SetAcl(t.At("home/@QUORVAN.TMP"),
                    "user::rwx,group::rwx,other::rwx,user:4242:rwx,mask::rwx"));
                ASSERT_TRUE(SetAcl(t.At("home/@QUORVAN.TMP"),
                    "user::rwx,group::rwx,other::rwx,user:4242:rwx,mask::rwx", true));
            } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostileFixture w;
        fs::remove_all(w.tree.At("home/@QUORVAN.TMP"));
        const mode_t umaskBefore = umask(022);
        umask(umaskBefore);
        row.before(w.tree);
        EXPECT_EQ(PrepareFailure(), "");
        umask(umaskBefore);
        const std::string work = w.tree.At("home/@QUORVAN.TMP");
        EXPECT_EQ(ModeOf(work), 0700u);
        EXPECT_EQ(AclOf(work), "");
        EXPECT_EQ(AclOf(work, true), "");
        // And every work file in it is its owner's alone.
        w.tree.Write("home/tree/a.txt", "colour\r\n");
        RunResult run = w.Go("c:\\tree", "*.txt", {}, [&](FaultStep step, const std::string&) {
            struct stat st { };
            if (step == FaultStep::Close && stat((work + "/dummy.txt").c_str(), &st) == 0)
                EXPECT_EQ(st.st_mode & 07777, 0600u);
        });
        EXPECT_EQ(run.summary, Summary(1, 0, 1, 0));
        EXPECT_EQ(w.tree.Read("home/tree/a.txt"), "color\r\n");
    }
}

// A work directory that is a link, or another user's, is refused at start
// with a clear message and never used: nothing is written through it or
// into it, nothing in it is removed, and each file of a run is left as it
// was and told.
TEST(HostileWorkDirectory, ALinkOrAnotherUsersIsRefusedAndNeverUsed)
{
    SecondUser other;
    struct Row {
        const char* name;
        bool needsOtherUser;
        const char* told;
    };
    const Row rows[] = {
        { "a link to a directory outside", false, "C:\\@QUORVAN.TMP is a symbolic link" },
        { "another user's", true, "C:\\@QUORVAN.TMP belongs to another user" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsOtherUser && !other.why.empty()) {
            std::printf("skipped: %s: %s\n", row.name, other.why.c_str());
            continue;
        }
        HostileFixture w;
        const std::string work = w.tree.At("home/@QUORVAN.TMP");
        fs::remove_all(work);
        // What lies where the work directory leads: it must stay as it is.
        const std::string theirs = row.needsOtherUser ? work : w.tree.At("outside");
        w.tree.Write(theirs.substr(w.tree.root.size() + 1) + "/dummy.txt", "theirs\n");
        w.tree.Write(theirs.substr(w.tree.root.size() + 1) + "/dummy.txt.move",
            w.tree.At("home/tree/.tessaline-ABCDEF"));
        w.tree.Write("home/tree/.tessaline-ABCDEF", "not to be removed\n");
        if (row.needsOtherUser) {
            ASSERT_EQ(chmod(work.c_str(), 0777), 0);
            for (const std::string& p : { work, work + "/dummy.txt", work + "/dummy.txt.move" })
                ASSERT_EQ(lchown(p.c_str(), other.uid, other.gid), 0);
        } else {
            fs::create_directory_symlink(theirs, work);
        }
        const Snapshot before = Take(w.tree, row.needsOtherUser ? "home/@QUORVAN.TMP" : "outside");
        EXPECT_EQ(PrepareFailure(), std::string("Path/File access error: ") + row.told);
        for (std::int32_t workers : { 1, 2 }) {
            SetWorkerCount(workers);
            w.tree.Write("home/tree/a.txt", "colour\r\n");
            w.tree.Write("home/tree/b.txt", "foo\r\n");
            RunResult run = w.Go("c:\\tree", "*.txt", {}, nullptr);
            EXPECT_EQ(run.summary, Summary(2, 0, 0, 0));
            ASSERT_EQ(run.boxes.size(), 1u);
            EXPECT_EQ(Count(run.boxes[0], row.told), 2u) << run.boxes[0];
            EXPECT_EQ(w.tree.Read("home/tree/a.txt"), "colour\r\n");
            EXPECT_EQ(w.tree.Read("home/tree/b.txt"), "foo\r\n");
        }
        EXPECT_EQ(Take(w.tree, row.needsOtherUser ? "home/@QUORVAN.TMP" : "outside"), before);
        EXPECT_EQ(w.tree.Read("home/tree/.tessaline-ABCDEF"), "not to be removed\n");
        // Nor is it emptied or removed at the end.
        EXPECT_NE(FailureOf([] { RemoveWorkDirectory(); }), 0);
        EXPECT_EQ(Take(w.tree, row.needsOtherUser ? "home/@QUORVAN.TMP" : "outside"), before);
        fs::remove_all(work);
    }
}

// A link planted in the work directory under a work file's name, before the
// run or while it goes (just before a worker opens its work file), is never
// written through: each work file is made new.
TEST(HostileWorkDirectory, APlantedWorkFileLinkIsNeverWrittenThrough)
{
    for (std::int32_t workers : { 1, 2, 4 }) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        HostileFixture w;
        SetWorkerCount(workers);
        w.tree.Write("outside/secret", "secret\n");
        const std::string secret = w.tree.At("outside/secret");
        ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
        const std::string work = w.tree.At("home/@QUORVAN.TMP");
        auto plant = [&] {
            for (std::int32_t worker = 0; worker < MostWorkers; ++worker) {
                const std::string name = U8(WorkFileOf(worker)).substr(16);
                if (symlink(secret.c_str(), (work + "/" + name).c_str()) != 0)
                    EXPECT_EQ(errno, EEXIST);
                if (symlink(secret.c_str(), (work + "/" + name + ".move").c_str()) != 0)
                    EXPECT_EQ(errno, EEXIST);
            }
        };
        std::map<std::string, std::string> expected;
        for (int d = 0; d < 3; ++d)
            for (int f = 0; f < 8; ++f) {
                const std::string file
                    = "home/tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
                w.tree.Write(file, "colour " + std::to_string(f) + "\r\n");
                expected[file] = "color " + std::to_string(f) + "\r\n";
            }
        plant();
        RunResult run = w.Go("c:\\tree", "*.txt", {}, [&](FaultStep step, const std::string&) {
            if (step == FaultStep::Open)
                plant();
        });
        EXPECT_EQ(run.summary, Summary(24, 3, 24, 0));
        EXPECT_TRUE(run.boxes.empty()) << run.boxes[0];
        for (const auto& [file, bytes] : expected)
            EXPECT_EQ(w.tree.Read(file), bytes) << file;
        EXPECT_EQ(w.tree.Read("outside/secret"), "secret\n");
        EXPECT_EQ(ModeOf(secret), 0644u);
    }
}

namespace {

// A device node made for a test (the null device's numbers, never the
// machine's own node), held by an O_PATH descriptor so that what becomes of
// it shows wherever its name went.
struct DeviceNode {
    std::string path;
    int fd = -1;
    struct stat was { };
    std::string why; // why none could be made
    explicit DeviceNode(std::string at)
        : path(std::move(at))
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::remove(path);
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            why = "mknod: " + std::string(std::strerror(errno));
            return;
        }
        fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        fstat(fd, &was);
    }
    ~DeviceNode()
    {
        if (fd >= 0)
            close(fd);
    }
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;
    // Its mode, owner, times, device numbers and links as they were, and
    // still under its name.
    void ExpectAsItWas() const
    {
        SCOPED_TRACE(path);
        struct stat now { };
        ASSERT_EQ(fstat(fd, &now), 0);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
        EXPECT_EQ(now.st_gid, was.st_gid);
        EXPECT_EQ(now.st_rdev, was.st_rdev);
        EXPECT_EQ(now.st_nlink, was.st_nlink);
        for (auto [a, b] : { std::pair { now.st_mtim, was.st_mtim }, { now.st_ctim, was.st_ctim },
                 { now.st_atim, was.st_atim } }) {
            EXPECT_EQ(a.tv_sec, b.tv_sec);
            EXPECT_EQ(a.tv_nsec, b.tv_nsec);
        }
        struct stat there { };
        ASSERT_EQ(lstat(path.c_str(), &there), 0);
        EXPECT_EQ(there.st_ino, was.st_ino);
    }
};

} // namespace

// A device met under a name the program uses for a file of its own (a work
// file, its note, an entry of the undo store, the changes kept for a
// restart, the settings file) is never written, renamed, removed or given
// another mode, owner or times: it stays exactly as it is, and is told.
TEST(HostileWorkDirectory, ADeviceUnderANameOfTheProgramsIsLeftAsItIsAndTold)
{
    enum class Act { Go, Start, Exit, Undo, Save };
    struct Row {
        const char* name;
        Strings places; // relative to the tree's root
        Act act;
        std::int32_t workers;
        bool runBefore; // a Go before, so that the store holds a run
        bool midRun; // made while the run goes, once its store is begun
        const char* told;
        bool filesLeft; // the run's files stay as they were
    };
    const std::string run = "state/tessaline/.run/";
    Strings notes;
    for (std::int32_t worker = 0; worker < MostWorkers; ++worker)
        notes.push_back("home/@QUORVAN.TMP/" + U8(WorkFileOf(worker)).substr(16) + ".move");
    const Row rows[] = {
        { "the work file", { "home/@QUORVAN.TMP/dummy.txt" }, Act::Go, 1, false, false,
            "C:\\@QUORVAN.TMP\\dummy.txt is a device, not a plain file; left as it is", true },
        { "the notes", notes, Act::Go, 4, false, false,
            ".txt.move is a device, not a plain file; left as it is", true },
        { "the work file and its note at a start",
            { "home/@QUORVAN.TMP/dummy.txt", "home/@QUORVAN.TMP/dummy.txt.move" }, Act::Start, 1,
            false, false,
            "Path/File access error: C:\\@QUORVAN.TMP\\dummy.txt is a device, not a plain file; "
            "left as it is\r\nPath/File access error: C:\\@QUORVAN.TMP\\dummy.txt.move is a "
            "device, not a plain file; left as it is",
            true },
        { "a device in the work directory at Exit", { "home/@QUORVAN.TMP/dummy.txt" }, Act::Exit, 1,
            false, false, "C:\\@QUORVAN.TMP\\dummy.txt is a device, not a plain file", true },
        { "the record at a Go", { run + ".record" }, Act::Go, 1, true, false,
            ".run/.record is a device, not a plain file; left as it is", true },
        { "the restore's note at a Go", { run + ".restoring" }, Act::Go, 2, true, false,
            ".run/.restoring is a device, not a plain file; left as it is", true },
        { "an old self's name at a Go", { run + ".s3/.k99" }, Act::Go, 1, true, false,
            ".run/.s3/.k99 is a device, not a plain file; left as it is", true },
        { "the changes kept", { run + ".changes" }, Act::Go, 1, true, true,
            ".run/.changes is a device, not a plain file; left as it is", false },
        { "the changes' temporary file", { run + ".changes.new" }, Act::Go, 1, true, true,
            ".run/.changes.new is a device, not a plain file; left as it is", false },
        { "the restore's note at an Undo", { run + ".restoring" }, Act::Undo, 1, true, false,
            ".run/.restoring - is a device, not a plain file; left as it is; nothing was "
            "restored or removed",
            false },
        { "an old self the record names", { run + ".s1/.k1" }, Act::Undo, 1, true, false,
            "its old content in the undo store is not a plain file; left as it is", false },
        { "an old self the record does not name", { run + ".s3/.k99" }, Act::Undo, 1, true, false,
            ".run/.s3/.k99 - is a device, not a plain file; left as it is", false },
        { "the record at an Undo", { run + ".record" }, Act::Undo, 1, true, false,
            "is not a plain file, not an undo record", false },
        { "the settings file", { "home/default.txt" }, Act::Save, 1, false, false,
            "is not a plain file", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostileFixture w;
        SetWorkerCount(row.workers);
        w.tree.Write("home/tree/a.txt", "colour\r\n");
        if (row.runBefore) {
            w.Go("c:\\tree", "*.txt", {}, nullptr);
            FinishEmptying();
            ASSERT_EQ(w.tree.Read("home/tree/a.txt"), "color\r\n");
            if (row.act != Act::Undo)
                w.tree.Write("home/tree/a.txt", "colour\r\n");
        }
        const std::string before = w.tree.Read("home/tree/a.txt");
        std::vector<std::unique_ptr<DeviceNode>> nodes;
        auto make = [&] {
            for (const std::string& place : row.places)
                nodes.push_back(std::make_unique<DeviceNode>(w.tree.At(place)));
        };
        if (!row.midRun)
            make();
        if (!nodes.empty() && !nodes[0]->why.empty())
            GTEST_SKIP() << nodes[0]->why;
        const std::size_t boxesBefore = w.boxes.size();
        std::string told;
        switch (row.act) {
        case Act::Go: {
            bool made = false;
            w.Go("c:\\tree", "*.txt", {}, [&](FaultStep step, const std::string&) {
                if (row.midRun && !made && step == FaultStep::Rename) {
                    made = true;
                    make();
                }
            });
            FinishEmptying();
            if (row.midRun)
                ASSERT_EQ(nodes.size(), row.places.size());
            break;
        }
        case Act::Start:
            told = PrepareFailure();
            break;
        case Act::Exit:
            try {
                RemoveWorkDirectory();
            } catch (const TessError& e) {
                told = U8(e.Description);
            }
            break;
        case Act::Undo:
            Form1::BtnUndo_Click();
            break;
        case Act::Save:
            Form1::strSettingsFile = w.tree.At("home/default.txt");
            Form1::PairsSave();
            break;
        }
        for (std::size_t i = boxesBefore; i < w.boxes.size(); ++i)
            told += w.boxes[i].text + "\n";
        EXPECT_NE(told.find(row.told), std::string::npos) << told;
        for (const auto& node : nodes)
            node->ExpectAsItWas();
        if (row.filesLeft)
            EXPECT_EQ(w.tree.Read("home/tree/a.txt"), before);
        SetWorkerCount(0);
    }
}
