/*
 * Writes a settings text to default.txt in a temporary tree, loads it through the form and
 * compares what arrived: the message boxes, the pair list, the omit fragments, the drive, the
 * folder and the code page. Most cases are rows of one parameterised test; the tests after it
 * cover an absent file, a read that fails midway and a fallback drive that is refused too. Results
 * are read from the static controls of Form1 and the globals of Modulo1, so a WindowFixture has to
 * exist before any loading call. Drives and folders a row names must be in place before Form_Load
 * runs.
 */
#include "files/fault_hook.h"
#include "files/paths.h"
#include "settings/carica_default.h"
#include "state/modulo1.h"
#include "tests/window_fixture.h"
#include "ui/form1.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace Modulo1;
using Strings = std::vector<std::string>;

namespace {

// The text may hold at most 35 bytes: the subtraction is unsigned, so 36 would wrap to a huge
// count and the string constructor would throw. Bytes are counted, not characters, which is why
// the row with 33 letters and a four-byte character (37 bytes) writes its find text out by hand.
std::string Pad(const std::string& s) { return s + std::string(35 - s.size(), ' '); }
// The shape of a list entry: 35 columns, the three of the separator, 35 more, so 73 for plain
// ASCII texts.
std::string PairOf(const std::string& find, const std::string& replace)
{
    return Pad(find) + " | " + Pad(replace);
}

// A box shows this text and then at most the first ten characters of the refused line: "find
// :abc" is told as "find     :", the eight characters of "Find:abc" whole, and an empty line adds
// nothing after the final blank.
const std::string Wrong = "Default Loading - Wrong code ";

// The defaults describe a load that found nothing to change, so a row states just what differs.
// Rows are filled by position or by designated names, and both depend on the order of the fields.
struct Row {
    const char* name;
    std::string settings;
    // Compared as a whole list, so the order in which the boxes came up counts too.
    Strings boxes;
    Strings pairs = {};
    Strings omit = {};
    std::string drive = "c:";
    std::string dir = "c:\\";
    std::string codePage = ""; // as the reading gives it
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The last line gets its CR LF as well. An additional "" in the list therefore makes a real empty
// line, which the loader reports.
std::string Lines(std::initializer_list<std::string> lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\r\n";
    return s;
}

// The two blanks after the colon are not part of the value; OmitValues expects "v1" without them.
std::string OmitLines(int count)
{
    std::string s;
    for (int i = 1; i <= count; ++i)
        s += "ExtToOmit:  v" + std::to_string(i) + "\r\n";
    return s;
}

// What OmitLines should leave behind. The row with 51 lines expects 50 values here and finds v51
// in the box text.
Strings OmitValues(int count)
{
    Strings v;
    for (int i = 1; i <= count; ++i)
        v.push_back("v" + std::to_string(i));
    return v;
}

const std::string Forty(40, 'f');
// 35 and 36 are the two sides of the length limit: F35 is taken as a pair, F36 is told and left
// out.
const std::string F35(35, 'f');
const std::string F36(36, 'f');
const std::string R36(36, 'r');
// The line is given with its key and its trimmed value. Blanks around a value do not count towards
// the limit, so 36 letters between blanks are told without those blanks.
std::string TooLong(const std::string& line)
{
    return "Default Loading - " + line + " is longer than 35 characters; the pair is left out";
}

} // namespace

class SettingsFile : public testing::TestWithParam<Row> { };

TEST_P(SettingsFile, Loads)
{
    const Row& row = GetParam();
    // The test calls Form_Load itself, because the folders and drive d: made below have to exist
    // before the Drive and Directory lines are read.
    WindowFixture w(false, row.settings, true);
    // Drive c: stands for the tree's home, so this folder is c:\work. The one below becomes
    // d:\work as soon as d: is given its root.
    w.tree.MkDir("home/work");
    w.tree.MkDir("d/work");
    SetDriveRoot(u'd', w.tree.At("d"));
    Form1::Form_Load();

    EXPECT_EQ(w.BoxTexts(), row.boxes);
    for (const Box& b : w.boxes) {
        EXPECT_EQ(b.title, "Tessaline");
        // Problems in the settings are told while the window is not yet on the screen.
        EXPECT_FALSE(b.windowShown);
    }
    EXPECT_EQ(w.Pairs(), row.pairs);
    Strings gotOmit;
    // OmitCount bounds the valid part of strOmit; entries past it are not looked at.
    for (int i = 0; i < OmitCount; ++i)
        gotOmit.push_back(U8(strOmit[i]));
    EXPECT_EQ(gotOmit, row.omit);
    EXPECT_EQ(U8(Form1::Drive1->Drive()), row.drive);
    EXPECT_EQ(U8(Form1::Dir1->Path()), row.dir);
    EXPECT_EQ(U8(Form1::File1->Path()), row.dir); // the file list follows
    EXPECT_EQ(strSeparator.value, u" | ");
    // This is a reading of its own, made after the boxes were compared, so that comparison covers
    // Form_Load alone.
    EXPECT_EQ(ReadDefaultSettings().codePage, row.codePage);
}

// Some rows need tracing. In "mixed line ends" the LF after "Repl     :d" ends that line and the
// lone CR behind it ends an empty one, hence the one box. In "drive given twice" the directory
// value is put behind the current drive, giving "d:d:\work", and the load falls back to c:\. A
// line whose first ten characters are blank passes silently, while three blanks alone are told.
INSTANTIATE_TEST_SUITE_P(Rows, SettingsFile,
    testing::Values(Row { "empty", "", {} },
        Row { "final empty line", Lines({ "Find     :a", "Repl     :b", "" }), { Wrong },
            { PairOf("a", "b") } },
        Row { "blank and short lines", Lines({ "", "   ", "          ", "             x", "Repl" }),
            { Wrong, Wrong + "   ", Wrong + "Repl" } },
        Row { "comments", Lines({ "#Find     :a", "   #x", "          #y" }), { Wrong + "   #x" } },
        Row { "lower-case key", Lines({ "find     :abc" }), { Wrong + "find     :" } },
        Row { "key without blanks", Lines({ "Find:abc" }), { Wrong + "Find:abc" } },
        Row { "values trimmed", Lines({ "Find     :   abc   ", "Repl     :  x y  " }), {},
            { PairOf("abc", "x y") } },
        Row { "tabs stay", Lines({ "Find     :\tabc", "Repl     :x\t" }), {},
            { PairOf("\tabc", "x\t") } },
        Row { "40 characters told, not cut", Lines({ "Find     :" + Forty, "Repl     :" + Forty }),
            { TooLong("Find     :" + Forty), TooLong("Repl     :" + Forty) } },
        Row { "36-character find left out",
            Lines({ "Find     :  " + F36 + "  ", "Repl     :x", "Find     :a", "Repl     :b" }),
            { TooLong("Find     :" + F36) }, { PairOf("a", "b") } },
        Row { "35-character texts taken", Lines({ "Find     :" + F35, "Repl     :" + F35 + "  " }),
            {}, { F35 + " | " + F35 } },
        Row { "36-character replace left out", Lines({ "Find     :a", "Repl     :" + R36 }),
            { TooLong("Repl     :" + R36) } },
        Row { "a later find stands for a find too long",
            Lines({ "Find     :" + F36, "Find     :b", "Repl     :c" }),
            { TooLong("Find     :" + F36) }, { PairOf("b", "c") } },
        Row { "a character beyond U+FFFF counts two",
            Lines({ "Find     :" + std::string(34, 'f') + "\xF0\x9F\x98\x80", "Repl     :x",
                "Find     :" + std::string(33, 'f') + "\xF0\x9F\x98\x80", "Repl     :y" }),
            { TooLong("Find     :" + std::string(34, 'f') + "\xF0\x9F\x98\x80") },
            { std::string(33, 'f') + "\xF0\x9F\x98\x80 | " + Pad("y") } },
        Row { .name = "code page",
            .settings = Lines({ "CodePage : windows-1250 " }),
            .boxes = {},
            .codePage = "windows-1250" },
        Row { .name = "unknown code page",
            .settings = Lines({ "CodePage :windows-1250", "CodePage :no-such-page", "Find     :a",
                "Repl     :b" }),
            .boxes = { "Code page no-such-page not known, use 'windows-1252' instead" },
            .pairs = { PairOf("a", "b") } },
        Row { .name = "code page not of 8 bits",
            .settings = Lines({ "CodePage :UTF-16", "CodePage :ISO-8859-2" }),
            .boxes = { "Code page UTF-16 is not an 8-bit code page, use 'windows-1252' instead" },
            .codePage = "ISO-8859-2" },
        Row { .name = "code page key needs its blank",
            .settings = Lines({ "CodePage:windows-1250" }),
            .boxes = { Wrong + "CodePage:w" } },
        Row { "replace without find", Lines({ "Repl     :xyz" }), {}, { PairOf("", "xyz") } },
        Row { "find with empty replace", Lines({ "Find     :abc", "Repl     :" }), {},
            { PairOf("abc", "") } },
        Row { "later find wins", Lines({ "Find     :a", "Find     :b", "Repl     :c" }), {},
            { PairOf("b", "c") } },
        Row { "find without replace adds nothing", Lines({ "Find     :a" }), {}, {} },
        Row { "pairs in file order",
            Lines({ "Find     :1", "Repl     :one", "Find     :2", "Repl     :two" }), {},
            { PairOf("1", "one"), PairOf("2", "two") } },
        Row { "separator inside find", Lines({ "Find     :a | b", "Repl     :c" }), {},
            { PairOf("a | b", "c") } },
        Row { "CR alone ends lines", "Find     :a\rRepl     :b\r", {}, { PairOf("a", "b") } },
        Row { "LF alone ends lines", "Find     :a\nRepl     :b\n", {}, { PairOf("a", "b") } },
        Row { "written with LF",
            "# made on Linux\nFind     :Colour\nRepl     :color\nDrive    :d:\n"
            "Directory:\\work\nExtToOmit:.bak\n\n",
            { Wrong }, { PairOf("Colour", "color") }, { ".bak" }, "d:", "d:\\work" },
        Row { "mixed line ends, no final one",
            "Find     :a\nRepl     :b\r\nFind     :c\rRepl     :d\n\rExtToOmit:x", { Wrong },
            { PairOf("a", "b"), PairOf("c", "d") }, { "x" } },
        Row { "missing drive then directory", Lines({ "Drive    :q:", "Directory:\\work" }),
            { "Drive q: not found, use 'C:' instead" }, {}, {}, "c:", "c:\\work" },
        Row { "drive and directory", Lines({ "Drive    :d:", "Directory:\\work" }), {}, {}, {},
            "d:", "d:\\work" },
        Row { "blank after the colon of a drive", Lines({ "Drive    : d:", "Directory: \\work" }),
            {}, {}, {}, "d:", "d:\\work" },
        Row { "drive given twice", Lines({ "Drive    :d:", "Directory:d:\\work" }),
            { "Directory d:d:\\work not found, use 'C:\\' instead" }, {}, {}, "c:", "c:\\" },
        Row { "missing directory", Lines({ "Directory:c:\\nowhere" }),
            { "Directory c:\\nowhere not found, use 'C:\\' instead" } },
        Row { "directory on a missing drive",
            Lines({ "Directory:q:\\work", "Find     :a", "Repl     :b" }),
            { "Drive  not found, use 'C:' instead",
                "Device unavailable: drive q: is not in the drive table error number 68" },
            { PairOf("a", "b") } },
        Row { "50 omit fragments and one more", OmitLines(51),
            { "Maximum number of exstention of file not to be considered loaded. Rest of them will "
              "not be "
              "used.\r\nv51 Estention will be discarted" },
            {}, OmitValues(50) },
        Row { "empty omit fragment", Lines({ "ExtToOmit:", "ExtToOmit:  .bak  " }), {}, {},
            { "", ".bak" } }),
    [](const testing::TestParamInfo<Row>& info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name, and the names
        // must differ. Two row names that differ just in punctuation, such as "a b" and "a-b",
        // would collide here.
        std::string name;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(SettingsFileAbsent, NoFileOrNoPlainFileIsSilent)
{
    for (int variant = 0; variant < 2; ++variant) {
        WindowFixture w(false);
        // In the second variant the name exists but belongs to a directory, which has to count as
        // no settings file.
        if (variant == 1)
            w.tree.MkDir("home/default.txt");
        Form1::Form_Load();
        EXPECT_TRUE(w.boxes.empty()) << variant;
        EXPECT_TRUE(w.Pairs().empty());
        EXPECT_EQ(OmitCount, 0);
        EXPECT_EQ(U8(Form1::Dir1->Path()), "c:\\");
        EXPECT_EQ(strSeparator.value, u" | ");
    }
}

TEST(SettingsFileUnreadable, ToldOnceAndWhatWasReadStands)
{
    WindowFixture w(false);
    std::string settings = "Find     :a\r\nRepl     :b\r\n";
    // The file must be longer than one read can take, so that the first pair arrives with the
    // first read and the late pair lies behind the failing one.
    while (settings.size() < 600 * 1024)
        settings += "# filler comment line to pass the read buffer\r\n";
    settings += "Find     :late\r\nRepl     :never\r\n";
    w.tree.Write("home/default.txt", settings);
    int reads = 0;
    SetFaultHook([&](FaultStep step, const std::string& path) {
        // The counter stands last in the condition, so it moves only for reads of default.txt. The
        // second of them fails.
        return step == FaultStep::Read && path.find("default.txt") != std::string::npos
            && ++reads == 2;
    });
    Form1::Form_Load();
    // The hook refers to the local counter and must not outlive this test.
    SetFaultHook(nullptr);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_NE(w.boxes[0].text.find("error number 57"), std::string::npos) << w.boxes[0].text;
    EXPECT_EQ(w.Pairs(), Strings { PairOf("a", "b") });
}

TEST(SettingsFileRecovery, ARecoveryThatFailsIsToldOnceAndLoadingGoesOn)
{
    WindowFixture w(false);
    w.tree.Write("home/default.txt", "Drive    :q:\r\nFind     :a\r\nRepl     :b\r\n");
    SetDriveRoot(u'z', w.tree.home); // the window stays on a drive that remains
    // The window has to leave c: before that drive is taken away in the next step.
    Form1::Drive1->SetDrive(u"z:");
    SetDriveRoot(u'c', ""); // now "c:" is refused as well
    // Called directly, so the window starts from z:. The Drive line fails on q:, the fallback to
    // c: fails as well, and the pair after it must still be loaded.
    Form1::Carica_Default();
    EXPECT_EQ(w.BoxTexts(),
        (Strings {
            "Drive q: not found, use 'C:' instead", "Device unavailable: c: error number 68" }));
    EXPECT_EQ(w.Pairs(), Strings { PairOf("a", "b") });
    // With both drives refused, the selection stays where it was before the load.
    EXPECT_EQ(U8(Form1::Drive1->Drive()), "z:");
}
