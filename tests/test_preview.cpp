// Preview and the changes report: a preview reads what Go would and writes
// nothing; both keep per file what the changes window shows.
#include "controls/form_controls.h"
#include "engine/file_change.h"
#include "review/changes_report.h"
#include "settings/carica_default.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/btn_go.h"
#include "ui/window_front.h"
#include "undo/undo_store.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace Modulo1;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// Runs Preview and Go over small file trees and checks that the run record, the changes report and
// the bytes on disk agree. A test builds a PreviewFixture, writes files, sets the pairs and the
// directory, clicks a button, then reads Form1::LastRun and what MarkedLinesOf or ChangesReport
// make of it. The changes window is not opened: CapturingFront stands in as Form1::Front and
// leaves its title and text in gShown. Form1's state and gShown are shared by the tests, so the
// fixture's constructor resets the last run, the pairs and gShown, and its destructor puts the
// plain front back.
struct Shown {
    std::string title;
    std::string report;
    int times = 0;
};
Shown gShown;

// The plain window, the changes window it is asked to open noted instead.
struct CapturingFront final : WindowFront {
    // Held by reference, so the plain front must outlive this object. Everything but ShowChanges
    // is passed on to it, which keeps the window's other behaviour as it is without the capture.
    WindowFront& window;
    explicit CapturingFront(WindowFront& plain)
        : window(plain)
    {
    }
    void SetCaption(const Text& caption) override { window.SetCaption(caption); }
    void ShowChanges(const std::shared_ptr<RunRecord>& run) override
    {
        // Title and report are made into strings during the call, so a later run or a later change
        // to the files cannot alter what a test compares.
        gShown.title = U8(ChangesTitle(*run));
        gShown.report = U8(ChangesReport(*run));
        // Counted, not just flagged, so that a test can tell a button that opened the window from
        // one that left the earlier text standing.
        ++gShown.times;
    }
    void TakeStopInput() override { window.TakeStopInput(); }
};

// Installs the capturing front over the base fixture's window and starts with the single pair old
// to new. Tests needing other pairs call SetPairs, which replaces that one.
struct PreviewFixture : WindowFixture {
    // Bound to the base class's form, which exists by now because the base is constructed before
    // the members and destroyed after them.
    CapturingFront front { *form };

    // `settings`: a default.txt to start with, where given.
    explicit PreviewFixture(const std::string& settings = std::string())
        : WindowFixture(true, settings, !settings.empty())
    {
        gShown = Shown();
        // Each test starts as the program does, whatever ran before it.
        Form1::ForgetLastRun();
        // Set before the test body runs, so every click in it reaches the capture. The pointer is
        // static and would outlast this object, hence the destructor.
        Form1::Front = &front;
        SetPairs({ { "old", "new" } });
    }
    // Must put the plain front back: `front` dies with this fixture, and Form1::Front would be
    // left pointing at it. The destructor's body runs before members and base are torn down, so
    // `form` is still there.
    ~PreviewFixture() { Form1::Front = form.get(); }

    // Replaces the whole list. JoinedPairEntry takes no arguments and builds each entry from
    // strFind and strRepl, so both are set before it is called and hold the last pair afterwards.
    // The order given matters, since a later pair works on the text the earlier ones left.
    void SetPairs(const std::vector<std::pair<std::string, std::string>>& pairs)
    {
        Form1::ListBox1->Clear();
        for (const auto& [find, repl] : pairs) {
            strFind = T(find.c_str());
            strRepl = T(repl.c_str());
            Form1::ListBox1->AddItem(JoinedPairEntry());
        }
    }

    void Omit(const Strings& fragments)
    {
        // The count is also the index of the next free slot, so setting it to 0 drops the earlier
        // fragments without clearing their strings.
        OmitCount = 0;
        for (const std::string& f : fragments)
            strOmit[OmitCount++] = T(f.c_str());
    }

    // The mask decides which files of the directory a run takes; with the default, a .txt file is
    // not even counted as inspected.
    void Choose(const std::string& dir, const std::string& mask = "*.htm")
    {
        ChooseDirectory(dir);
        Form1::XExtention->SetText(T(mask.c_str()));
    }
};

