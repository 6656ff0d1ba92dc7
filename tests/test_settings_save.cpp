// The settings file written back (Ctrl+S), the user's own settings file
// where the start folder has none, the matching options' keys, and the
// window's steps over the pair list and the folder, on plain controls.
#include "controls/form_controls.h"
#include "files/paths.h"
#include "settings/carica_default.h"
#include "settings/settings_file.h"
#include "state/modulo1.h"
#include "tests/window_fixture.h"
#include "text/errors.h"
#include "ui/form1.h"
#include "ui/pair_list.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Modulo1;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// Fills a text with blanks to 35 bytes, so "a" gets 34 of them. The text may be at most 35 bytes
// long: beyond that the unsigned subtraction wraps to a huge count and the string constructor
// throws. Bytes are counted, not letters, so a UTF-8 text with two-byte letters gets fewer blanks.
std::string Pad(const std::string& s) { return s + std::string(35 - s.size(), ' '); }
// Builds an entry as the list box shows it: 35 bytes of find text, the three of " | ", then 35 of
// replace text, 73 in all. Comparing against this form checks the padding along with the texts.
std::string PairOf(const std::string& find, const std::string& replace)
{
    return Pad(find) + " | " + Pad(replace);
}

// The second pair covers two cases at once: letters that take two bytes each in UTF-8, and an
// empty replace text, which must still produce a Repl line.
const std::vector<SavedPair> TwoPairs = { { u"alpha", u"beta" }, { u"Gr\u00fc\u00dfe", u"" } };

const std::vector<SavedOption> Options(bool matchCase, bool wholeWord, bool allInLine)
{
    return { { KeyMatchCase, matchCase }, { KeyWholeWord, wholeWord },
        { KeyAllInLine, allInLine } };
}

// Keeps the permission bits and drops the file type, so the result compares directly with values
// such as 0640. The zeroed struct makes a failed stat read as mode 0 instead of leftover memory. A
// link is followed to its target.
mode_t ModeOf(const std::string& host)
{
    struct stat st { };
    stat(host.c_str(), &st);
    return st.st_mode & 07777;
}

// What a directory holds besides `keep`: a save leaves no temporary file.
Strings OthersIn(const std::string& dir, const std::string& keep)
{
    Strings names;
    // The order of a directory iteration is unspecified, so the callers compare with no name or a
    // single one.
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != keep)
            names.push_back(e.path().filename().string());
    return names;
}

} // namespace

