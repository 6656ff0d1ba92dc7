/*
 * Checks the text functions against tables of expected results and, where a table cannot cover the
 * inputs, against round trips or a slower reference. A Text is a string of UTF-16 units, and most
 * tables rest on one convention: a byte that is not valid UTF-8 decodes to the unit 0xDC00 plus
 * the byte, and that unit encodes back to the byte. Units spells such texts as numbers, MixedBytes
 * and RandomText generate them, and PlainScan gives the answers the searches must match. The
 * random generators have fixed seeds, so a failing input comes back on the next run.
 */
#include "tests/test_support.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Takes UTF-16 units, not code points: the cast keeps 16 bits, so a character beyond 0xFFFF has to
// be given as its two surrogates.
Text Units(std::initializer_list<unsigned> units)
{
    Text t;
    for (unsigned u : units)
        t.push_back(char16_t(u));
    return t;
}

// Byte strings mixing valid sequences of every length with the ways UTF-8
// goes wrong, so that both the ASCII blocks and the slow path meet each case.
std::string MixedBytes(std::mt19937& rng, std::size_t size)
{
    // Neighbouring pieces may join into something new: the cut-off E2 82 followed by the piece 80
    // is the valid character U+2080. The NUL needs the s suffix, since a plain C string would end
    // before it.
    static const std::vector<std::string> pieces = {
        "a",
        "0123456789abcdefXYZ",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF",
        "\xEF\xBF\xBF",
        "\xED\x9F\xBF",
        "\xC0\xAF",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xED\xB2\x80",
        "\xF4\x90\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\x80",
        "\xBF",
        "\xFF",
        "\xFE",
        "\xC3",
        "\0"s,
        "\t\r\n",
    };
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string s;
    // Pieces are added whole, so the result can run past `size`, by at most 18 bytes with the
    // longest piece of 19.
    while (s.size() < size)
        s += pieces[pick(rng)];
    return s;
}

} // namespace

TEST(TextUtf8, RoundTripKeepsEveryByte)
{
    // The rows keep invalid forms that a decoder might be tempted to repair. The CESU-8 pair has
    // to come back as its six bytes: read as the units D800 DC00 it would be written as the four
    // bytes F0 90 80 80. The last row puts bad bytes at offset 15 and at the very end.
    const std::vector<std::string> cases = {
        "",
        "plain ascii",
        "a\0b\0"s,
        "caf\xE9",
        "\xC0\xAF",
        "\xC1\xBF",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xED\xA0\x80\xED\xB0\x80", // a pair in CESU-8
        "\xED\xB2\x80",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xE2\x82",
        "text \xE2\x82",
        "\xF0\x9F\x98",
        "\x80\x81\xBF\xFE\xFF",
        "\xF0\x90\x82\x80\x80", // U+10080 then a stray byte: D800 DC80 DC80
        "\xEF\xBB\xBF"
        "bom",
        "valid \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 mixed",
        std::string(15, 'x') + "\xFF" + std::string(33, 'y') + "\xE9",
    };
    for (const std::string& bytes : cases)
        EXPECT_EQ(ToUtf8(FromUtf8(bytes)), bytes) << Hex(bytes);

    // All 65536 byte pairs are tried, so each lead byte meets each possible follower. ASSERT stops
    // at the first failure instead of reporting thousands.
    for (unsigned first = 0; first < 256; ++first)
        for (unsigned second = 0; second < 256; ++second) {
            const std::string bytes { char(first), char(second) };
            ASSERT_EQ(ToUtf8(FromUtf8(bytes)), bytes) << Hex(bytes);
        }

    // Independent random bytes seldom form a long valid sequence, which is why the mixed pieces
    // are run as well.
    std::mt19937 rng(20240611);
    std::string random(1 << 20, '\0');
    for (char& b : random)
        b = char(rng() & 0xFF);
    // The comparison is made inside EXPECT_TRUE so that a failure does not print a megabyte of
    // bytes.
    EXPECT_TRUE(ToUtf8(FromUtf8(random)) == random);
    const std::string mixed = MixedBytes(rng, 1 << 20);
    EXPECT_TRUE(ToUtf8(FromUtf8(mixed)) == mixed);
}