// Everything of every entry under the tree's root that a write could change
// (the access time aside, which any reading may set).
std::map<std::string, std::string> Snapshot(const TempTree& tree)
{
    FinishEmptying(); // a run before in the store goes after its next run
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(tree.root)) {
        // lstat describes a symbolic link itself and not its target, so replacing a link by a file
        // would show.
        struct stat s { };
        lstat(e.path().c_str(), &s);
        // Size and bytes alone would miss a file rewritten with the same content. The inode shows
        // one replaced by a new file, and ctime shows a touched one even where mtime was set back.
        std::string what = "ino " + std::to_string(s.st_ino) + " mode " + std::to_string(s.st_mode)
            + " links " + std::to_string(s.st_nlink) + " size " + std::to_string(s.st_size)
            + " mtime " + std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec)
            + " ctime " + std::to_string(s.st_ctim.tv_sec) + "." + std::to_string(s.st_ctim.tv_nsec)
            + " " + MetadataOf(e.path().string());
        if (S_ISREG(s.st_mode))
            what += " bytes " + tree.Read(e.path().string().substr(tree.root.size() + 1));
        // The key is the path below the root, without the slash: "home/site/lf.htm". A file added
        // or removed shows as a key in one map only, and the map's sorting makes the order of the
        // directory walk irrelevant.
        all[e.path().string().substr(tree.root.size() + 1)] = what;
    }
    return all;
}

// A file's lines, each with its line end, split as the rewrite splits them.
Strings LinesOf(const std::string& bytes)
{
    Strings lines;
    std::string line;
    // A CR ends a line only where no LF follows, so CR LF stays one line end. "a old\r\nb" gives
    // "a old\r\n" and "b"; "x\rold y\rz" gives "x\r", "old y\r" and "z".
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        line += bytes[i];
        if (bytes[i] == '\n'
            || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))) {
            lines.push_back(line);
            line.clear();
        }
    }
    // A last line without a line end still counts, while text that ends in one gets no empty line
    // after it. Empty input gives no lines.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// One changed file in a form that a run record and a comparison of the disk can both be brought
// to. The count is kept beside the numbers because a record holds it separately, so the two
// disagreeing would show.
struct Noted {
    std::string path;
    std::int64_t count;
    std::vector<std::int64_t> numbers;
    bool operator==(const Noted& o) const
    {
        return path == o.path && count == o.count && numbers == o.numbers;
    }
};

// Keeps the record's own order, so comparing two results also compares the order in which the runs
// listed their files.
std::vector<Noted> NotedOf(const RunRecord& run)
{
    std::vector<Noted> out;
    for (const FileChange& f : run.changes) {
        out.push_back({ U8(f.path), f.linesChanged, ChangedLineNumbers(f) });
    }
    return out;
}

} // namespace

