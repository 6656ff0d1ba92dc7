#include "batch/rewrite_pool.h"
#include "controls/form_controls.h"
#include "engine/byte_search.h"
#include "engine/file_change.h"
#include "engine/replace.h"
#include "engine/work_directory.h"
#include "files/fault_hook.h"
#include "files/paths.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "text/encoding.h"
#include "text/errors.h"
#include "text/text.h"
#include "ui/btn_go.h"
#include "ui/pair_list.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Modulo1;
namespace fs = std::filesystem;

namespace {

using PairList = std::vector<std::pair<Text, Text>>;

void SetPairs(const PairList& pairs)
{
    Form1::ListBox1->Clear();
    strSeparator = u" | ";
    for (const auto& [find, replace] : pairs) {
        strFind = find;
        strRepl = replace;
        Form1::ListBox1->AddItem(JoinedPairEntry());
    }
    PairCount = float(Form1::ListBox1->ListCount());
}

// The file rewritten with the pair list's pairs as a Go over that one file
// rewrites it: true when its new content is in place.
bool ReplaceIn(const Text& path)
{
    FileChange change;
    return RewriteAt(path, PairsInUse(), false, change, strCodePage);
}

// Rewrites home/f.txt holding `bytes`: true when it changed.
bool Rewrite(WindowFixture& w, const std::string& bytes)
{
    w.tree.Write("home/f.txt", bytes);
    return ReplaceIn(u"c:\\f.txt");
}

struct Stat {
    struct stat st { };
    explicit Stat(const std::string& host) { EXPECT_EQ(lstat(host.c_str(), &st), 0) << host; }
};

// A time long past, which any write replaces by the present one.
const timespec PastTimes[2] = { { 1000000000, 123456789 }, { 1100000000, 987654321 } };

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file's bytes, and whether the rewrite left the file itself alone (its
// inode, its modification time set in the past, its change time), for a
// table of cases through the real rewriter.
struct Outcome {
    std::string bytes;
    bool replaced;
    bool untouched;
};

Outcome RewriteAndWatch(WindowFixture& w, const std::string& bytes)
{
    w.tree.Write("home/f.txt", bytes);
    const std::string host = w.tree.At("home/f.txt");
    EXPECT_EQ(utimensat(AT_FDCWD, host.c_str(), PastTimes, 0), 0);
    const Stat before(host);
    Outcome o;
    o.replaced = ReplaceIn(u"c:\\f.txt");
    const Stat after(host);
    o.bytes = w.tree.Read("home/f.txt");
    o.untouched = after.st.st_ino == before.st.st_ino && SameTime(after.st.st_mtim, PastTimes[1])
        && SameTime(after.st.st_ctim, before.st.st_ctim);
    return o;
}

// The pairs of a row with its options, the find text folded unless the case
// must match.
std::vector<ReplacePair> PairsWith(const PairList& list, MatchOptions how)
{
    std::vector<ReplacePair> pairs;
    for (const auto& [find, replace] : list)
        pairs.push_back({ how.matchCase ? find : FoldText(find), replace, how });
    return pairs;
}

// The lines of `bytes` as the reader ends them, each with its line end.
std::vector<std::pair<std::string, std::string>> SplitLines(const std::string& bytes)
{
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t from = 0;
    while (from < bytes.size()) {
        std::size_t at = bytes.find_first_of("\r\n", from);
        if (at == std::string::npos) {
            lines.emplace_back(bytes.substr(from), "");
            break;
        }
        const std::size_t endLength = bytes.compare(at, 2, "\r\n") == 0 ? 2 : 1;
        lines.emplace_back(bytes.substr(from, at - from), bytes.substr(at, endLength));
        from = at + endLength;
    }
    return lines;
}

// A rewrite worked out line by line over the decoded text, each line
// searched, replaced and encoded whole.
struct TextRewrite {
    std::string bytes;
    std::int64_t linesChanged = 0;
    std::vector<std::int64_t> numbersKept;
};

// The character that ends just before `end` or begins at `begin`, a pair
// taken whole; 0 for none, or for half a pair alone.
char32_t CharBefore(const Text& text, std::size_t end)
{
    if (end == 0)
        return 0;
    const char16_t c = text[end - 1];
    if (IsLowSurrogate(c) && end >= 2 && IsHighSurrogate(text[end - 2]))
        return 0x10000 + ((char32_t(text[end - 2]) - 0xD800) << 10) + (c - 0xDC00);
    return IsHighSurrogate(c) || IsLowSurrogate(c) ? 0 : c;
}

char32_t CharAt(const Text& text, std::size_t begin)
{
    if (begin >= text.size())
        return 0;
    const char16_t c = text[begin];
    if (IsHighSurrogate(c) && begin + 1 < text.size() && IsLowSurrogate(text[begin + 1]))
        return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[begin + 1] - 0xDC00);
    return IsHighSurrogate(c) || IsLowSurrogate(c) ? 0 : c;
}

// One pair on one line by a plain loop over every start, as its options
// say; true if it found its text.
bool NaiveApplied(Text& text, const ReplacePair& pair)
{
    const Text& find = pair.foldedFind;
    const MatchOptions& how = pair.how;
    if (find.empty()) {
        if (text.empty())
            return false;
        text.insert(0, pair.replace);
        return true;
    }
    auto found = [&](std::size_t i) {
        const std::size_t end = i + find.size();
        for (std::size_t k = 0; k < find.size(); ++k)
            if (how.matchCase ? text[i + k] != find[k] : FoldChar(text[i + k]) != find[k])
                return false;
        if ((i > 0 && IsLowSurrogate(text[i]) && IsHighSurrogate(text[i - 1]))
            || (end < text.size() && IsLowSurrogate(text[end]) && IsHighSurrogate(text[end - 1])))
            return false;
        return !how.wholeWord
            || (!IsWordChar(CharBefore(text, i)) && !IsWordChar(CharAt(text, end)));
    };
    Text out;
    std::size_t copied = 0;
    bool any = false;
    for (std::size_t i = 0; i + find.size() <= text.size();) {
        if (!found(i)) {
            ++i;
            continue;
        }
        out += text.substr(copied, i - copied) + pair.replace;
        copied = i = i + find.size();
        any = true;
        if (!how.allInLine)
            break;
    }
    if (any)
        text = out + text.substr(copied);
    return any;
}

TextRewrite RewrittenAsText(const std::string& bytes, const std::vector<ReplacePair>& pairs)
{
    TextRewrite r;
    std::int64_t number = 0;
    for (const auto& [line, end] : SplitLines(bytes)) {
        ++number;
        Text text = FromUtf8(line);
        bool changed = false;
        for (const ReplacePair& pair : pairs) {
            const MatchOptions& how = pair.how;
            if (how.matchCase || how.wholeWord || how.allInLine) {
                changed = NaiveApplied(text, pair) || changed;
                continue;
            }
            const std::int64_t p = PositionOfFolded(text, pair.foldedFind);
            if (p == 0)
                continue;
            text.replace(std::size_t(p - 1), pair.foldedFind.size(), pair.replace);
            changed = true;
        }
        r.bytes += ToUtf8(text) + end;
        if (changed) {
            ++r.linesChanged;
            r.numbersKept.push_back(number);
        }
    }
    return r;
}

std::vector<std::int64_t> NumbersKept(const FileChange& change)
{
    return ChangedLineNumbers(change);
}
} // namespace

TEST(Rewriter, ReplacesTheFirstOccurrenceOfEachPairInEachLine)
{
    WindowFixture w;
    struct Row {
        const char* name;
        PairList pairs;
        std::string in;
        std::string out;
        bool replaced;
    } rows[] = {
        { "first occurrence only", { { u"a", u"x" } }, "aaa\r\n", "xaa\r\n", true },
        { "chained pairs", { { u"a", u"b" }, { u"b", u"c" } }, "a\r\n", "c\r\n", true },
        { "chained pairs reversed", { { u"b", u"c" }, { u"a", u"b" } }, "a\r\n", "b\r\n", true },
        { "replace holds find", { { u"a", u"aa" } }, "a\r\n", "aa\r\n", true },
        { "case of find ignored", { { u"abc", u"xyz" } }, "Hello ABC world abc\r\n",
            "Hello xyz world abc\r\n", true },
        { "replace keeps its case", { { u"hello", u"BYE" } }, "HeLLo\r\n", "BYE\r\n", true },
        { "empty replace deletes", { { u"foo", u"" } }, "foo bar\r\n", " bar\r\n", true },
        { "empty find skipped", { { u"", u"x" } }, "abc\r\n", "abc\r\n", false },
        { "no pairs", {}, "abc\r\n", "abc\r\n", false },
        { "each line on its own", { { u"a", u"x" } }, "a a\r\nb\r\na\r\n", "x a\r\nb\r\nx\r\n",
            true },
        { "empty file stays empty", { { u"a", u"x" } }, "", "", false },
        { "non-ASCII case", { { u"ÉTÉ", u"winter" } }, "un été chaud\r\n", "un winter chaud\r\n",
            true },
        { "Kelvin sign folds to k", { { u"k", u"K!" } }, "\xE2\x84\xAA\r\n", "K!\r\n", true },
        { "blanks around pair trimmed", { { u"  ab  ", u"  cd  " } }, "xaby\r\n", "xcdy\r\n",
            true },
        // Found and put back as it was: a replacement all the same, counted and written.
        { "replace equal to what it finds", { { u"abc", u"abc" } }, "abc\n", "abc\n", true },
        { "pairs that undo each other", { { u"a", u"b" }, { u"b", u"a" } }, "a\n", "a\n", true },
        { "another case is a change", { { u"abc", u"ABC" } }, "abc\n", "ABC\n", true },
    };
    for (const Row& row : rows) {
        SetPairs(row.pairs);
        const Outcome o = RewriteAndWatch(w, row.in);
        EXPECT_EQ(o.bytes, row.out) << row.name;
        EXPECT_EQ(o.replaced, row.replaced) << row.name;
        EXPECT_EQ(o.untouched, !row.replaced) << row.name;
        EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP"))) << row.name;
    }
}

