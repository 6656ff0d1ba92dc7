/*
 * Takes files from raw bytes to decoded lines and back, checking the detected encoding, the line
 * splits, the decoded characters and the byte-for-byte return. The table-driven suite runs
 * IsBinary, DetectEncoding, CodePageCodec::Use, a line splitter, DecodeLine and EncodeLine in that
 * order, as each step rests on the answer of the one before. Bytes that have no character decode
 * to escape units, which is what lets damaged text come back unchanged. The later tests take the
 * parts one at a time: BOMs, code pages and their names, what a target encoding can hold, evidence
 * for UTF-8 gathered from chunks, and declarations inside the file.
 */
#include "tests/test_support.h"
#include "text/encoding.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The one code unit that stands for a byte without a character: EscapeBase plus the byte, so 0x9A
// gives 0xDC9A, a value of the low surrogate range that valid text has only after a high
// surrogate.
Text Esc(unsigned char b) { return Text(1, char16_t(EscapeBase + b)); }

// Text from bare UTF-16 units, for what a UTF-8 C string cannot give T: unpaired surrogates, and a
// NUL, which would end the string. The cast keeps 16 bits, so a character past U+FFFF has to be
// given as its two surrogates.
Text Units(std::initializer_list<unsigned> units)
{
    Text t;
    for (unsigned u : units)
        t.push_back(char16_t(u));
    return t;
}

// Neither order gets a BOM here; the cases put FF FE or FE FF in front themselves, so that a wrong
// or absent BOM can be tested too.
std::string Le(const char* utf8) { return Utf16Bytes(T(utf8), false); }
std::string Be(const char* utf8) { return Utf16Bytes(T(utf8), true); }

// A line as the file holds it, undecoded. Joining bytes and end of all lines in order gives the
// input back, except for an odd last byte of UTF-16, which is kept apart.
struct Line {
    std::string bytes;
    // Empty for a last line that the file does not end.
    std::string end;
};

// The lines of a file that is not UTF-16, its line ends as bytes.
std::vector<Line> ByteLines(std::string_view bytes)
{
    std::vector<Line> lines;
    std::size_t at = 0;
    // Bytes that finish with a line end leave nothing for another round, so "a\n" is one line and
    // not a line and an empty one.
    while (at < bytes.size()) {
        std::size_t e = bytes.find_first_of("\r\n", at);
        if (e == std::string_view::npos) {
            lines.push_back({ std::string(bytes.substr(at)), "" });
            break;
        }
        // substr stops at the end of the bytes, so a CR that is the last byte compares as "\r" and
        // has length 1. CR LF is one end of 2 bytes, while LF CR becomes two ends.
        std::size_t len = bytes.substr(e, 2) == "\r\n" ? 2 : 1;
        lines.push_back(
            { std::string(bytes.substr(at, e - at)), std::string(bytes.substr(e, len)) });
        at = e + len;
    }
    return lines;
}

// The lines of UTF-16 bytes as a reader would find them taking `step` bytes
// more at a time: a line end split between two reads is still one.
std::vector<Line> Utf16Lines(
    std::string_view bytes, bool bigEndian, std::size_t step, std::string& oddTail)
{
    std::vector<Line> lines;
    std::size_t start = 0; // where the current line begins
    // Stands for how far a file has been read; the splitter sees nothing past it.
    std::size_t have = std::min(bytes.size(), step); // bytes read so far
    Line pending;
    for (;;) {
        // Tells the splitter whether a CR or half a unit at the end of what it sees may still be
        // continued.
        const bool atEnd = have == bytes.size();
        std::string_view rest = bytes.substr(start, have - start);
        // After a final line end there is no further line. An odd byte there does leave a rest,
        // and so gives one more line, empty.
        if (rest.empty() && atEnd)
            break;
        Utf16Line l = NextUtf16Line(rest, bigEndian, atEnd);
        // More asks for bytes, and start stays where it is, so the same line is tried again from
        // its beginning. With a step of 1 and 61 00 0D 00 0A 00, the CR is whole at 4 bytes, but
        // whether it is CR or CR LF is known only once the LF unit is there.
        if (l.end == Utf16End::More) {
            // Once all bytes are in, have can no longer grow, so the loop ends only if the
            // splitter then gives a definite answer.
            EXPECT_FALSE(atEnd);
            have = std::min(bytes.size(), have + step);
            continue;
        }
        std::string_view endBytes = Utf16LineEndBytes(l.end, bigEndian);
        // The length is in bytes, not units, and the bytes right after it must be those of the end
        // reported, in the file's byte order.
        EXPECT_EQ(rest.substr(l.length, endBytes.size()), endBytes);
        lines.push_back({ std::string(rest.substr(0, l.length)), std::string(endBytes) });
        start += l.length + endBytes.size();
        // None means that the bytes ran out before a line end, so this is the last line.
        if (l.end == Utf16End::None) {
            if (l.oddByte) {
                // Half a unit cannot be decoded; it is handed to the caller as it is, to be put
                // back after the last line.
                oddTail = std::string(bytes.substr(start, 1));
                start += 1;
            }
            // Holds only if no end adds no bytes and at most one byte was left over; anything else
            // would be content lost without a word.
            EXPECT_EQ(start, bytes.size());
            break;
        }
    }
    return lines;
}