// The new pairs go in as one block where the first old pair line stood, and later pair lines drop
// out. In the first row both new pairs land before "bogus line", and the x/y pair behind it
// disappears.
TEST(SettingsSave, ReplacesThePairLinesAndKeepsEveryOtherLine)
{
    // New lines take the file's own line end. In the row that mixes ends, the first line ends in
    // CR LF, so the new Find line gets CR LF although the line it replaces ended in LF; the lone
    // CR after C counts as a line end too.
    struct Row {
        const char* name;
        std::string before;
        std::vector<SavedPair> pairs;
        std::vector<SavedOption> options;
        std::string after;
    } rows[] = {
        { "LF: comments, unknown lines and the other keys stay where they were",
            "# my pairs\nDrive    :c:\nFind     :old\nRepl     :new\nbogus line\n"
            "Find     :x\nRepl     :y\nDirectory:\\site\nExtToOmit:.bak\n",
            TwoPairs, Options(false, false, false),
            "# my pairs\nDrive    :c:\nFind     :alpha\nRepl     :beta\nFind     "
            ":Gr\xc3\xbc\xc3\x9f"
            "e\nRepl     :\nbogus line\nDirectory:\\site\nExtToOmit:.bak\n" },
        { "CR LF stays CR LF", "Drive    :c:\r\nFind     :old\r\nRepl     :new\r\n# end\r\n",
            TwoPairs, Options(false, false, false),
            "Drive    :c:\r\nFind     :alpha\r\nRepl     :beta\r\nFind     :Gr\xc3\xbc\xc3\x9f"
            "e\r\nRepl     :\r\n# end\r\n" },
        { "no pair line: the pairs go at the end, a last line without an end gets one",
            "Drive    :c:\r\nDirectory:\\site", { { u"a", u"b" } }, Options(false, false, false),
            "Drive    :c:\r\nDirectory:\\site\r\nFind     :a\r\nRepl     :b\r\n" },
        { "an empty list takes every pair line out", "Find     :a\nRepl     :b\n#c\nFind     :d\n",
            {}, Options(false, false, false), "#c\n" },
        { "a commented pair and a blank key are no pair lines",
            "#Find     :a\n          Find     :b\nFind     :c\nRepl     :d\n", { { u"e", u"f" } },
            Options(false, false, false),
            "#Find     :a\n          Find     :b\nFind     :e\nRepl     :f\n" },
        { "options: set where they stand, an unchecked one not named is not written",
            "MatchCase:0\nFind     :a\nRepl     :b\nWholeWord:1\n", { { u"a", u"b" } },
            Options(true, false, false), "MatchCase:1\nFind     :a\nRepl     :b\nWholeWord:0\n" },
        { "a checked option the file does not name goes at the end", "Find     :a\r\nRepl     :b",
            { { u"a", u"b" } }, Options(false, false, true),
            "Find     :a\r\nRepl     :b\r\nAllInLine:1\r\n" },
        { "a line end of its own is kept on a line that stays",
            "A\r\nB\nC\rFind     :a\nRepl     :b", { { u"z", u"y" } }, Options(false, false, false),
            "A\r\nB\nC\rFind     :z\r\nRepl     :y\r\n" },
        { "a byte order mark stays at the start, the first key behind it",
            "\xEF\xBB\xBF"
            "Find     :a\r\nRepl     :b\r\n",
            { { u"c", u"d" } }, Options(false, false, false),
            "\xEF\xBB\xBF"
            "Find     :c\r\nRepl     :d\r\n" },
        { "an empty file gets LF lines", "", { { u"a", u"b" } }, Options(false, true, false),
            "Find     :a\nRepl     :b\nWholeWord:1\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        t.Write("home/default.txt", row.before);
        // A mode set by hand, which the umask does not touch, shows whether a save carries the old
        // file's permissions over to what it writes.
        chmod(t.At("home/default.txt").c_str(), 0640);
        SaveSettingsFile(t.At("home/default.txt"), row.pairs, row.options);
        EXPECT_EQ(t.Read("home/default.txt"), row.after);
        EXPECT_EQ(ModeOf(t.At("home/default.txt")), 0640u);
        EXPECT_EQ(OthersIn(t.home, "default.txt"), Strings {});
        // The same text worked out without the disk, so a difference here points to the line
        // editing and not to the writing.
        EXPECT_EQ(SettingsWithPairs(row.before, row.pairs, row.options), row.after);
    }
}

TEST(SettingsSave, NoFileYetMakesItWithItsDirectories)
{
    TempTree t;
    const std::string file = t.config + "/tessaline/default.txt";
    // Ties the path spelled out here to the one the program works out for itself; the rest of the
    // test then saves to that path.
    EXPECT_EQ(ConfigSettingsFile(), file);
    SaveSettingsFile(file, { { u"old", u"new" } }, Options(false, false, false));
    EXPECT_EQ(t.Read("config/tessaline/default.txt"), "Find     :old\nRepl     :new\n");
    // Both directories end up open to their owner alone.
    EXPECT_EQ(ModeOf(t.config + "/tessaline"), 0700u);
    EXPECT_EQ(ModeOf(t.config), 0700u);
}

// A save that cannot be made is told and changes nothing: neither the file
// nor its directory.
TEST(SettingsSave, AFailureIsToldAndLosesNothing)
{
    SecondUser other;
    const std::string before = "# mine\r\nFind     :a\r\nRepl     :b\r\n";
    // Each row spoils one condition for the save. The read-only row goes by the mode bit, which
    // matters when the tests run as root, whom the bit alone would not stop from writing.
    struct Row {
        const char* name;
        // True where the refusal depends on who saves: the files belong to the user running the
        // tests, so the save has to run as somebody else.
        bool asOtherUser;
        std::function<void(TempTree& t, const std::string& dir)> prepare;
        ErrorKind kind;
    } rows[] = {
        { "a read-only file (owner-write bit clear)", false,
            [](TempTree& t, const std::string&) { chmod(t.At("site/default.txt").c_str(), 0444); },
            ErrorKind::ReadOnly },
        { "a file another user owns, in a directory the user may write", true,
            [](TempTree& t, const std::string& dir) {
                // The open directory would let the second user rename a new file over this one, so
                // the refusal has to come from the state of the file itself.
                chmod(dir.c_str(), 0777);
                chmod(t.At("site/default.txt").c_str(), 0644);
            },
            ErrorKind::AccessRefused },
        { "a directory the user may not write", true,
            [](TempTree& t, const std::string& dir) {
                // The reverse of the row before: everybody may write the file, but no new file can
                // be put beside it, and the save must refuse all the same.
                chmod(dir.c_str(), 0755);
                chmod(t.At("site/default.txt").c_str(), 0666);
            },
            ErrorKind::AccessRefused },
        { "a link", false,
            [](TempTree& t, const std::string&) {
                // The link's target is relative and so resolves inside site. A save that renamed a
                // new file into place would swap the link for a plain file and leave real.txt
                // behind with the old text.
                fs::rename(t.At("site/default.txt"), t.At("site/real.txt"));
                fs::create_symlink("real.txt", t.At("site/default.txt"));
            },
            ErrorKind::IsLink },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without a usable second user just the rows that need one are passed over, with the
        // reason printed; the others still run.
        if (row.asOtherUser && !other.why.empty()) {
            std::printf("skipped: %s (%s)\n", row.name, other.why.c_str());
            continue;
        }
        TempTree t;
        // The second user must be able to pass through the tree's root to reach site, or the save
        // would fail for a reason the row does not mean.
        chmod(t.root.c_str(), 0755);
        const std::string dir = t.At("site");
        t.Write("site/default.txt", before);
        row.prepare(t, dir);
        const std::string file = dir + "/default.txt";
        // Gives the outcome as a number, so the same lambda serves both a direct call and
        // other.Run: 0 for the expected error, 3 for a TessError of another kind, 2 when the save
        // went through.
        auto save = [&] {
            try {
                SaveSettingsFile(file, TwoPairs, Options(true, true, true));
            } catch (const TessError& e) {
                return e.Kind == row.kind ? 0 : 3;
            }
            return 2;
        };
        EXPECT_EQ(row.asOtherUser ? other.Run(save) : save(), 0);
        // In the link row the text lives in real.txt. Had the save replaced the link with a plain
        // file, is_symlink would be false and default.txt would be read, showing the changed text.
        EXPECT_EQ(t.Read(fs::is_symlink(file) ? "site/real.txt" : "site/default.txt"), before);
        Strings left = OthersIn(dir, "default.txt");
        // The link row put real.txt there itself, so it does not count as something left over; in
        // the other rows this removes nothing.
        left.erase(std::remove(left.begin(), left.end(), "real.txt"), left.end());
        EXPECT_EQ(left, Strings {});
    }
}

TEST(SettingsSave, AFullDiskIsToldAndLosesNothing)
{
    TempTree t;
    // Mounting needs rights that not every machine gives, so a disk that could not be made skips
    // the test instead of failing it.
    SmallDisk disk(t.At("small"), "64k");
    if (!disk.why.empty())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why << ")";
    const std::string file = disk.path + "/default.txt";
    // Has to be written before the disk is filled, or the old settings would find no room
    // themselves.
    t.Write("small/default.txt", "Find     :a\nRepl     :b\n");
    disk.FillUp("filler");
    // Each pair takes 29 bytes for its Find line and 27 for its Repl line, so 200 pairs make
    // 11,200 bytes, far more than the old file's few and more than the filled disk can take.
    std::vector<SavedPair> many(200, SavedPair { u"a longer find text", u"a longer replace" });
    // Starts as a kind the test does not expect, so a save that throws nothing cannot pass for
    // DiskFull.
    ErrorKind kind = ErrorKind::Other;
    try {
        SaveSettingsFile(file, many, Options(false, false, false));
        ADD_FAILURE() << "the save went through on a full disk";
    } catch (const TessError& e) {
        kind = e.Kind;
    }
    EXPECT_EQ(kind, ErrorKind::DiskFull);
    EXPECT_EQ(t.Read("small/default.txt"), "Find     :a\nRepl     :b\n");
    // The filler is the one other file allowed to remain; a half-written temporary file would show
    // up beside it.
    EXPECT_EQ(OthersIn(disk.path, "default.txt"), Strings { "filler" });
}

// The three options: 1 or 0, blanks around them trimmed; anything else told.
TEST(SettingsOptions, TheKeysTakeOneOrZero)
{
    // A key is the first ten characters, the colon among them. "MatchCase :1" therefore gives the
    // code "MatchCase " with a blank where the colon belongs, and is told as a wrong code, not as
    // a wrong value. Case counts as well.
    struct Row {
        const char* line;
        bool matchCase, wholeWord, allInLine;
        Strings boxes;
    } rows[] = {
        { "MatchCase:1", true, false, false, {} },
        { "WholeWord:1", false, true, false, {} },
        { "AllInLine:1", false, false, true, {} },
        { "MatchCase:  1  ", true, false, false, {} },
        { "MatchCase:0", false, false, false, {} },
        { "MatchCase:yes", false, false, false,
            { "Default Loading - Wrong value MatchCase:yes (1 or 0)" } },
        { "AllInLine:", false, false, false,
            { "Default Loading - Wrong value AllInLine: (1 or 0)" } },
        { "WholeWord:10", false, false, false,
            { "Default Loading - Wrong value WholeWord:10 (1 or 0)" } },
        { "WholeWord:-1", false, false, false,
            { "Default Loading - Wrong value WholeWord:-1 (1 or 0)" } },
        { "matchcase:1", false, false, false, { "Default Loading - Wrong code matchcase:" } },
        { "MatchCase :1", false, false, false, { "Default Loading - Wrong code MatchCase " } },
        { "#MatchCase:1", false, false, false, {} },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The option line stands ahead of a pair, so finding that pair in the list proves that a
        // wrong value or code does not stop the reading.
        WindowFixture w(true, std::string(row.line) + "\r\nFind     :a\r\nRepl     :b\r\n", true);
        EXPECT_EQ(Form1::ChkMatchCase->Value(), row.matchCase);
        EXPECT_EQ(Form1::ChkWholeWord->Value(), row.wholeWord);
        EXPECT_EQ(Form1::ChkAllInLine->Value(), row.allInLine);
        EXPECT_EQ(w.BoxTexts(), row.boxes);
        EXPECT_EQ(w.Pairs().size(), 1u); // the line after it is read as ever
    }
    // The last line of a key stands.
    WindowFixture w(true, "MatchCase:1\nMatchCase:0\nWholeWord:0\nWholeWord:1\n", true);
    EXPECT_FALSE(Form1::ChkMatchCase->Value());
    EXPECT_TRUE(Form1::ChkWholeWord->Value());
}

TEST(SettingsOptions, TheBoxesReachThePairsOfARun)
{
    // The find column is the text as a run compares it: folded to lower case unless matchCase is
    // on, so "Colour" becomes "colour" in three of the five rows. The replace text keeps its own
    // spelling in any case.
    struct Row {
        bool matchCase, wholeWord, allInLine;
        std::string find;
    } rows[] = {
        { false, false, false, "colour" },
        { true, false, false, "Colour" },
        { false, true, false, "colour" },
        { false, false, true, "colour" },
        { true, true, true, "Colour" },
    };
    for (const Row& row : rows) {
        WindowFixture w(true, "Find     :Colour\nRepl     :color\n", true);
        // The file names no option, so what reaches the pairs can only come from the boxes set
        // here after loading.
        Form1::ChkMatchCase->SetValue(row.matchCase);
        Form1::ChkWholeWord->SetValue(row.wholeWord);
        Form1::ChkAllInLine->SetValue(row.allInLine);
        // PairCount is shared state that is set from the list before PairsInUse is asked for the
        // pairs.
        PairCount = Form1::ListBox1->ListCount();
        std::vector<ReplacePair> pairs = PairsInUse();
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(U8(pairs[0].foldedFind), row.find);
        EXPECT_EQ(U8(pairs[0].replace), "color");
        EXPECT_EQ(pairs[0].how.matchCase, row.matchCase);
        EXPECT_EQ(pairs[0].how.wholeWord, row.wholeWord);
        EXPECT_EQ(pairs[0].how.allInLine, row.allInLine);
    }
}

// The start folder's default.txt, else the user's own under XDG_CONFIG_HOME
// (~/.config when it is unset); a save writes the one in use.
TEST(SettingsFileInUse, TheStartFolderFirstThenTheUsersOwn)
{
    // Every row loads, adds one entry and saves, so the file column names both where the pairs
    // were looked for and where the save must land.
    struct Row {
        const char* name;
        bool inStartFolder;
        bool inConfig;
        bool xdgUnset;
        Strings pairs;
        std::string file; // relative to the tree's root
    } rows[] = {
        { "both: the start folder's", true, true, false, { PairOf("here", "1") },
            "home/default.txt" },
        { "only the user's own", false, true, false, { PairOf("there", "2") },
            "config/tessaline/default.txt" },
        { "none: a save makes the user's own", false, false, false, {},
            "config/tessaline/default.txt" },
        { "XDG_CONFIG_HOME unset: ~/.config", false, false, true, {},
            "home/.config/tessaline/default.txt" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The form is loaded further down by hand, because the environment and the settings files
        // must be in place before Form_Load chooses a file.
        WindowFixture w(false);
        const char* home = std::getenv("HOME");
        // Copied into a string, since the pointer from getenv may no longer hold once setenv
        // changes the variable.
        const std::string homeBefore = home ? home : "";
        // Keeps ~/.config inside the temporary tree, so the row without XDG_CONFIG_HOME does not
        // reach the real home of whoever runs the tests.
        setenv("HOME", w.tree.home.c_str(), 1);
        if (row.xdgUnset)
            unsetenv("XDG_CONFIG_HOME");
        if (row.inStartFolder)
            w.tree.Write("home/default.txt", "Find     :here\nRepl     :1\n");
        if (row.inConfig)
            w.tree.Write("config/tessaline/default.txt", "Find     :there\nRepl     :2\n");
        Form1::Form_Load();
        EXPECT_EQ(w.Pairs(), row.pairs);
        // The path is settled on loading even when no such file exists yet; the save below then
        // creates it there.
        EXPECT_EQ(Form1::strSettingsFile, w.tree.At(row.file));
        Form1::ListBox1->AddItem(T(PairOf("new", "3").c_str()));
        Form1::PairsSave();
        EXPECT_EQ(w.BoxTexts(), Strings {});
        const std::string saved = w.tree.Read(row.file);
        EXPECT_NE(saved.find("Find     :new\nRepl     :3\n"), std::string::npos) << saved;
        // The count covers the loaded pairs and the added one: 2 in the first two rows, 1 in the
        // last two.
        EXPECT_EQ(U8(Form1::XMessage->GetText()),
            "Saved " + std::to_string(row.pairs.size() + 1) + " pairs to " + w.tree.At(row.file));
        EXPECT_TRUE(Form1::XMessage->Visible());
        // The environment belongs to the whole process, so both variables are set back before the
        // next row. The checks above are EXPECTs, which do not leave the test early and so let
        // these lines run.
        setenv("HOME", homeBefore.c_str(), 1);
        setenv("XDG_CONFIG_HOME", w.tree.config.c_str(), 1);
    }
}

namespace {

// The bytes with the lines of the folder and the mask left out.
std::string WithoutFolderAndMask(const std::string& bytes)
{
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t stop = bytes.find('\n', at);
        // A line includes its line feed; a last line without one reaches to the end of the bytes.
        // Either way stop lies beyond at, so the loop moves on.
        stop = stop == std::string::npos ? bytes.size() : stop + 1;
        const std::string line = bytes.substr(at, stop - at);
        // The mark is set aside just for the look at the key; a line that stays is copied with it.
        const std::string body = line.rfind("\xEF\xBB\xBF", 0) == 0 ? line.substr(3) : line;
        // When the line left out is the one carrying the mark, the mark itself is still copied. A
        // mark followed by "Drive    :z:" and a line end thus comes out as the bare mark, and a
        // lost mark would still be noticed.
        if (body.rfind("Drive    :", 0) != 0 && body.rfind("Directory:", 0) != 0
            && body.rfind("FileMask :", 0) != 0)
            out += line;
        else if (line.size() != body.size())
            out += "\xEF\xBB\xBF";
        at = stop;
    }
    return out;
}

} // namespace

// A file that begins with a UTF-8 byte order mark reads its first key as
// any other, in the start folder and in the user's own; Ctrl+S writes it
// back with the mark and every pair whole.
TEST(SettingsFileInUse, AByteOrderMarkIsNoPartOfTheFirstKey)
{
    const std::string bom = "\xEF\xBB\xBF";
    const std::string rest = "Find     :old\r\nRepl     :new\r\n";
    // The defaults describe a file holding just the old/new pair in the start folder, so a row
    // names what its first line changes. Designated initializers must keep the order of the
    // fields.
    struct Row {
        std::string lines; // behind the mark
        Strings boxes = {};
        Strings pairs = { PairOf("old", "new") };
        std::string dir = "c:\\";
        Strings omit = {};
        bool matchCase = false;
        std::string codePage = "";
    } rows[] = {
        { .lines = "Find     :a\r\nRepl     :b\r\n" + rest,
            .pairs = { PairOf("a", "b"), PairOf("old", "new") } },
        { .lines = "Drive    :z:\r\nDirectory:\\srv\r\n" + rest, .dir = "z:\\srv" },
        { .lines = "Directory:\\site\r\n" + rest, .dir = "c:\\site" },
        { .lines = "ExtToOmit:.bak\r\n" + rest, .omit = { ".bak" } },
        { .lines = "MatchCase:1\r\n" + rest, .matchCase = true },
        { .lines = "CodePage :windows-1250\r\n" + rest, .codePage = "windows-1250" },
        { .lines = "# my pairs\r\n" + rest },
        { .lines = "bogus\r\n" + rest, .boxes = { "Default Loading - Wrong code bogus" } },
        { .lines = "", .pairs = {} }, // the mark alone: an empty file
        { .lines = "\r\n" + rest, .boxes = { "Default Loading - Wrong code " } },
    };
    for (const char* file : { "home/default.txt", "config/tessaline/default.txt" })
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(file) + ": " + row.lines);
            WindowFixture w(false);
            // In this tree c: stands for home and z: for the root, so these two directories are
            // what \site on c: and \srv on z: need in order to exist.
            w.tree.MkDir("home/site");
            w.tree.MkDir("srv");
            const std::string before = bom + row.lines;
            w.tree.Write(file, before);
            Form1::Form_Load();
            EXPECT_EQ(w.BoxTexts(), row.boxes);
            EXPECT_EQ(w.Pairs(), row.pairs);
            EXPECT_EQ(U8(Form1::Dir1->Path()), row.dir);
            // The drive is the first two characters of the expected folder, such as "z:" of
            // "z:\srv".
            EXPECT_EQ(U8(Form1::Drive1->Drive()), row.dir.substr(0, 2));
            Strings omit;
            for (int i = 0; i < OmitCount; ++i)
                omit.push_back(U8(strOmit[i]));
            EXPECT_EQ(omit, row.omit);
            EXPECT_EQ(Form1::ChkMatchCase->Value(), row.matchCase);
            EXPECT_EQ(strCodePage, row.codePage);
            EXPECT_EQ(Form1::strSettingsFile, w.tree.At(file));
            // Drops the messages from loading, already checked, so that the next look at the boxes
            // sees those of the save alone.
            w.boxes.clear();
            Form1::PairsSave();
            EXPECT_EQ(w.BoxTexts(), Strings {});
            // The same bytes, but for the folder and the mask, which a save keeps too.
            const std::string after = w.tree.Read(file);
            // Saving adds or rewrites the folder and mask lines, so they are taken out of both
            // sides. For the file with the mark alone, both sides come down to the mark. Hex makes
            // differences in marks and line ends readable in a failure.
            EXPECT_EQ(Hex(WithoutFolderAndMask(after)), Hex(WithoutFolderAndMask(before)));
            EXPECT_EQ(after.substr(0, 3), bom);
            EXPECT_NE(after.find("FileMask :*.htm"), std::string::npos);
        }
}