// Lines are mostly passed over and replaced by their bytes, and only some
// decoded: whatever way each line goes, the file, the count of changed lines
// and the numbers of those kept are those of every line rewritten as text.
// Pairs whose find or replace text is beyond ASCII or folds to ASCII from
// beyond it, finds that are never found, lines beyond ASCII, invalid bytes,
// every line end, lines across the reader's buffers; for Preview as well.
TEST(Rewriter, LinesTakenByTheirBytesGoAsTheirTextWould)
{
    WindowFixture w;
    auto pair = [](const Text& find, const Text& replace) { return std::pair(find, replace); };
    struct Row {
        const char* name;
        PairList pairs;
    } rows[] = {
        { "one pair", { pair(u"Colour", u"color") } },
        { "a pair finds what one before put there",
            { pair(u"colour", u"color"), pair(u"COLOR", u"tint"), pair(u"x", u"") } },
        { "a replace text beyond ASCII", { pair(u"colour", u"cölour"), pair(u"ö", u"o!") } },
        { "a Kelvin sign put in, then found as k", { pair(u"c", u"\u212A"), pair(u"k", u"[k]") } },
        { "finds beyond ASCII", { pair(u"é", u"e"), pair(u"CAFÉ", u"cafe") } },
        { "finds that fold to ASCII from beyond it",
            { pair(u"\u212A", u"K"), pair(u"\u017Fs", u"ss") } },
        { "a find with a line end, never found", { pair(u"r\r\nc", u"!"), pair(u"o\n", u"!") } },
        { "an empty find", { pair(u"", u"<"), pair(u"lou", u"") } },
        { "a find longer than most lines", { pair(Text(90, u'x') + u"colour", u"") } },
    };
    // Pieces that meet the search's filters, with and without the rest.
    const std::vector<std::string> pieces = { "colour", "COLOUR", "CoLoUr", "colou", "olour", "c",
        "r", "k", "K", "s", "S", "x", " ", "caf\xC3\xA9", "CAF\xC3\x89", "\xE2\x84\xAA",
        "\xC5\xBFs", "\xFF", "\xC3", "\xE2\x84", "\r", "\n", "\r\n", "\r\n", "\n",
        std::string(70, 'x'), std::string(300, 'y'), "_", "7", "\xD9\xA3", "\xF0\x9D\x90\x80" };
    std::mt19937 random(15);
    auto make = [&](std::size_t size, bool longLine) {
        std::string bytes;
        while (bytes.size() < size) {
            bytes += pieces[random() % pieces.size()];
            if (longLine && bytes.size() > size / 2) {
                bytes += std::string(300 * 1024, 'l') + "colour";
                longLine = false;
            }
        }
        return bytes;
    };
    // Declared UTF-8: the stray bytes among the pieces are then UTF-8's.
    const std::string utf8 = "<meta charset=\"utf-8\">\n";
    std::vector<std::string> files = { utf8 + make(2000, false), utf8 + make(600 * 1024, false),
        utf8 + make(700 * 1024, true) };
    // Few changed lines, far apart: the numbers counted over the stretches.
    files.push_back(utf8 + std::string(100 * 1024, 'x') + "\r\n\r\r\n\n"
        + std::string(200 * 1024, 'y')
        + "\rk\xE2\x84\xAA colour \xC5\xBFs\r\n\xC3\xA9 CAF\xC3\x89 x\n" + make(1000, false));
    // A CR as the last byte of the reader's first buffer, its LF the first of the next.
    files.push_back(std::string(256 * 1024 - 10, 'x') + "\nabcdefgh\r\ncolour\nk colour\r");
    // A find text that ends the reader's first buffer, a letter after it in the next.
    files.push_back(std::string(256 * 1024 - 20, 'y') + "\n" + std::string(13, ' ')
        + "colours colour\nx colour_ colour\n");
    // As many changed lines as Changes keeps, then all sorts: those after are
    // counted, not kept (a pair of their own changes the first).
    const std::size_t pastKept = files.size();
    files.push_back(utf8 + [] {
        std::string s;
        for (std::int64_t k = 0; k < LinesKeptMost; ++k)
            s += "QQQ\n";
        return s;
    }() + make(20 * 1024, false));
    // Each option alone and with the others, for every pair of a row.
    const MatchOptions every[] = { {}, { true, false, false }, { false, true, false },
        { false, false, true }, { true, true, false }, { true, false, true }, { false, true, true },
        { true, true, true } };
    for (const Row& row : rows)
        for (const MatchOptions how : every)
            for (std::size_t f = 0; f < files.size(); ++f) {
                SCOPED_TRACE(std::string(row.name) + ", file " + std::to_string(f) + ", options "
                    + std::to_string(how.matchCase) + std::to_string(how.wholeWord)
                    + std::to_string(how.allInLine));
                std::vector<ReplacePair> pairs = PairsWith(row.pairs, how);
                if (f == pastKept)
                    pairs.insert(pairs.begin(), PairsWith({ { u"QQQ", u"qqq" } }, how)[0]);
                TextRewrite expected = RewrittenAsText(files[f], pairs);
                if (expected.numbersKept.size() > std::size_t(LinesKeptMost))
                    expected.numbersKept.resize(std::size_t(LinesKeptMost));
                w.tree.Write("home/f.txt", files[f]);
                FileChange preview;
                EXPECT_EQ(RewriteAt(u"c:\\f.txt", pairs, true, preview), expected.linesChanged > 0);
                EXPECT_EQ(preview.linesChanged, expected.linesChanged);
                EXPECT_EQ(NumbersKept(preview), expected.numbersKept);
                FileChange change;
                EXPECT_EQ(RewriteAt(u"c:\\f.txt", pairs, false, change), expected.linesChanged > 0);
                EXPECT_TRUE(w.tree.Read("home/f.txt") == expected.bytes);
                EXPECT_EQ(change.linesChanged, expected.linesChanged);
                EXPECT_EQ(NumbersKept(change), expected.numbersKept);
                EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
            }
}

