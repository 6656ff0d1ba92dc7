// The changes list over a recorded run: its files, lines, checks and
// filter; a Go after a review, which writes only what stays checked and
// leaves what changed on disk since; the record kept for a restart.
#include "controls/controls.h"
#include "controls/form_controls.h"
#include "engine/file_change.h"
#include "files/paths.h"
#include "review/changes_list.h"
#include "review/changes_report.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/btn_go.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Modulo1;
using Strings = std::vector<std::string>;

namespace {

struct ListFixture : WindowFixture {
    ListFixture()
        : WindowFixture(true)
    {
        Form1::ForgetLastRun();
        Form1::ListBox1->Clear();
        strFind = u"old";
        strRepl = u"new";
        Form1::ListBox1->AddItem(JoinedPairEntry());
    }
    void Choose(const std::string& dir)
    {
        ChooseDirectory(dir);
        Form1::XExtention->SetText(u"*.htm");
    }
    RunRecord& Preview()
    {
        Form1::BtnPreview_Click();
        EXPECT_NE(Form1::LastRunToReview(), nullptr);
        return *Form1::LastRunToReview();
    }
    std::string Go()
    {
        Form1::BtnGo_Click();
        return U8(Form1::XMessage->GetText());
    }
    // The place of a file in the run's changes, by its path.
    static std::size_t At(const ChangesList& list, const std::string& path)
    {
        for (std::size_t f = 0; f < list.FileCount(); ++f)
            if (U8(list.File(f).path) == path)
                return f;
        ADD_FAILURE() << path;
        return 0;
    }
};

const std::string ThreeOld = "old a\nkeep\nold b\nold c\n";

} // namespace

TEST(ChangesList, FilesLinesAndTheirTextFromTheFiles)
{
    ListFixture w;
    w.tree.Write("home/s/a.htm", ThreeOld);
    w.tree.Write("home/s/b.htm", "none\n");
    w.tree.Write("home/s/d/c.htm", std::string(300, 'x') + " old " + std::string(300, 'y') + "\n");
    w.Choose("c:\\s");
    RunRecord& run = w.Preview();
    ChangesList list(run);
    ASSERT_EQ(list.FileCount(), 2u);
    const std::size_t a = ListFixture::At(list, "c:\\s\\a.htm");
    const std::size_t c = ListFixture::At(list, "c:\\s\\d\\c.htm");
    EXPECT_EQ(list.LineNumbers(a), (std::vector<std::int64_t> { 1, 3, 4 }));
    const ShownFile lines = list.LinesShown(a);
    EXPECT_TRUE(lines.note.empty());
    ASSERT_EQ(lines.lines.size(), 3u);
    EXPECT_EQ(U8(lines.lines[1].before.text), "old b");
    EXPECT_EQ(U8(lines.lines[1].after.text), "new b");
    ASSERT_EQ(lines.lines[1].before.stretches.size(), 1u);
    EXPECT_EQ(lines.lines[1].before.stretches[0].from, 0u);
    EXPECT_EQ(lines.lines[1].before.stretches[0].to, 3u);
    EXPECT_EQ(U8(lines.lines[1].marked.after), "«new» b");
    // A long line is cut so that its first change is in sight.
    const ShownFile longLine = list.LinesShown(c);
    ASSERT_EQ(longLine.lines.size(), 1u);
    const ShownLine& shown = longLine.lines[0].before;
    ASSERT_EQ(shown.stretches.size(), 1u);
    EXPECT_EQ(U8(shown.text.substr(0, 3)), "...");
    EXPECT_EQ(U8(shown.text.substr(shown.stretches[0].from, 3)), "old");
    EXPECT_LE(shown.text.size(), LineWidthKept + 6);
}

// Space on a file row toggles all its lines, on a line row that line; a
// file whose every line is unchecked is unchecked.
TEST(ChangesList, ChecksOfFilesAndLines)
{
    struct Row {
        const char* name;
        std::vector<std::int64_t> toggles; // 0: the file row, else a line
        bool fileChecked;
        bool partly;
        std::vector<std::int64_t> linesOn;
    } rows[] = {
        { "as at first", {}, true, false, { 1, 3, 4 } },
        { "the file off", { 0 }, false, false, {} },
        { "the file off and on", { 0, 0 }, true, false, { 1, 3, 4 } },
        { "one line off", { 3 }, true, true, { 1, 4 } },
        { "one line off and on", { 3, 3 }, true, false, { 1, 3, 4 } },
        { "every line off", { 1, 3, 4 }, false, false, {} },
        { "the file off, then one line on", { 0, 4 }, true, true, { 4 } },
        { "a line off, then the file toggled", { 1, 0 }, false, false, {} },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ListFixture w;
        w.tree.Write("home/s/a.htm", ThreeOld);
        w.Choose("c:\\s");
        ChangesList list(w.Preview());
        ASSERT_TRUE(list.Checkable());
        for (const std::int64_t t : row.toggles) {
            if (t == 0)
                list.ToggleFile(0);
            else
                list.ToggleLine(0, t);
        }
        EXPECT_EQ(list.FileChecked(0), row.fileChecked);
        EXPECT_EQ(list.FilePartly(0), row.partly);
        std::vector<std::int64_t> on;
        for (const std::int64_t n : list.LineNumbers(0))
            if (list.LineChecked(0, n))
                on.push_back(n);
        EXPECT_EQ(on, row.linesOn);
    }
}

