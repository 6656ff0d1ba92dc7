// The file rewriter on arbitrary file bytes and pairs, against a naive
// reference: the lines of a naive splitter, decoded; for each pair in list
// order its first occurrence (or, with every occurrence, each one left to
// right, not overlapping), ignoring case by the project's folding unless the
// case must match, and only as a whole word where asked, found by a plain
// loop, replaced; every line written back with its own line end. The reference keeps each
// character's own bytes, so that only the replaced stretches can change: every other byte comes
// back as it was. A file whose text no pair changed is not written at all. Also: the result text,
// ChangedCount, and nothing left behind; and the file's bytes four times over rewritten the same
// way.
//
// Input (FuzzedDataProvider): a byte of flags (the counter at its top, and
// the match options), up to four pairs of find and replace bytes, then the
// file's bytes. Preview of the file, before, says whether it changes.
#include "controls/form_controls.h"
#include "engine/replace.h"
#include "engine/work_directory.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/fuzz/fuzz_support.h"
#include "text/errors.h"
#include "ui/pair_list.h"
#include "ui/plain_form1.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

using namespace Modulo1;

namespace {

std::unique_ptr<PlainForm1> gForm;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A character of a line and the bytes it is written as: its bytes in the
// file, or its replace text's own encoding. The high half of a pair holds
// the pair's bytes, the low half none.
struct Unit {
    char16_t c;
    std::string bytes;
};
using Units = std::vector<Unit>;

// Units of `text` encoded on its own; `original`, when given, are its bytes.
Units UnitsOf(const Text& text)
{
    Units units;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool pair = IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1]);
        if (pair) {
            units.push_back({ text[i], NaiveEncode(text.substr(i, 2)) });
            units.push_back({ text[i + 1], std::string() });
            ++i;
        } else {
            units.push_back({ text[i], NaiveEncode(text.substr(i, 1)) });
        }
    }
    return units;
}

Units UnitsOfLine(const std::string& bytes)
{
    // Decoded piece by piece, one character (or pair) and its bytes at a time.
    Units units;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = 1;
        Text decoded;
        for (; length <= 4 && i + length <= bytes.size(); ++length) {
            decoded = NaiveDecode(bytes.substr(i, length));
            if (decoded.size() == 1 && !IsByteEscape(decoded[0]))
                break;
            if (decoded.size() == 2 && IsHigh(decoded[0]))
                break;
        }
        if (length > 4 || i + length > bytes.size()) {
            length = 1;
            decoded = NaiveDecode(bytes.substr(i, 1));
        }
        units.push_back({ decoded[0], bytes.substr(i, length) });
        if (decoded.size() == 2)
            units.push_back({ decoded[1], std::string() });
        i += length;
    }
    return units;
}

Text TextOf(const Units& units)
{
    Text text;
    for (const Unit& u : units)
        text += u.c;
    return text;
}

// The character ending at `end` or beginning at `begin`, a pair whole; 0
// where there is none, or half a pair alone.
char32_t Before(const Text& line, std::size_t end)
{
    if (end == 0)
        return 0;
    const char16_t c = line[end - 1];
    if (IsLow(c) && end >= 2 && IsHigh(line[end - 2]))
        return 0x10000 + ((char32_t(line[end - 2]) - 0xD800) << 10) + (c - 0xDC00);
    return IsHigh(c) || IsLow(c) ? 0 : c;
}

char32_t At(const Text& line, std::size_t begin)
{
    if (begin >= line.size())
        return 0;
    const char16_t c = line[begin];
    if (IsHigh(c) && begin + 1 < line.size() && IsLow(line[begin + 1]))
        return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (line[begin + 1] - 0xDC00);
    return IsHigh(c) || IsLow(c) ? 0 : c;
}

// The first start from `from` on, ignoring case unless it must match, that
// splits no surrogate pair and, for whole words, has no letter, digit or
// underscore beside it; npos if none.
std::size_t NaiveFind(const Text& line, const Text& sought, std::size_t from, MatchOptions how)
{
    if (sought.size() > line.size())
        return Text::npos;
    for (std::size_t i = from; i + sought.size() <= line.size(); ++i) {
        bool equal = true;
        for (std::size_t k = 0; k < sought.size() && equal; ++k)
            equal = how.matchCase ? line[i + k] == sought[k]
                                  : FoldChar(line[i + k]) == FoldChar(sought[k]);
        const std::size_t end = i + sought.size();
        if (!equal || (i > 0 && IsLow(line[i]) && IsHigh(line[i - 1]))
            || (end < line.size() && IsLow(line[end]) && IsHigh(line[end - 1])))
            continue;
        if (how.wholeWord && (IsWordChar(Before(line, i)) || IsWordChar(At(line, end))))
            continue;
        return i;
    }
    return Text::npos;
}

