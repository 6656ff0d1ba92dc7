// The file rewriter on arbitrary file bytes and pairs, against a naive
// reference: the lines of a naive splitter, decoded; for each pair in list
// order its first occurrence (or, with every occurrence, each one left to
// right, not overlapping), ignoring case by the project's folding unless the
// case must match, and only as a whole word where asked, found by a plain
// loop, replaced; every line written back with its own line end. The reference keeps each
// character's own bytes, so that only the replaced stretches can change: every other byte comes
// back as it was. A file whose text no pair changed is not written at all. Also: the result, and
// nothing left behind; and the file's bytes four times over rewritten the same way.
//
// The file is read in its encoding (DetectEncoding, on all of its bytes):
// UTF-8 with its stray bytes; an 8-bit code page, each byte a character by a
// table of the page made here from iconv a byte at a time; or UTF-16, each
// code unit a character (one in DC80..DCFF alone the escapes of its two
// bytes) and an odd last byte kept, where a find text holding a stray byte
// finds nothing. A replace text the encoding cannot hold, where its pair
// finds its text, leaves the file as it was, told; so does a UTF-32 BOM,
// and a NUL in the first 8 KiB without a UTF-16 or UTF-32 BOM.
//
// Input (FuzzedDataProvider): a byte of flags (its lowest bit unused, the
// match options, and the file's form above them: its bytes as they are,
// declared UTF-8, behind a UTF-16LE or UTF-16BE BOM, or with the settings'
// code page ISO-8859-2, or declared ISO-8859-7), up to four pairs of find and
// replace bytes, then the file's bytes. Preview of the file, before, says
// whether it changes.
#include "controls/form_controls.h"
#include "engine/replace.h"
#include "engine/work_directory.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/fuzz/fuzz_support.h"
#include "text/encoding.h"
#include "text/errors.h"
#include "ui/pair_list.h"
#include "ui/plain_form1.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fuzzer/FuzzedDataProvider.h>
#include <iconv.h>
#include <map>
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

// A code page a byte at a time through iconv: a byte that gives no one
// 16-bit character, or one an earlier byte gave, stands for its escape.
struct NaivePage {
    std::array<char16_t, 256> decode {};
    std::map<char16_t, char> encode;
};

const NaivePage& PageOf(const std::string& name)
{
    static std::map<std::string, NaivePage> pages;
    auto [it, fresh] = pages.try_emplace(name);
    if (!fresh)
        return it->second;
    NaivePage& page = it->second;
    iconv_t cd = iconv_open("UTF-16LE", name.c_str());
    for (unsigned b = 0; b < 256; ++b) {
        page.decode[b] = char16_t(0xDC00 + b);
        char in = char(b), out[16];
        char* inPtr = &in;
        char* outPtr = out;
        std::size_t inLeft = 1, outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == std::size_t(-1) || outPtr - out != 2)
            continue;
        const char16_t c = char16_t(
            static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8);
        if ((c & 0xF800) == 0xD800 || page.encode.count(c))
            continue;
        page.decode[b] = c;
        page.encode[c] = char(b);
    }
    iconv_close(cd);
    return page;
}

// How the model reads and writes one file.
struct Form {
    Encoding encoding;
    const NaivePage* page = nullptr;
};

Units UnitsOfPageLine(const std::string& bytes, const NaivePage& page)
{
    Units units;
    for (const char b : bytes)
        units.push_back({ page.decode[static_cast<unsigned char>(b)], std::string(1, b) });
    return units;
}

// The units of a replace text in the file's encoding; false where it cannot
// hold them.
bool UnitsIn(const Form& form, const Text& text, Units& units)
{
    if (form.encoding.IsUtf8()) {
        units = UnitsOf(text);
        return true;
    }
    units.clear();
    const bool big = form.encoding.kind == EncodingKind::Utf16Be;
    for (const char16_t c : text) {
        std::string bytes;
        if (form.encoding.IsUtf16()) {
            if (IsByteEscape(c))
                return false;
            bytes = big ? std::string { char(c >> 8), char(c & 0xFF) }
                        : std::string { char(c & 0xFF), char(c >> 8) };
        } else if (c < 0x80) {
            bytes = std::string(1, char(c));
        } else if (IsByteEscape(c)) {
            bytes = std::string(1, char(c - 0xDC00));
        } else if (form.page->encode.count(c)) {
            bytes = std::string(1, form.page->encode.at(c));
        } else {
            return false;
        }
        units.push_back({ c, bytes });
    }
    return true;
}