// Covers the edges of each sequence length, then the forms that must be refused. E0 9F BF would be
// 0x7FF in three bytes where two suffice, so it becomes three escapes: DCE0 DC9F DCBF. F4 90 80 80
// would be 0x110000, just past the last code point, and becomes four.
TEST(TextUtf8, DecodeTurnsInvalidBytesIntoEscapes)
{
    struct Case {
        std::string bytes;
        Text expected;
    };
    // A valid four-byte character gives a surrogate pair: F0 9F 98 80 is 0x1F600; less 0x10000
    // that leaves 0xF600, whose upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
    const std::vector<Case> cases = {
        { "A\0"s, Units({ 'A', 0 }) },
        { "\xC3\xA9", Units({ 0xE9 }) },
        { "\xDF\xBF", Units({ 0x7FF }) },
        { "\xE0\xA0\x80", Units({ 0x800 }) },
        { "\xE2\x82\xAC", Units({ 0x20AC }) },
        { "\xED\x9F\xBF", Units({ 0xD7FF }) },
        { "\xEE\x80\x80", Units({ 0xE000 }) },
        { "\xEF\xBF\xBF", Units({ 0xFFFF }) },
        { "\xF0\x90\x80\x80", Units({ 0xD800, 0xDC00 }) },
        { "\xF0\x9F\x98\x80", Units({ 0xD83D, 0xDE00 }) },
        { "\xF4\x8F\xBF\xBF", Units({ 0xDBFF, 0xDFFF }) },
        { "caf\xE9", Units({ 'c', 'a', 'f', 0xDCE9 }) },
        { "\x80", Units({ 0xDC80 }) },
        { "\xC3(", Units({ 0xDCC3, '(' }) },
        { "\xC0\xAF", Units({ 0xDCC0, 0xDCAF }) },
        { "\xC1\xBF", Units({ 0xDCC1, 0xDCBF }) },
        { "\xE0\x9F\xBF", Units({ 0xDCE0, 0xDC9F, 0xDCBF }) },
        { "\xED\xA0\x80", Units({ 0xDCED, 0xDCA0, 0xDC80 }) },
        { "\xED\xBF\xBF", Units({ 0xDCED, 0xDCBF, 0xDCBF }) },
        { "\xF0\x8F\xBF\xBF", Units({ 0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF }) },
        { "\xF4\x90\x80\x80", Units({ 0xDCF4, 0xDC90, 0xDC80, 0xDC80 }) },
        { "\xF5\x80\x80\x80", Units({ 0xDCF5, 0xDC80, 0xDC80, 0xDC80 }) },
        { "\xE2\x82", Units({ 0xDCE2, 0xDC82 }) },
        { "\xE2\x82"
          "A",
            Units({ 0xDCE2, 0xDC82, 'A' }) },
        { "\xE2"
          "A\xAC",
            Units({ 0xDCE2, 'A', 0xDCAC }) },
        // The bytes after a broken lead are read again, so a valid sequence survives.
        { "\xF0\x9F\x98\xC3\xA9", Units({ 0xDCF0, 0xDC9F, 0xDC98, 0xE9 }) },
        { "\xF0\x9F\x98", Units({ 0xDCF0, 0xDC9F, 0xDC98 }) },
        { "0123456789abcdef\xFF"
          "0123456789abcde",
            FromUtf8("0123456789abcdef") + Units({ 0xDCFF }) + FromUtf8("0123456789abcde") },
    };
    for (const Case& c : cases) {
        Text decoded;
        DecodeUtf8(c.bytes.data(), c.bytes.size(), decoded);
        // Both sides are compared as hex because escapes and lone surrogates would be unreadable
        // in a failure message.
        EXPECT_EQ(Hex(decoded), Hex(c.expected)) << Hex(c.bytes);
    }

    // Decoding appends to the output and leaves what is already there, here the 'x'.
    Text appended = Units({ 'x' });
    DecodeUtf8("y\xFF", 2, appended);
    EXPECT_EQ(appended, Units({ 'x', 'y', 0xDCFF }));
}