// A stretch runs from its first position up to, but not including, its second: { 4, 7 } is "old"
// in "The old cat", and { 1, 1 } marks a place where nothing stands. A long line is cut to 160
// characters, not counting marks and dots, from 40 before the first stretch: 40 + 3 + 117. Near
// the line's end the cut starts earlier to stay full: with the stretch at 200 in a line of 203, it
// starts at 43 and shows 157 + 3.
TEST(ChangeMarks, MarkedLineMarksEachStretchAndCutsLongLines)
{
    const std::string longTail(300, 'x');
    const std::string longHead(100, 'y');
    struct Row {
        std::string line;
        std::vector<Stretch> stretches;
        std::string shown;
    } rows[] = {
        { "The old cat", { { 4, 7 } }, "The «old» cat" },
        { "old", { { 0, 3 } }, "«old»" },
        { "ab", { { 1, 1 } }, "a«»b" },
        { "a b c", { { 0, 1 }, { 4, 5 } }, "«a» b «c»" },
        { "old" + longTail, { { 0, 3 } }, "«old»" + std::string(157, 'x') + "..." },
        { longHead + "old" + longTail, { { 100, 103 } },
            "..." + std::string(40, 'y') + "«old»" + std::string(117, 'x') + "..." },
        { longHead + longHead + "old", { { 200, 203 } }, "..." + std::string(157, 'y') + "«old»" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(U8(MarkedLine(T(row.line.c_str()), row.stretches)), row.shown) << row.line;
}

// The stretches as the pairs leave them, each pair on the line as the ones
// before it changed it.
TEST(ChangeMarks, BeforeAndAfterOfOneLine)
{
    // A pair replaces the first match in a line only, so "OLD old" becomes "new old". Stretches
    // that touch the same text merge: "an old" becomes "an bold", then "bo" to "X" gives "an Xld",
    // and the mark covers all of "Xld". Likewise "old cat" becomes "new cat", then "w c" to "-"
    // gives "ne-at"; on the old side the mark must then reach over "old c".
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string line;
        std::string before;
        std::string after;
    } rows[] = {
        { "one pair", { { "old", "new" } }, "an old cat", "an «old» cat", "an «new» cat" },
        { "without case", { { "old", "new" } }, "OLD old", "«OLD» old", "«new» old" },
        { "two pairs", { { "old", "new" }, { "cat", "dog" } }, "old cat", "«old» «cat»",
            "«new» «dog»" },
        { "second inside the first's text", { { "old", "bold" }, { "bo", "X" } }, "an old",
            "an «old»", "an «Xld»" },
        { "second across both", { { "old", "new" }, { "w c", "-" } }, "old cat", "«old c»at",
            "«ne-»at" },
        { "taken out", { { "ol", "" } }, "an old cat", "an «ol»d cat", "an «»d cat" },
        { "grown", { { "a", "aaa" } }, "cat", "c«a»t", "c«aaa»t" },
    };
    for (const Row& row : rows) {
        // A fixture for each row, so that neither the last run nor a file of the row before can
        // answer for this one.
        PreviewFixture w;
        w.SetPairs(row.pairs);
        w.tree.Write("home/m/a.htm", row.line + "\n");
        w.Choose("c:\\m");
        Form1::BtnPreview_Click();
        const RunRecord* run = Form1::LastRun();
        // Asserted, not expected, because the next lines dereference the run and its first change.
        ASSERT_TRUE(run) << row.name;
        ASSERT_EQ(run->changes.size(), 1u) << row.name;
        // The record alone is not enough for the marks to be checked against: the preview wrote
        // nothing, so the file still holds the old line, and the after side shows what the pairs
        // would make of it.
        const std::vector<LineChange> lines = MarkedLinesOf(*run, run->changes[0]);
        ASSERT_EQ(lines.size(), 1u) << row.name;
        EXPECT_EQ(U8(lines[0].before), row.before) << row.name;
        EXPECT_EQ(U8(lines[0].after), row.after) << row.name;
    }
}

// A long line's excerpts are those of the whole line cut around its first
// stretch, wherever the pairs took text out (before the first found, inside
// a replaced text) and whether the line lies in one read of the file or
// runs past it, ASCII or not.
TEST(ChangeMarks, ALongLineShowsTheStretchesOfTheWholeLine)
{
    // Two such halves make a line of about 300000 characters, far more than an excerpt shows, with
    // the found text in the middle.
    const std::string y(150000, 'y');
    const std::string z(150000, 'z');
    // Each round adds 6 bytes but only 4 characters, so the 300000 bytes are 200000 characters.
    // Stretches count characters while substr on these strings counts bytes, so a mix-up of the
    // two shows in the last row.
    const std::string wide = [] {
        std::string w;
        while (w.size() < 300000)
            w += "\xC3\xA9t\xC3\xA9 ";
        return w;
    }();
    // Positions after a replacement move by the change in length. In the second row "yyy" to "W"
    // takes out two characters, so "cat" at 150004 becomes "dog" at 150002. In the last row "old"
    // becomes one character, and the match begins with the 4 characters before it: 199996 to
    // 200003 in the old line, because "old" is 3 long there, and 199996 to 199997 in the new.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string line;
        std::vector<Stretch> taken; // in the line as read
        std::string after;
        std::vector<Stretch> put; // in the line after
    } rows[] = {
        { "inside the first's text, and after it",
            { { "old", "bold" }, { "bo", "X" }, { "zzz", "Q" } }, y + "old cat" + z,
            { { 150000, 150003 }, { 150007, 150010 } }, y + "Xld catQ" + z.substr(3),
            { { 150000, 150003 }, { 150007, 150008 } } },
        { "before the first found", { { "cat", "dog" }, { "yyy", "W" } }, y + "old cat" + z,
            { { 0, 3 }, { 150004, 150007 } }, "W" + y.substr(3) + "old dog" + z,
            { { 0, 1 }, { 150002, 150005 } } },
        { "across two replaced texts", { { "old", "new" }, { "cat", "dog" }, { "w d", "-" } },
            y + "old cat" + z, { { 150000, 150007 } }, y + "ne-og" + z, { { 150000, 150005 } } },
        { "taken out, within one read", { { "d c", "" } },
            y.substr(0, 2000) + "old cat" + z.substr(0, 2000), { { 2002, 2005 } },
            y.substr(0, 2000) + "olat" + z.substr(0, 2000), { { 2002, 2002 } } },
        { "beyond ASCII", { { "old", "\xE2\x82\xAC" }, { "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "x" } },
            wide + "old" + wide, { { 199996, 200003 } },
            wide.substr(0, wide.size() - 6) + "x" + wide, { { 199996, 199997 } } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PreviewFixture w;
        w.SetPairs(row.pairs);
        // The empty line in front makes the long line number 2, so its number is checked too and
        // it does not start at the file's first byte.
        w.tree.Write("home/m/a.htm", "\n" + row.line + "\n");
        w.Choose("c:\\m");
        Form1::BtnPreview_Click();
        const RunRecord* run = Form1::LastRun();
        ASSERT_TRUE(run);
        ASSERT_EQ(run->changes.size(), 1u);
        const std::vector<LineChange> lines = MarkedLinesOf(*run, run->changes[0]);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].number, 2);
        // The expected text comes from MarkedLine over the whole line in memory, whose cutting has
        // a test of its own above. A stretch far from the first one lies outside the excerpt and
        // so does not show here.
        EXPECT_EQ(U8(lines[0].before), U8(MarkedLine(T(row.line.c_str()), row.taken)));
        EXPECT_EQ(U8(lines[0].after), U8(MarkedLine(T(row.after.c_str()), row.put)));
    }
}

// LF, CR LF and CR files, omitted names, a read-only and a hidden file: the
// preview leaves every byte, time, inode and attribute of the tree as it
// was, work directory included, and lists exactly what Go then changes.
TEST(Preview, WritesNothingAndListsWhatGoThenChanges)
{
    PreviewFixture w;
    w.SetPairs({ { "old", "new" }, { "cat", "dog" } });
    w.Omit({ "SKIP" });
    // With these names the run inspects six files: lf, crlf, cr, none, ro and sub/deep. The two
    // skip names are left by the omit rule whatever their case, .hidden.htm and other.txt are not
    // counted at all, and ro.htm is inspected but fails, which leaves four to change.
    const std::map<std::string, std::string> files = {
        { "home/site/lf.htm", "old one\nkeep\nold two\nthe cat\nold four\nold five\n" },
        { "home/site/crlf.htm", "a old\r\nb\r\nc cat\r\n" },
        { "home/site/cr.htm", "x\rold y\rz" },
        { "home/site/none.htm", "nothing\nhere\n" },
        { "home/site/skip_me.htm", "old\n" },
        { "home/site/ro.htm", "old\n" },
        { "home/site/.hidden.htm", "old\n" },
        { "home/site/other.txt", "old\n" },
        { "home/site/sub/deep.htm", "old deep" },
        { "home/site/sub/Skip.htm", "cat\n" },
    };
    for (const auto& [path, bytes] : files)
        w.tree.Write(path, bytes);
    // Done before the snapshot, since a change of mode moves the file's ctime and would look like
    // a write by the preview.
    chmod(w.tree.At("home/site/ro.htm").c_str(), 0444);
    w.Choose("c:\\site");

    const std::map<std::string, std::string> before = Snapshot(w.tree);
    Form1::BtnPreview_Click();
    EXPECT_EQ(Snapshot(w.tree), before);
    ASSERT_TRUE(Form1::LastRun());
    // A copy, because Go puts its own record in the place of the last run and both are compared
    // further down.
    const RunRecord preview = *Form1::LastRun();
    EXPECT_TRUE(preview.preview);
    EXPECT_EQ(gShown.times, 1);
    EXPECT_EQ(gShown.title, "Tessaline - Changes (preview)");
    EXPECT_EQ(U8(Form1::XMessage->GetText()),
        "Preview: inspected 6 files, over 1 directory \r\n  4 files would change, 2 files skipped "
        "due to rules; nothing was written.");
    // A preview tells its failures in the changes window, not in a box.
    EXPECT_TRUE(w.boxes.empty());
    ASSERT_EQ(preview.failures.size(), 1u);
    EXPECT_EQ(U8(preview.failures[0].path), "c:\\site\\ro.htm");

    Form1::BtnGo_Click();
    ASSERT_TRUE(Form1::LastRun());
    const RunRecord go = *Form1::LastRun();
    EXPECT_FALSE(go.preview);
    EXPECT_EQ(gShown.times, 1); // Go opens no window of its own

    // What Go changed, line by line, from the disk.
    std::vector<Noted> onDisk;
    // Works from the bytes first written, not from either record, so an error that Preview and Go
    // share would still be found.
    for (const auto& [path, bytes] : files) {
        const std::string now = w.tree.Read(path);
        if (now == bytes)
            continue;
        const Strings a = LinesOf(bytes);
        const Strings b = LinesOf(now);
        // Neither pair adds or removes a line end, so line i before is line i after. Without equal
        // counts the loop below would compare the wrong lines or run past the end.
        ASSERT_EQ(a.size(), b.size()) << path;
        // Drops "home/" to get the path as the program names it: "home/site/lf.htm" gives
        // "c:\\site/lf.htm" here, and the loop further down turns the remaining slash.
        Noted n { "c:\\" + path.substr(5), 0, {} };
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) {
                ++n.count;
                // Line numbers start at 1 and the index at 0. For lf.htm this gives 1, 3, 4, 5 and
                // 6.
                n.numbers.push_back(std::int64_t(i + 1));
            }
        onDisk.push_back(n);
    }
    for (Noted& n : onDisk)
        for (char& c : n.path)
            if (c == '/')
                c = '\\';
    // Takes its list by value, so sorting leaves the caller's as it was. It is needed because the
    // disk list follows the map's order of names, while a run lists files in its own.
    auto byPath = [](std::vector<Noted> v) {
        std::sort(
            v.begin(), v.end(), [](const Noted& a, const Noted& b) { return a.path < b.path; });
        return v;
    };
    EXPECT_EQ(byPath(NotedOf(preview)), byPath(onDisk));
    // Not sorted, unlike the line above: Go has to list the files in the same order as the
    // preview, which the loop below also relies on when it pairs them by index.
    EXPECT_EQ(NotedOf(go), NotedOf(preview));
    ASSERT_EQ(go.changes.size(), preview.changes.size());
    // The preview's lines, its files written since, are read as Go's are:
    // the new from the file, the old from the undo store.
    for (std::size_t i = 0; i < go.changes.size(); ++i) {
        const std::vector<LineChange> a = MarkedLinesOf(go, go.changes[i]);
        const std::vector<LineChange> b = MarkedLinesOf(preview, preview.changes[i]);
        ASSERT_EQ(a.size(), b.size());
        // Every changed line comes back, not only the first few; lf.htm has five.
        ASSERT_EQ(std::int64_t(a.size()), go.changes[i].linesChanged);
        for (std::size_t j = 0; j < a.size(); ++j) {
            EXPECT_EQ(U8(a[j].before), U8(b[j].before));
            EXPECT_EQ(U8(a[j].after), U8(b[j].after));
        }
    }
    EXPECT_EQ(
        w.tree.Read("home/site/lf.htm"), "new one\nkeep\nnew two\nthe dog\nnew four\nnew five\n");
    EXPECT_EQ(w.tree.Read("home/site/cr.htm"), "x\rnew y\rz");
    EXPECT_EQ(w.tree.Read("home/site/ro.htm"), "old\n");
    EXPECT_EQ(w.tree.Read("home/site/.hidden.htm"), "old\n");
    EXPECT_EQ(w.tree.Read("home/site/skip_me.htm"), "old\n");
    ASSERT_EQ(go.failures.size(), 1u);
    EXPECT_EQ(U8(go.failures[0].why), U8(preview.failures[0].why));

    // Changes opens the window on the run just done.
    Form1::BtnChanges_Click();
    EXPECT_EQ(gShown.times, 2);
    EXPECT_EQ(gShown.title, "Tessaline - Changes");
    // The window's text has to equal a report made from the copy taken right after Go, so the
    // button shows that run and not the preview before it.
    EXPECT_EQ(gShown.report, U8(ChangesReport(go)));
}