// One file and what must be found in it. The name also becomes part of the test's name, so two
// cases may not share one.
struct Case {
    const char* name;
    std::string bytes;
    // The code page the user has set, empty for none; it counts only where the bytes and a
    // declaration leave the question open.
    std::string setting;
    Encoding encoding;
    std::vector<Text> lines; // decoded, without their ends
};

// GoogleTest finds this by its name and argument type, and shows the case's name in place of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Encoding Page(const char* name) { return { EncodingKind::CodePage, name }; }
const Encoding Utf8 { EncodingKind::Utf8, "" };

// Fills the first 4 KiB with one line, so that its LF is byte 4097 and a declaration after it lies
// wholly past the part searched for one.
const std::string Filler = std::string(4096, 'x') + "\n";

std::string Repeat(const std::string& s, int times)
{
    std::string out;
    while (times-- > 0)
        out += s;
    return out;
}

} // namespace

class EncodingOfAFile : public testing::TestWithParam<Case> { };

// Each file is detected, split into lines, decoded, and encoded back to the
// same bytes.
TEST_P(EncodingOfAFile, DecodesAndGivesBackEveryByte)
{
    // Goes through a real file, then takes the bytes apart and joins them again: BOM, then each
    // line encoded plus its raw end, then the odd byte.
    const Case& c = GetParam();
    TempTree tree;
    tree.Write("f.txt", c.bytes);
    const std::string bytes = tree.Read("f.txt");
    ASSERT_FALSE(IsBinary(bytes));
    // The last argument says that these bytes are the whole file, so a character cut short at the
    // end counts as a stray byte.
    const Encoding e = DetectEncoding(bytes, c.setting, true);
    EXPECT_EQ(e.kind, c.encoding.kind);
    EXPECT_EQ(e.codePage, c.encoding.codePage);
    CodePageCodec codec;
    // The codec must have its page before the first DecodeLine. For the UTF encodings it is passed
    // along without one.
    if (e.kind == EncodingKind::CodePage)
        ASSERT_EQ(codec.Use(e.codePage), CodePageFit::Usable);

    // The BOM is not part of the first line: it comes off before the split and goes back as the
    // start of the rebuilt bytes.
    const std::string_view bom = BomBytes(e);
    ASSERT_EQ(bytes.substr(0, bom.size()), bom);
    const std::string_view body = std::string_view(bytes).substr(bom.size());
    std::vector<std::vector<Line>> splits;
    std::string oddTail;
    if (e.IsUtf16()) {
        // Odd steps cut inside units and between CR and LF; the last one takes the whole body in
        // one read. Every step must give the same lines.
        for (std::size_t step : { std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5),
                 std::size_t(1) << 20 })
            splits.push_back(Utf16Lines(body, e.kind == EncodingKind::Utf16Be, step, oddTail));
    } else {
        splits.push_back(ByteLines(body));
    }
    for (const std::vector<Line>& lines : splits) {
        std::vector<Text> decoded;
        std::string back(bom);
        for (const Line& l : lines) {
            Text t;
            EXPECT_TRUE(DecodeLine(e, codec, l.bytes, t)) << Hex(l.bytes);
            decoded.push_back(t);
            EXPECT_TRUE(EncodeLine(e, codec, t, back)) << Hex(t);
            // The end goes back as the bytes found, not through the encoder, so mixed line ends
            // survive.
            back += l.end;
        }
        back += oddTail;
        // Must stop the test when it fails, since the loop below indexes the expected lines by the
        // decoded ones.
        ASSERT_EQ(decoded.size(), c.lines.size());
        for (std::size_t i = 0; i < decoded.size(); ++i)
            EXPECT_EQ(Hex(decoded[i]), Hex(c.lines[i])) << "line " << i;
        EXPECT_EQ(Hex(back), Hex(bytes));
    }
}