TEST(ChangesList, TheFilterNarrowsToPathsOrLinesHoldingAText)
{
    struct Row {
        const char* filter;
        Strings files;
        std::size_t linesOfB; // of b.htm, where shown
    } rows[] = {
        { "", { "c:\\s\\a.htm", "c:\\s\\b.htm" }, 2 },
        { "B.HTM", { "c:\\s\\b.htm" }, 2 },
        { "zebra", { "c:\\s\\b.htm" }, 1 },
        { "new", { "c:\\s\\a.htm", "c:\\s\\b.htm" }, 2 },
        { "nowhere", {}, 0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        ListFixture w;
        w.tree.Write("home/s/a.htm", ThreeOld);
        w.tree.Write("home/s/b.htm", "old zebra\nold cat\n");
        w.Choose("c:\\s");
        ChangesList list(w.Preview());
        list.SetFilter(FromUtf8(row.filter));
        Strings shown;
        for (const std::size_t f : list.ShownFiles()) {
            shown.push_back(U8(list.File(f).path));
            if (U8(list.File(f).path) == "c:\\s\\b.htm")
                EXPECT_EQ(list.LinesShown(f).lines.size(), row.linesOfB);
        }
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, row.files);
        const std::string text = U8(list.PlainText());
        for (const std::string& path : row.files)
            EXPECT_NE(text.find(path + " - "), std::string::npos) << text;
    }
}

// The filter looks at the files a piece at a time, in run order, the rows
// it found so far shown; a longer text looks only at what the shorter took
// and at what it had not reached; each ends as SetFilter does at once.
TEST(ChangesList, TheFilterGoesAPieceAtATime)
{
    ListFixture w;
    w.tree.Write("home/s/a.htm", "old zebra\n");
    w.tree.Write("home/s/b.htm", "old cat\n");
    w.tree.Write("home/s/c.htm", "old zebu\n");
    w.tree.Write("home/s/zeb.htm", "old dog\n");
    w.Choose("c:\\s");
    ChangesList list(w.Preview());
    ASSERT_EQ(list.FileCount(), 4u);
    auto shownPaths = [&] {
        Strings out;
        for (const std::size_t f : list.ShownFiles())
            out.push_back(U8(list.File(f).path));
        return out;
    };
    Strings whole;
    {
        ChangesList all(const_cast<RunRecord&>(list.Run()));
        all.SetFilter(u"zeb");
        for (const std::size_t f : all.ShownFiles())
            whole.push_back(U8(all.File(f).path));
    }
    EXPECT_EQ(whole.size(), 3u);

    list.BeginFilter(u"zeb");
    EXPECT_FALSE(list.FilterDone());
    EXPECT_TRUE(list.ShownFiles().empty());
    // One file's lines read a piece: a path that holds it costs no read.
    std::size_t pieces = 0;
    std::size_t looked = 0;
    while (list.FilterMore(1)) {
        ++pieces;
        EXPECT_GT(list.FilterLooked(), looked);
        looked = list.FilterLooked();
        EXPECT_EQ(list.FilterToLook(), 4u);
    }
    EXPECT_EQ(pieces, 2u);
    EXPECT_EQ(shownPaths(), whole);

    // "zebr" holds "zeb": only what "zeb" took is looked at.
    list.BeginFilter(u"zebr");
    EXPECT_EQ(list.FilterToLook(), 3u);
    list.SetFilter(u"zebr");
    EXPECT_EQ(shownPaths(), Strings { "c:\\s\\a.htm" });
    // Begun on a text whose filter was not done: what it took, and the rest.
    list.BeginFilter(u"o");
    list.FilterMore(1);
    const std::size_t took = list.ShownFiles().size();
    const std::size_t left = list.FilterToLook() - list.FilterLooked();
    list.BeginFilter(u"old");
    EXPECT_EQ(list.FilterToLook(), took + left);
    while (list.FilterMore(1)) { }
    EXPECT_EQ(list.ShownFiles().size(), 4u);
    list.BeginFilter(Text());
    EXPECT_TRUE(list.FilterDone());
    EXPECT_EQ(list.ShownFiles().size(), 4u);
}

