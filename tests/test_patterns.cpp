#include "engine/file_change.h"
#include "engine/line_pairs.h"
#include "engine/replace.h"
#include "review/changes_list.h"
#include "tests/test_support.h"
#include "tests/window_fixture.h"
#include "text/errors.h"
#include "text/pattern.h"
#include "text/text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every character of these is in windows-1252 as in UTF-8 and UTF-16.
const char* const Words[] = { "Lorem", "ipsum", "café", "ÉTÉ", "über", "Ärger", "øre", "ça",
    "naïve", "2024-05-17", "1999-12", "LOREM", "lorem", "xx", "Ünd", "fin.", "a-b", "42" };
constexpr std::size_t WordCount = sizeof(Words) / sizeof(Words[0]);

// Lines of the words in many orders and spacings, each ending in LF; one
// word in three beyond ASCII, and some lines ASCII alone.
std::string GeneratedLines()
{
    std::string out;
    for (std::size_t i = 0; i < 240; ++i) {
        const std::size_t count = 1 + i % 6;
        for (std::size_t k = 0; k < count; ++k) {
            if (k > 0)
                out += (i + k) % 5 == 0 ? "  " : " ";
            out += Words[(i * 7 + k * 5 + i / 18) % WordCount];
        }
        if (i % 11 == 0)
            out += " ";
        out += "\n";
    }
    out += "the end é\n";
    return out;
}

std::string Command(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// What perl makes of `utf8` with its substitution `s/P/R/flags`, line by line.
std::string Perl(const TempTree& tree, const std::string& utf8, const std::string& substitution)
{
    tree.Write("perl/in.txt", utf8);
    tree.Write("perl/s.pl", "use utf8;\n" + substitution + ";\n");
    Command("perl -CSD -lpi " + tree.At("perl/s.pl") + " " + tree.At("perl/in.txt"));
    return tree.Read("perl/in.txt");
}

std::string Windows1252(const TempTree& tree, const std::string& utf8)
{
    tree.Write("perl/u.txt", utf8);
    return Command("iconv -f UTF-8 -t WINDOWS-1252 " + tree.At("perl/u.txt"));
}

std::vector<ReplacePair> PatternPair(const char* find, const char* replace, MatchOptions how)
{
    Text error;
    std::optional<ReplacePair> pair = PairOf(T(find), T(replace), how, true, error);
    EXPECT_TRUE(pair) << U8(error);
    return pair ? std::vector<ReplacePair> { *pair } : std::vector<ReplacePair> {};
}

MatchOptions All(bool matchCase = true)
{
    MatchOptions how;
    how.matchCase = matchCase;
    how.allInLine = true;
    return how;
}

MatchOptions First()
{
    MatchOptions how;
    how.matchCase = true;
    return how;
}

} // namespace

// A pattern rewrites a file as perl's substitution does, in UTF-8,
// windows-1252 and UTF-16, with match case on and off, every occurrence
// and the first, with and without a prefix to find lines by.
TEST(Patterns, RewriteAsPerlSubstitutes)
{
    WindowFixture w;
    struct Row {
        const char* find;
        const char* replace;
        MatchOptions how;
        const char* perl;
    } rows[] = {
        { "Lorem ([a-z]+)", "$1 Lorem", All(), "s/Lorem ([a-z]+)/$1 Lorem/g" },
        { "Lorem ([a-z]+)", "<$1>", All(false), "s/Lorem ([a-z]+)/<$1>/gi" },
        { "lorem", "L", All(false), "s/lorem/L/gi" },
        { "[0-9]{4}-[0-9]{2}", "DATE", All(), "s/[0-9]{4}-[0-9]{2}/DATE/g" },
        { "(\\w+)é", "é$1", All(false), "s/(\\w+)é/é$1/gi" },
        { "ü+", "U", All(false), "s/ü+/U/gi" },
        { "\\b(\\w)(\\w*)\\b", "$2$1", All(), "s/\\b(\\w)(\\w*)\\b/$2$1/g" },
        { "x*", "-", All(), "s/x*/-/g" },
        { "r*", "+", All(false), "s/r*/+/gi" },
        { "(?<w>[äÄø]\\w*)", "[${w}]", All(), "s/(?<w>[äÄø]\\w*)/[$+{w}]/g" },
        { "^\\s*", ">", All(), "s/^\\s*/>/g" },
        { "\\s+$", "", All(), "s/\\s+$//g" },
        { "(\\S+) (\\S+)", "$2 $1", First(), "s/(\\S+) (\\S+)/$2 $1/" },
        { "É", "e", First(), "s/É/e/" },
        { "é", "e", {}, "s/é/e/i" },
        // No prefix, but a character that every line matched holds: those
        // lines are found by it, a letter in either case.
        { "(\\w+)(?i)M\\b", "[$1]", All(), "s/(\\w+)(?i)M\\b/[$1]/g" },
        { "(\\w+)m\\b", "[$1]", All(false), "s/(\\w+)m\\b/[$1]/gi" },
        { "[a-z]+\\.", "!", All(), "s/[a-z]+\\./!/g" },
    };
    const std::string lines = GeneratedLines();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.find);
        const std::vector<ReplacePair> pairs = PatternPair(row.find, row.replace, row.how);
        const std::string want = Perl(w.tree, lines, row.perl);
        ASSERT_NE(want, "");
        const std::string ansiIn = Windows1252(w.tree, lines);
        const std::string ansiWant = Windows1252(w.tree, want);
        struct File {
            const char* encoding;
            std::string in;
            std::string want;
        } files[] = {
            { "UTF-8", lines, want },
            { "windows-1252", ansiIn, ansiWant },
            { "UTF-16LE", "\xFF\xFE" + Utf16Bytes(T(lines.c_str()), false),
                "\xFF\xFE" + Utf16Bytes(T(want.c_str()), false) },
        };
        for (const File& file : files) {
            SCOPED_TRACE(file.encoding);
            w.tree.Write("home/f.txt", file.in);
            FileChange change;
            EXPECT_EQ(RewriteAt(u"c:\\f.txt", pairs, false, change), want != lines);
            EXPECT_TRUE(w.tree.Read("home/f.txt") == file.want)
                << testing::PrintToString(w.tree.Read("home/f.txt").substr(0, 300)) << "\n"
                << testing::PrintToString(file.want.substr(0, 300));
        }
    }
}