// The constructor has forgotten any earlier run, so the first click on Changes finds nothing to
// show and must not open the window.
TEST(Preview, SingleFileModeAndNothingBeforeTheFirstRun)
{
    PreviewFixture w;
    Form1::BtnChanges_Click();
    EXPECT_EQ(gShown.times, 0);
    w.tree.Write("home/one/a.htm", "old\n");
    w.tree.Write("home/one/b.htm", "old\n");
    w.Choose("c:\\one");
    ASSERT_EQ(Form1::File1->ListCount(), 2);
    // The index starts at 0, so this picks b.htm. Both files hold the find text, so a.htm missing
    // from the changes shows that the choice in the list limits the run to one file.
    Form1::File1->SetListIndex(1);
    const auto before = Snapshot(w.tree);
    Form1::BtnPreview_Click();
    EXPECT_EQ(Snapshot(w.tree), before);
    ASSERT_TRUE(Form1::LastRun());
    ASSERT_EQ(Form1::LastRun()->changes.size(), 1u);
    EXPECT_EQ(U8(Form1::LastRun()->changes[0].path), "c:\\one\\b.htm");
}

// The text the window shows, copies and saves, for small trees.
TEST(ChangesReport, TextOfSmallRuns)
{
    // The first two rows use the same files, so their texts differ only in the wording for a
    // preview and for Go. z.htm is counted as inspected but not listed, and ro.htm appears under
    // the failures only. Lines are shown without their line ends, and the report uses a plain LF
    // even where the message box text has CR LF.
    struct Row {
        const char* name;
        std::map<std::string, std::string> files;
        bool preview;
        std::string text;
    } rows[] = {
        { "a preview with a failure",
            { { "home/s/a.htm", "old cat\nkeep\r\nold\n" }, { "home/s/ro.htm", "old\n" },
                { "home/s/z.htm", "none\n" } },
            true,
            "Preview: inspected 3 files, over 0 directory \n"
            "  1 files would change, 0 files skipped due to rules; nothing was written.\n"
            "\n"
            "Files that would change: 1\n"
            "\n"
            "c:\\s\\a.htm - 2 lines to change\n"
            "  line 1 before: «old» cat\n"
            "          after: «new» cat\n"
            "  line 3 before: «old»\n"
            "          after: «new»\n"
            "\n"
            "Left unchanged because of a failure: 1\n"
            "c:\\s\\ro.htm - Path/File access error: c:\\s\\ro.htm is read-only\n" },
        { "Go over the same",
            { { "home/s/a.htm", "old cat\nkeep\r\nold\n" }, { "home/s/ro.htm", "old\n" },
                { "home/s/z.htm", "none\n" } },
            false,
            "Inspected 3 files, over 0 directory \n"
            "  1 files changed, 0 files skipped due to rules.\n"
            "\n"
            "Files changed: 1\n"
            "\n"
            "c:\\s\\a.htm - 2 lines changed\n"
            "  line 1 before: «old» cat\n"
            "          after: «new» cat\n"
            "  line 3 before: «old»\n"
            "          after: «new»\n"
            "\n"
            "Left unchanged because of a failure: 1\n"
            "c:\\s\\ro.htm - Path/File access error: c:\\s\\ro.htm is read-only\n" },
        { "more than three lines, in a subdirectory",
            { { "home/s/d/b.htm", "old\nold\nold\nold\nold\n" } }, true,
            "Preview: inspected 1 files, over 1 directory \n"
            "  1 files would change, 0 files skipped due to rules; nothing was written.\n"
            "\n"
            "Files that would change: 1\n"
            "\n"
            "c:\\s\\d\\b.htm - 5 lines to change\n"
            "  line 1 before: «old»\n"
            "          after: «new»\n"
            "  line 2 before: «old»\n"
            "          after: «new»\n"
            "  line 3 before: «old»\n"
            "          after: «new»\n"
            "  line 4 before: «old»\n"
            "          after: «new»\n"
            "  line 5 before: «old»\n"
            "          after: «new»\n" },
        { "nothing to change", { { "home/s/a.htm", "none\n" } }, true,
            "Preview: inspected 1 files, over 0 directory \n"
            "  0 files would change, 0 files skipped due to rules; nothing was written.\n"
            "\n"
            "No file would change.\n" },
    };
    for (const Row& row : rows) {
        PreviewFixture w;
        for (const auto& [path, bytes] : row.files)
            w.tree.Write(path, bytes);
        // Only some rows have this file. It is made read-only after it is written, so the fixture
        // can still create it.
        if (row.files.count("home/s/ro.htm"))
            chmod(w.tree.At("home/s/ro.htm").c_str(), 0444);
        w.Choose("c:\\s");
        if (row.preview)
            Form1::BtnPreview_Click();
        else
            Form1::BtnGo_Click();
        ASSERT_TRUE(Form1::LastRun()) << row.name;
        EXPECT_EQ(U8(ChangesReport(*Form1::LastRun())), row.text) << row.name;
    }
}