// A UTF-16 file after its BOM, cut into lines of units as the model reads
// them: CR LF, LF or CR units end a line; an odd last byte is kept after.
struct Utf16Lines {
    std::vector<std::pair<Units, std::string>> lines; // each with its line end
    std::string oddByte;
};

Utf16Lines SplitUtf16(const std::string& bytes, bool big)
{
    Utf16Lines out;
    auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return char16_t(big ? a << 8 | b : b << 8 | a);
    };
    const std::size_t units = bytes.size() / 2;
    Units line;
    bool lastHigh = false;
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t c = unit(2 * k);
        const std::string own = bytes.substr(2 * k, 2);
        if (c == u'\n' || c == u'\r') {
            std::string end = own;
            if (c == u'\r' && k + 1 < units && unit(2 * k + 2) == u'\n') {
                end += bytes.substr(2 * k + 2, 2);
                ++k;
            }
            out.lines.emplace_back(std::move(line), end);
            line.clear();
            lastHigh = false;
            continue;
        }
        if (c >= 0xDC80 && c <= 0xDCFF && !lastHigh) {
            // A lone low surrogate that a byte escape would be: its two bytes' escapes.
            line.push_back(
                { char16_t(0xDC00 + static_cast<unsigned char>(own[0])), own.substr(0, 1) });
            line.push_back(
                { char16_t(0xDC00 + static_cast<unsigned char>(own[1])), own.substr(1, 1) });
            continue;
        }
        // A pair's units each with their own bytes: the same bytes in the end.
        lastHigh = IsHigh(c);
        line.push_back({ c, own });
    }
    if (!line.empty())
        out.lines.emplace_back(std::move(line), std::string());
    if (bytes.size() % 2)
        out.oddByte = bytes.substr(bytes.size() - 1);
    return out;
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

