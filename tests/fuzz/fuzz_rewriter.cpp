// The file rewriter on arbitrary file bytes and pairs, against a naive
// reference: the lines of a naive splitter, decoded; for each pair in list
// order its first occurrence, ignoring case by the project's folding but
// found by a plain loop, replaced; every line written back with its own line
// end. The reference keeps each character's own bytes, so that only the
// replaced stretches can change: every other byte comes back as it was. A
// file whose text no pair changed is not written at all. Also: the result
// text, ChangedCount, and nothing left behind; and the file's bytes four
// times over rewritten the same way.
//
// Input (FuzzedDataProvider): up to four pairs of find and replace bytes,
// then the file's bytes.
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

// The first start, ignoring case, that splits no surrogate pair; npos if none.
std::size_t NaiveFind(const Text& line, const Text& sought)
{
    if (sought.size() > line.size())
        return Text::npos;
    for (std::size_t i = 0; i + sought.size() <= line.size(); ++i) {
        bool equal = true;
        for (std::size_t k = 0; k < sought.size() && equal; ++k)
            equal = FoldChar(line[i + k]) == FoldChar(sought[k]);
        const std::size_t end = i + sought.size();
        if (!equal || (i > 0 && IsLow(line[i]) && IsHigh(line[i - 1]))
            || (end < line.size() && IsLow(line[end]) && IsHigh(line[end - 1])))
            continue;
        return i;
    }
    return Text::npos;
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
    const bool atTop = input.ConsumeBool();
    const int count = input.ConsumeIntegralInRange(0, 4);
    std::vector<std::pair<std::string, std::string>> raw;
    for (int i = 0; i < count; ++i) {
        std::string find = input.ConsumeRandomLengthString(48);
        std::string replace = input.ConsumeRandomLengthString(48);
        raw.emplace_back(std::move(find), std::move(replace));
    }
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    std::string detail = "file: " + Hex(bytes);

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
                const std::size_t p = NaiveFind(TextOf(line), find);
                if (p == Text::npos)
                    continue;
                Units inserted = UnitsOf(replace);
                line.erase(line.begin() + std::ptrdiff_t(p),
                    line.begin() + std::ptrdiff_t(p + find.size()));
                line.insert(line.begin() + std::ptrdiff_t(p), inserted.begin(), inserted.end());
                // Found is replaced, even where the pair puts back what it found.
                replaced = true;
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
        result = Form1::FncReplaceNew(u"c:\\tree\\f.txt");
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
        result = Form1::FncReplaceNew(u"c:\\tree\\f.txt");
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