// The replacement's $ forms, each against what it stands for.
TEST(Patterns, ReplacementDollarForms)
{
    struct Row {
        const char* find;
        const char* replace;
        const char* line;
        const char* want;
    } rows[] = {
        { "(a)(b)", "$2$1", "ab", "ba" },
        { "(a)(b)?", "[$2]", "a", "[]" },
        { "(a)", "$9", "a", "" },
        { "(?<x>é)", "${x}${x}", "é", "éé" },
        { "(?<x>a)", "${y}", "a", "${y}" },
        { "(?<x>a)", "${x", "a", "${x" },
        { "a", "$$", "a", "$" },
        { "a", "$$1", "a", "$1" },
        { "a", "$x", "a", "$x" },
        { "a", "$0", "a", "$0" },
        { "a", "5$", "a", "5$" },
        { "(a)", "$10", "a", "a0" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.replace);
        Text line = T(row.line);
        ApplyPairs(line, PatternPair(row.find, row.replace, All()));
        EXPECT_EQ(U8(line), row.want);
    }
}

// A pattern that does not compile is told with PCRE2's message and where.
TEST(Patterns, ABadPatternIsToldWithItsOffset)
{
    struct Row {
        const char* find;
        const char* told;
    } rows[] = {
        { "a(b", "the pattern \"a(b\" is not valid: missing closing parenthesis (at offset 3)" },
        { "x{2,1}",
            "the pattern \"x{2,1}\" is not valid: numbers out of order in {} quantifier "
            "(at offset 5)" },
        { "(?<n>a",
            "the pattern \"(?<n>a\" is not valid: missing closing parenthesis "
            "(at offset 6)" },
    };
    for (const Row& row : rows) {
        Text error;
        EXPECT_FALSE(PairOf(T(row.find), u"r", All(), true, error));
        EXPECT_EQ(U8(error), row.told);
    }
    // A literal text with the same characters is no pattern.
    Text error;
    EXPECT_TRUE(PairOf(u"a(b", u"r", All(), false, error));
}

// A pattern that runs away on a line meets the limits: the file is left as
// it was, told with the line, and other files are rewritten.
TEST(Patterns, ARunawayPatternLeavesItsFile)
{
    WindowFixture w;
    const std::string runaway = "aaa\n" + std::string(40, 'a') + "b\naaa\n";
    const std::vector<ReplacePair> pairs = PatternPair("(a+)+$", "x", All());
    for (const bool preview : { true, false }) {
        w.tree.Write("home/f.txt", runaway);
        FileChange change;
        try {
            RewriteAt(u"c:\\f.txt", pairs, preview, change);
            ADD_FAILURE() << "not left";
        } catch (const TessError& e) {
            EXPECT_EQ(U8(e.Description), "the pattern took too long on line 2; left as it is");
        }
        EXPECT_EQ(w.tree.Read("home/f.txt"), runaway);
    }
    w.tree.Write("home/g.txt", "aaa\nbaa\n");
    FileChange change;
    EXPECT_TRUE(RewriteAt(u"c:\\g.txt", pairs, false, change));
    EXPECT_EQ(w.tree.Read("home/g.txt"), "x\nbx\n");
}