// The file rewritten, or with `preview` only read, as a Go over that one
// file rewrites it, with the options: the window's own pairs when there are
// none. True when it changed (or would).
bool RewriteAs(MatchOptions how, const Text& path, bool preview)
{
    const bool own = !how.matchCase && !how.wholeWord && !how.allInLine;
    std::string name;
    const std::shared_ptr<const RunDirectory> dir = OpenDirectoryOf(path, name);
    RewriteWorker worker(WorkFile, false, strCodePage);
    FileChange change;
    return RewriteFileAt(
        { *dir, name, path }, own ? PairsInUse() : PairsAs(how), worker, preview, change);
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
    const int form = (flags >> 4) & 7;
    static const char* const prefixes[] = { "", "", "<meta charset=utf-8>", "\xFF\xFE", "\xFE\xFF",
        "", "<?xml encoding=\"ISO-8859-7\"?>", "" };
    const std::string bytes = prefixes[form] + input.ConsumeRemainingBytesAsString();
    strCodePage = form == 5 ? "ISO-8859-2" : "";
    std::string detail = "file: " + Hex(bytes) + "\noptions: " + std::to_string(how.matchCase)
        + std::to_string(how.wholeWord) + std::to_string(how.allInLine)
        + "\ncode page: " + strCodePage;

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

    // The reference. `left`: the file is left as it is, and why.
    auto rewritten = [&](const std::string& bytes, bool& replaced, std::string& left) {
        std::string expected;
        replaced = false;
        left.clear();
        if (bytes.rfind(std::string("\xFF\xFE\0\0", 4), 0) == 0
            || bytes.rfind(std::string("\0\0\xFE\xFF", 4), 0) == 0) {
            left = "in UTF-32; left as it is";
            return bytes;
        }
        if (bytes.find('\0') < 8192 && bytes.rfind("\xFF\xFE", 0) != 0
            && bytes.rfind("\xFE\xFF", 0) != 0) {
            left = "binary file; left as it is";
            return bytes;
        }
        Form file { DetectEncoding(bytes, strCodePage, true), nullptr };
        if (file.encoding.kind == EncodingKind::CodePage) {
            if (CheckCodePage(file.encoding.codePage) != CodePageFit::Usable) {
                left
                    = "in " + file.encoding.codePage + ", not a code page of 8 bits; left as it is";
                return bytes;
            }
            file.page = &PageOf(file.encoding.codePage);
        }
        const std::string bom(BomBytes(file.encoding));
        std::vector<std::pair<Units, std::string>> lines;
        std::string oddByte;
        if (file.encoding.IsUtf16()) {
            Utf16Lines split
                = SplitUtf16(bytes.substr(2), file.encoding.kind == EncodingKind::Utf16Be);
            lines = std::move(split.lines);
            oddByte = split.oddByte;
        } else {
            for (const NaiveLine& raw : NaiveSplit(bytes.substr(bom.size()))) {
                if (file.page) {
                    lines.emplace_back(UnitsOfPageLine(raw.text, *file.page), raw.end);
                    continue;
                }
                lines.emplace_back(UnitsOfLine(raw.text), raw.end);
                CHECK_PROPERTY(Same(TextOf(lines.back().first), NaiveDecode(raw.text)), detail);
            }
        }
        expected = bom;
        for (auto& [line, end] : lines) {
            for (const auto& [find, replace] : pairs) {
                if (find.empty())
                    continue;
                // No byte stands alone in UTF-16.
                if (file.encoding.IsUtf16() && std::any_of(find.begin(), find.end(), IsByteEscape))
                    continue;
                // Each occurrence sought in the line as the pair found it.
                const Text text = TextOf(line);
                Units inserted;
                const bool held = UnitsIn(file, replace, inserted);
                if (!held && NaiveFind(text, find, 0, how) != Text::npos) {
                    left = "the replace text \"" + ToUtf8(replace) + "\" cannot be written in "
                        + EncodingName(file.encoding) + "; left as it is";
                    replaced = false;
                    return bytes;
                }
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
            expected += end;
        }
        return expected + oddByte;
    };
    bool replaced = false;
    std::string left;
    const std::string expected = rewritten(bytes, replaced, left);

    WriteHostFile(tree.home + "/tree/f.txt", bytes);
    struct stat fileBefore { };
    CHECK_PROPERTY(stat((tree.home + "/tree/f.txt").c_str(), &fileBefore) == 0, detail);
    bool result = false;
    // Preview and the rewrite each tell a file left with its reason, or not at all.
    auto told = [&](const std::function<void()>& step, const char* what) {
        try {
            step();
            CHECK_PROPERTY(left.empty(), detail + "\n" + what + " did not tell: " + left);
        } catch (const TessError& e) {
            CHECK_PROPERTY(Same(ToUtf8(e.Description), left),
                detail + "\n" + what + " failed: " + ToUtf8(e.Description));
        }
    };
    told(
        [&] {
            CHECK_PROPERTY(RewriteAs(how, u"c:\\tree\\f.txt", true) == replaced,
                detail + "\npreview says otherwise");
        },
        "preview");
    told([&] { result = RewriteAs(how, u"c:\\tree\\f.txt", false); }, "the rewrite");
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
    CHECK_PROPERTY(result == replaced, detail + "\nresult: " + std::to_string(result));
    CHECK_PROPERTY(HostEntries(tree.home + "/@QUORVAN.TMP").empty(), detail);
    CHECK_PROPERTY(
        HostEntries(tree.home + "/tree") == std::vector<std::string> { "f.txt" }, detail);

    // The same bytes four times over: a file of more lines, whose lines
    // repeat, comes out as its parts would. (Lines changed past the 10,000
    // whose marks are kept, changed by their bytes, are the unit tests'.)
    const std::string repeated = bytes + bytes + bytes + bytes;
    bool repeatedReplaced = false;
    const std::string repeatedExpected = rewritten(repeated, repeatedReplaced, left);
    WriteHostFile(tree.home + "/tree/f.txt", repeated);
    result = false;
    told([&] { result = RewriteAs(how, u"c:\\tree\\f.txt", false); }, "the rewrite repeated");
    const std::string repeatedWritten = ReadHostFile(tree.home + "/tree/f.txt");
    CHECK_PROPERTY(Same(repeatedWritten, repeatedExpected),
        detail + "\nrepeated four times\nwritten:  " + Hex(repeatedWritten)
            + "\nexpected: " + Hex(repeatedExpected));
    CHECK_PROPERTY(result == repeatedReplaced, detail + "\nresult: " + std::to_string(result));
    CHECK_PROPERTY(HostEntries(tree.home + "/@QUORVAN.TMP").empty(), detail);
    return 0;
}