TEST(SettingsFileInUse, AFailedSaveIsToldAndTheListStays)
{
    WindowFixture w(true, "Find     :a\nRepl     :b\n", true);
    // The file loads first and turns read-only afterwards, so the save is the step that meets the
    // refusal.
    chmod(w.tree.At("home/default.txt").c_str(), 0444);
    Form1::PairDelete(); // nothing selected: nothing goes
    Form1::ListBox1->SetListIndex(0);
    Form1::PairDelete();
    Form1::PairsSave();
    // An ASSERT, because the lines below index the first box and must not run when there is none.
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(
        w.boxes[0].text.rfind("The pairs were not saved to " + w.tree.At("home/default.txt"), 0),
        0u)
        << w.boxes[0].text;
    EXPECT_NE(w.boxes[0].text.find("is read-only"), std::string::npos) << w.boxes[0].text;
    EXPECT_EQ(w.tree.Read("home/default.txt"), "Find     :a\nRepl     :b\n");
    // The deletion stands in the list although the file still holds the pair, so the user's edits
    // survive and can be saved again.
    EXPECT_TRUE(w.Pairs().empty());
}

// Moving, deleting and inserting on the plain window, whose pair editor
// closes as soon as it opens.
TEST(PairListSteps, MoveDeleteInsert)
{
    WindowFixture w(true,
        "Find     :a\nRepl     :1\nFind     :b\nRepl     :2\nFind     :c\nRepl     :3\n", true);
    // Joins the find texts into one short string, so an order of three entries reads as "abc" or
    // "bca".
    auto finds = [&] {
        std::string s;
        for (std::int16_t i = 0; i < Form1::ListBox1->ListCount(); ++i)
            s += U8(Form1::fncGetFind(i));
        return s;
    };
    Form1::PairMove(1); // nothing selected
    EXPECT_EQ(finds(), "abc");
    Form1::ListBox1->SetListIndex(0);
    Form1::PairMove(-1); // at the top already
    EXPECT_EQ(finds(), "abc");
    Form1::PairMove(1);
    EXPECT_EQ(finds(), "bac");
    // The selection moves along with the entry, so the next PairMove takes the same one further:
    // "a" goes from place 0 to 1 and then to 2.
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 1);
    Form1::PairMove(1);
    EXPECT_EQ(finds(), "bca");
    Form1::PairMove(1); // at the bottom already
    EXPECT_EQ(finds(), "bca");
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 2);
    Form1::PairDelete();
    EXPECT_EQ(finds(), "bc");
    // Deleting "a" at index 2 leaves two entries, so the selection steps back to 1. Deleting at
    // index 0 below leaves it at 0, now on the entry that moved up.
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 1); // the last one, now
    Form1::ListBox1->SetListIndex(0);
    Form1::PairDelete();
    EXPECT_EQ(finds(), "c");
    EXPECT_EQ(Form1::ListBox1->ListIndex(), 0);
    // The plain editor keeps its empty boxes: an empty find adds nothing.
    Form1::PairInsert();
    EXPECT_EQ(finds(), "c");
    EXPECT_EQ(w.Pairs().size(), 1u);
}