TEST(TextUtf8, EncodeWritesPairsEscapesAndLoneSurrogates)
{
    struct Case {
        Text text;
        std::string expected;
    };
    // Only 0xDC80 to 0xDCFF stand for single bytes. Their neighbours DC7F and DD00 are ordinary
    // lone surrogates and take three bytes each, so DC7F becomes ED B1 BF. Pairing is decided
    // before escaping, from left to right: in D800 D800 DC00 the first unit stands alone and the
    // other two form a pair.
    const std::vector<Case> cases = {
        { Units({ 0 }), "\0"s },
        { Units({ 0x7F, 0x80 }), "\x7F\xC2\x80" },
        { Units({ 0x7FF, 0x800 }), "\xDF\xBF\xE0\xA0\x80" },
        { Units({ 0xFFFF }), "\xEF\xBF\xBF" },
        { Units({ 0xD83D, 0xDE00 }), "\xF0\x9F\x98\x80" },
        { Units({ 0xDBFF, 0xDFFF }), "\xF4\x8F\xBF\xBF" },
        // A high surrogate followed by an escape is a pair, not an escape.
        { Units({ 0xD800, 0xDC80 }), "\xF0\x90\x82\x80" },
        { Units({ 0xDC80 }), "\x80" },
        { Units({ 0xDCFF, 'a' }),
            "\xFF"
            "a" },
        { Units({ 0xDC7F }), "\xED\xB1\xBF" },
        { Units({ 0xDC00 }), "\xED\xB0\x80" },
        { Units({ 0xDD00 }), "\xED\xB4\x80" },
        { Units({ 0xD800 }), "\xED\xA0\x80" },
        { Units({ 0xD800, 'A' }),
            "\xED\xA0\x80"
            "A" },
        { Units({ 0xD800, 0xD800, 0xDC00 }), "\xED\xA0\x80\xF0\x90\x80\x80" },
        { Units({ 0xDE00, 0xD83D }), "\xED\xB8\x80\xED\xA0\xBD" },
        { FromUtf8("0123456789abcdef") + Units({ 0xE9 }) + FromUtf8("0123456789"),
            "0123456789abcdef\xC3\xA9"
            "0123456789" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(ToUtf8(c.text)), Hex(c.expected)) << Hex(c.text);

    // Encoding appends in the same way. The length is passed separately, so a NUL unit would not
    // end the text.
    std::string appended = "x";
    const Text text = Units({ 'y', 0xDCFF });
    EncodeUtf8(text.data(), text.size(), appended);
    EXPECT_EQ(appended, "xy\xFF");
}

TEST(TextUtf8, LengthsAroundBlocksAndBuffers)
{
    struct Piece {
        std::string bytes;
        Text text;
    };
    // The empty piece gives runs of pure ASCII. The others differ in bytes and units, such as
    // three bytes to one unit for the euro sign and four to two for the emoji.
    const std::vector<Piece> pieces = {
        { "", Text() },
        { "\xC3\xA9", Units({ 0xE9 }) },
        { "\xFF", Units({ 0xDCFF }) },
        { "\xF0\x9F\x98\x80", Units({ 0xD83D, 0xDE00 }) },
        { "\xE2\x82\xAC", Units({ 0x20AC }) },
    };
    // Sizes up to 70 put the piece at each offset around small blocks; the two later ranges
    // straddle 4096 and 8192.
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 70; ++n)
        sizes.push_back(n);
    for (std::size_t n = 4080; n <= 4100; ++n)
        sizes.push_back(n);
    for (std::size_t n = 8180; n <= 8200; ++n)
        sizes.push_back(n);
    for (std::size_t n : sizes)
        for (const Piece& piece : pieces)
            for (std::size_t k = 0; k <= n; ++k) {
                // Trying each offset in the long strings would take too long, so only those near
                // the start, near 4096 and near the end are kept. For n = 8190 these are 0 to 20,
                // 4070 to 4100 and 8170 to 8190.
                if (n > 70 && k > 20 && (k < 4070 || k > 4100) && k + 20 < n)
                    continue;
                const std::string bytes
                    = std::string(k, 'a') + piece.bytes + std::string(n - k, 'b');
                // An ASCII letter is one byte and one unit, so the piece stands at offset k in
                // both strings.
                const Text text = Text(k, u'a') + piece.text + Text(n - k, u'b');
                ASSERT_TRUE(FromUtf8(bytes) == text) << n << ' ' << k << ' ' << Hex(piece.bytes);
                ASSERT_TRUE(ToUtf8(text) == bytes) << n << ' ' << k << ' ' << Hex(piece.bytes);
            }
}

TEST(TextUtf8, AsciiLengthStopsAtTheFirstHighByte)
{
    // Runs of 15, 16 and 17 letters place the first high byte just before, at and just after a
    // multiple of 16. NUL and 0x7F still count as ASCII.
    struct Case {
        std::string bytes;
        std::size_t ascii;
    } cases[] = {
        { "", 0 },
        { "abc", 3 },
        { "\x80", 0 },
        { "ab\xC3\xA9", 2 },
        { std::string(15, 'a') + "\xFF", 15 },
        { std::string(16, 'a') + "\xFF", 16 },
        { std::string(17, 'a') + "\xFF" + std::string(40, 'a'), 17 },
        { std::string(100, '\x7F'), 100 },
        { std::string(31, '\0') + "\xE2\x84\xAA", 31 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AsciiLength(c.bytes), c.ascii) << Hex(c.bytes);
        // A text is ASCII exactly when the ASCII run covers all its bytes: two of the four bytes
        // of "ab\xC3\xA9" do not, while the empty string passes with zero of zero.
        EXPECT_EQ(IsAscii(FromUtf8(c.bytes)), c.ascii == c.bytes.size()) << Hex(c.bytes);
    }
}

TEST(TextUtf8, ValidTextSurvivesEncodeAndDecode)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> any(0, 0x10FFFF);
    Text text;
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t cp = any(rng);
        // Nearly all code points drawn from the whole range need four bytes, so every third one is
        // cut to seven bits to mix ASCII in.
        if (i % 3 == 0)
            cp &= 0x7F;
        // Surrogates are not characters, and a text with lone ones need not survive the trip: the
        // escapes DCC3 DCA9 are written as C3 A9, which reads back as the single unit 00E9.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp >= 0x10000) {
            // The offset from 0x10000 has twenty bits, ten for each half: 0x10FFFF leaves 0xFFFFF
            // and gives DBFF DFFF.
            text.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            text.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            text.push_back(char16_t(cp));
        }
    }
    EXPECT_TRUE(FromUtf8(ToUtf8(text)) == text);
}