// A file not in UTF-8 is named with its encoding; a binary file, a UTF-32
// file and one that a replace text cannot be written in are left, each told
// with its reason and counted as inspected, by Preview and Go alike.
TEST(Preview, EncodingsBesideTheNamesAndTheFilesLeftWithTheirReasons)
{
    PreviewFixture w;
    w.SetPairs({ { "café", "coffee" }, { "tea", "漢字" } });
    // A lone \xE9 is not valid UTF-8, so a.htm and d.htm are read as windows-1252. The strings
    // with zero bytes give their length, as they would otherwise end at the first zero, and
    // b.htm's literal is split because the "c" would be taken as part of the \xFE escape. f.htm
    // starts with the same two bytes as a UTF-16LE file, and only the two zeros after them tell it
    // apart.
    const std::map<std::string, std::string> files = {
        { "home/site/a.htm", "caf\xE9 au lait\n" },
        { "home/site/b.htm",
            std::string("\xFF\xFE"
                        "c\0a\0f\0\xE9\0\n\0",
                12) },
        { "home/site/c.htm", "caf\xC3\xA9\n" },
        { "home/site/d.htm", "tea, caf\xE9\n" },
        { "home/site/e.htm", std::string("\x89PNG\r\n\x1A\n\0\0\0\rcaf\xC3\xA9", 17) },
        { "home/site/f.htm", std::string("\xFF\xFE\0\0t\0\0\0e\0\0\0a\0\0\0", 16) },
    };
    for (const auto& [path, bytes] : files)
        w.tree.Write(path, bytes);
    w.Choose("c:\\site");
    // Kept as one block and searched for whole, so the number of failures, their order and each
    // reason are all checked at once, in the same words for Preview and Go.
    const std::string failures = "Left unchanged because of a failure: 3\n"
                                 "c:\\site\\d.htm - the replace text \"漢字\" cannot be written in "
                                 "windows-1252; left as it is\n"
                                 "c:\\site\\e.htm - binary file; left as it is\n"
                                 "c:\\site\\f.htm - in UTF-32; left as it is\n";
    Form1::BtnPreview_Click();
    EXPECT_EQ(U8(Form1::XMessage->GetText()),
        "Preview: inspected 6 files, over 0 directory \r\n  3 files would change, 0 files skipped "
        "due to rules; nothing was written.");
    // Exactly once, so a file listed twice fails as well as one left out. c.htm is in UTF-8 and
    // has no encoding beside its name.
    for (const char* shown : { "c:\\site\\a.htm (windows-1252) - 1 line to change\n",
             "c:\\site\\b.htm (UTF-16LE) - 1 line to change\n",
             "c:\\site\\c.htm - 1 line to change\n", failures.c_str() })
        EXPECT_EQ(Count(gShown.report, shown), 1u) << shown << " in\n" << gShown.report;
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(w.tree.Read(path), bytes) << path;

    Form1::BtnGo_Click();
    ASSERT_TRUE(Form1::LastRun());
    const std::string report = U8(ChangesReport(*Form1::LastRun()));
    for (const char* shown : { "c:\\site\\a.htm (windows-1252) - 1 line changed\n",
             "c:\\site\\b.htm (UTF-16LE) - 1 line changed\n", "c:\\site\\c.htm - 1 line changed\n",
             failures.c_str() })
        EXPECT_EQ(Count(report, shown), 1u) << shown << " in\n" << report;
    EXPECT_EQ(w.tree.Read("home/site/a.htm"), "coffee au lait\n");
    // Still UTF-16LE with its mark in front: 2 bytes for the mark, 12 for "coffee" and 2 for the
    // line end make the 16.
    EXPECT_EQ(w.tree.Read("home/site/b.htm"),
        std::string("\xFF\xFE"
                    "c\0o\0f\0f\0e\0e\0\n\0",
            16));
    EXPECT_EQ(w.tree.Read("home/site/c.htm"), "coffee\n");
    // The first pair could have been written in this file, but the second cannot, and then the
    // file is left whole and not changed in part.
    EXPECT_EQ(w.tree.Read("home/site/d.htm"), files.at("home/site/d.htm"));
    EXPECT_EQ(w.tree.Read("home/site/e.htm"), files.at("home/site/e.htm"));
}