// Match case, whole words and every occurrence, alone and together, through
// Go and Preview over real files. An ASCII line goes by its bytes (but for
// the first few changed lines of a file, kept for Changes, which go as text);
// the same line with a character beyond ASCII beside it goes as text
// throughout: both give the same line, and Preview marks what changed.
TEST(Rewriter, MatchOptionsOnEveryPath)
{
    WindowFixture w;
    constexpr MatchOptions None {};
    constexpr MatchOptions Case { true, false, false };
    constexpr MatchOptions Word { false, true, false };
    constexpr MatchOptions All { false, false, true };
    constexpr MatchOptions WordAll { false, true, true };
    constexpr MatchOptions CaseAll { true, false, true };
    constexpr MatchOptions CaseWord { true, true, false };
    constexpr MatchOptions Every { true, true, true };
    enum Wide { AtEnd, AtStart, AlreadyWide };
    struct Row {
        const char* name;
        PairList pairs;
        MatchOptions how;
        std::string in;
        std::string out; // the same as `in`: nothing replaced
        Wide wide = AtEnd; // where the character beyond ASCII goes for the text path
        std::u16string before = u""; // the first line as Changes marks it, when given
        std::u16string after = u"";
    } rows[] = {
        // A dot or a quote is no letter: a file name's parts are words of their own.
        { "a file name's part, whole words", { { u"copyright", u"(C)" } }, Word,
            "href=\"Copyright.html\"", "href=\"(C).html\"" },
        { "inside a name, whole words", { { u"copyright", u"(C)" } }, Word,
            "href=\"Copyrights.html\" _copyright", "href=\"Copyrights.html\" _copyright" },
        { "inside a name", { { u"copyright", u"(C)" } }, None, "href=\"Copyright.html\"",
            "href=\"(C).html\"" },
        { "a whole word after one that is not", { { u"copyright", u"(C)" } }, Word,
            "Copyrights: copyright 2024", "Copyrights: (C) 2024", AtEnd,
            u"Copyrights: \u00ABcopyright\u00BB 2024", u"Copyrights: \u00AB(C)\u00BB 2024" },
        { "whole words, the first only", { { u"cat", u"dog" } }, Word, "cat cat", "dog cat" },
        { "whole words, every one", { { u"cat", u"dog" } }, WordAll, "concat cat.cat,cats cat",
            "concat dog.dog,cats dog" },
        { "a whole word at the line's start", { { u"cat", u"dog" } }, Word, "cat sat", "dog sat" },
        { "a whole word at the line's end", { { u"cat", u"dog" } }, Word, "a cat", "a dog",
            AtStart },
        { "a whole word that is the line", { { u"cat", u"dog" } }, Word, "cat", "dog" },
        { "underscores beside", { { u"cat", u"dog" } }, WordAll, "my_cat cat_x _cat_ cat",
            "my_cat cat_x _cat_ dog" },
        { "digits beside", { { u"cat", u"dog" } }, WordAll, "cat1 2cat 3cat4 (cat)",
            "cat1 2cat 3cat4 (dog)" },
        { "a find of digits among digits", { { u"24", u"25" } }, WordAll, "2024 24 x24 24_ -24-",
            "2024 25 x24 24_ -25-" },
        { "a find that begins and ends with no letter", { { u"-x", u"Y" } }, WordAll, "-x-x a-x",
            "Y-x a-x" },
        { "neighbours judged in the line as the pair found it", { { u"-", u"z" } }, WordAll, "--",
            "zz" },
        { "letters beyond ASCII beside", { { u"cat", u"dog" } }, WordAll,
            "\xC3\xA9"
            "cat cat\xC3\xA0 \xE7\x8C\xAB"
            "cat \xF0\x9D\x90\x80"
            "cat cat",
            "\xC3\xA9"
            "cat cat\xC3\xA0 \xE7\x8C\xAB"
            "cat \xF0\x9D\x90\x80"
            "cat dog",
            AlreadyWide },
        { "digits beyond ASCII beside", { { u"cat", u"dog" } }, Word,
            "\xD9\xA3"
            "cat cat",
            "\xD9\xA3"
            "cat dog",
            AlreadyWide },
        // In windows-1252: its marks, and bytes it leaves undefined.
        { "marks and escaped bytes beside are no letters", { { u"cat", u"dog" } }, WordAll,
            "\xAB"
            "cat\xBB \x81"
            "cat\x8D",
            "\xAB"
            "dog\xBB \x81"
            "dog\x8D",
            AlreadyWide },
        { "a whole word beyond ASCII", { { u"\u00E9t\u00E9", u"summer" } }, WordAll,
            "\xC3\xA9t\xC3\xA9s \xC3\x89T\xC3\x89 \xC3\xA9t\xC3\xA9",
            "\xC3\xA9t\xC3\xA9s summer summer", AlreadyWide },
        { "case ignored", { { u"CAT", u"dog" } }, None, "Cat cat CAT", "dog cat CAT" },
        { "case matched", { { u"CAT", u"dog" } }, Case, "Cat cat CAT", "Cat cat dog" },
        { "case matched, lower", { { u"cat", u"dog" } }, Case, "Cat CAT cat", "Cat CAT dog" },
        { "case matched, not there", { { u"cat", u"dog" } }, Case, "Cat CAT", "Cat CAT" },
        { "case matched, every one", { { u"cat", u"dog" } }, CaseAll, "cat Cat cat", "dog Cat dog",
            AtEnd, u"\u00ABcat\u00BB Cat \u00ABcat\u00BB", u"\u00ABdog\u00BB Cat \u00ABdog\u00BB" },
        { "case matched, whole words", { { u"Cat", u"dog" } }, CaseWord, "Cats cat Cat",
            "Cats cat dog" },
        { "case matched, every whole word", { { u"cat", u"dog" } }, Every,
            "cat Cat cat_ cat catcat cat", "dog Cat cat_ dog catcat dog" },
        { "case matched beyond ASCII", { { u"\u00E9t\u00E9", u"summer" } }, Case,
            "\xC3\x89T\xC3\x89 \xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89 summer", AlreadyWide },
        { "a Kelvin sign is no k when case matters", { { u"k", u"x" } }, CaseAll,
            "\xE2\x84\xAA k K", "\xE2\x84\xAA x K", AlreadyWide },
        { "a Kelvin sign is a k when case does not", { { u"k", u"x" } }, All, "\xE2\x84\xAA k K",
            "x x x", AlreadyWide },
        { "every occurrence", { { u"a", u"b" } }, All, "a A a", "b b b", AtEnd,
            u"\u00ABa\u00BB \u00ABA\u00BB \u00ABa\u00BB",
            u"\u00ABb\u00BB \u00ABb\u00BB \u00ABb\u00BB" },
        { "a replace text that holds the find text", { { u"a", u"aa" } }, All, "a-a", "aa-aa",
            AtEnd, u"\u00ABa\u00BB-\u00ABa\u00BB", u"\u00ABaa\u00BB-\u00ABaa\u00BB" },
        { "the same, found once", { { u"a", u"aa" } }, None, "a-a", "aa-a" },
        { "overlapping candidates", { { u"aa", u"X" } }, All, "aaa", "Xa" },
        { "overlapping candidates, four", { { u"aa", u"X" } }, All, "aaaa", "XX", AtEnd,
            u"\u00ABaaaa\u00BB", u"\u00ABXX\u00BB" },
        { "a whole word inside a candidate that is not", { { u"--", u"X" } }, Word, "a---", "a-X" },
        { "overlapping candidates, no whole word", { { u"aa", u"X" } }, WordAll, "aaa", "aaa" },
        { "overlapping candidates, a whole word last", { { u"aa", u"X" } }, WordAll, "aaa aa",
            "aaa X" },
        { "every occurrence deleted", { { u"a", u"" } }, All, "a,b,a", ",b,", AtEnd,
            u"\u00ABa\u00BB,b,\u00ABa\u00BB", u"\u00AB\u00BB,b,\u00AB\u00BB" },
        { "each pair on the line the one before left", { { u"a", u"b" }, { u"b", u"c" } }, All,
            "ab ba", "cc cc", AtEnd, u"\u00ABab\u00BB \u00ABba\u00BB",
            u"\u00ABcc\u00BB \u00ABcc\u00BB" },
        { "a later pair finds what an earlier put in", { { u"cat", u"dog" }, { u"dog", u"emu" } },
            WordAll, "cat dogs dog", "emu dogs emu" },
        { "a replaced stretch is not searched again", { { u"ab", u"b" } }, All, "aabb", "abb" },
        { "every occurrence beyond ASCII", { { u"\u00E9", u"e" } }, All,
            "caf\xC3\xA9 \xC3\x89t\xC3\xA9", "cafe ete", AlreadyWide },
        { "every occurrence, a find beyond 16 bits", { { u"\U0001D400", u"A" } }, All,
            "\xF0\x9D\x90\x80-\xF0\x9D\x90\x80", "A-A", AlreadyWide },
        { "nothing found", { { u"dog", u"cat" } }, Every, "cat", "cat" },
    };
    const std::string wideChar = "\xC3\xA9";
    for (const Row& row : rows) {
        const std::vector<ReplacePair> pairs = PairsWith(row.pairs, row.how);
        const bool replaced = row.in != row.out;
        struct Variant {
            const char* path;
            std::string in, out;
            std::u16string before, after;
        };
        std::vector<Variant> variants;
        if (row.wide == AlreadyWide) {
            variants.push_back({ "text", row.in, row.out, row.before, row.after });
        } else {
            variants.push_back({ "bytes", row.in, row.out, row.before, row.after });
            const std::u16string w16 = FromUtf8(wideChar);
            if (row.wide == AtEnd)
                variants.push_back({ "text", row.in + " " + wideChar, row.out + " " + wideChar,
                    row.before.empty() ? u"" : row.before + u" " + w16,
                    row.after.empty() ? u"" : row.after + u" " + w16 });
            else
                variants.push_back({ "text", wideChar + " " + row.in, wideChar + " " + row.out,
                    row.before.empty() ? u"" : w16 + u" " + row.before,
                    row.after.empty() ? u"" : w16 + u" " + row.after });
        }
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::string(row.name) + ", " + v.path);
            // Five lines: each noted for Changes, ASCII ones by their bytes.
            // ASCII line passes by its bytes.
            std::string in, out;
            for (int k = 0; k < 5; ++k) {
                in += v.in + "\r\n";
                out += v.out + "\r\n";
            }
            w.tree.Write("home/f.txt", in);
            FileChange preview;
            EXPECT_EQ(RewriteAt(u"c:\\f.txt", pairs, true, preview), replaced);
            EXPECT_EQ(preview.linesChanged, replaced ? 5 : 0);
            EXPECT_EQ(w.tree.Read("home/f.txt"), in);
            if (replaced && !v.before.empty()) {
                // Every changed line is noted, and shown from the file.
                const std::vector<LineChange> lines = MarkedLinesOf(preview, u"c:\\f.txt", pairs);
                ASSERT_EQ(lines.size(), 5u);
                for (const LineChange& line : lines) {
                    EXPECT_EQ(U8(line.before), U8(v.before));
                    EXPECT_EQ(U8(line.after), U8(v.after));
                }
            }
            FileChange change;
            EXPECT_EQ(RewriteAt(u"c:\\f.txt", pairs, false, change), replaced);
            EXPECT_EQ(w.tree.Read("home/f.txt"), out);
            EXPECT_EQ(change.linesChanged, replaced ? 5 : 0);
            EXPECT_EQ(NumbersKept(change), NumbersKept(preview));
            EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
            // As many lines as Changes keeps that a pair before changes: the
            // line's own after them are counted, not kept, and go by the
            // lookout's finding alone.
            std::vector<ReplacePair> withFirst { { FoldText(u"QQQ"), u"qqq", None } };
            withFirst.insert(withFirst.end(), pairs.begin(), pairs.end());
            std::string keptIn, keptOut;
            for (std::int64_t k = 0; k < LinesKeptMost; ++k) {
                keptIn += "QQQ\n";
                keptOut += "qqq\n";
            }
            w.tree.Write("home/f.txt", keptIn + v.in + "\n" + v.in + "\n");
            const std::int64_t keptChanged = LinesKeptMost + (replaced ? 2 : 0);
            FileChange kept;
            EXPECT_TRUE(RewriteAt(u"c:\\f.txt", withFirst, true, kept));
            EXPECT_EQ(kept.linesChanged, keptChanged);
            FileChange written;
            EXPECT_TRUE(RewriteAt(u"c:\\f.txt", withFirst, false, written));
            EXPECT_EQ(written.linesChanged, keptChanged);
            EXPECT_EQ(NumbersKept(written).size(), std::size_t(LinesKeptMost));
            EXPECT_TRUE(w.tree.Read("home/f.txt") == keptOut + v.out + "\n" + v.out + "\n");
            // One line alone: found by bytes (or as text) with none kept before it.
            w.tree.Write("home/f.txt", v.in);
            FileChange one;
            EXPECT_EQ(RewriteAt(u"c:\\f.txt", pairs, false, one), replaced);
            EXPECT_EQ(w.tree.Read("home/f.txt"), v.out);
        }
    }
    // A long line with every occurrence replaced: Changes marks them all as
    // far as its excerpt goes.
    std::string in;
    std::vector<Stretch> taken, put;
    Text read, changed;
    for (std::size_t i = 0; i < 300; ++i) {
        in += "a ";
        taken.push_back({ 2 * i, 2 * i + 1 });
        put.push_back({ 3 * i, 3 * i + 2 });
        read += u"a ";
        changed += u"bb ";
    }
    w.tree.Write("home/f.txt", in + "\n");
    FileChange preview;
    EXPECT_TRUE(RewriteAt(u"c:\\f.txt", PairsWith({ { u"A", u"bb" } }, All), true, preview));
    const std::vector<LineChange> lines
        = MarkedLinesOf(preview, u"c:\\f.txt", PairsWith({ { u"A", u"bb" } }, All));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(U8(lines[0].before), U8(MarkedLine(read, taken)));
    EXPECT_EQ(U8(lines[0].after), U8(MarkedLine(changed, put)));
}

// The search by bytes gives what the search over the decoded text gives.
TEST(ByteSearch, AgreesWithTheSearchOverText)
{
    struct Case {
        std::string line;
        std::string sought; // as the user typed it; folded before the search
        std::int64_t expected;
    } cases[] = {
        { "hello world", "world", 7 },
        { "aaa", "aa", 1 },
        { "abc", "abcd", 0 },
        { "abc", "", 1 },
        { "", "", 0 },
        { "", "a", 0 },
        { "xxHELLOxx", "HeLlO", 3 },
        { "a[b", "{", 0 }, // '[' and '{' differ by the case bit
        { "a@b", "`", 0 },
        { "A^B", "~", 0 },
        { "x_y", "\x7F", 0 },
        { "1Z2", "z", 2 },
        { std::string(40, 'a') + "NEEDLE", "needle", 41 },
        { std::string(14, 'x') + "abcdef", "ABCDEF", 15 },
        { std::string(31, 'n') + "need nEEd", "neEd", 32 },
        { "nxxd nexd needle", "need", 11 },
        { std::string(100, 'e') + "E", "ee", 1 },
        { std::string(100, 'e') + "f", "EF", 100 },
        { std::string(63, 'q') + "cr", "CR", 64 },
        { std::string(64, 'q') + "cr", "CR", 65 },
        { std::string(79, 'q') + "c" + std::string(15, 'q') + "r", "c" + std::string(15, 'q') + "r",
            80 },
        { std::string(200, 'c') + "r", std::string(100, 'c') + "r", 101 },
    };
    for (const Case& c : cases) {
        const Text folded = FoldText(FromUtf8(c.sought));
        EXPECT_EQ(PositionOfFoldedAscii(c.line, ToUtf8(folded)), c.expected)
            << c.line << " / " << c.sought;
        EXPECT_EQ(PositionOfFolded(FromUtf8(c.line), folded), c.expected)
            << c.line << " / " << c.sought;
    }
    // Every ASCII character folds to its ASCII lower case, and to nothing else.
    for (char16_t c = 0; c < 0x80; ++c)
        EXPECT_EQ(FoldChar(c), c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c) << int(c);
    // Characters that the case bit confuses, at every length and place.
    const std::string alphabet = "aAzZ@`[{^~_\x7F kK \r\n";
    std::mt19937 random(42);
    for (int round = 0; round < 20000; ++round) {
        std::string line(random() % 150, ' ');
        for (char& c : line)
            c = alphabet[random() % alphabet.size()];
        std::string sought(random() % 5, ' ');
        for (char& c : sought)
            c = alphabet[random() % alphabet.size()];
        const Text folded = FoldText(FromUtf8(sought));
        ASSERT_EQ(
            PositionOfFoldedAscii(line, ToUtf8(folded)), PositionOfFolded(FromUtf8(line), folded))
            << testing::PrintToString(line) << " / " << testing::PrintToString(sought);
    }
}