// The cases also fix which evidence wins: a BOM, then a valid UTF-8 sequence beyond ASCII, then a
// declaration, then the setting, then windows-1252. So C5 AF makes a file UTF-8 though both its
// declaration and the setting say ISO-8859-2, and its stray F9 becomes an escape. Pure ASCII is
// UTF-8 whatever is set. Literals are split after an escape such as \x81 where the next letter
// would be read as another hex digit, and those that hold a NUL need the s suffix or they would
// end there.
INSTANTIATE_TEST_SUITE_P(Cases, EncodingOfAFile,
    testing::Values(Case { "windows_1252_without_declaration", "caf\xE9 na\xEFve\r\n\x80 euro\n",
                        "", Page("windows-1252"), { T("café naïve"), T("€ euro") } },
        Case { "iso_8859_2_by_meta_charset", "<meta charset=\"iso-8859-2\">\nk\xF9\xF2\n", "",
            Page("iso-8859-2"), { T("<meta charset=\"iso-8859-2\">"), T("kůň") } },
        Case { "meta charset unquoted", "<META CharSet=koi8-r>\r\xC1\r", "", Page("koi8-r"),
            { T("<META CharSet=koi8-r>"), T("а") } },
        Case { "xml_declaration", "<?xml version=\"1.0\" encoding='ISO-8859-15'?>\n<a>\xA4</a>", "",
            Page("ISO-8859-15"),
            { T("<?xml version=\"1.0\" encoding='ISO-8859-15'?>"), T("<a>€</a>") } },
        Case { "http_equiv_content_charset",
            "<html><head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
            "charset=windows-1250\">\n\x9C\n",
            "", Page("windows-1250"),
            { T("<html><head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
                "charset=windows-1250\">"),
                T("ś") } },
        Case { "setting_without_declaration", "k\xF9\xF2\n", "ISO-8859-2", Page("ISO-8859-2"),
            { T("kůň") } },
        Case { "declaration_before_setting", "<meta charset=windows-1250>\n\x9C", "ISO-8859-2",
            Page("windows-1250"), { T("<meta charset=windows-1250>"), T("ś") } },
        Case { "declaration_past_4_KiB_not_read", Filler + "<meta charset=\"iso-8859-2\">\n\xF9\n",
            "", Page("windows-1252"),
            { T(Filler.substr(0, 4096).c_str()), T("<meta charset=\"iso-8859-2\">"), T("ù") } },
        Case { "unknown_declared_name", "<meta charset=\"x-no-such-page\">\n\xE9\n", "",
            Page("windows-1252"), { T("<meta charset=\"x-no-such-page\">"), T("é") } },
        Case { "declared_utf_8_with_a_stray_byte", "<meta charset=\"UTF-8\">\ncaf\xE9\n", "", Utf8,
            { T("<meta charset=\"UTF-8\">"), T("caf") + Esc(0xE9) } },
        Case { "bytes_undefined_in_windows_1252",
            "a\x81"
            "b\x8D\x8F\x90\x9D\xE9\n",
            "", Page("windows-1252"),
            { T("a") + Esc(0x81) + T("b") + Esc(0x8D) + Esc(0x8F) + Esc(0x90) + Esc(0x9D)
                + T("é") } },
        // Any valid sequence beyond ASCII makes a file UTF-8, its stray bytes
        // kept as characters of their own.
        Case { "utf_8_with_a_stray_byte", "caf\xC3\xA9 \xC3\xA3 it\x92s\n", "", Utf8,
            { T("café ã it") + Esc(0x92) + T("s") } },
        Case { "a_stray_byte_before_the_valid_character", "\x81 \xC3\x81\n", "", Utf8,
            { Esc(0x81) + T(" Á") } },
        Case { "valid_utf_8_before_a_declared_page",
            "<meta charset=\"iso-8859-2\">\nk\xC5\xAF\xF9\n", "ISO-8859-2", Utf8,
            { T("<meta charset=\"iso-8859-2\">"), T("ků") + Esc(0xF9) } },
        Case { "bytes_that_begin_no_valid_sequence", "\xC3( \xE2\x82 \xED\xA0\x80 \xC0\xAF\n", "",
            Page("windows-1252"), { T("Ã( â‚ í\xC2\xA0€ À¯") } },
        Case { "ascii", "plain\r\ntext", "windows-1250", Utf8, { T("plain"), T("text") } },
        Case { "utf_8_without_bom", "k\xC5\xAF\xC5\x88\n\xF0\x9F\x98\x80\n", "", Utf8,
            { T("kůň"), T("\xF0\x9F\x98\x80") } },
        Case { "utf_8_with_bom", "\xEF\xBB\xBFk\xC5\xAF\xC5\x88\r\nb", "",
            { EncodingKind::Utf8Bom, "" }, { T("kůň"), T("b") } },
        Case { "utf_16le_crlf", "\xFF\xFE"s + Le("a\r\nkůň \xF0\x9F\x98\x80\r\n"), "",
            { EncodingKind::Utf16Le, "" }, { T("a"), T("kůň \xF0\x9F\x98\x80") } },
        Case { "utf_16le_lf_and_cr", "\xFF\xFE"s + Le("a\nb\rc\n\nd"), "",
            { EncodingKind::Utf16Le, "" }, { T("a"), T("b"), T("c"), T(""), T("d") } },
        Case { "utf_16be_crlf", "\xFE\xFF"s + Be("a\r\nkůň\r\n\r\n"), "",
            { EncodingKind::Utf16Be, "" }, { T("a"), T("kůň"), T("") } },
        Case { "utf_16be_lf", "\xFE\xFF"s + Be("\xE0\xA4\x8A\nb\n"), "",
            { EncodingKind::Utf16Be, "" }, { T("\xE0\xA4\x8A"), T("b") } },
        // Units that hold 0x0A or 0x0D in one byte are no line end.
        Case { "utf_16le_newline_bytes_inside_units",
            "\xFF\xFE"s + Utf16Bytes(Units({ 0x0A0D, 0x0D0A, 0x010A }), false), "",
            { EncodingKind::Utf16Le, "" }, { Units({ 0x0A0D, 0x0D0A, 0x010A }) } },
        // Unpaired surrogates stand for themselves; one of an escape's value
        // goes as the escapes of its bytes.
        Case { "utf_16le_unpaired_surrogates",
            "\xFF\xFE"s
                + Utf16Bytes(Units({ 0x61, 0xD83D, 0x62, 0xDE00, 0xDC9A, 0x0A, 0xDBFF }), false),
            "", { EncodingKind::Utf16Le, "" },
            { Units({ 0x61, 0xD83D, 0x62, 0xDE00, 0xDC9A, 0xDCDC }), Units({ 0xDBFF }) } },
        Case { "utf_16be_unpaired_escape_value",
            "\xFE\xFF"s + Utf16Bytes(Units({ 0xDCFF, 0x41 }), true), "",
            { EncodingKind::Utf16Be, "" }, { Units({ 0xDCDC, 0xDCFF, 0x41 }) } },
        // An odd last byte belongs to no line and is written back as it is.
        Case { "utf_16le_odd_last_byte", "\xFF\xFE"s + Le("a\nb") + "\x41", "",
            { EncodingKind::Utf16Le, "" }, { T("a"), T("b") } },
        Case { "utf_16be_odd_last_byte_after_line_end", "\xFE\xFF"s + Be("a\r\n") + "\xE9", "",
            { EncodingKind::Utf16Be, "" }, { T("a"), T("") } },
        Case { "nul_past_8_KiB_is_text", std::string(8192, 'a') + "\0"s, "", Utf8,
            { T(std::string(8192, 'a').c_str()) + Units({ 0 }) } }),
    [](const testing::TestParamInfo<Case>& info) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores in these names, so "meta charset
        // unquoted" becomes meta_charset_unquoted. The cast keeps isalnum from getting a negative
        // value.
        for (char ch : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(BinaryFile, ANulInTheFirst8KiBWithoutUtf16Bom)
{
    // The window is 8192 bytes: after 8191 letters the NUL is its last byte and counts, after 8192
    // it lies outside. A UTF-16 or UTF-32 BOM exempts a file, as NULs are ordinary there, but a
    // UTF-8 BOM does not.
    struct Row {
        const char* name;
        std::string bytes;
        bool binary;
    } rows[] = {
        { "png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x10"s, true },
        { "elf",
            "\x7F"
            "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0"s,
            true },
        { "gzip", "\x1F\x8B\x08\0\0\0\0\0\0\x03\xCB\x48\xCD\xC9\xC9\x07\0"s, true },
        { "nul at the last byte of 8 KiB", std::string(8191, 'a') + "\0"s, true },
        { "nul past 8 KiB", std::string(8192, 'a') + "\0"s, false },
        { "utf-8 bom and a nul",
            "\xEF\xBB\xBF"
            "a\0"s,
            true },
        { "utf-16le", "\xFF\xFE"s + Le("abc\n"), false },
        { "utf-16be", "\xFE\xFF"s + Be("abc\n"), false },
        { "utf-32le", "\xFF\xFE\0\0a\0\0\0"s, false },
        { "utf-32be", "\0\0\xFE\xFF\0\0\0a"s, false },
        { "text", "caf\xE9\n", false },
        { "empty", "", false },
    };
    TempTree tree;
    for (const Row& r : rows) {
        tree.Write("f.bin", r.bytes);
        EXPECT_EQ(IsBinary(tree.Read("f.bin")), r.binary) << r.name;
    }
}

// A UTF-32 BOM makes a file UTF-32, never UTF-16 nor binary.
TEST(Utf32, ByItsBom)
{
    // FF FE 00 00 also begins with the UTF-16LE BOM, so the longer BOM has to be tried first, or
    // the file would be read as UTF-16 that starts with a NUL.
    struct Row {
        std::string bytes;
        const char* name;
    } rows[] = {
        { "\xFF\xFE\0\0a\0\0\0\n\0\0\0"s, "UTF-32LE" },
        { "\0\0\xFE\xFF\0\0\0a\0\0\0\n"s, "UTF-32BE" },
    };
    for (const Row& r : rows) {
        EXPECT_FALSE(IsBinary(r.bytes)) << r.name;
        // A BOM settles the matter from the first bytes, whether they are a prefix or the whole
        // file.
        for (const bool whole : { true, false }) {
            const Encoding e = DetectEncoding(r.bytes, "", whole);
            EXPECT_EQ(EncodingName(e), r.name);
            EXPECT_EQ(Hex(std::string(BomBytes(e))), Hex(r.bytes.substr(0, 4))) << r.name;
            // The name leads back to an equal Encoding, so an encoding can be stored by name.
            EXPECT_EQ(EncodingNamed(r.name), e) << r.name;
        }
    }
    // A UTF-16LE BOM before anything but a NUL character is still UTF-16.
    EXPECT_EQ(EncodingName(DetectEncoding("\xFF\xFE"s + Le("a\n"), "", true)), "UTF-16LE");
}

// Every byte of a page decodes to its character or to its escape, and back.
TEST(CodePages, EveryByteValueComesBack)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    // Each row picks a byte whose character tells its page from others: A4 is the euro sign in
    // ISO-8859-15, 80 in windows-1252.
    struct Row {
        const char* page;
        unsigned char byte;
        const char* character; // what `byte` decodes to
    } rows[] = {
        { "windows-1252", 0xE9, "é" },
        { "windows-1252", 0x80, "€" },
        { "ISO-8859-2", 0xF9, "ů" },
        { "ISO-8859-15", 0xA4, "€" },
        { "windows-1250", 0x9C, "ś" },
        { "KOI8-R", 0xC1, "а" },
        { "CP437", 0xDB, "█" },
        { "ISO-8859-7", 0xE1, "α" },
    };
    for (const Row& r : rows) {
        CodePageCodec codec;
        ASSERT_EQ(codec.Use(r.page), CodePageFit::Usable) << r.page;
        Text t;
        codec.Decode(all.data(), all.size(), t);
        // One unit for each byte, so a byte's value is also the index of its character; the checks
        // below rely on it.
        ASSERT_EQ(t.size(), 256u);
        for (int b = 0; b < 0x80; ++b)
            EXPECT_EQ(t[b], char16_t(b)) << r.page;
        EXPECT_EQ(U8(t.substr(r.byte, 1)), r.character) << r.page;
        std::string back;
        // Succeeds even where the page leaves bytes undefined, because their escapes are written
        // back as the bytes they stand for.
        EXPECT_TRUE(codec.Encode(t.data(), t.size(), back)) << r.page;
        EXPECT_EQ(Hex(back), Hex(all)) << r.page;
    }
}

// Byte F9 is ů in ISO-8859-2 and ù in windows-1252, so a table left over from the page before
// would show as the wrong letter. The third name returns to the first page in other letter case.
TEST(CodePages, OneCodecKeepsThePagesItUsed)
{
    CodePageCodec codec;
    const std::string bytes = "\xF9";
    for (const char* page : { "ISO-8859-2", "windows-1252", "iso-8859-2" }) {
        ASSERT_EQ(codec.Use(page), CodePageFit::Usable);
        Text t;
        codec.Decode(bytes.data(), bytes.size(), t);
        EXPECT_EQ(U8(t), std::string(page[0] == 'w' ? "ù" : "ů")) << page;
    }
}

TEST(CodePages, WhichNamesFit)
{
    // Usable takes one byte per character and ASCII as itself, which is why IBM037 is refused
    // though its characters are single bytes. With //TRANSLIT, iconv would write lookalikes for
    // what a page lacks, so the suffix makes the name unknown.
    struct Row {
        const char* name;
        CodePageFit fit;
    } rows[] = {
        { "windows-1250", CodePageFit::Usable }, { "ISO-8859-15", CodePageFit::Usable },
        { "cp1252", CodePageFit::Usable }, { "latin1", CodePageFit::Usable },
        { "no-such-page", CodePageFit::Unknown }, { "", CodePageFit::Unknown },
        { "windows-1252//TRANSLIT", CodePageFit::Unknown }, { "UTF-8", CodePageFit::NotEightBit },
        { "UTF-16", CodePageFit::NotEightBit }, { "SHIFT_JIS", CodePageFit::NotEightBit },
        { "IBM037", CodePageFit::NotEightBit }, // EBCDIC: ASCII is not itself
    };
    for (const Row& r : rows)
        EXPECT_EQ(int(CheckCodePage(r.name)), int(r.fit)) << r.name;
}

// A replacement the file's encoding cannot hold is refused before anything
// is written: `café=漢字` in a windows-1252 file.
TEST(CodePages, ACharacterThePageCannotHold)
{
    CodePageCodec codec;
    ASSERT_EQ(codec.Use("windows-1252"), CodePageFit::Usable);
    const Encoding e { EncodingKind::CodePage, "windows-1252" };
    EXPECT_TRUE(CanHold(e, codec, T("café")));
    EXPECT_FALSE(CanHold(e, codec, T("漢字")));
    EXPECT_FALSE(CanHold(e, codec, T("x\xF0\x9F\x98\x80")));
    std::string out;
    // Encoding stops at the first character the page lacks, and what came before it stays in the
    // output: "a" here. A caller has to ask CanHold first or drop the output on failure.
    EXPECT_FALSE(EncodeLine(e, codec, T("a漢b"), out));
    EXPECT_EQ(out, "a");
    // EncodeLine appends, so the "a" left by the refusal would otherwise stand before the next
    // result.
    out.clear();
    EXPECT_TRUE(EncodeLine(e, codec, T("café"), out));
    EXPECT_EQ(Hex(out), Hex("caf\xE9"));

    // A lone byte would shift every unit of a UTF-16 file after it.
    const Encoding le { EncodingKind::Utf16Le, "" };
    // UTF-16 holds every character but not a lone escape, which is a single byte; UTF-8 can take
    // that byte, as the last check shows.
    EXPECT_TRUE(CanHold(le, codec, T("漢字 \xF0\x9F\x98\x80")));
    EXPECT_FALSE(CanHold(le, codec, T("a") + Esc(0xE9)));
    EXPECT_TRUE(CanHold(Utf8, codec, T("a") + Esc(0xE9)));
}

// What the bytes beyond ASCII say from chunks: the same wherever the bytes
// are cut, and the same as the UTF-8 decoder's (a valid sequence beyond
// ASCII where it gives a character beyond ASCII, a stray byte where it gives
// an escape).
TEST(Utf8Evidence, FedInChunks)
{
    // The flag is the verdict at the end of the bytes: true with a valid character beyond ASCII,
    // or with no stray byte at all. "caf\xE9" has only a stray and is false; the same stray beside
    // C3 A9 is true.
    struct Row {
        const char* name;
        std::string bytes;
        bool utf8;
    } rows[] = {
        { "ascii", "plain text\n", true },
        { "two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
            true },
        { "windows-1252", "caf\xE9", false },
        { "lone continuation",
            "a\x80"
            "b",
            false },
        { "overlong", "\xC0\x80", false },
        { "overlong three", "\xE0\x9F\xBF", false },
        { "surrogate", "\xED\xA0\x80", false },
        { "past U+10FFFF", "\xF4\x90\x80\x80", false },
        { "F5", "\xF5\x80\x80\x80", false },
        { "cut short inside",
            "\xE2\x82"
            "a",
            false },
        { "cut at the end", "abc\xF0\x9F\x98", false },
        { "long ascii then stray", std::string(100, 'a') + "\xFF" + std::string(40, 'b'), false },
        { "a stray byte, then a valid character", "it\x92s caf\xC3\xA9", true },
        { "a valid character, then a stray byte", "caf\xC3\xA9 it\x92s", true },
        { "a lead cut short, then a valid character", "\xE2\x82\xC3\xA9", true },
        { "a continuation inside a valid character", "\xC3\x81 \x81", true },
        { "stray bytes over many blocks", Repeat("caf\xE9 na\xEFve \x92\xA9 ", 4), false },
        { "the same, then a valid character", Repeat("caf\xE9 na\xEFve \x92\xA9 ", 4) + "\xC3\xA9",
            true },
    };
    for (const Row& r : rows) {
        bool valid = false, stray = false;
        // The decoder serves as the reference. Of a character past U+FFFF the high surrogate
        // already counts as valid, being beyond ASCII and no escape.
        for (char16_t c : FromUtf8(r.bytes)) {
            valid = valid || (c >= 0x80 && !IsByteEscape(c));
            stray = stray || IsByteEscape(c);
        }
        // Checks the table itself against the decoder, so that a wrong row is not taken for a
        // fault of the chunked reading.
        EXPECT_EQ(valid || !stray, r.utf8) << r.name;
        // Tries each pair of cuts, equal ones and those at either end included, so chunks may be
        // empty. The row of 141 bytes is fed in 142 * 143 / 2 = 10153 ways.
        for (std::size_t cut = 0; cut <= r.bytes.size(); ++cut) {
            for (std::size_t cut2 = cut; cut2 <= r.bytes.size(); ++cut2) {
                Utf8Evidence e;
                e.Feed(std::string_view(r.bytes).substr(0, cut));
                e.Feed(std::string_view(r.bytes).substr(cut, cut2 - cut));
                e.Feed(std::string_view(r.bytes).substr(cut2));
                EXPECT_EQ(e.Utf8AtEnd(), r.utf8) << r.name << " cut at " << cut << ", " << cut2;
                EXPECT_EQ(e.Valid(), valid) << r.name << " cut at " << cut << ", " << cut2;
            }
        }
    }
}

TEST(Utf8Evidence, WhatEachChunkTells)
{
    Utf8Evidence e;
    e.Feed("abc \xE2\x82");
    EXPECT_FALSE(e.Valid());
    EXPECT_FALSE(e.Stray()); // a character still open
    // Asked for the end, an open character counts as cut short and so as stray, though Stray does
    // not yet say so.
    EXPECT_FALSE(e.Utf8AtEnd());
    e.Feed(" def");
    EXPECT_TRUE(e.Stray()); // a blank cannot end what E2 82 began
    EXPECT_FALSE(e.Utf8AtEnd());
    // The stray found before does not stop the search: C3 opens a character, and A9 in the next
    // chunk completes it and turns the verdict to UTF-8.
    e.Feed("caf\xC3");
    EXPECT_FALSE(e.Valid());
    e.Feed("\xA9");
    EXPECT_TRUE(e.Valid());
    EXPECT_TRUE(e.Utf8AtEnd());
    e.Feed("\xFF");
    EXPECT_TRUE(e.Utf8AtEnd()); // it stays UTF-8
}

// A first read of a larger file may end inside a character: that is no
// reason to take the file for a code page.
TEST(Utf8Evidence, APrefixCutInsideACharacter)
{
    // C3 begins a two-byte character. In a prefix the rest may follow, so nothing speaks against
    // UTF-8; in a whole file it is a stray byte with no valid character beside it, and the setting
    // or else windows-1252 applies.
    const std::string prefix = "caf\xC3";
    EXPECT_EQ(DetectEncoding(prefix, "", false).kind, EncodingKind::Utf8);
    EXPECT_EQ(
        DetectEncoding(prefix, "", true), (Encoding { EncodingKind::CodePage, "windows-1252" }));
    EXPECT_EQ(DetectEncoding(prefix, "ISO-8859-2", true),
        (Encoding { EncodingKind::CodePage, "ISO-8859-2" }));
}

TEST(Declarations, WhereAndHowTheyAreFound)
{
    // The declaration that stands first wins, and its name comes back in its own spelling; an
    // empty one looks the same as none. The tag in the last two rows is 27 bytes long: after 4080
    // blanks it would end at 4107 and is cut at 4096, after 4060 it ends at 4087 and is read
    // whole.
    struct Row {
        std::string bytes;
        std::string name;
    } rows[] = {
        { "<meta charset=\"iso-8859-2\">", "iso-8859-2" },
        { "<meta charset='ISO-8859-2'/>", "ISO-8859-2" },
        { "<meta charset = windows-1250 >", "windows-1250" },
        { "<meta name=x content=\"text/html;charset=koi8-r\">", "koi8-r" },
        { "<?xml version='1.0' encoding=\"windows-1251\" ?><meta charset=latin2>", "windows-1251" },
        { "<meta charset=latin2><?xml version='1.0' encoding='windows-1251'?>", "latin2" },
        { "<meta charset=\"\">", "" },
        { "charset=latin2", "" }, // outside a tag
        { "<p>encoding=\"latin2\"</p>", "" },
        { std::string(4080, ' ') + "<meta charset=\"iso-8859-2\">", "" }, // cut at 4 KiB
        { std::string(4060, ' ') + "<meta charset=\"iso-8859-2\">", "iso-8859-2" },
    };
    for (const Row& r : rows)
        EXPECT_EQ(DeclaredCodePage(r.bytes), r.name) << r.bytes.substr(0, 80);
}

// A declared page that is known but not one of 8 bits is given as declared,
// for the codec to refuse: the file is not read in a page it is not in.
TEST(Declarations, APageNotOfEightBits)
{
    // The bytes 82 A0 are not UTF-8, so the declaration decides. A page nobody knows falls back to
    // windows-1252, but this one is known and its name is kept, so that Use can report why the
    // file cannot be read.
    const Encoding e = DetectEncoding("<meta charset=\"Shift_JIS\">\n\x82\xA0\n", "", true);
    EXPECT_EQ(e, (Encoding { EncodingKind::CodePage, "Shift_JIS" }));
    CodePageCodec codec;
    EXPECT_EQ(codec.Use(e.codePage), CodePageFit::NotEightBit);
}