// The pairs of the list as a run takes them, with the options.
std::vector<ReplacePair> PairsAs(MatchOptions how)
{
    std::vector<ReplacePair> pairs;
    for (float j = 0; j < PairCount; ++j) {
        const Text find = Form1::fncGetFind(j);
        if (!find.empty())
            pairs.push_back(
                { how.matchCase ? find : FoldText(find), Form1::fncGetReplace(j), how });
    }
    return pairs;
}

// FncReplaceNew, with the options: the window's own when there are none.
Text ReplaceAs(MatchOptions how, const Text& path)
{
    if (!how.matchCase && !how.wholeWord && !how.allInLine)
        return Form1::FncReplaceNew(path);
    FileChange unused;
    if (!RewriteFile(path, PairsAs(how), WorkFile, false, unused))
        return u"no replace done";
    if (ChangedCount < INT16_MAX)
        ++ChangedCount;
    return u"replace done";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const FuzzTree& tree = MakeFuzzTree();
    std::filesystem::create_directories(tree.home + "/tree");
    SetMessageSink([](const Text& text, const Text&) {
        PropertyFailed("no message box while rewriting", ToUtf8(text));
    });
    gForm = CreatePlainForm1();
    PrepareWorkDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FuzzTree& tree = MakeFuzzTree();
    FuzzedDataProvider input(data, size);
    // The counter's place from the lowest bit, as before; the options above it.
    const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
    const bool atTop = flags & 1;
    MatchOptions how;
    how.matchCase = flags & 2;
    how.wholeWord = flags & 4;
    how.allInLine = flags & 8;
    const int count = input.ConsumeIntegralInRange(0, 4);
    std::vector<std::pair<std::string, std::string>> raw;
    for (int i = 0; i < count; ++i) {
        std::string find = input.ConsumeRandomLengthString(48);
        std::string replace = input.ConsumeRandomLengthString(48);
        raw.emplace_back(std::move(find), std::move(replace));
    }
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    std::string detail = "file: " + Hex(bytes) + "\noptions: " + std::to_string(how.matchCase)
        + std::to_string(how.wholeWord) + std::to_string(how.allInLine);

    // The pairs go into the list as the loader and the editor put them there.
    Form1::ListBox1->Clear();
    strSeparator = u" | ";
    std::vector<std::pair<Text, Text>> pairs;
    for (const auto& [find, replace] : raw) {
        strFind = FromUtf8(find);
        strRepl = FromUtf8(replace);
        Form1::ListBox1->AddItem(JoinedPairEntry());
        detail += "\npair: " + Hex(find) + " -> " + Hex(replace);
        // Cut back at the first separator, as the entry format says.
        const Text entry
            = NaiveField(NaiveDecode(find)) + u" | " + NaiveField(NaiveDecode(replace));
        const std::size_t at = entry.find(u" | ");
        pairs.emplace_back(NaiveTrim(entry.substr(0, at)), NaiveTrim(entry.substr(at + 3)));
    }
    PairCount = float(Form1::ListBox1->ListCount());
    const std::int16_t before = atTop ? INT16_MAX : 5;
    ChangedCount = before;

    // The reference.
    auto rewritten = [&](const std::string& bytes, bool& replaced) {
        std::string expected;
        replaced = false;
        for (const NaiveLine& raw : NaiveSplit(bytes)) {
            Units line = UnitsOfLine(raw.text);
            const Text asRead = NaiveDecode(raw.text);
            CHECK_PROPERTY(Same(TextOf(line), asRead), detail);
            for (const auto& [find, replace] : pairs) {
                if (find.empty())
                    continue;
                // Each occurrence sought in the line as the pair found it.
                const Text text = TextOf(line);
                const Units inserted = UnitsOf(replace);
                Units out;
                std::size_t from = 0;
                for (std::size_t p = NaiveFind(text, find, 0, how); p != Text::npos;
                     p = how.allInLine ? NaiveFind(text, find, from, how) : Text::npos) {
                    out.insert(out.end(), line.begin() + std::ptrdiff_t(from),
                        line.begin() + std::ptrdiff_t(p));
                    out.insert(out.end(), inserted.begin(), inserted.end());
                    from = p + find.size();
                    // Found is replaced, even where the pair puts back what it found.
                    replaced = true;
                }
                out.insert(out.end(), line.begin() + std::ptrdiff_t(from), line.end());
                line = std::move(out);
            }
            for (const Unit& u : line)
                expected += u.bytes;
            expected += raw.end;
        }
        return expected;
    };
    bool replaced = false;
    const std::string expected = rewritten(bytes, replaced);

    WriteHostFile(tree.home + "/tree/f.txt", bytes);
    struct stat fileBefore { };
    CHECK_PROPERTY(stat((tree.home + "/tree/f.txt").c_str(), &fileBefore) == 0, detail);
    Text result;
    try {
        FileChange preview;
        CHECK_PROPERTY(
            RewriteFile(u"c:\\tree\\f.txt", PairsAs(how), WorkFile, true, preview) == replaced,
            detail + "\npreview says otherwise");
        result = ReplaceAs(how, u"c:\\tree\\f.txt");
    } catch (const TessError& e) {
        PropertyFailed("the rewrite failed", detail + "\n" + ToUtf8(e.Description));
    }
    const std::string written = ReadHostFile(tree.home + "/tree/f.txt");
    CHECK_PROPERTY(Same(written, expected),
        detail + "\nwritten:  " + Hex(written) + "\nexpected: " + Hex(expected));
    if (!replaced) {
        // Not written: the same bytes in the same file.
        struct stat fileAfter { };
        CHECK_PROPERTY(Same(written, bytes), detail);
        CHECK_PROPERTY(stat((tree.home + "/tree/f.txt").c_str(), &fileAfter) == 0
                && fileAfter.st_ino == fileBefore.st_ino
                && fileAfter.st_mtim.tv_sec == fileBefore.st_mtim.tv_sec
                && fileAfter.st_mtim.tv_nsec == fileBefore.st_mtim.tv_nsec
                && fileAfter.st_ctim.tv_sec == fileBefore.st_ctim.tv_sec
                && fileAfter.st_ctim.tv_nsec == fileBefore.st_ctim.tv_nsec,
            detail);
    }
    CHECK_PROPERTY(Same(result, replaced ? Text(u"replace done") : Text(u"no replace done")),
        detail + "\nresult: " + ToUtf8(result));
    CHECK_PROPERTY(ChangedCount == (replaced && before < INT16_MAX ? before + 1 : before),
        detail + "\nChangedCount: " + std::to_string(ChangedCount));
    CHECK_PROPERTY(HostEntries(tree.home + "/@QUORVAN.TMP").empty(), detail);
    CHECK_PROPERTY(
        HostEntries(tree.home + "/tree") == std::vector<std::string> { "f.txt" }, detail);

    // The same bytes four times over: lines changed past the first few kept
    // are replaced by their bytes, where they are ASCII.
    const std::string repeated = bytes + bytes + bytes + bytes;
    bool repeatedReplaced = false;
    const std::string repeatedExpected = rewritten(repeated, repeatedReplaced);
    WriteHostFile(tree.home + "/tree/f.txt", repeated);
    try {
        result = ReplaceAs(how, u"c:\\tree\\f.txt");
    } catch (const TessError& e) {
        PropertyFailed(
            "the rewrite of the bytes repeated failed", detail + "\n" + ToUtf8(e.Description));
    }
    const std::string repeatedWritten = ReadHostFile(tree.home + "/tree/f.txt");
    CHECK_PROPERTY(Same(repeatedWritten, repeatedExpected),
        detail + "\nrepeated four times\nwritten:  " + Hex(repeatedWritten)
            + "\nexpected: " + Hex(repeatedExpected));
    CHECK_PROPERTY(
        Same(result, repeatedReplaced ? Text(u"replace done") : Text(u"no replace done")),
        detail + "\nresult: " + ToUtf8(result));
    CHECK_PROPERTY(HostEntries(tree.home + "/@QUORVAN.TMP").empty(), detail);
    return 0;
}