// With the options, from any start, the search by bytes gives what the
// searches over text give, whole words judged in the whole line.
TEST(ByteSearch, WithTheOptionsAgreesWithTheSearchOverText)
{
    auto overText = [](const Text& line, const Text& sought, std::size_t from, bool matchCase,
                        bool wholeWord) -> std::int64_t {
        for (;;) {
            const std::int64_t p = matchCase ? PositionOfFrom(line, sought, from)
                                             : PositionOfFoldedFrom(line, FoldText(sought), from);
            if (p == 0 || !wholeWord || sought.empty()
                || IsWholeWordAt(line, std::size_t(p - 1), sought.size()))
                return p;
            from = std::size_t(p);
        }
    };
    const struct Case {
        std::string line, sought;
        std::size_t from;
        bool matchCase, wholeWord;
        std::int64_t expected;
    } cases[] = {
        { "Cat cat", "cat", 0, true, false, 5 },
        { "Cat cat", "CAT", 0, true, false, 0 },
        { "Cat cat", "cat", 0, false, false, 1 },
        { "cat cat", "cat", 1, false, false, 5 },
        { "cats cat", "cat", 0, false, true, 6 },
        { "concat cat", "cat", 0, true, true, 8 },
        { "_cat 1cat cat9 cat", "cat", 0, false, true, 16 },
        { "-x-x", "-x", 2, false, true, 0 }, // the x before the start counts
        { "-x -x", "-x", 2, false, true, 4 },
        { "a---", "--", 0, false, true, 3 },
        { "aaa", "aa", 0, false, true, 0 },
        { "abc", "", 1, false, true, 2 },
        { "abc", "", 3, false, false, 0 },
        { "abc", "c", 4, false, false, 0 },
        { std::string(70, 'x') + " catx" + std::string(70, 'x') + " cat", "CAT", 0, false, true,
            147 },
        { std::string(70, 'c') + "at cat", "cat", 0, false, true, 74 },
        { std::string(70, 'C') + "AT cat", "CAT", 0, true, false, 70 },
    };
    for (const Case& c : cases) {
        const std::string sought = c.matchCase ? c.sought : ToUtf8(FoldText(FromUtf8(c.sought)));
        EXPECT_EQ(PositionOfAscii(c.line, sought, c.from, c.matchCase, c.wholeWord), c.expected)
            << c.line << " / " << c.sought << " / " << c.from;
        EXPECT_EQ(overText(FromUtf8(c.line), FromUtf8(c.sought), c.from, c.matchCase, c.wholeWord),
            c.expected)
            << c.line << " / " << c.sought << " / " << c.from;
    }
    // Letters of both cases, digits, the underscore and what the case bit
    // confuses with them, at every length, place and start.
    const std::string alphabet = "aAzZ09_@`[{^~/:\x7F kK-";
    std::mt19937 random(43);
    for (int round = 0; round < 20000; ++round) {
        std::string line(random() % 100, ' ');
        for (char& c : line)
            c = alphabet[random() % alphabet.size()];
        std::string sought(random() % 4, ' ');
        for (char& c : sought)
            c = alphabet[random() % alphabet.size()];
        const std::size_t from = random() % (line.size() + 2);
        const bool matchCase = random() % 2;
        const bool wholeWord = random() % 2;
        const std::string folded = matchCase ? sought : ToUtf8(FoldText(FromUtf8(sought)));
        ASSERT_EQ(PositionOfAscii(line, folded, from, matchCase, wholeWord),
            overText(FromUtf8(line), FromUtf8(sought), from, matchCase, wholeWord))
            << testing::PrintToString(line) << " / " << testing::PrintToString(sought) << " / "
            << from << matchCase << wholeWord;
    }
}

TEST(ByteSearch, LinesInCountsLineEndsAsTheReaderDoes)
{
    struct Case {
        std::string bytes;
        std::int64_t lines;
    } cases[] = {
        { "", 0 },
        { "abc", 0 },
        { "a\n", 1 },
        { "a\r", 1 },
        { "a\r\n", 1 },
        { "\r\n\r\n", 2 },
        { "\n\r", 2 },
        { "\r\r\n\n\r", 4 },
        { "a\r\nb\nc\rd\r\n", 4 },
        { std::string(1000, '\r'), 1000 },
        { std::string(1000, '\n'), 1000 },
        { std::string(5000, '\n'), 5000 },
        { std::string(15, 'x') + "\r\n", 1 },
        { std::string(16, 'x') + "\r\n", 1 },
        { std::string(15, 'x') + "\r\rx" + std::string(14, 'x') + "\r", 3 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinesIn(c.bytes), c.lines) << testing::PrintToString(c.bytes);
        EXPECT_EQ(std::int64_t(SplitLines(c.bytes + "x").size()) - 1, c.lines)
            << testing::PrintToString(c.bytes);
    }
    // Line ends at every place of the sixteen bytes taken at a time and
    // across them, in runs long enough to fill the counters: as the reader
    // splits them, from every start.
    const std::string pieces[] = { "\r\n", "\n", "\r", "x", "\r\r", "\n\r", "abc\r\n", "\n\n" };
    std::string bytes;
    for (std::size_t k = 0; bytes.size() < 9000; k = (k * 5 + 3) % 8)
        bytes += pieces[k];
    for (const std::size_t size : { 0, 1, 16, 17, 31, 33, 64, 4096, 4111, 8999 })
        for (std::size_t from = 0; from < 18; ++from) {
            if (from > size)
                continue;
            std::string_view part = std::string_view(bytes).substr(from, size - from);
            // A run may not end between the CR and LF of one line end.
            if (!part.empty() && part.back() == '\r' && bytes[from + part.size()] == '\n')
                part.remove_suffix(1);
            EXPECT_EQ(LinesIn(part), std::int64_t(SplitLines(std::string(part) + "x").size()) - 1)
                << size << " from " << from;
        }
}

// LF, CR LF and a CR not followed by LF each end a line, and every line is
// written back with the end it had: only the replaced stretches change. A
// file in which nothing is replaced is not written at all.
TEST(Rewriter, EachLineKeepsItsOwnLineEnd)
{
    WindowFixture w;
    const std::string edge(256 * 1024 - 1, 'a'); // CR as the last byte of the reader's buffer
    struct Row {
        const char* name;
        std::string in;
        std::string out; // the same as `in`: nothing replaced
    } rows[] = {
        { "LF", "<p>Colour one</p>\n<p>colour two COLOUR three</p>\n",
            "<p>color one</p>\n<p>color two COLOUR three</p>\n" },
        { "CR LF", "Colour\r\ncolour\r\n", "color\r\ncolor\r\n" },
        { "CR", "Colour\rcolour\r", "color\rcolor\r" },
        { "mixed", "x colour\ny colour\rz colour\r\n", "x color\ny color\rz color\r\n" },
        { "no final line end", "colour\ncolour", "color\ncolor" },
        { "LF CR is two ends", "colour\n\rcolour\n", "color\n\rcolor\n" },
        { "only line ends, then a line", "\n\r\n\r\rcolour", "\n\r\n\r\rcolor" },
        { "only line ends", "\n\r\n\r\r\n\n", "\n\r\n\r\r\n\n" },
        { "CR LF across the buffer edge", edge + "\r\ncolour colour\r\n",
            edge + "\r\ncolor colour\r\n" },
        { "CR at the buffer edge, LF alone after it", edge + "\r\ncolour\n\ncolour",
            edge + "\r\ncolor\n\ncolor" },
        { "CR at the buffer edge, nothing replaced", edge + "\r\nx\n", edge + "\r\nx\n" },
        { "empty file stays empty", "", "" },
    };
    SetPairs({ { u"Colour", u"color" } });
    for (const Row& row : rows) {
        const bool replaced = row.in != row.out;
        const Outcome o = RewriteAndWatch(w, row.in);
        EXPECT_TRUE(o.bytes == row.out)
            << row.name << ": " << testing::PrintToString(o.bytes.substr(0, 80));
        EXPECT_EQ(o.replaced, replaced) << row.name;
        EXPECT_EQ(o.untouched, !replaced) << row.name;
        EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP"))) << row.name;
    }
    // Every kind of file with nothing to replace is left as it is.
    SetPairs({ { u"absent", u"x" } });
    for (const Row& row : rows) {
        const Outcome o = RewriteAndWatch(w, row.in);
        EXPECT_TRUE(o.bytes == row.in) << row.name;
        EXPECT_FALSE(o.replaced) << row.name;
        EXPECT_TRUE(o.untouched) << row.name;
    }
}