TEST(TextCase, FoldCharFollowsSimpleFolding)
{
    // Each unit maps to exactly one unit, so characters whose folding needs two letters stay as
    // they are. The characters next to the letters, such as '@' and '[', catch a mapping that only
    // flips the case bit.
    const std::vector<std::pair<char16_t, char16_t>> cases = {
        { u'A', u'a' },
        { u'Z', u'z' },
        { u'a', u'a' },
        { u'@', u'@' },
        { u'[', u'[' },
        { u'`', u'`' },
        { u'0', u'0' },
        { u'\u00C9', u'\u00E9' }, // É
        { u'\u00B5', u'\u03BC' }, // MICRO SIGN
        { u'\u00DF', u'\u00DF' }, // ß has no single-character folding
        { u'\u1E9E', u'\u00DF' }, // CAPITAL SHARP S
        { u'\u0130', u'\u0130' }, // İ folds only in full or Turkic folding
        { u'\u0131', u'\u0131' }, // dotless ı
        { u'\u017F', u's' }, // LONG S
        { u'\u212A', u'k' }, // KELVIN SIGN
        { u'\u212B', u'\u00E5' }, // ANGSTROM SIGN
        { u'\u03A3', u'\u03C3' }, // Σ
        { u'\u03C2', u'\u03C3' }, // final ς
        { u'\u03C3', u'\u03C3' },
        { u'\u03F4', u'\u03B8' }, // ϴ
        { u'\u0345', u'\u03B9' },
        { u'\u041A', u'\u043A' }, // К
        { u'\u0401', u'\u0451' }, // Ё
        { u'\u01C5', u'\u01C6' }, // ǅ
        { u'\u1E9B', u'\u1E61' },
        { u'\u13F8', u'\u13F0' }, // Cherokee folds to upper case
        { u'\uAB70', u'\u13A0' },
        { u'\u13A0', u'\u13A0' },
        { u'\uFF21', u'\uFF41' }, // fullwidth A
        { u'\uFFFF', u'\uFFFF' },
    };
    for (auto [c, folded] : cases)
        EXPECT_EQ(unsigned(FoldChar(c)), unsigned(folded)) << std::hex << unsigned(c);

    // Folding a folded unit must change nothing, or a text folded in advance would compare
    // differently from one folded during the search.
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
        const char16_t once = FoldChar(char16_t(c));
        ASSERT_EQ(FoldChar(once), once) << std::hex << c;
        // Surrogates fold to themselves, which keeps pairs and byte escapes intact.
        if (c >= 0xD800 && c <= 0xDFFF) {
            ASSERT_EQ(unsigned(once), c);
        }
    }
}

TEST(TextCase, UpperCharFollowsSimpleUpperCase)
{
    const std::vector<std::pair<char16_t, char16_t>> cases = {
        { u'a', u'A' },
        { u'A', u'A' },
        { u'1', u'1' },
        { u'{', u'{' },
        { u'\u00E9', u'\u00C9' }, // é
        { u'\u00DF', u'\u00DF' }, // ß: no single-character upper case
        { u'\u00FF', u'\u0178' }, // ÿ
        { u'\u00B5', u'\u039C' }, // MICRO SIGN
        { u'\u0131', u'I' }, // dotless ı
        { u'\u017F', u'S' }, // LONG S
        { u'\u0149', u'\u0149' }, // ŉ expands only in full mapping
        { u'\u01C6', u'\u01C4' }, // ǆ
        { u'\u01C5', u'\u01C4' }, // ǅ title case
        { u'\u03C2', u'\u03A3' }, // ς
        { u'\u0451', u'\u0401' }, // ё
        { u'\u1E9E', u'\u1E9E' },
        { u'\uFF41', u'\uFF21' },
        { u'\u212A', u'\u212A' },
    };
    for (auto [c, upper] : cases)
        EXPECT_EQ(unsigned(UpperChar(c)), unsigned(upper)) << std::hex << unsigned(c);
    // As with folding, changing a surrogate would turn a pair or an escaped byte into something
    // else.
    for (unsigned c = 0xD800; c <= 0xDFFF; ++c)
        ASSERT_EQ(unsigned(UpperChar(char16_t(c))), c);
}