// The case shape a replacement takes from what it replaces.
TEST(KeepCase, TheReplacementTakesTheCaseShape)
{
    struct Row {
        const char* matched;
        const char* replace;
        const char* want;
    } rows[] = {
        { "colour", "hue", "hue" },
        { "COLOUR", "hue", "HUE" },
        { "Colour", "hue", "Hue" },
        { "CoLoUr", "hue", "hue" },
        { "cOLOUR", "Hue", "Hue" },
        { "COLOUR", "Über", "ÜBER" },
        { "été", "Ärger", "ärger" },
        { "Été", "ärger", "Ärger" },
        { "ÉTÉ", "ärger", "ÄRGER" },
        { "A", "hue", "HUE" },
        { "a", "HUE", "hue" },
        { "42", "HuE", "HuE" },
        { "Colour-2", "new hue", "New hue" },
        { "COLOUR", "", "" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(U8(KeepCase(T(row.matched), T(row.replace))), row.want) << row.matched;
}

// Keep case on literal texts and patterns, in a file, by every path a line
// may take.
TEST(KeepCase, LiteralsAndPatternsInFiles)
{
    WindowFixture w;
    MatchOptions keep = All(false);
    keep.keepCase = true;
    Text error;
    const std::vector<ReplacePair> literal { *PairOf(u"colour", u"hue", keep, false, error) };
    const std::vector<ReplacePair> pattern { *PairOf(u"col(o|ou)r", u"h$1e", keep, true, error) };
    struct Row {
        const char* name;
        const std::vector<ReplacePair>& pairs;
        std::string in;
        std::string out;
    } rows[] = {
        { "literal, ASCII", literal, "Colour COLOUR colour\n", "Hue HUE hue\n" },
        { "literal, beyond ASCII", literal, "café Colour COLOUR colour\n", "café Hue HUE hue\n" },
        { "literal, windows-1252", literal, "caf\xE9 Colour COLOUR colour\n",
            "caf\xE9 Hue HUE hue\n" },
        { "pattern, ASCII", pattern, "Color COLOUR colour\n", "Hoe HOUE houe\n" },
        { "pattern, UTF-16", pattern, "\xFF\xFE" + Utf16Bytes(u"Color é\n", false),
            "\xFF\xFE" + Utf16Bytes(u"Hoe é\n", false) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        w.tree.Write("home/f.txt", row.in);
        FileChange change;
        EXPECT_TRUE(RewriteAt(u"c:\\f.txt", row.pairs, false, change));
        EXPECT_EQ(w.tree.Read("home/f.txt"), row.out);
    }
}

// What a pattern matched is marked in a line as a literal text's stretch is.
TEST(Patterns, MatchedStretchesAreMarked)
{
    WindowFixture w;
    w.tree.Write("home/f.txt", "a 2024-05 and 1999-12 é\nnone\n");
    const std::vector<ReplacePair> pairs = PatternPair("[0-9]{4}-([0-9]{2})", "$1", All());
    FileChange change;
    ASSERT_TRUE(RewriteAt(u"c:\\f.txt", pairs, true, change));
    EXPECT_EQ(change.linesChanged, 1);
    const std::vector<LineChange> lines = MarkedLinesOf(change, u"c:\\f.txt", pairs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(U8(lines[0].before), "a «2024-05» and «1999-12» é");
    EXPECT_EQ(U8(lines[0].after), "a «05» and «12» é");
}

// A run's record kept for a restart holds its pairs' patterns and keep case:
// read back, a pattern is compiled again and finds as it did.
TEST(Patterns, TheRunsNotesKeepThePatternAndKeepCase)
{
    RunRecord run;
    MatchOptions how = All(false);
    how.keepCase = true;
    run.pairs = PatternPair("col(o|ou)r", "h$1e", how);
    Text error;
    run.pairs.push_back(*PairOf(u"tea", u"coffee", All(), false, error));
    RunRecord back;
    ASSERT_TRUE(RunFromNotes(RunNotesOf(run), back));
    ASSERT_EQ(back.pairs.size(), 2u);
    ASSERT_TRUE(back.pairs[0].pattern);
    EXPECT_TRUE(back.pairs[0].how.keepCase);
    EXPECT_FALSE(back.pairs[1].pattern);
    EXPECT_FALSE(back.pairs[1].how.keepCase);
    Text line = u"Colour tea COLOR";
    ApplyPairs(line, back.pairs);
    EXPECT_EQ(U8(line), "Houe coffee HOE");
}