// What a backup tool, a build system or rsync would see: a file in which
// nothing was replaced is the same file, not a copy of it.
TEST(Rewriter, AnUntouchedFileKeepsItsInodeTimesLinksAndAttributes)
{
    WindowFixture w;
    SetPairs({ { u"absent", u"x" } });
    w.tree.Write("home/f.txt", "one\ntwo\r\nthree");
    const std::string host = w.tree.At("home/f.txt");
    ASSERT_EQ(link(host.c_str(), w.tree.At("home/other-name.txt").c_str()), 0);
    chmod(host.c_str(), 0640);
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), PastTimes, 0), 0);
    const bool xattrs = setxattr(host.c_str(), "user.tessaline", "kept", 4, 0) == 0;
    const Stat before(host);
    EXPECT_FALSE(ReplaceIn(u"c:\\f.txt"));
    const Stat after(host);
    EXPECT_EQ(after.st.st_ino, before.st.st_ino);
    EXPECT_EQ(after.st.st_nlink, 2u);
    EXPECT_EQ(after.st.st_mode, before.st.st_mode);
    EXPECT_TRUE(SameTime(after.st.st_mtim, PastTimes[1]));
    EXPECT_TRUE(SameTime(after.st.st_ctim, before.st.st_ctim));
    EXPECT_EQ(w.tree.Read("home/f.txt"), "one\ntwo\r\nthree");
    if (xattrs) {
        char value[8] = {};
        EXPECT_EQ(getxattr(host.c_str(), "user.tessaline", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
}

// A file is read once, from one descriptor, and its new self put in place
// only if the name still holds that file as it was read: one that another
// program wrote or put there meanwhile stays as that program left it, and
// the failure says so.
TEST(Rewriter, AFileWrittenOrReplacedWhileItIsRewrittenIsLeftAsTheOtherProgramMadeIt)
{
    WindowFixture w;
    SetPairs({ { u"colour", u"color" } });
    const std::string host = w.tree.At("home/f.txt");
    struct Row {
        const char* name;
        std::string then; // what another program makes of the file just before the rename
        bool replacesIt; // a new file renamed over the name, else the same file written
        const char* why;
    } rows[] = {
        { "written shorter", "gone\n", false,
            "was written by another program while it was rewritten" },
        { "written longer", "colour one\ncolour two\n", false,
            "was written by another program while it was rewritten" },
        { "replaced by another file", "a colour\n", true,
            "was replaced by another file while it was rewritten" },
    };
    for (const Row& row : rows) {
        w.tree.Write("home/f.txt", "a colour\n");
        bool changed = false;
        SetFaultHook([&](FaultStep step, const std::string& path) {
            if (!changed && step == FaultStep::Rename && path == host) {
                changed = true;
                if (row.replacesIt) {
                    w.tree.Write("home/other.txt", row.then);
                    fs::rename(w.tree.At("home/other.txt"), host);
                } else {
                    std::ofstream(host, std::ios::binary | std::ios::trunc) << row.then;
                }
            }
            return false;
        });
        try {
            ReplaceIn(u"c:\\f.txt");
            ADD_FAILURE() << row.name << ": no failure";
        } catch (const TessError& e) {
            EXPECT_EQ(int(e.Kind), int(ErrorKind::Changed)) << row.name;
            EXPECT_EQ(
                U8(e.Description), std::string("Path/File access error: c:\\f.txt ") + row.why)
                << row.name;
        }
        SetFaultHook(nullptr);
        EXPECT_TRUE(changed) << row.name;
        EXPECT_EQ(w.tree.Read("home/f.txt"), row.then) << row.name;
        EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP"))) << row.name;
    }
}

// A Go counts a file once however many of its lines change, and neither one
// with nothing to replace nor one left as it was; no work file stays.
TEST(Rewriter, AGoCountsAFileOnceAndLeavesNoWorkFile)
{
    WindowFixture w;
    SetPairs({ { u"a", u"b" } });
    w.tree.Write("home/d/three.txt", "a\r\na\r\na\r\n");
    w.tree.Write("home/d/one.txt", "a\r\n");
    w.tree.Write("home/d/none.txt", "none\r\n");
    w.tree.Write("home/d/ro.txt", "a\r\n");
    chmod(w.tree.At("home/d/ro.txt").c_str(), 0444);
    w.ChooseDirectory("c:\\d");
    Form1::XExtention->SetText(u"*.txt");
    Form1::BtnGo_Click();
    FinishEmptying();
    EXPECT_EQ(ChangedCount, 2);
    EXPECT_EQ(U8(Form1::XMessage->GetText()), Summary(4, 0, 2, 0));
    EXPECT_EQ(w.tree.Read("home/d/three.txt"), "b\r\nb\r\nb\r\n");
    EXPECT_EQ(w.tree.Read("home/d/ro.txt"), "a\r\n");
    EXPECT_TRUE(fs::is_directory(w.tree.At("home/@QUORVAN.TMP")));
    EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
}

// Every byte beside the replaced stretch comes back as it was, in a file that
// is rewritten (a needle in its first line) and in one that is not.
TEST(Rewriter, BytesBesideTheReplacedStretchComeBackByteForByte)
{
    WindowFixture w;
    std::mt19937 random(7);
    std::string noise;
    // No NUL, which would make it binary. Valid sequences beyond ASCII among
    // stray bytes: UTF-8. Without a byte from C0 on, none begins a valid
    // sequence: windows-1252, with the bytes that page leaves undefined.
    for (int i = 0; i < 1 << 20; ++i)
        noise += char((random() & 0xFF) | (i % 7 == 0 ? 0x80 : 0));
    for (char& c : noise)
        c = c == '\0' ? '\x01' : c;
    std::string pageNoise = noise;
    for (char& c : pageNoise)
        c = (unsigned char)c >= 0xC0 ? char(c & 0xBF) : c;
    struct Row {
        const char* name;
        std::string bytes;
    } rows[] = {
        { "invalid UTF-8", "a\xFF\xFE b \xC3(\xE2\x82 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF\r\n" },
        // Past the first 8 KiB, where they make no binary file.
        { "NUL bytes", std::string(9000, '-') + "\n" + std::string("a\0b\0\0c\r\n", 8) },
        { "Latin-1", "caf\xE9 na\xEFve \xE0 la carte\r\n" },
        { "supplementary characters", "\xF0\x9F\x98\x80 \xF0\x90\x82\x80\r\n" },
        { "mixed line ends", "one\ntwo\r\nthree\n\r\n\rfour" },
        { "1 MB of random bytes, line ends among them", noise },
        { "1 MB of random bytes, none from C0 on", pageNoise },
    };
    for (const Row& row : rows) {
        SetPairs({ { u"needle-\u00e9", u"thread" } });
        // The needle in the file's encoding: UTF-8, else windows-1252.
        Utf8Evidence evidence;
        evidence.Feed(row.bytes);
        const std::string needled
            = (evidence.Utf8AtEnd() ? "NEEDLE-\xC3\x89\n" : "NEEDLE-\xC9\n") + row.bytes;
        EXPECT_TRUE(Rewrite(w, needled)) << row.name;
        EXPECT_TRUE(w.tree.Read("home/f.txt") == "thread\n" + row.bytes) << row.name;
        SetPairs({ { u"needle-not-present", u"x" } });
        EXPECT_FALSE(Rewrite(w, row.bytes)) << row.name;
        EXPECT_TRUE(w.tree.Read("home/f.txt") == row.bytes) << row.name;
    }
}

TEST(Rewriter, EscapedBytesMatchOnlyThemselves)
{
    WindowFixture w;
    // The find text holds the invalid byte 0x80 and the replace text 0xFF.
    SetPairs({ { FromUtf8("\x80"), FromUtf8("\xFF") } });
    // U+10080 is D800 DC80 in 16-bit text: its low half must not match 0x80.
    // Declared UTF-8: else 0x80 is a windows-1252 character.
    EXPECT_TRUE(Rewrite(w, "<?xml encoding='UTF-8'?>\xF0\x90\x82\x80 \x80\r\n"));
    EXPECT_EQ(w.tree.Read("home/f.txt"), "<?xml encoding='UTF-8'?>\xF0\x90\x82\x80 \xFF\r\n");
}

// Found by fuzzing: a replace text cut to 35 characters in the middle of a
// character kept its first half, which joined the invalid byte after the
// replaced stretch into one character, so a byte outside it changed.
TEST(Rewriter, ReplaceTextCutInsideACharacterLeavesTheNextByteAlone)
{
    WindowFixture w;
    // 34 characters and U+1F480, whose low half DC80 is also the escape of 0x80.
    SetPairs({ { u"foo", Text(34, u'a') + u"\U0001F480" } });
    EXPECT_TRUE(Rewrite(w, "foo\x80 foo\r\n"));
    EXPECT_EQ(w.tree.Read("home/f.txt"), std::string(34, 'a') + "\x80 foo\r\n");
}

TEST(Rewriter, KeepsPermissionBits)
{
    WindowFixture w;
    SetPairs({ { u"a", u"b" } });
    w.tree.Write("home/f.txt", "a\r\n");
    for (mode_t mode : { 0600, 0640, 0755 }) {
        chmod(w.tree.At("home/f.txt").c_str(), mode);
        ReplaceIn(u"c:\\f.txt");
        struct stat st { };
        stat(w.tree.At("home/f.txt").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST(Rewriter, ReadOnlyMissingAndLinkedFilesAreLeftAlone)
{
    WindowFixture w;
    SetPairs({ { u"a", u"b" } });
    w.tree.Write("home/ro.txt", "a\n");
    chmod(w.tree.At("home/ro.txt").c_str(), 0444);
    EXPECT_EQ(FailureOf([] { ReplaceIn(u"c:\\ro.txt"); }), ErrNo::PathFileAccess);
    EXPECT_EQ(w.tree.Read("home/ro.txt"), "a\n");
    EXPECT_EQ(FailureOf([] { ReplaceIn(u"c:\\gone.txt"); }), ErrNo::FileNotFound);
    EXPECT_FALSE(w.tree.Exists("home/gone.txt"));
    w.tree.Write("home/target.txt", "a\n");
    fs::create_symlink(w.tree.At("home/target.txt"), w.tree.At("home/link.txt"));
    EXPECT_NE(FailureOf([] { ReplaceIn(u"c:\\link.txt"); }), 0);
    EXPECT_TRUE(fs::is_symlink(w.tree.At("home/link.txt")));
    EXPECT_EQ(w.tree.Read("home/target.txt"), "a\n");
    EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
}

TEST(Rewriter, AFailureMidwayLeavesTheFileWholeAndNothingBehind)
{
    WindowFixture w;
    SetPairs({ { u"a", u"b" } });
    std::string big;
    for (int i = 0; i < 100000; ++i)
        big += "a line of text\r\n";
    for (FaultStep step : { FaultStep::Open, FaultStep::Read, FaultStep::Write, FaultStep::Close,
             FaultStep::Chmod, FaultStep::Rename }) {
        w.tree.Write("home/site/f.txt", big);
        SetFaultHook([step](FaultStep s, const std::string&) { return s == step; });
        EXPECT_EQ(FailureOf([] { ReplaceIn(u"c:\\site\\f.txt"); }), ErrNo::DeviceIOError)
            << FaultStepName(step);
        SetFaultHook(nullptr);
        EXPECT_TRUE(w.tree.Read("home/site/f.txt") == big) << FaultStepName(step);
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(w.tree.At("home/site")))
            beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string> { "f.txt" }) << FaultStepName(step);
        EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP"))) << FaultStepName(step);
    }
}

TEST(WorkDirectory, PreparedEmptiedAndRemoved)
{
    WindowFixture w(false);
    EXPECT_FALSE(w.tree.Exists("home/@QUORVAN.TMP"));
    PrepareWorkDirectory();
    EXPECT_TRUE(fs::is_directory(w.tree.At("home/@QUORVAN.TMP")));
    w.tree.Write("home/@QUORVAN.TMP/dummy.txt", "left by a killed run");
    PrepareWorkDirectory();
    EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
    w.tree.Write("home/@QUORVAN.TMP/dummy.txt", "x");
    RemoveWorkDirectory();
    EXPECT_FALSE(w.tree.Exists("home/@QUORVAN.TMP"));
    RemoveWorkDirectory(); // nothing there: nothing done
}

// Every worker of a killed run leaves its work file, and may leave a copy
// beside a file of its tree with a note naming it: the next start removes
// them all, and nothing else.
TEST(WorkDirectory, EveryWorkersLeftoversAreRemovedAtTheNextStart)
{
    WindowFixture w(false);
    EXPECT_EQ(U8(WorkFileOf(0)), U8(WorkFile));
    EXPECT_EQ(U8(WorkFileOf(1)), "C:\\@QUORVAN.TMP\\dummy2.txt");
    EXPECT_EQ(U8(WorkFileOf(MostWorkers - 1)), "C:\\@QUORVAN.TMP\\dummy16.txt");
    PrepareWorkDirectory();
    const std::string copies = w.tree.At("home/site");
    w.tree.Write("home/site/a.txt", "old");
    w.tree.Write("home/site/.tessaline-user", "not ours");
    for (std::int32_t worker : { 0, 1, 7, MostWorkers - 1 }) {
        const std::string work
            = U8(WorkFileOf(worker)).substr(std::string("C:\\@QUORVAN.TMP\\").size());
        const std::string copy = ".tessaline-" + std::string("abcde") + char('A' + worker);
        w.tree.Write("home/@QUORVAN.TMP/" + work, "half written");
        w.tree.Write("home/site/" + copy, "a whole copy");
        w.tree.Write("home/@QUORVAN.TMP/" + work + ".move", copies + "/" + copy);
    }
    PrepareWorkDirectory();
    EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(copies))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { ".tessaline-user", "a.txt" }));
    EXPECT_EQ(w.tree.Read("home/site/a.txt"), "old");
}