TEST(TextCase, WholeTextsKeepTheirLength)
{
    struct Case {
        const char* text;
        const char* folded;
        const char* upper;
    };
    // Both functions work unit by unit without looking at the neighbours, so a final ς folds to σ
    // like any other sigma, and ß stays in STRAßE. The last row passes an escaped byte and a
    // surrogate pair through unchanged.
    const std::vector<Case> cases = {
        { "", "", "" },
        { "Hello, World 42", "hello, world 42", "HELLO, WORLD 42" },
        { "Straße", "straße", "STRAßE" },
        { "élan ÉLAN", "élan élan", "ÉLAN ÉLAN" },
        { "ΟΔΥΣΣΕΎΣ ὀδυσσεύς", "οδυσσεύσ ὀδυσσεύσ", "ΟΔΥΣΣΕΎΣ ὈΔΥΣΣΕΎΣ" },
        { "Москва", "москва", "МОСКВА" },
        { "20 \u212A, \u017Fo", "20 k, so", "20 \u212A, SO" },
        { "\xFF\xF0\x9F\x98\x80x", "\xFF\xF0\x9F\x98\x80x", "\xFF\xF0\x9F\x98\x80X" },
    };
    for (const Case& c : cases) {
        const Text text = T(c.text);
        EXPECT_EQ(U8(FoldText(text)), c.folded);
        EXPECT_EQ(U8(UpperText(text)), c.upper);
        // Equal length in units means that a position in the folded text is also valid in the
        // original. The UTF-8 length may differ: the Kelvin sign has three bytes, its folding one.
        EXPECT_EQ(FoldText(text).size(), text.size());
        EXPECT_EQ(UpperText(text).size(), text.size());
    }
}

// Positions count from 1 and 0 means not found. An empty sought text is found at 1, except in an
// empty text, where the answer is 0.
TEST(TextSearch, PositionOfFindsFirstWholeMatch)
{
    const Text pair = Units({ 0xD83D, 0xDE00 }); // U+1F600
    // The low half of this character is the same unit as the escape of byte 0x80, so a search for
    // that escape must not find it inside the pair.
    const Text u10080 = Units({ 0xD800, 0xDC80 });
    struct Case {
        Text text;
        Text sought;
        bool ignoreCase;
        std::int64_t expected;
    };
    // In U+10080 followed by a stray byte 80, the units are D800 DC80 DC80: the escape at 2
    // belongs to the pair, so the answer is 3. The rows with long runs put a match, or a near
    // match, at varied distances from the start, as in 100 e's and an f, where "EF" begins at the
    // last e, position 100.
    const std::vector<Case> cases = {
        { T("hello world"), T("world"), false, 7 },
        { T("hello world"), T("o"), false, 5 },
        { T("aaa"), T("aa"), false, 1 },
        { T("abc"), T("abcd"), false, 0 },
        { T("abc"), T("abc"), false, 1 },
        { T("abc"), T("x"), false, 0 },
        { T("abc"), T(""), false, 1 },
        { T("abc"), T(""), true, 1 },
        { T(""), T(""), false, 0 },
        { T(""), T(""), true, 0 },
        { T(""), T("a"), true, 0 },
        { T("Hello"), T("hello"), false, 0 },
        { T("Hello"), T("hello"), true, 1 },
        { T("xxHELLOxx"), T("hello"), true, 3 },
        { T("xxHELLOxx"), T("HeLlO"), true, 3 },
        { T("a[b"), T("{"), true, 0 }, // '[' and '{' differ by the case bit
        { T("a@b"), T("`"), true, 0 },
        { T("ΣΊΣΥΦΟΣ"), T("σίσυφος"), true, 1 },
        { T("ΣΊΣΥΦΟΣ"), T("σίσυφος"), false, 0 },
        { T("ὁδός"), T("ΟΔΌΣ"), true, 0 }, // ὁ is not ο
        { T("ο δρόμος"), T("ΔΡΌΜΟΣ"), true, 3 },
        { T("Привет, МИР"), T("мир"), true, 9 },
        { T("Привет, МИР"), T("мир"), false, 0 },
        { T("STRASSE"), T("straße"), true, 0 },
        { T("Maße"), T("MASSE"), true, 0 },
        { T("GROẞ"), T("groß"), true, 1 },
        { T("20 \u212A"), T("k"), true, 4 },
        { T("20 K"), T("\u212A"), true, 4 },
        { T("20 \u212A"), T("K"), false, 0 },
        { T("Me\u017Fsage"), T("MESS"), true, 1 },
        { T("città CITTÀ"), T("À"), true, 5 },
        { T("xÉtat"), T("état"), true, 2 },
        { T("CAFÉ!"), T("café"), true, 1 },
        { T("l'ÉTÉ"), T("été"), true, 3 },
        // Escapes match only the same escape.
        { T("caf\xE9"), T("\xE9"), false, 4 },
        { T("caf\xE9"), T("\xE9"), true, 4 },
        { T("caf\xE9"), T("é"), true, 0 },
        { T("café"), T("\xE9"), true, 0 },
        { T("caf\xC9"), T("\xE9"), true, 0 },
        // Never half of a supplementary character.
        { u10080, Units({ 0xDC80 }), false, 0 },
        { u10080, Units({ 0xDC80 }), true, 0 },
        { u10080 + Units({ 0xDC80 }), Units({ 0xDC80 }), false, 3 },
        { u10080 + Units({ 0xDC80 }), Units({ 0xDC80 }), true, 3 },
        { u10080, Units({ 0xD800 }), true, 0 },
        { u10080, u10080, true, 1 },
        { pair, Units({ 0xD83D }), false, 0 },
        { pair, Units({ 0xD83D }), true, 0 },
        { pair, Units({ 0xDE00 }), true, 0 },
        { pair + Units({ 0xD83D }), Units({ 0xD83D }), false, 3 },
        { pair + Units({ 0xD83D }), Units({ 0xD83D }), true, 3 },
        { Units({ 0xD83D, 'a' }), Units({ 0xD83D }), true, 1 },
        { Units({ 'a' }) + pair + Units({ 'a', 0xD83D }), Units({ 'a', 0xD83D }), true, 4 },
        { Units({ 'a' }) + pair + Units({ 'a', 0xD83D }), Units({ 'a', 0xD83D }), false, 4 },
        { Units({ 0xDE00 }) + pair, Units({ 0xDE00 }), false, 1 },
        { T("x") + pair, pair, false, 2 },
        { T("X") + pair + T("Y"), T("x") + pair + T("y"), true, 1 },
        // Matches around and across the scan blocks.
        { Text(40, u'a') + T("NEEDLE"), T("needle"), true, 41 },
        { Text(14, u'x') + T("abcdef"), T("ABCDEF"), true, 15 },
        { Text(31, u'n') + T("need nEEd"), T("neEd"), true, 32 },
        { T("nxxd nexd needle"), T("need"), true, 11 },
        { Text(100, u'e') + T("E"), T("ee"), true, 1 },
        { Text(100, u'e') + T("f"), T("EF"), true, 100 },
        { Text(100, u'e') + T("\u212A"), T("K"), true, 101 },
        { Text(17, u'k') + T("\u212A\u212A"), T("\u212Ak\u212A"), false, 0 },
        { Text(17, u'k') + T("\u212A\u212A"), T("\u212Ak\u212A"), true, 1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PositionOf(c.text, c.sought, c.ignoreCase), c.expected)
            << Hex(c.text) << "/ " << Hex(c.sought) << "/ " << c.ignoreCase;
        // PositionOfFolded expects the sought text folded already but takes the searched text as
        // it is, so each row that ignores case serves for both functions.
        if (c.ignoreCase) {
            EXPECT_EQ(PositionOfFolded(c.text, FoldText(c.sought)), c.expected)
                << Hex(c.text) << "/ " << Hex(c.sought);
        }
    }
    // The sought text is 201 units long and ends in a letter outside ASCII; the leading x makes
    // the right answer 2, not 1.
    const Text longSought = Text(200, u'Q') + T("é");
    EXPECT_EQ(PositionOf(T("x") + Text(200, u'q') + T("É"), longSought, true), 2);
}