// The settings' code page reads the files that are not UTF-8 and declare
// none; one the system does not know is told, and windows-1252 reads them.
TEST(Preview, TheSettingsCodePageGoodAndBad)
{
    // The same bytes mean different text in each row. In ISO-8859-2 \xBE is "ž" and \xBB is "ť",
    // so the first word is "žluť" and becomes "yellow". In windows-1252 \xBE is "¾", so only the
    // other pair matches, and only at its first place in the line. The last \xBE stays in both
    // rows, written back as the byte it was.
    struct Row {
        const char* name;
        std::string settings;
        std::string out;
        std::vector<std::string> told;
    } rows[] = {
        { "ISO-8859-2", "CodePage : ISO-8859-2\r\n", "yellow \xBE\n", {} },
        { "unknown", "CodePage : no-such-page\r\n", "3/4lu\xBB \xBE\n",
            { U8(CodePageUnknownText(u"no-such-page")) } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PreviewFixture w(row.settings);
        std::vector<std::string> told;
        // Collected before any click, so these are the boxes shown at the start, when the settings
        // are read; a good code page must show none.
        for (const auto& box : w.boxes)
            told.push_back(box.text);
        EXPECT_EQ(told, row.told);
        w.SetPairs({ { "žluť", "yellow" }, { "¾", "3/4" } });
        w.tree.Write("home/site/f.htm", "\xBElu\xBB \xBE\n");
        w.Choose("c:\\site");
        Form1::BtnGo_Click();
        EXPECT_EQ(w.tree.Read("home/site/f.htm"), row.out);
    }
}