// The filter's reading on threads besides the caller's: for a preview and
// for a Go (the old text from the undo store), with files in code pages and
// one whose lines cannot be shown, the files shown and their order are those
// of the filter on the caller's thread alone; a text begun again while they
// read, or a list gone, stops them; FilterMore takes what they found whole.
TEST(ChangesList, TheFilterReadsOnThreadsInRunOrder)
{
    ListFixture w;
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "home/s/d%d/f%03d.htm", i % 3, i);
        const std::string line = i % 7 == 0 ? "old zebra " : i % 5 == 0 ? "old cat " : "old ";
        w.tree.Write(name, "keep\n" + line + std::to_string(i) + "\n");
    }
    w.tree.Write("home/s/zeb.htm", "old dog\n");
    w.tree.Write("home/s/page.htm", "<meta charset=\"windows-1252\">\nd\xE9j\xE0 old zebra\n");
    w.tree.Write("home/s/gone.htm", "old zebra\n");
    w.Choose("c:\\s");
    auto shownOf = [](const ChangesList& list) {
        Strings out;
        for (const std::size_t f : list.ShownFiles())
            out.push_back(U8(list.File(f).path));
        return out;
    };
    auto check = [&](RunRecord& run) {
        ChangesList list(run);
        ASSERT_EQ(list.FileCount(), 153u);
        for (const char* text : { "zeb", "ZEBRA", "déjà", "cat 1", "old", "nowhere", "f04" }) {
            SCOPED_TRACE(text);
            ChangesList alone(run);
            alone.SetFilter(FromUtf8(text));
            const Strings whole = shownOf(alone);
            // Taken as they come: always the first of those the filter takes.
            list.BeginFilter(FromUtf8(text));
            list.ReadAhead(3);
            while (list.FilterMore(1)) {
                const Strings now = shownOf(list);
                ASSERT_LE(now.size(), whole.size());
                EXPECT_TRUE(std::equal(now.begin(), now.end(), whole.begin()));
            }
            EXPECT_EQ(shownOf(list), whole);
            EXPECT_FALSE(list.ReadingAhead());
            // Finished at once, as Copy and Save need it.
            list.BeginFilter(FromUtf8(text));
            list.ReadAhead(3);
            list.FinishFilter();
            EXPECT_TRUE(list.FilterDone());
            EXPECT_EQ(shownOf(list), whole);
            // Once the threads have read every file, one piece takes them all.
            list.BeginFilter(Text());
            list.BeginFilter(FromUtf8(text));
            list.ReadAhead(2);
            list.WaitForReaders();
            EXPECT_FALSE(list.FilterMore(1));
            EXPECT_EQ(shownOf(list), whole);
        }
        // Begun again while they read, narrowed or another text: stopped and
        // begun anew, with the same files at the end.
        ChangesList alone(run);
        alone.SetFilter(u"zebra");
        const Strings zebra = shownOf(alone);
        alone.SetFilter(u"cat");
        const Strings cat = shownOf(alone);
        list.BeginFilter(u"z");
        list.ReadAhead(3);
        list.FilterMore(1);
        list.BeginFilter(u"zebra");
        list.ReadAhead(3);
        list.FinishFilter();
        EXPECT_EQ(shownOf(list), zebra);
        list.BeginFilter(u"zebra");
        list.ReadAhead(3);
        list.BeginFilter(u"cat");
        list.ReadAhead(3);
        list.FinishFilter();
        EXPECT_EQ(shownOf(list), cat);
        // Stopped: the rest is read on the caller's thread.
        list.BeginFilter(u"zebra");
        list.ReadAhead(3);
        list.StopReading();
        EXPECT_FALSE(list.ReadingAhead());
        while (list.FilterMore(1)) { }
        EXPECT_EQ(shownOf(list), zebra);
        // Gone while they read.
        {
            ChangesList gone(run);
            gone.BeginFilter(u"zebra");
            gone.ReadAhead(3);
        }
    };
    RunRecord preview = w.Preview();
    // Changed since: its lines cannot be read, only its path holds the text.
    w.tree.Write("home/s/gone.htm", "other\n");
    {
        SCOPED_TRACE("preview");
        check(preview);
        ChangesList list(preview);
        list.SetFilter(u"zebra");
        const Strings shown = shownOf(list);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "c:\\s\\page.htm"), 1);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "c:\\s\\gone.htm"), 0);
        EXPECT_EQ(shown.size(), 23u);
    }
    // A Go of its own, not the preview's, which would leave what changed since.
    w.tree.Write("home/s/gone.htm", "old zebra\n");
    Form1::ForgetLastRun();
    w.Go();
    ASSERT_NE(Form1::LastRun(), nullptr);
    RunRecord done = *Form1::LastRun();
    SCOPED_TRACE("go");
    check(done);
}