namespace {

// A random text of at most `maxSize` units drawn from `alphabet`.
Text RandomText(std::mt19937& rng, const std::vector<char16_t>& alphabet, std::size_t maxSize)
{
    // The alphabet must not be empty, since its size minus one would wrap around.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    // The length is drawn from 0 to `maxSize` inclusive, so empty texts occur too. Units are drawn
    // singly, which leaves surrogates alone or paired by chance.
    Text t(std::uniform_int_distribution<std::size_t>(0, maxSize)(rng), u' ');
    for (char16_t& c : t)
        c = alphabet[pick(rng)];
    return t;
}

// Where `sought` is first found in `text` from unit `from`, by a plain scan
// (1 for the first unit, 0 for nowhere): a match that splits a surrogate
// pair does not count.
std::int64_t PlainScan(const Text& text, const Text& sought, std::size_t from, bool ignoreCase)
{
    auto isHigh = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    auto isLow = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    // This comes before the test for an empty sought text, so even that is not found at or beyond
    // the end.
    if (from >= text.size())
        return 0;
    if (sought.empty())
        return std::int64_t(from) + 1;
    // Adding on the left keeps the unsigned arithmetic right when the sought text is longer than
    // the text; a subtraction would wrap to a huge limit.
    for (std::size_t i = from; i + sought.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < sought.size() && same; ++j)
            same = ignoreCase ? FoldChar(text[i + j]) == FoldChar(sought[j])
                              : text[i + j] == sought[j];
        const std::size_t end = i + sought.size();
        // The unit before the match is looked at even when the match begins at `from`, so a start
        // in the middle of a pair does not turn its low half into a find.
        if (same && i > 0 && isLow(text[i]) && isHigh(text[i - 1]))
            same = false;
        // The same at the other end: D83D is not found in D83D DE00, because the unit after the
        // match completes the pair. The sought text is not empty here, so `end - 1` is a valid
        // index.
        if (same && end < text.size() && isLow(text[end]) && isHigh(text[end - 1]))
            same = false;
        if (same)
            return std::int64_t(i) + 1;
    }
    return 0;
}

} // namespace