TEST(GoToFolder, HostAndDrivePathsMoveTheListsOrAreTold)
{
    // Home lies inside the root, so a path below it fits both c: and z:. The rows expect the
    // closer drive, c:\site and not z:\home\site, also when the path gets there by way of "..".
    struct Row {
        const char* typed; // ROOT and HOME stand for the tree's
        std::string dir; // where Dir1 stands afterwards
        std::string told;
    } rows[] = {
        { "ROOT/srv/www", "z:\\srv\\www", "" },
        { "HOME/site/sub/", "c:\\site\\sub", "" },
        { "~/site", "c:\\site", "" },
        { "~", "c:\\", "" },
        { "c:\\site\\sub", "c:\\site\\sub", "" },
        { "C:/site", "c:\\site", "" },
        { "  z:\\srv  ", "z:\\srv", "" },
        { "site/sub", "c:\\site\\sub", "" }, // from the start folder
        { "ROOT/srv/../home/site", "c:\\site", "" },
        { "ROOT/nowhere", "c:\\", "The folder ROOT/nowhere does not exist." },
        { "c:\\nowhere", "c:\\", "The folder c:\\nowhere does not exist." },
        { "ROOT/srv/www/index.htm", "c:\\", "ROOT/srv/www/index.htm is a file, not a folder." },
        { "q:\\site", "c:\\", "The folder q:\\site lies under no drive of the drive table." },
        { "/", "c:\\", "The folder / lies under no drive of the drive table." },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        WindowFixture w;
        w.tree.Write("home/site/sub/in.htm", "x");
        w.tree.Write("srv/www/index.htm", "x");
        const char* home = std::getenv("HOME");
        const std::string homeBefore = home ? home : "";
        setenv("HOME", w.tree.home.c_str(), 1);
        std::string typed = row.typed;
        // Swaps the placeholder for the real path only at the start of the typed text. Once ROOT
        // is replaced the text begins with the tree's own path, so the HOME step leaves it alone.
        for (auto [from, to] : { std::pair<std::string, std::string> { "ROOT", w.tree.root },
                 { "HOME", w.tree.home } })
            if (typed.rfind(from, 0) == 0)
                typed = to + typed.substr(from.size());
        // Shown beforehand, so that finding it hidden afterwards is the work of GoToFolder.
        Form1::XMessage->SetVisible(true);
        const bool moved = Form1::GoToFolder(T(typed.c_str()));
        setenv("HOME", homeBefore.c_str(), 1);
        EXPECT_EQ(moved, row.told.empty());
        // Folder, drive and file list must agree after a move, and after a refusal all three must
        // still stand at c:\, where they began.
        EXPECT_EQ(U8(Form1::Dir1->Path()), row.dir);
        EXPECT_EQ(U8(Form1::Drive1->Drive()), row.dir.substr(0, 2));
        EXPECT_EQ(U8(Form1::File1->Path()), row.dir);
        // The tree's place differs from run to run, so the expected messages are written with ROOT
        // in its stead.
        EXPECT_EQ(w.BoxTextsFromRoot(), row.told.empty() ? Strings {} : Strings { row.told });
        if (moved && row.dir != "c:\\") // a move hides the message, as a double-click does
            EXPECT_FALSE(Form1::XMessage->Visible());
    }
}