TEST(ChangesList, PlainTextTellsWhatIsUnchecked)
{
    ListFixture w;
    w.tree.Write("home/s/a.htm", ThreeOld);
    w.tree.Write("home/s/b.htm", "old\n");
    w.Choose("c:\\s");
    ChangesList list(w.Preview());
    list.ToggleLine(ListFixture::At(list, "c:\\s\\a.htm"), 3);
    list.ToggleFile(ListFixture::At(list, "c:\\s\\b.htm"));
    const std::string text = U8(list.PlainText());
    EXPECT_NE(text.find("c:\\s\\a.htm - 3 lines to change\n  line 1 before: «old» a\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("  line 3 (unchecked) before: «old» b\n"), std::string::npos) << text;
    EXPECT_NE(text.find("c:\\s\\b.htm - 1 line to change, unchecked\n"), std::string::npos) << text;
}

// Go after a review: an unchecked file is not opened for writing, an
// unchecked line goes back as it was, the rest is written; every byte of
// every file is as that says.
TEST(ReviewedGo, WritesOnlyWhatStaysChecked)
{
    ListFixture w;
    w.tree.Write("home/s/a.htm", ThreeOld);
    w.tree.Write("home/s/b.htm", "old 1\r\nold 2\r\nold 3\r\n");
    w.tree.Write("home/s/c.htm", "old\n");
    w.tree.Write("home/s/z.htm", "none\n");
    w.Choose("c:\\s");
    struct stat aBefore { };
    ASSERT_EQ(stat(w.tree.At("home/s/a.htm").c_str(), &aBefore), 0);
    {
        ChangesList list(w.Preview());
        list.ToggleFile(ListFixture::At(list, "c:\\s\\a.htm"));
        list.ToggleLine(ListFixture::At(list, "c:\\s\\b.htm"), 2);
    }
    const std::string summary = w.Go();
    EXPECT_NE(summary.find("2 files changed"), std::string::npos) << summary;
    EXPECT_NE(summary.find("1 files and 1 lines left out as unchecked."), std::string::npos)
        << summary;
    EXPECT_EQ(w.FilesBelow("home/s"),
        (std::map<std::string, std::string> { { "home/s/a.htm", ThreeOld },
            { "home/s/b.htm", "new 1\r\nold 2\r\nnew 3\r\n" }, { "home/s/c.htm", "new\n" },
            { "home/s/z.htm", "none\n" } }));
    struct stat aAfter { };
    ASSERT_EQ(stat(w.tree.At("home/s/a.htm").c_str(), &aAfter), 0);
    EXPECT_EQ(aAfter.st_ino, aBefore.st_ino);
    EXPECT_EQ(aAfter.st_ctim.tv_nsec, aBefore.st_ctim.tv_nsec);
    EXPECT_TRUE(w.boxes.empty());
    // The record of the Go lists what it wrote, the left-out line not among them.
    ASSERT_NE(Form1::LastRun(), nullptr);
    for (const FileChange& f : Form1::LastRun()->changes)
        if (U8(f.path) == "c:\\s\\b.htm")
            EXPECT_EQ(ChangedLineNumbers(f), (std::vector<std::int64_t> { 1, 3 }));
    // The next Go has no review before it: it writes all, as without one.
    w.Go();
    EXPECT_EQ(w.tree.Read("home/s/a.htm"), "new a\nkeep\nnew b\nnew c\n");
    EXPECT_EQ(w.tree.Read("home/s/b.htm"), "new 1\r\nnew 2\r\nnew 3\r\n");
}

// A file touched between the review and Go is told and left, whatever
// changed of it; the others are written.
TEST(ReviewedGo, AFileChangedOnDiskSinceIsToldAndLeft)
{
    struct Row {
        const char* name;
        std::function<void(const std::string& host)> touch;
        std::string left; // b.htm's bytes after the Go
    } rows[] = {
        { "its content, the same size",
            [](const std::string& host) {
                FILE* f = std::fopen(host.c_str(), "w");
                std::fputs("old 9\n", f);
                std::fclose(f);
            },
            "old 9\n" },
        { "its time alone",
            [](const std::string& host) {
                const timespec times[2] = { { 0, UTIME_OMIT }, { 1000, 0 } };
                utimensat(AT_FDCWD, host.c_str(), times, 0);
            },
            "old 1\n" },
        { "its mode alone (ctime)", [](const std::string& host) { chmod(host.c_str(), 0640); },
            "old 1\n" },
        { "another file renamed in its place",
            [](const std::string& host) {
                const std::string other = host + ".other";
                FILE* f = std::fopen(other.c_str(), "w");
                std::fputs("old 1\n", f);
                std::fclose(f);
                std::rename(other.c_str(), host.c_str());
            },
            "old 1\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ListFixture w;
        w.tree.Write("home/s/a.htm", "old\n");
        w.tree.Write("home/s/b.htm", "old 1\n");
        w.tree.Write("home/s/n.htm", "none\n");
        w.Choose("c:\\s");
        w.Preview();
        row.touch(w.tree.At("home/s/b.htm"));
        // A file that would change now, which the review did not list.
        w.tree.Write("home/s/n.htm", "old now\n");
        w.Go();
        EXPECT_EQ(w.tree.Read("home/s/a.htm"), "new\n");
        EXPECT_EQ(w.tree.Read("home/s/b.htm"), row.left);
        EXPECT_EQ(w.tree.Read("home/s/n.htm"), "old now\n");
        ASSERT_EQ(w.boxes.size(), 1u);
        const std::string told = w.boxes[0].text;
        EXPECT_NE(told.find("c:\\s\\b.htm - " + U8(ChangedSinceReviewText)), std::string::npos)
            << told;
        EXPECT_NE(told.find("c:\\s\\n.htm - " + U8(ChangedSinceReviewText)), std::string::npos)
            << told;
    }
}

// A Go over another folder, mask or pairs than the preview's writes as
// without a review.
TEST(ReviewedGo, AnotherRunIsNotReviewed)
{
    ListFixture w;
    w.tree.Write("home/s/a.htm", "old\n");
    w.tree.Write("home/s/b.txt", "old\n");
    w.Choose("c:\\s");
    ChangesList(w.Preview()).ToggleFile(0);
    Form1::XExtention->SetText(u"*.*");
    const std::string summary = w.Go();
    EXPECT_EQ(summary.find("left out"), std::string::npos) << summary;
    EXPECT_EQ(w.tree.Read("home/s/a.htm"), "new\n");
    EXPECT_EQ(w.tree.Read("home/s/b.txt"), "new\n");
}

// Lines of a file written since the preview are read from the file and the
// undo store's copy; a file changed by another hand shows numbers alone.
TEST(ChangesList, LinesOfAFileChangedSince)
{
    ListFixture w;
    w.tree.Write("home/s/a.htm", ThreeOld);
    w.tree.Write("home/s/b.htm", "old\n");
    w.Choose("c:\\s");
    RunRecord& preview = w.Preview();
    RunRecord kept = preview;
    w.Go();
    w.tree.Write("home/s/b.htm", "other\n");
    ChangesList list(kept);
    const ShownFile a = list.LinesShown(ListFixture::At(list, "c:\\s\\a.htm"));
    EXPECT_NE(U8(a.note).find("written since the Preview"), std::string::npos);
    ASSERT_EQ(a.lines.size(), 3u);
    EXPECT_EQ(U8(a.lines[2].marked.before), "«old» c");
    EXPECT_EQ(U8(a.lines[2].marked.after), "«new» c");
    const ShownFile b = list.LinesShown(ListFixture::At(list, "c:\\s\\b.htm"));
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_FALSE(b.lines[0].haveText);
    EXPECT_EQ(b.lines[0].number, 1);
    EXPECT_FALSE(b.note.empty());
}

// The bytes of a text in UTF-16, behind its BOM.
std::string Utf16WithBom(const std::u16string& text, bool bigEndian)
{
    return (bigEndian ? "\xFE\xFF" : "\xFF\xFE") + Utf16Bytes(text, bigEndian);
}

// A file not in UTF-8 shows its changed lines in its own encoding, split at
// its own line ends, without its BOM: the same text and stretches whatever
// it is in, from the file after a preview and, after a Go, the new text
// from the file and the old from the undo store's copy.
TEST(ChangesList, LinesInTheFilesOwnEncoding)
{
    struct Row {
        const char* name;
        std::string bytes;
        std::string encoding;
        std::int64_t line;
        std::string written;
    } rows[] = {
        { "windows-1252", "caf\xE9\r\nd\xE9j\xE0 old \xE9t\xE9\r\n", "windows-1252", 2,
            "caf\xE9\r\nd\xE9j\xE0 new \xE9t\xE9\r\n" },
        { "a declared code page", "<meta charset=\"iso-8859-7\">\nd\xE9j\xE0 old \xE9t\xE9\n",
            "iso-8859-7", 2, "<meta charset=\"iso-8859-7\">\nd\xE9j\xE0 new \xE9t\xE9\n" },
        { "UTF-16LE", Utf16WithBom(u"café\r\ndéjà old été\r\n", false), "UTF-16LE", 2,
            Utf16WithBom(u"café\r\ndéjà new été\r\n", false) },
        { "UTF-16LE, a CR LF across two reads, a line across the next",
            Utf16WithBom(std::u16string(131070, u'x') + u"\r\n" + std::u16string(150000, u'y')
                    + u"\r\ndéjà old été",
                false),
            "UTF-16LE", 3,
            Utf16WithBom(std::u16string(131070, u'x') + u"\r\n" + std::u16string(150000, u'y')
                    + u"\r\ndéjà new été",
                false) },
        { "UTF-16BE, the line first", Utf16WithBom(u"déjà old été\nx", true), "UTF-16BE", 1,
            Utf16WithBom(u"déjà new été\nx", true) },
        { "UTF-8 with BOM, the line first",
            "\xEF\xBB\xBF"
            "d\xC3\xA9j\xC3\xA0 old \xC3\xA9t\xC3\xA9\n",
            "", 1,
            "\xEF\xBB\xBF"
            "d\xC3\xA9j\xC3\xA0 new \xC3\xA9t\xC3\xA9\n" },
    };
    // Beside the store, whose copy is then a link, and on another file system.
    for (const bool otherFileSystem : { false, true })
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(otherFileSystem ? "another file system" : "beside the store");
            ListFixture w;
            OtherFileSystem other(w.tree);
            std::string file = w.tree.At("home/s/a.htm");
            if (otherFileSystem) {
                if (other.path.empty())
                    GTEST_SKIP() << "no second file system at /dev/shm";
                SetDriveRoot(u's', other.path);
                file = other.path + "/s/a.htm";
            }
            mkdir(file.substr(0, file.rfind('/')).c_str(), 0755);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << row.bytes;
            w.Choose(otherFileSystem ? "s:\\s" : "c:\\s");
            // In iso-8859-7 the same bytes are other letters.
            const bool greek = row.encoding == "iso-8859-7";
            const std::string before = greek ? "dιjΰ old ιtι" : "déjà old été";
            const std::string after = greek ? "dιjΰ new ιtι" : "déjà new été";
            auto check = [&](RunRecord& run, bool preview) {
                SCOPED_TRACE(preview ? "preview" : "go");
                ChangesList list(run);
                ASSERT_EQ(list.FileCount(), 1u);
                EXPECT_EQ(U8(list.File(0).encoding), row.encoding);
                const ShownFile lines = list.LinesShown(0);
                EXPECT_TRUE(lines.note.empty()) << U8(lines.note);
                ASSERT_EQ(lines.lines.size(), 1u);
                const ShownChange& l = lines.lines[0];
                EXPECT_EQ(l.number, row.line);
                ASSERT_TRUE(l.haveText);
                EXPECT_EQ(U8(l.before.text), before);
                EXPECT_EQ(U8(l.after.text), after);
                ASSERT_EQ(l.before.stretches.size(), 1u);
                EXPECT_EQ(l.before.stretches[0].from, 5u);
                EXPECT_EQ(l.before.stretches[0].to, 8u);
                ASSERT_EQ(l.after.stretches.size(), 1u);
                EXPECT_EQ(l.after.stretches[0].from, 5u);
                EXPECT_EQ(l.after.stretches[0].to, 8u);
            };
            check(w.Preview(), true);
            w.Go();
            std::ifstream written(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), row.written);
            ASSERT_NE(Form1::LastRun(), nullptr);
            RunRecord done = *Form1::LastRun();
            check(done, false);
        }
}

// An unchecked line goes back as it was in every encoding, the checked ones
// written in the file's own.
TEST(ReviewedGo, LeavesOutLinesInEveryEncoding)
{
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        { "windows-1252", "old \xE9\r\nold \xE0\r\nold\r\n", "new \xE9\r\nold \xE0\r\nnew\r\n" },
        { "UTF-8 beyond ASCII", "old \xC3\xA9\nold \xC3\xA0\nold\n",
            "new \xC3\xA9\nold \xC3\xA0\nnew\n" },
        { "UTF-16LE", Utf16WithBom(u"old é\r\nold à\r\nold", false),
            Utf16WithBom(u"new é\r\nold à\r\nnew", false) },
        { "UTF-16BE", Utf16WithBom(u"old é\nold à\nold\n", true),
            Utf16WithBom(u"new é\nold à\nnew\n", true) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ListFixture w;
        w.tree.Write("home/s/a.htm", row.in);
        w.Choose("c:\\s");
        {
            ChangesList list(w.Preview());
            ASSERT_EQ(list.LineNumbers(0), (std::vector<std::int64_t> { 1, 2, 3 }));
            list.ToggleLine(0, 2);
        }
        const std::string summary = w.Go();
        EXPECT_NE(summary.find("0 files and 1 lines left out as unchecked."), std::string::npos)
            << summary;
        EXPECT_EQ(w.tree.Read("home/s/a.htm"), row.out);
        ASSERT_NE(Form1::LastRun(), nullptr);
        EXPECT_EQ(ChangedLineNumbers(Form1::LastRun()->changes.at(0)),
            (std::vector<std::int64_t> { 1, 3 }));
    }
}

// The last Go's record is kept with the undo store: after a restart, Changes
// shows what Undo will take back.
TEST(ChangesList, TheLastGoOutlivesARestart)
{
    ListFixture w;
    w.tree.Write("home/s/a.htm", ThreeOld);
    w.tree.Write("home/s/ro.htm", "old\n");
    chmod(w.tree.At("home/s/ro.htm").c_str(), 0444);
    w.Choose("c:\\s");
    w.Go();
    ASSERT_NE(Form1::LastRun(), nullptr);
    const std::string report = U8(ChangesReport(*Form1::LastRun()));
    EXPECT_NE(report.find("line 3 before: «old» b"), std::string::npos) << report;
    // The notes read back are the record.
    RunRecord back;
    ASSERT_TRUE(RunFromNotes(RunNotesOf(*Form1::LastRun()), back));
    EXPECT_EQ(U8(ChangesReport(back)), report);
    EXPECT_FALSE(RunFromNotes(RunNotesOf(back).substr(0, 30), back));
    // As after a restart: the start only sees that it is there, Changes reads it.
    Form1::ForgetLastRun();
    Form1::TakeKeptRun();
    EXPECT_EQ(Form1::LastRun(), nullptr);
    EXPECT_TRUE(Form1::ChangesEnabled());
    Form1::BtnChanges_Click();
    ASSERT_NE(Form1::LastRun(), nullptr);
    EXPECT_EQ(U8(ChangesReport(*Form1::LastRun())), report);
    // A preview does not take the Go's place there.
    Form1::BtnPreview_Click();
    Form1::ForgetLastRun();
    Form1::TakeKeptRun();
    Form1::BtnChanges_Click();
    ASSERT_NE(Form1::LastRun(), nullptr);
    EXPECT_FALSE(Form1::LastRun()->preview);
}

namespace {

// A file of `count` changed lines, "old 1" ... each, and what a Go makes of it.
std::string OldLines(std::int64_t count, const char* word = "old")
{
    std::string out;
    for (std::int64_t n = 1; n <= count; ++n)
        out += std::string(word) + " " + std::to_string(n) + "\n";
    return out;
}

} // namespace

// A file's changed lines beyond those kept are counted, not kept: Changes
// shows the first ones and "and N more lines", such a file is checked or
// unchecked whole (a line's toggle does nothing), a Go after the review
// writes it whole or leaves it whole, and its count outlives a restart.
TEST(ChangesList, AFileBeyondTheLinesKeptIsCountedAndCheckedWhole)
{
    struct Row {
        const char* name;
        bool uncheckFile;
        std::string written; // what the Go leaves of the large file
        const char* leftOut; // in the Go's summary
    } rows[] = {
        { "left checked", false, OldLines(LinesKeptMost + 3, "new"),
            "0 files and 0 lines left out as unchecked." },
        { "unchecked", true, OldLines(LinesKeptMost + 3),
            "1 files and 0 lines left out as unchecked." },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ListFixture w;
        w.tree.Write("home/s/big.htm", OldLines(LinesKeptMost + 3));
        w.tree.Write("home/s/small.htm", ThreeOld);
        w.Choose("c:\\s");
        {
            ChangesList list(w.Preview());
            const std::size_t big = ListFixture::At(list, "c:\\s\\big.htm");
            EXPECT_EQ(list.File(big).linesChanged, LinesKeptMost + 3);
            const std::vector<std::int64_t> numbers = list.LineNumbers(big);
            ASSERT_EQ(numbers.size(), std::size_t(LinesKeptMost));
            EXPECT_EQ(numbers.back(), LinesKeptMost);
            const ShownFile lines = list.LinesShown(big);
            ASSERT_EQ(lines.lines.size(), std::size_t(LinesKeptMost));
            EXPECT_EQ(lines.more, 3);
            EXPECT_EQ(U8(lines.lines.back().after.text), "new " + std::to_string(LinesKeptMost));
            const std::string text = U8(list.PlainText());
            EXPECT_NE(text.find("  line " + std::to_string(LinesKeptMost) + " before: «old» "),
                std::string::npos);
            EXPECT_EQ(
                text.find("  line " + std::to_string(LinesKeptMost + 1) + " "), std::string::npos);
            EXPECT_NE(text.find("\n  and 3 more lines\n"), std::string::npos);
            // A line of it toggles nothing.
            list.ToggleLine(big, 2);
            EXPECT_TRUE(list.FileChecked(big));
            EXPECT_FALSE(list.FilePartly(big));
            EXPECT_TRUE(list.LineChecked(big, 2));
            if (row.uncheckFile) {
                list.ToggleFile(big);
                EXPECT_FALSE(list.FileChecked(big));
                EXPECT_FALSE(list.LineChecked(big, 2));
            }
        }
        const std::string summary = w.Go();
        EXPECT_NE(summary.find(row.leftOut), std::string::npos) << summary;
        EXPECT_TRUE(w.tree.Read("home/s/big.htm") == row.written);
        EXPECT_EQ(w.tree.Read("home/s/small.htm"), "new a\nkeep\nnew b\nnew c\n");
        if (row.uncheckFile)
            continue;
        // As after a restart: the count read back, the marks of the kept.
        Form1::ForgetLastRun();
        Form1::TakeKeptRun();
        Form1::BtnChanges_Click();
        ASSERT_NE(Form1::LastRun(), nullptr);
        ChangesList kept(*Form1::LastRunToReview());
        const std::size_t big = ListFixture::At(kept, "c:\\s\\big.htm");
        EXPECT_EQ(kept.File(big).linesChanged, LinesKeptMost + 3);
        EXPECT_EQ(kept.LineNumbers(big).size(), std::size_t(LinesKeptMost));
        EXPECT_EQ(kept.LinesShown(big).more, 3);
    }
}

// A record in which every changed line has its marks, as the build before
// wrote them, is read as far as the lines kept; one whose marks do not
// agree with its counts is not a record.
TEST(ChangesList, ARecordOfEveryLineIsReadAsFarAsTheLinesKept)
{
    struct Row {
        const char* name;
        std::int64_t marked; // lines with marks in the record
        std::int64_t counted; // its count of changed lines
        std::int64_t last; // its number of the last line marked
        bool readable;
    } rows[] = {
        { "every line marked, beyond the lines kept", LinesKeptMost + 5, LinesKeptMost + 5,
            LinesKeptMost + 5, true },
        { "every line marked, within them", 7, 7, 7, true },
        { "the lines kept marked, the rest counted", LinesKeptMost, LinesKeptMost + 5,
            LinesKeptMost, true },
        { "fewer marked than counted", 6, 7, 6, false },
        { "more marked than counted", 8, 7, 8, false },
        { "a last line that is none of them", 7, 7, 9, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunRecord run;
        run.summary = u"Inspected 1 files";
        FileChange change;
        change.path = u"c:\\s\\a.htm";
        // Lines 1, 2, 3 ..., each with one stretch before and after.
        for (std::int64_t n = 0; n < row.marked; ++n)
            change.marks += std::string("\x01\x01\x00\x03\x01\x00\x03", 7);
        change.linesChanged = row.counted;
        change.lastLine = row.last;
        run.changes.push_back(change);
        RunRecord back;
        ASSERT_EQ(RunFromNotes(RunNotesOf(run), back), row.readable);
        if (!row.readable)
            continue;
        ASSERT_EQ(back.changes.size(), 1u);
        const FileChange& read = back.changes[0];
        EXPECT_EQ(read.linesChanged, row.counted);
        const std::int64_t kept = std::min(row.counted, LinesKeptMost);
        const std::vector<LineMarks> marks = MarksOf(read);
        ASSERT_EQ(marks.size(), std::size_t(kept));
        EXPECT_EQ(marks.back().number, kept);
        ASSERT_EQ(marks.back().after.size(), 1u);
        EXPECT_EQ(marks.back().after[0].to, 3u);
        EXPECT_EQ(read.lastLine, kept);
        EXPECT_EQ(read.marks.size(), std::size_t(7 * kept));
        // Written again, it reads back the same.
        RunRecord again;
        ASSERT_TRUE(RunFromNotes(RunNotesOf(back), again));
        EXPECT_EQ(again.changes.at(0).marks, read.marks);
        EXPECT_EQ(again.changes.at(0).linesChanged, row.counted);
    }
}