TEST(TextSearch, FoldedSearchAgreesWithPlainScan)
{
    // Characters that fold together, pair halves and escapes, so that random
    // texts meet every filter and boundary case.
    const std::vector<char16_t> alphabet = { u'a', u'A', u'k', u'K', 0x212A, u's', u'S', 0x17F,
        0xE9, 0xC9, 0x3C3, 0x3A3, 0x3C2, 0xD83D, 0xDE00, 0xDC80, 0xD800, u' ' };
    std::mt19937 rng(99);
    auto randomText = [&](std::size_t maxSize) { return RandomText(rng, alphabet, maxSize); };
    auto reference = [](const Text& text, const Text& sought, bool ignoreCase) {
        return PlainScan(text, sought, 0, ignoreCase);
    };
    // Short sought texts from an alphabet of 18 units give frequent matches and near misses;
    // longer ones would hardly ever be found.
    for (int round = 0; round < 20000; ++round) {
        const Text text = randomText(60);
        const Text sought = randomText(3);
        for (bool ignoreCase : { false, true })
            ASSERT_EQ(PositionOf(text, sought, ignoreCase), reference(text, sought, ignoreCase))
                << Hex(text) << "/ " << Hex(sought) << "/ " << ignoreCase;
        // The reference folds both sides itself, so it gets the sought text unfolded.
        ASSERT_EQ(PositionOfFolded(text, FoldText(sought)), reference(text, sought, true))
            << Hex(text) << "/ " << Hex(sought);
    }
}

// The searches from a start give what a plain scan from there gives: the
// position in the whole text, never half of a pair the start splits.
TEST(TextSearch, SearchFromAStartAgreesWithPlainScan)
{
    const std::vector<char16_t> alphabet = { u'a', u'A', u'k', 0x212A, u's', 0x17F, 0xE9, 0xC9,
        0xD83D, 0xDE00, 0xDC80, 0xD800, u' ' };
    std::mt19937 rng(7);
    auto randomText = [&](std::size_t maxSize) { return RandomText(rng, alphabet, maxSize); };
    auto reference = PlainScan;
    for (int round = 0; round < 5000; ++round) {
        const Text text = randomText(40);
        const Text sought = randomText(3);
        // The start counts units from 0 while the answer counts from 1: "a" sought in "aka" from 1
        // is found at 3. The loop goes one past the length to cover a start at the end and one
        // beyond it.
        for (std::size_t from = 0; from <= text.size() + 1; ++from) {
            ASSERT_EQ(PositionOfFrom(text, sought, from), reference(text, sought, from, false))
                << Hex(text) << "/ " << Hex(sought) << "/ " << from;
            ASSERT_EQ(PositionOfFoldedFrom(text, FoldText(sought), from),
                reference(text, sought, from, true))
                << Hex(text) << "/ " << Hex(sought) << "/ " << from;
        }
    }
}

TEST(TextWords, WordCharactersAreLettersDigitsAndTheUnderscore)
{
    // The argument is a 32-bit code point, so letters beyond 16 bits can be asked about directly.
    // Surrogates and values above 0x10FFFF are accepted and answered with false.
    const std::pair<char32_t, bool> cases[] = {
        { U'a', true },
        { U'Z', true },
        { U'0', true },
        { U'9', true },
        { U'_', true },
        { U' ', false },
        { U'-', false },
        { U'.', false },
        { U'"', false },
        { U'\'', false },
        { U'@', false },
        { U'[', false },
        { U'`', false },
        { U'{', false },
        { 0x7F, false },
        { 0, false },
        { U'\t', false },
        { 0xE9, true }, // é
        { 0xDF, true }, // ß
        { 0xAA, true }, // ª, a letter of no case
        { 0x2B0, true }, // ʰ, a modifier letter
        { 0x1C5, true }, // ǅ, title case
        { 0x663, true }, // ٣, ARABIC-INDIC DIGIT THREE
        { 0x732B, true }, // 猫
        { 0xAC00, true }, // 가, first of a range of letters
        { 0xD7A3, true }, // 힣, the last of it
        { 0x1D400, true }, // 𝐀, beyond 16 bits
        { 0x20000, true }, // the first ideograph beyond 16 bits
        { 0xB2, false }, // ², a number but no decimal digit
        { 0xBD, false }, // ½
        { 0x216B, false }, // Ⅻ, a letter number
        { 0x301, false }, // a combining accent
        { 0xAB, false }, // «
        { 0xA0, false }, // no-break space
        { 0x3000, false }, // ideographic space
        { 0x2028, false },
        { 0xD800, false },
        { 0xDC80, false }, // half a pair, a byte escape
        { 0xFFFF, false },
        { 0x10FFFF, false },
        { 0x110000, false },
        { 0xFFFFFFFF, false },
    };
    for (const auto& [c, word] : cases)
        EXPECT_EQ(IsWordChar(c), word) << std::hex << std::uint32_t(c);
}

