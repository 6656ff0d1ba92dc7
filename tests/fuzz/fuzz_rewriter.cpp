// The file rewriter on arbitrary file bytes and pairs, against a naive
// reference: the lines of a naive splitter, decoded; for each pair in list
// order its first occurrence, ignoring case by the project's folding but
// found by a plain loop, replaced; every line written back with CR LF.
// Also: the result text, ChangedCount, and nothing left behind.
//
// Input (FuzzedDataProvider): up to four pairs of find and replace bytes,
// then the file's bytes.
#include "engine/work_directory.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/form1.h"
#include "ui/form1_window.h"

#include <QApplication>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>

using namespace Modulo1;

namespace {

std::unique_ptr<Form1Window> gForm;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

Text Trim(const Text& t)
{
    std::size_t first = 0;
    std::size_t last = t.size();
    while (first < last && t[first] == u' ')
        ++first;
    while (last > first && t[last - 1] == u' ')
        --last;
    return t.substr(first, last - first);
}

Text Field(const Text& t)
{
    Text field = t.substr(0, 35);
    field.resize(35, u' ');
    return field;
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
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_rewriter";
    static char* argv[] = { name, nullptr };
    new QApplication(argc, argv); // lives as long as the process
    const FuzzTree& tree = MakeFuzzTree();
    std::filesystem::create_directories(tree.home + "/tree");
    SetMessageSink([](const Text& text, const Text&) {
        PropertyFailed("no message box while rewriting", ToUtf8(text));
    });
    gForm = CreateForm1();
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
        const Text entry = Field(NaiveDecode(find)) + u" | " + Field(NaiveDecode(replace));
        const std::size_t at = entry.find(u" | ");
        pairs.emplace_back(Trim(entry.substr(0, at)), Trim(entry.substr(at + 3)));
    }
    PairCount = float(Form1::ListBox1->ListCount());
    const std::int16_t before = atTop ? INT16_MAX : 5;
    ChangedCount = before;

    // The reference.
    std::string expected;
    bool replaced = false;
    for (const std::string& raw : NaiveLines(bytes)) {
        Text line = NaiveDecode(raw);
        for (const auto& [find, replace] : pairs) {
            if (find.empty())
                continue;
            const std::size_t p = NaiveFind(line, find);
            if (p == Text::npos)
                continue;
            line = line.substr(0, p) + replace + line.substr(p + find.size());
            replaced = true;
        }
        expected += NaiveEncode(line) + "\r\n";
    }

    WriteHostFile(tree.home + "/tree/f.txt", bytes);
    Text result;
    try {
        result = Form1::FncReplaceNew(u"c:\\tree\\f.txt");
    } catch (const TessError& e) {
        PropertyFailed("the rewrite failed", detail + "\n" + ToUtf8(e.Description));
    }
    const std::string written = ReadHostFile(tree.home + "/tree/f.txt");
    CHECK_PROPERTY(Same(written, expected),
        detail + "\nwritten:  " + Hex(written) + "\nexpected: " + Hex(expected));
    if (!replaced)
        CHECK_PROPERTY(Same(written, JoinCrLf(NaiveLines(bytes))), detail);
    CHECK_PROPERTY(Same(result, replaced ? Text(u"replace done") : Text(u"no replace done")),
        detail + "\nresult: " + ToUtf8(result));
    CHECK_PROPERTY(ChangedCount == (replaced && before < INT16_MAX ? before + 1 : before),
        detail + "\nChangedCount: " + std::to_string(ChangedCount));
    CHECK_PROPERTY(HostEntries(tree.home + "/@QUORVAN.TMP").empty(), detail);
    CHECK_PROPERTY(
        HostEntries(tree.home + "/tree") == std::vector<std::string> { "f.txt" }, detail);
    return 0;
}