TEST(WorkDirectory, AnEntryThatIsNoDirectoryIsRefusedNotDeleted)
{
    WindowFixture w(false);
    w.tree.Write("home/@QUORVAN.TMP", "a user's file");
    EXPECT_EQ(FailureOf(PrepareWorkDirectory), ErrNo::PathFileAccess);
    EXPECT_EQ(FailureOf(RemoveWorkDirectory), ErrNo::PathFileAccess);
    EXPECT_EQ(w.tree.Read("home/@QUORVAN.TMP"), "a user's file");
}

TEST(Rewriter, AcrossFileSystemsThroughATemporaryFileBeside)
{
    WindowFixture w;
    struct stat home {
    }, shm {};
    if (stat(w.tree.home.c_str(), &home) != 0 || stat("/dev/shm", &shm) != 0
        || home.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string other = "/dev/shm/tessaline-test-" + std::to_string(getpid());
    fs::create_directories(other);
    SetDriveRoot(u's', other);
    SetPairs({ { u"old", u"new" } });
    auto beside = [&] {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(other))
            names.push_back(e.path().filename());
        return names;
    };
    // The new file starts unnamed, or named where the file system cannot make it so.
    for (bool named : { false, true }) {
        SCOPED_TRACE(named ? "named copy" : "unnamed copy");
        auto refuseUnnamed = [named](FaultStep s) { return named && s == FaultStep::TmpFile; };
        {
            std::ofstream(other + "/f.txt") << "old\r\n";
            chmod((other + "/f.txt").c_str(), 0640);
            SetFaultHook([&](FaultStep s, const std::string&) { return refuseUnnamed(s); });
            EXPECT_TRUE(ReplaceIn(u"s:\\f.txt"));
            SetFaultHook(nullptr);
            std::ifstream in(other + "/f.txt");
            std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, "new\r\n");
            struct stat st { };
            stat((other + "/f.txt").c_str(), &st);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(beside(), std::vector<std::string> { "f.txt" });
        }
        // The new file is written once, beside its target, and renamed there.
        for (FaultStep step : { FaultStep::Write, FaultStep::Rename }) {
            std::ofstream(other + "/f.txt") << "old\r\n";
            int calls = 0;
            const int failing = 1;
            SetFaultHook([&](FaultStep s, const std::string& path) {
                return refuseUnnamed(s)
                    || (s == step && path.rfind(other, 0) == 0 && ++calls == failing);
            });
            EXPECT_EQ(FailureOf([] { ReplaceIn(u"s:\\f.txt"); }), ErrNo::DeviceIOError)
                << FaultStepName(step);
            SetFaultHook(nullptr);
            std::ifstream in(other + "/f.txt");
            std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, "old\r\n") << FaultStepName(step);
            EXPECT_EQ(beside(), std::vector<std::string> { "f.txt" }) << FaultStepName(step);
            EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP"))) << FaultStepName(step);
        }
    }
    fs::remove_all(other);
}

// Sixteen workers asked where the system starts only some threads, or none
// beyond the window thread: every file is rewritten all the same, and the
// run gives what one worker gives (the files, the summary, the failures).
TEST(ScarceThreads, ARunGoesOnWithTheThreadsItCouldStart)
{
    struct Outcome {
        std::string summary;
        std::vector<std::string> boxes;
        std::map<std::string, std::string> files;
        std::vector<std::string> workDirectory;
    };
    auto runWith = [](std::int32_t workers, std::int32_t threadsThatStart) {
        WindowFixture w;
        SetPairs({ { u"Widget", u"Gadget" }, { u"colour", u"color" } });
        SetWorkerCount(workers);
        FailThreadStartsAfter(threadsThatStart);
        for (int d = 0; d < 5; ++d)
            for (int f = 0; f < 25; ++f) {
                const std::string file
                    = "home/t/d" + std::to_string(d) + "/f" + std::to_string(10 + f) + ".htm";
                w.tree.Write(file, f % 4 == 0 ? "nothing here\r\n" : "a Widget\r\nColour\n");
                if (f % 9 == 5)
                    chmod(w.tree.At(file).c_str(), 0444);
            }
        w.ChooseDirectory("c:\\t");
        Form1::XExtention->SetText(u"*.htm");
        Form1::BtnGo_Click();
        FailThreadStartsAfter(-1);
        Outcome o;
        o.summary = U8(Form1::XMessage->GetText());
        o.boxes = w.BoxTextsFromRoot();
        o.files = w.FilesBelow("home/t");
        for (auto& e : fs::directory_iterator(w.tree.At("home/@QUORVAN.TMP")))
            o.workDirectory.push_back(e.path().filename().string());
        return o;
    };
    const Outcome one = runWith(1, -1);
    EXPECT_EQ(one.summary,
        "Inspected 125 files, over 5 directory \r\n  75 files changed, 0 files skipped due to "
        "rules.");
    ASSERT_EQ(one.boxes.size(), 1u);
    std::size_t changed = 0;
    for (const auto& [path, bytes] : one.files)
        changed += bytes == "a Gadget\r\ncolor\n";
    EXPECT_EQ(changed, 75u);
    for (std::int32_t threads : { 0, 1, 3 }) {
        SCOPED_TRACE(std::to_string(threads) + " threads start of 16 asked");
        const Outcome scarce = runWith(16, threads);
        EXPECT_EQ(scarce.summary, one.summary);
        EXPECT_EQ(scarce.boxes, one.boxes);
        EXPECT_EQ(scarce.files, one.files);
        EXPECT_EQ(scarce.workDirectory, std::vector<std::string>());
    }
}

// Each way a file cannot be rewritten, made on the file system itself: the
// failure keeps its number and its text, and says its kind, which is what
// the code decides on.
TEST(Rewriter, EachRealFailureHasItsKindBesideItsNumberAndText)
{
    struct Row {
        const char* name;
        const char* file; // under the tree's root, drive z:
        // Why not, if it cannot be made here.
        std::function<std::string(WindowFixture&, std::unique_ptr<SmallDisk>&)> make;
        std::int32_t number;
        ErrorKind kind;
        const char* text;
    };
    const Row rows[] = {
        { "read-only", "home/ro.txt",
            [](WindowFixture& w, std::unique_ptr<SmallDisk>&) {
                w.tree.Write("home/ro.txt", "a\n");
                chmod(w.tree.At("home/ro.txt").c_str(), 0444);
                return std::string();
            },
            ErrNo::PathFileAccess, ErrorKind::ReadOnly,
            "Path/File access error: z:\\home\\ro.txt is read-only" },
        { "vanished", "home/gone.txt",
            [](WindowFixture&, std::unique_ptr<SmallDisk>&) { return std::string(); },
            ErrNo::FileNotFound, ErrorKind::NotFound,
            "File not found (z:\\home\\gone.txt): No such file or directory" },
        { "a file on the way", "home/plain/f.txt",
            [](WindowFixture& w, std::unique_ptr<SmallDisk>&) {
                w.tree.Write("home/plain", "a\n");
                return std::string();
            },
            ErrNo::PathNotFound, ErrorKind::PathNotFound,
            "Path not found (z:\\home\\plain\\f.txt): Not a directory" },
        { "link", "home/link.txt",
            [](WindowFixture& w, std::unique_ptr<SmallDisk>&) {
                w.tree.Write("home/target.txt", "a\n");
                fs::create_symlink(w.tree.At("home/target.txt"), w.tree.At("home/link.txt"));
                return std::string();
            },
            ErrNo::PathFileAccess, ErrorKind::IsLink,
            "Path/File access error: z:\\home\\link.txt is a symbolic link" },
        { "FIFO", "home/fifo.txt",
            [](WindowFixture& w, std::unique_ptr<SmallDisk>&) {
                mkfifo(w.tree.At("home/fifo.txt").c_str(), 0644);
                return std::string();
            },
            ErrNo::PathFileAccess, ErrorKind::NotPlainFile,
            "Path/File access error: z:\\home\\fifo.txt is not a plain file" },
        { "directory", "home/dir.txt",
            [](WindowFixture& w, std::unique_ptr<SmallDisk>&) {
                w.tree.MkDir("home/dir.txt");
                return std::string();
            },
            ErrNo::PathFileAccess, ErrorKind::NotPlainFile,
            "Path/File access error: z:\\home\\dir.txt is a directory" },
        { "full disk", "small/f.txt",
            [](WindowFixture& w, std::unique_ptr<SmallDisk>& disk) {
                disk = std::make_unique<SmallDisk>(w.tree.At("small"), "64k");
                if (!disk->why.empty())
                    return "cannot mount a small tmpfs here (" + disk->why + ")";
                w.tree.Write("small/f.txt", std::string(16384, 'a'));
                std::ofstream filler(w.tree.At("small/filler"), std::ios::binary);
                const std::string block(4096, 'x');
                while (filler.write(block.data(), block.size()))
                    ;
                return std::string();
            },
            ErrNo::DiskFull, ErrorKind::DiskFull,
            "Disk full (z:\\small\\f.txt): No space left on device" },
    };
    for (const Row& row : rows) {
        WindowFixture w;
        std::unique_ptr<SmallDisk> disk; // unmounted before the tree goes
        SetPairs({ { u"a", u"b" } });
        const std::string why = row.make(w, disk);
        if (!why.empty()) {
            std::printf("%s not checked: %s\n", row.name, why.c_str());
            continue;
        }
        std::string shown = std::string("z:\\") + row.file;
        std::replace(shown.begin(), shown.end(), '/', '\\');
        try {
            ReplaceIn(T(shown.c_str()));
            ADD_FAILURE() << row.name << ": no failure";
        } catch (const TessError& e) {
            EXPECT_EQ(e.Number, row.number) << row.name;
            EXPECT_EQ(int(e.Kind), int(row.kind)) << row.name;
            EXPECT_EQ(U8(e.Description), row.text) << row.name;
        }
    }
}