TEST(TextWords, AWholeWordHasNoWordCharacterBeside)
{
    // Both characters take two units, so a word after one of them begins at 2. They differ only in
    // kind: the letter makes "cat" part of a longer word, the musical sign does not.
    const Text math = Units({ 0xD835, 0xDC00 }); // 𝐀, a letter beyond 16 bits
    const Text music = Units({ 0xD834, 0xDD1E }); // 𝄞, no letter
    // `begin` counts units from 0, and only the characters on either side decide, not those in the
    // find. A neighbour is read as a whole pair where there is one; a lone half is no word
    // character. With length 0 the neighbours meet: in "ab" at 1 there is a letter on both sides,
    // so the answer is false.
    const struct Case {
        Text text;
        std::size_t begin, length;
        bool whole;
    } cases[] = {
        { T("cat"), 0, 3, true },
        { T("a cat b"), 2, 3, true },
        { T("concat"), 3, 3, false },
        { T("cats"), 0, 3, false },
        { T("_cat"), 1, 3, false },
        { T("cat_"), 0, 3, false },
        { T("1cat"), 1, 3, false },
        { T("cat2"), 0, 3, false },
        { T("(cat)"), 1, 3, true },
        { T("\"Copyright.html\""), 1, 9, true },
        { T("écat"), 1, 3, false },
        { T("catà"), 0, 3, false },
        { T("«cat»"), 1, 3, true },
        { math + T("cat"), 2, 3, false },
        { T("cat") + math, 0, 3, false },
        { music + T("cat") + music, 2, 3, true },
        { Units({ 0xDC00 }) + T("cat"), 1, 3, true }, // a low half alone
        { T("cat") + Units({ 0xD835 }), 0, 3, true }, // a high half alone
        { T("cat") + Units({ 0xD835, 'x' }), 0, 3, true },
        { Units({ 'x', 0xDC00 }) + T("cat"), 2, 3, true },
        { Units({ 0xDCE9 }) + T("cat"), 1, 3, true }, // an escaped byte
        { T("a--b"), 1, 2, false },
        { T(" -- "), 1, 2, true },
        { T("a-"), 1, 1, false }, // a find of no letters still has its neighbours
        { T("ab"), 1, 0, false },
        { T(" "), 0, 0, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsWholeWordAt(c.text, c.begin, c.length), c.whole)
            << Hex(c.text) << "/ " << c.begin << "/ " << c.length;
}

TEST(TextFormat, TrimBlanksRemovesOnlySpaces)
{
    // Only U+0020 is removed, and only at the ends. A tab, line feed or no-break space stops the
    // trimming: " \\t a \\t " loses its outer spaces and keeps those between the tabs and the a.
    const std::vector<std::pair<const char*, const char*>> cases = {
        { "", "" },
        { "   ", "" },
        { "a", "a" },
        { "  a b  ", "a b" },
        { "\ta\t", "\ta\t" },
        { " \t a \t ", "\t a \t" },
        { "\u00A0x\u00A0", "\u00A0x\u00A0" },
        { "\u3000x ", "\u3000x" },
        { " \n", "\n" },
    };
    for (auto [text, trimmed] : cases)
        EXPECT_EQ(U8(TrimBlanks(T(text))), trimmed) << '"' << text << '"';
}

TEST(TextFormat, NumberTextWritesPlainDecimals)
{
    // No exponent is written, however large or small the number, so 1e20 has all its zeros and
    // 1e-7 its leading ones. Negative zero loses its sign, and whole numbers get no decimal point.
    const std::vector<std::pair<double, const char*>> cases = {
        { 0.0, "0" },
        { -0.0, "0" },
        { 1.0, "1" },
        { 12.0, "12" },
        { -3.0, "-3" },
        { 10000.0, "10000" },
        { 32767.0, "32767" },
        { -32768.0, "-32768" },
        { 2147483648.0, "2147483648" },
        { 1e7, "10000000" },
        { 1e15, "1000000000000000" },
        { 1e20, "100000000000000000000" },
        { 2.5, "2.5" },
        { -2.5, "-2.5" },
        { 0.1, "0.1" },
        { 0.5, "0.5" },
        { 1e-7, "0.0000001" },
        { 1.0 / 3.0, "0.3333333333333333" },
        { 123456.789, "123456.789" },
    };
    for (auto [number, text] : cases)
        EXPECT_EQ(U8(NumberText(number)), text);

    std::mt19937 rng(5);
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    for (int i = 0; i < 1000; ++i) {
        const double x = any(rng);
        const std::string s = U8(NumberText(x));
        // The comparison is exact: the text must hold enough digits for strtod to return the very
        // same double.
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
        // Neither an exponent nor a padding blank may appear.
        EXPECT_EQ(s.find_first_of("e "), std::string::npos) << s;
    }
}

TEST(TextFormat, AsciiTextWidens)
{
    EXPECT_EQ(AsciiText(""), Text());
    EXPECT_EQ(AsciiText("File not found: *.htm"), u"File not found: *.htm");
    // 0x7F is the highest ASCII value and has to pass through unchanged.
    EXPECT_EQ(AsciiText("\x7F"), Units({ 0x7F }));
}