// Saved and read back, every entry is the same entry, also one whose find
// text holds the separator; an entry no file can make is saved as the run
// cuts it.
TEST(PairListSteps, SavedEntriesReadBackTheSame)
{
    // Cutting the first entry at the first " | " would give "a" as its find text instead of "a |
    // b". The second pair has blanks at the outer ends, which are gone once it has been read and
    // saved.
    const std::string settings = "Find     :a | b\nRepl     :c\nFind     :  lead\nRepl     :x  \n";
    WindowFixture w(true, settings, true);
    const Strings before = w.Pairs();
    Form1::PairsSave();
    // The file named neither folder nor mask, so the first save adds these lines behind the pairs;
    // the second save puts its new pair ahead of them.
    const std::string place = "Drive    :c:\nDirectory:\\\nFileMask :*.htm\n";
    EXPECT_EQ(w.tree.Read("home/default.txt"),
        "Find     :a | b\nRepl     :c\nFind     :lead\nRepl     :x\n" + place);
    // The whole text counts as the find text and the replace text is empty, which is why the saved
    // pair has a bare Repl line.
    Form1::ListBox1->AddItem(u"no separator");
    Form1::PairsSave();
    EXPECT_EQ(w.tree.Read("home/default.txt"),
        "Find     :a | b\nRepl     :c\nFind     :lead\nRepl     :x\nFind     :no separator\n"
        "Repl     :\n"
            + place);
    // The list is emptied first, so the entries compared below come from the saved file alone.
    Form1::ListBox1->Clear();
    Form1::Carica_Default();
    EXPECT_EQ(w.Pairs(), (Strings { before[0], before[1], PairOf("no separator", "") }));
}