namespace {

// A literal's bytes, its NULs included.
template <std::size_t N> std::string Bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

// The text in UTF-16, behind its BOM.
std::string Utf16(const std::u16string& text, bool bigEndian, bool bom = true)
{
    return (bom ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "") + Utf16Bytes(text, bigEndian);
}

// The text in UTF-32, behind its BOM.
std::string Utf32(const std::u32string& text, bool bigEndian)
{
    std::string out = bigEndian ? Bytes("\0\0\xFE\xFF") : Bytes("\xFF\xFE\0\0");
    for (const char32_t c : text)
        for (int k = 0; k < 4; ++k)
            out += char(c >> (bigEndian ? 24 - 8 * k : 8 * k));
    return out;
}

} // namespace

// Each file's encoding from its bytes; its lines matched in their own
// characters and written back in it, all else byte for byte. A file that
// is binary, or that a replace text found in it cannot be written in, is
// left as it is and told.
TEST(Encodings, EachFileIsMatchedAndWrittenInItsOwn)
{
    WindowFixture w;
    const PairList cafe { { u"café", u"coffee" } };
    const std::string utf8Lines = [] {
        std::string s;
        while (s.size() < 300 * 1024)
            s += "caf\xC3\xA9 colour\n";
        return s;
    }();
    const std::string asciiLines = [] {
        std::string s;
        while (s.size() < 300 * 1024)
            s += "colour\n";
        return s;
    }();
    // `line` once for each line of `lines`.
    auto Repeated = [](const std::string& line, const std::string& lines) {
        std::string out;
        for (std::size_t n = LinesIn(lines); n > 0; --n)
            out += line;
        return out;
    };
    // A stray byte, then the first byte of é the last of the first read.
    const std::string cutAtRead
        = "it\x92s\n" + std::string(256 * 1024 - 5 - 4 - 1, 'x') + " caf\xC3";
    // The CR of a CR LF the last unit of the first read, its LF the next's first.
    const std::u16string straddle
        = std::u16string((256 * 1024 - 2 - 2) / 2, u'a') + u"\r\ncafé\r\n";
    const std::string bigLine(300 * 1024, 'x');
    // As many changed lines as Changes keeps: the lines after them are counted.
    const std::string keptLines = Repeated("colour\n", std::string(LinesKeptMost, '\n'));
    const std::string keptChanged = Repeated("color\n", keptLines);
    struct Row {
        const char* name;
        std::string in;
        PairList pairs;
        std::string out; // as `in` where nothing changes or the file is left
        std::string encoding = ""; // as Changes shows it beside the name
        std::string left = ""; // why the file is left as it is, where it is
        std::string codePage = ""; // the settings'
        MatchOptions how = {};
    } rows[] = {
        { "windows-1252 without a declaration", "caf\xE9 au lait\r\n", cafe, "coffee au lait\r\n",
            "windows-1252" },
        { "ISO-8859-2 declared by <meta charset>",
            "<html><head><meta charset=\"iso-8859-2\"></head>\n<p>k\xF9\xF2 k\xF9\xF2</p>\n",
            { { u"kůň", u"KŮŇ" } },
            "<html><head><meta charset=\"iso-8859-2\"></head>\n<p>K\xD9\xD2 k\xF9\xF2</p>\n",
            "iso-8859-2" },
        { "ISO-8859-7 declared by an XML declaration, found without regard to case",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-7\"?>\n<a>\xE1\xE2\xE3</a>\n",
            { { u"ΑΒΓ", u"ΩΨ" } },
            "<?xml version=\"1.0\" encoding=\"ISO-8859-7\"?>\n<a>\xD9\xD8</a>\n", "ISO-8859-7" },
        { "the declaration before the settings' code page", "<meta charset=windows-1252>\n\xBE\n",
            { { u"¾", u"3/4" } }, "<meta charset=windows-1252>\n3/4\n", "windows-1252", "",
            "ISO-8859-2" },
        { "the settings' code page for a file that declares none", "\xBElu\xBB k\xF9\n",
            { { u"žluť", u"yellow" } }, "yellow k\xF9\n", "ISO-8859-2", "", "ISO-8859-2" },
        { "bytes windows-1252 leaves undefined kept", "caf\xE9 \x81\x8D\x8F\x90\x9D end\r\n", cafe,
            "coffee \x81\x8D\x8F\x90\x9D end\r\n", "windows-1252" },
        { "an ASCII line given a character beyond ASCII, in windows-1252", "colour \xE9\ncolour\n",
            { { u"colour", u"colör" } }, "col\xF6r \xE9\ncol\xF6r\n", "windows-1252" },
        { "windows-1252, an ASCII find in a line beyond ASCII, found by its bytes",
            "caf\xE9 COLOUR \x81\r\n", { { u"colour", u"color" } }, "caf\xE9 color \x81\r\n",
            "windows-1252" },
        { "windows-1252, lines past those kept for Changes, by their bytes",
            keptLines
                + "caf\xE9 colour\n\xE9"
                  "colour\ncolour\xE9\ncolour\n\xFF colour colour\n",
            { { u"colour", u"color" } },
            keptChanged
                + "caf\xE9 color\n\xE9"
                  "color\ncolor\xE9\ncolor\n\xFF color colour\n",
            "windows-1252" },
        { "the same, every occurrence",
            keptLines
                + "caf\xE9 colour\n\xE9"
                  "colour\ncolour\xE9\ncolour\n\xFF colour colour\n",
            { { u"colour", u"color" } },
            keptChanged
                + "caf\xE9 color\n\xE9"
                  "color\ncolor\xE9\ncolor\n\xFF color color\n",
            "windows-1252", "", "", { false, false, true } },
        { "UTF-8, past the lines kept, a replace text beyond ASCII",
            keptLines + "colour COLOUR\ncaf\xC3\xA9 colour\n", { { u"colour", u"colör" } },
            Repeated("col\xC3\xB6r\n", keptLines)
                + "col\xC3\xB6r COLOUR\ncaf\xC3\xA9 col\xC3\xB6r\n" },
        { "UTF-8, past the lines kept, whole words", keptLines + "colours colour\n",
            { { u"colour", u"color" } }, keptChanged + "colours color\n", "", "", "",
            { false, true, false } },
        { "windows-1252, whole words: a letter beyond ASCII beside is a letter",
            "caf\xE9"
            "colour colour \xE9\n",
            { { u"colour", u"color" } },
            "caf\xE9"
            "colour color \xE9\n",
            "windows-1252", "", "", { false, true, false } },
        { "windows-1252, match case", "caf\xE9 COLOUR colour\n", { { u"colour", u"color" } },
            "caf\xE9 COLOUR color\n", "windows-1252", "", "", { true, false, false } },
        { "UTF-16LE with CR LF", Utf16(u"café\r\nnothing\r\ncafé", false), cafe,
            Utf16(u"coffee\r\nnothing\r\ncoffee", false), "UTF-16LE" },
        { "UTF-16BE with LF and CR", Utf16(u"x\nCAFÉ\rcafé\n", true), cafe,
            Utf16(u"x\ncoffee\rcoffee\n", true), "UTF-16BE" },
        { "UTF-16LE, a CR LF split between two reads", Utf16(straddle, false), cafe,
            Utf16(std::u16string((256 * 1024 - 4) / 2, u'a') + u"\r\ncoffee\r\n", false),
            "UTF-16LE" },
        { "UTF-16LE, a line longer than a read",
            Utf16(u"café " + std::u16string(200 * 1024, u'y') + u" café\r\ncafé", false), cafe,
            Utf16(u"coffee " + std::u16string(200 * 1024, u'y') + u" café\r\ncoffee", false),
            "UTF-16LE" },
        { "UTF-16LE, an odd last byte kept", Utf16(u"café", false) + "A", cafe,
            Utf16(u"coffee", false) + "A", "UTF-16LE" },
        { "UTF-16BE, an unpaired surrogate kept", Utf16(u"\xDC80 café \xD800", true), cafe,
            Utf16(u"\xDC80 coffee \xD800", true), "UTF-16BE" },
        { "UTF-8 without BOM", "caf\xC3\xA9\n", cafe, "coffee\n" },
        { "UTF-8 with BOM",
            "\xEF\xBB\xBF"
            "caf\xC3\xA9\r\n",
            cafe,
            "\xEF\xBB\xBF"
            "coffee\r\n" },
        { "UTF-8 longer than a read", utf8Lines, { { u"café", u"tea" } },
            [&] {
                std::string s;
                while (s.size() < 300 * 1024)
                    s += "caf\xC3\xA9 colour\n";
                std::string out;
                for (std::size_t i = 0; i < s.size(); i += 13)
                    out += "tea colour\n";
                return out;
            }() },
        { "UTF-8 for a read, then a stray byte: still UTF-8, the byte kept",
            utf8Lines + "caf\xE9\n", cafe, Repeated("coffee colour\n", utf8Lines) + "caf\xE9\n" },
        { "the same, a pair found before that byte", utf8Lines + "caf\xE9\n",
            { { u"colour", u"color" }, { u"café", u"coffee" } },
            Repeated("coffee color\n", utf8Lines) + "caf\xE9\n" },
        { "ASCII for a read, then a stray byte and nothing valid: windows-1252 from the start",
            asciiLines + "caf\xE9\n", cafe, asciiLines + "coffee\n", "windows-1252" },
        { "the same, a pair found before that byte", asciiLines + "caf\xE9\n",
            { { u"colour", u"color" }, { u"café", u"coffee" } },
            Repeated("color\n", asciiLines) + "coffee\n", "windows-1252" },
        { "ASCII for a read, a stray byte, then a valid character: UTF-8",
            asciiLines + "it\x92s\ncaf\xC3\xA9\n", cafe, asciiLines + "it\x92s\ncoffee\n" },
        { "the same, a pair found before the stray byte", asciiLines + "it\x92s\ncaf\xC3\xA9\n",
            { { u"colour", u"color" }, { u"café", u"coffee" } },
            Repeated("color\n", asciiLines) + "it\x92s\ncoffee\n" },
        { "a stray byte in the first read, a valid character past it: UTF-8",
            "it\x92s\n" + asciiLines + "caf\xC3\xA9\n", cafe,
            "it\x92s\n" + asciiLines + "coffee\n" },
        { "stray bytes in the first read and past it, none valid: windows-1252",
            "caf\xE9\n" + asciiLines + "caf\xE9\n", cafe, "coffee\n" + asciiLines + "coffee\n",
            "windows-1252" },
        { "a stray byte, then a valid character cut by the end of the first read: UTF-8",
            cutAtRead + "\xA9\n", cafe, cutAtRead.substr(0, cutAtRead.size() - 5) + " coffee\n" },
        { "UTF-8 with a stray byte: the characters matched, the byte kept",
            "caf\xC3\xA9 \xC3\xA3 it\x92s\n", { { u"ã", u"a" } }, "caf\xC3\xA9 a it\x92s\n" },
        { "the same, match case", "caf\xC3\xA9 \xC3\xA3 it\x92s\n", { { u"ã", u"a" } },
            "caf\xC3\xA9 a it\x92s\n", "", "", "", { true, false, false } },
        { "the same, every occurrence", "\xC3\xA3\xC3\xA3 it\x92s\n", { { u"ã", u"a" } },
            "aa it\x92s\n", "", "", "", { false, false, true } },
        { "UTF-8 with a stray byte, through case folding", "CAF\xC3\x89 it\x92s\n", cafe,
            "coffee it\x92s\n" },
        { "UTF-8 with a stray byte, whole words: a dash is no letter", "x\xE2\x80\x93y it\x92s\n",
            { { u"x", u"z" } }, "z\xE2\x80\x93y it\x92s\n", "", "", "", { false, true, false } },
        { "UTF-8 with a stray byte, a replace text beyond ASCII on an ASCII line",
            "colour\ncaf\xC3\xA9 it\x92s\n", { { u"colour", u"colör" } },
            "col\xC3\xB6r\ncaf\xC3\xA9 it\x92s\n" },
        { "UTF-8 with a stray byte, a find beyond ASCII never part of a character",
            "caf\xC3\xA9 it\x92s\n", { { u"Ã", u"A" } }, "caf\xC3\xA9 it\x92s\n", "", "", "",
            { true, false, false } },
        { "valid UTF-8 before a declared code page",
            "<meta charset=\"iso-8859-2\">\nk\xC5\xAF\xF9\n", { { u"ů", u"u" } },
            "<meta charset=\"iso-8859-2\">\nku\xF9\n" },
        { "a stray-byte find in UTF-8: that byte, never one inside a character", "\xC3\x81 \x81\n",
            { { FromUtf8("\x81"), u"X" } }, "\xC3\x81 X\n" },
        { "the same, match case", "\xC3\x81 \x81\n", { { FromUtf8("\x81"), u"X" } }, "\xC3\x81 X\n",
            "", "", "", { true, false, false } },
        { "a stray-byte find in windows-1252: that byte", "caf\xE9 \x81\n",
            { { FromUtf8("\x81"), u"X" } }, "caf\xE9 X\n", "windows-1252" },
        { "a stray-byte find in UTF-16LE finds nothing, not half a unit",
            Utf16(u"a\xDC81"
                  u"b\r\n",
                false),
            { { FromUtf8("\x81"), u"X" } },
            Utf16(u"a\xDC81"
                  u"b\r\n",
                false) },
        { "the same in UTF-16BE, match case",
            Utf16(u"a\xDC81"
                  u"b",
                true),
            { { FromUtf8("\x81"), u"X" } },
            Utf16(u"a\xDC81"
                  u"b",
                true),
            "", "", "", { true, false, false } },
        { "the same, both bytes of the unit",
            Utf16(u"a\xDC81"
                  u"b",
                false),
            { { FromUtf8("\x81\xDC"), u"X" } },
            Utf16(u"a\xDC81"
                  u"b",
                false) },
        { "the same, the other pairs still found",
            Utf16(u"a\xDC81"
                  u"b",
                false),
            { { FromUtf8("\x81"), u"X" }, { u"b", u"c" } },
            Utf16(u"a\xDC81"
                  u"c",
                false),
            "UTF-16LE" },
        { "UTF-32LE by its BOM, never UTF-16", Utf32(U"a\n", false), { { u"a", u"xyz" } },
            Utf32(U"a\n", false), "", "in UTF-32; left as it is" },
        { "UTF-32BE by its BOM, never binary", Utf32(U"a\n", true), { { u"a", u"xyz" } },
            Utf32(U"a\n", true), "", "in UTF-32; left as it is" },
        { "a windows-1252 line longer than a read", bigLine + " caf\xE9\ncaf\xE9\n", cafe,
            bigLine + " coffee\ncoffee\n", "windows-1252" },
        { "a NUL past the first 8 KiB", std::string(9000, 'x') + Bytes("\n\0colour\n"),
            { { u"colour", u"color" } }, std::string(9000, 'x') + Bytes("\n\0color\n") },
        { "a PNG", Bytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR colour"), { { u"colour", u"color" } },
            Bytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR colour"), "", "binary file; left as it is" },
        { "an ELF",
            Bytes("\x7F"
                  "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0colour\n"),
            { { u"colour", u"color" } },
            Bytes("\x7F"
                  "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0colour\n"),
            "", "binary file; left as it is" },
        { "a gzip file",
            Bytes("\x1F\x8B\x08\0\0\0\0\0\0\x03"
                  "colour"),
            { { u"colour", u"color" } },
            Bytes("\x1F\x8B\x08\0\0\0\0\0\0\x03"
                  "colour"),
            "", "binary file; left as it is" },
        { "a replace text windows-1252 cannot hold", "caf\xE9\r\ncolour\r\n",
            { { u"colour", u"color" }, { u"café", u"漢字" } }, "caf\xE9\r\ncolour\r\n", "",
            "the replace text \"漢字\" cannot be written in windows-1252; left as it is" },
        { "the same, never found", "tea \xE9t\xE9\r\ncolour\r\n",
            { { u"colour", u"color" }, { u"café", u"漢字" } }, "tea \xE9t\xE9\r\ncolor\r\n",
            "windows-1252" },
        { "a code page not of 8 bits declared", "<meta charset=\"Shift_JIS\">\n\x83\x4A colour\n",
            { { u"colour", u"color" } }, "<meta charset=\"Shift_JIS\">\n\x83\x4A colour\n", "",
            "in Shift_JIS, not a code page of 8 bits; left as it is" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<ReplacePair> pairs = PairsWith(row.pairs, row.how);
        const bool changes = row.left.empty() && row.in != row.out;
        for (const bool preview : { true, false }) {
            w.tree.Write("home/f.txt", row.in);
            FileChange change;
            try {
                EXPECT_EQ(RewriteAt(u"c:\\f.txt", pairs, preview, change, row.codePage), changes);
                EXPECT_EQ(row.left, "") << "not left";
            } catch (const TessError& e) {
                EXPECT_EQ(U8(e.Description), row.left);
            }
            if (changes)
                EXPECT_EQ(U8(change.encoding), row.encoding);
            EXPECT_TRUE(w.tree.Read("home/f.txt") == (preview ? row.in : row.out))
                << testing::PrintToString(w.tree.Read("home/f.txt").substr(0, 200));
            EXPECT_TRUE(fs::is_empty(w.tree.At("home/@QUORVAN.TMP")));
        }
    }
    // A BOM is no character of the first line: Changes shows the line without it.
    w.tree.Write("home/f.txt",
        "\xEF\xBB\xBF"
        "caf\xC3\xA9\r\n");
    FileChange preview;
    ASSERT_TRUE(RewriteAt(u"c:\\f.txt", PairsWith(cafe, {}), true, preview));
    const std::vector<LineMarks> marks = MarksOf(preview);
    ASSERT_EQ(marks.size(), 1u);
    ASSERT_EQ(marks[0].before.size(), 1u);
    EXPECT_EQ(marks[0].before[0].from, 0u);
    EXPECT_EQ(marks[0].before[0].to, 4u);
}

// Changes shows a preview's line as the run would change it: in UTF-16 a
// stray-byte find text finds nothing there either, and in UTF-8 with a
// stray byte the characters are matched and the byte kept.
TEST(Encodings, ChangesShowsALineAsTheRunReadAndChangedIt)
{
    WindowFixture w;
    const Text lone = Text(1, char16_t(0xDC81)) + Text(1, char16_t(0xDCDC));
    struct Row {
        const char* name;
        std::string in;
        PairList pairs;
        Text before; // marked, as Changes shows it
        Text after;
    } rows[] = {
        { "UTF-16LE, a lone unit of a stray byte's value",
            Utf16(u"a\xDC81"
                  u"b",
                false),
            { { FromUtf8("\x81"), u"X" }, { u"b", u"c" } },
            u"a" + lone + MarkOpen + u"b" + MarkClose, u"a" + lone + MarkOpen + u"c" + MarkClose },
        { "UTF-8 with a stray byte", "caf\xC3\xA9 \xC3\xA3 it\x92s\n", { { u"ã", u"a" } },
            Text(u"café ") + MarkOpen + u"ã" + MarkClose + u" it" + FromUtf8("\x92") + u"s",
            Text(u"café ") + MarkOpen + u"a" + MarkClose + u" it" + FromUtf8("\x92") + u"s" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<ReplacePair> pairs = PairsWith(row.pairs, {});
        w.tree.Write("home/f.txt", row.in);
        FileChange preview;
        ASSERT_TRUE(RewriteAt(u"c:\\f.txt", pairs, true, preview));
        const std::vector<LineChange> lines = MarkedLinesOf(preview, u"c:\\f.txt", pairs);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Hex(lines[0].before), Hex(row.before));
        EXPECT_EQ(Hex(lines[0].after), Hex(row.after));
    }
}
