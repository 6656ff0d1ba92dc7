#include "text/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace {

#include "text/unicode_tables.inc"

inline char16_t Fold(char16_t c) { return char16_t(c + kDeltaPages[kFoldPage[c >> 8]][c & 0xFF]); }

inline char16_t Upper(char16_t c)
{
    return char16_t(c + kDeltaPages[kUpperPage[c >> 8]][c & 0xFF]);
}

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A match at [begin, begin + length) must not split a surrogate pair.
inline bool KeepsPairs(
    const char16_t* text, std::size_t size, std::size_t begin, std::size_t length)
{
    if (begin > 0 && IsLowSurrogate(text[begin]) && IsHighSurrogate(text[begin - 1]))
        return false;
    std::size_t end = begin + length;
    if (end < size && IsLowSurrogate(text[end]) && IsHighSurrogate(text[end - 1]))
        return false;
    return true;
}

inline bool FoldedEqual(const char16_t* at, const char16_t* folded, std::size_t length)
{
    for (std::size_t j = 0; j < length; ++j)
        if (at[j] != folded[j] && Fold(at[j]) != folded[j])
            return false;
    return true;
}

// Anchors pick candidate starts from one character of the sought text.
// Maybe() is a cheap, vectorizable filter; Is() decides.

// An ASCII character: only itself, its other case and at most one non-ASCII
// character (KELVIN SIGN, LONG S) fold to it.
struct AsciiAnchor {
    std::size_t offset;
    char16_t folded;
    char16_t caseBit; // 0x20 for letters: both cases OR to the lower case
    char16_t extra;
    AsciiAnchor(std::size_t at, char16_t c)
        : offset(at)
        , folded(c)
        , caseBit(c >= u'a' && c <= u'z' ? 0x20 : 0)
        , extra(kAsciiFoldExtra[c] ? kAsciiFoldExtra[c] : c)
    {
    }
    bool Maybe(char16_t x) const { return (char16_t(x | caseBit) == folded) | (x == extra); }
    bool Is(char16_t x) const { return Maybe(x); }
};

// A non-ASCII character: no ASCII character folds to it.
struct WideAnchor {
    std::size_t offset;
    char16_t folded;
    bool Maybe(char16_t x) const { return x >= 0x80; }
    bool Is(char16_t x) const { return Fold(x) == folded; }
};

struct NoAnchor {
    std::size_t offset = 0;
    bool Maybe(char16_t) const { return true; }
    bool Is(char16_t) const { return true; }
};

constexpr std::size_t Block = 16;

// Whole blocks of candidate starts are skipped when no start passes the
// filters, then the survivors are checked one by one and in full.
template <typename First, typename Second>
std::int64_t ScanFolded(const char16_t* text, std::size_t size, const char16_t* folded,
    std::size_t length, First first, Second second)
{
    const std::size_t stop = size - length + 1; // one past the last possible start
    const char16_t* atFirst = text + first.offset;
    const char16_t* atSecond = text + second.offset;
    auto blockHit = [&](std::size_t start) {
        unsigned hit = 0;
        for (std::size_t k = start; k < start + Block; ++k)
            hit |= unsigned(first.Maybe(atFirst[k])) & unsigned(second.Maybe(atSecond[k]));
        return hit != 0;
    };
    auto check = [&](std::size_t from, std::size_t to) -> std::int64_t {
        for (std::size_t i = from; i < to; ++i)
            if (first.Is(atFirst[i]) && second.Is(atSecond[i])
                && FoldedEqual(text + i, folded, length) && KeepsPairs(text, size, i, length))
                return std::int64_t(i) + 1;
        return 0;
    };
    std::size_t i = 0;
    for (; i + Block <= stop; i += Block)
        if (blockHit(i))
            if (std::int64_t found = check(i, i + Block))
                return found;
    if (i == stop)
        return 0;
    // The remaining starts are filtered by one block that overlaps the last.
    if (stop >= Block && !blockHit(stop - Block))
        return 0;
    return check(i, stop);
}

// The conversions fill a stack buffer and append it: one pass over the
// output, where resize() would first zero it, and measurably faster for
// short lines too.
constexpr std::size_t ChunkSize = 4096;

// Index of the first element with a marked bit, in two words of `perWord`
// elements each, as they lie in memory; one of the words is not zero.
inline std::size_t FirstMarked(std::uint64_t first, std::uint64_t second, unsigned perWord)
{
    const unsigned bits = 64 / perWord;
    auto inWord = [bits](std::uint64_t w) {
        if constexpr (std::endian::native == std::endian::little)
            return unsigned(std::countr_zero(w)) / bits;
        else
            return unsigned(std::countl_zero(w)) / bits;
    };
    return first ? inWord(first) : perWord + inWord(second);
}

// Decodes from `s` until the input ends or `d` reaches `full`; the last
// step may write one character at `full`.
char16_t* DecodeSome(const unsigned char*& s, const unsigned char* end, char16_t* d, char16_t* full)
{
    while (s < end && d < full) {
        while (end - s >= 16 && full - d >= 16 && *s < 0x80) {
            // Local copies let the compiler widen with vector instructions
            // without proving that `s` and `d` do not overlap.
            unsigned char in[16];
            std::memcpy(in, s, 16);
            char16_t wide[16];
            for (int k = 0; k < 16; ++k)
                wide[k] = in[k];
            std::memcpy(d, wide, sizeof wide);
            std::uint64_t high[2];
            std::memcpy(high, in, 16);
            high[0] &= 0x8080808080808080ull;
            high[1] &= 0x8080808080808080ull;
            if (!(high[0] | high[1])) {
                s += 16;
                d += 16;
                continue;
            }
            // Keep the ASCII before the first high byte; the rest is rewritten.
            const std::size_t ascii = FirstMarked(high[0], high[1], 8);
            s += ascii;
            d += ascii;
            break;
        }
        if (s == end)
            break;
        const unsigned lead = *s;
        if (lead < 0x80) {
            *d++ = char16_t(lead);
            ++s;
            continue;
        }
        const std::size_t avail = std::size_t(end - s);
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (avail >= 2 && IsContinuation(s[1])) {
                *d++ = char16_t((lead & 0x1F) << 6 | (s[1] & 0x3F));
                s += 2;
                continue;
            }
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // E0 would be overlong below A0; ED from A0 would be a surrogate.
            const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
            if (avail >= 3 && s[1] >= lo && s[1] <= hi && IsContinuation(s[2])) {
                *d++ = char16_t((lead & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F));
                s += 3;
                continue;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // F0 would be overlong below 90; F4 from 90 would exceed U+10FFFF.
            const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
            if (avail >= 4 && s[1] >= lo && s[1] <= hi && IsContinuation(s[2])
                && IsContinuation(s[3])) {
                const std::uint32_t cp = ((lead & 0x07) << 18 | (s[1] & 0x3F) << 12
                                             | (s[2] & 0x3F) << 6 | (s[3] & 0x3F))
                    - 0x10000;
                d[0] = char16_t(0xD800 + (cp >> 10));
                d[1] = char16_t(0xDC00 + (cp & 0x3FF));
                d += 2;
                s += 4;
                continue;
            }
        }
        // Not the start of a valid sequence: keep this byte, retry from the next.
        *d++ = char16_t(EscapeBase + lead);
        ++s;
    }
    return d;
}

// Encodes from `s` until the input ends or `d` reaches `full`; the last
// step may write three bytes from `full` on.
char* EncodeSome(const char16_t*& s, const char16_t* end, char* d, char* full)
{
    while (s < end && d < full) {
        while (end - s >= 16 && full - d >= 16 && *s < 0x80) {
            char16_t in[16];
            std::memcpy(in, s, sizeof in);
            char narrow[16];
            for (int k = 0; k < 16; ++k)
                narrow[k] = char(in[k]);
            std::memcpy(d, narrow, sizeof narrow);
            std::uint64_t wide[4];
            std::memcpy(wide, in, sizeof wide);
            for (std::uint64_t& w : wide)
                w &= 0xFF80FF80FF80FF80ull;
            if (!(wide[0] | wide[1] | wide[2] | wide[3])) {
                s += 16;
                d += 16;
                continue;
            }
            // Keep the ASCII before the first wider character; the rest is rewritten.
            const std::size_t ascii = wide[0] | wide[1] ? FirstMarked(wide[0], wide[1], 4)
                                                        : 8 + FirstMarked(wide[2], wide[3], 4);
            s += ascii;
            d += ascii;
            break;
        }
        if (s == end)
            break;
        const char16_t c = *s;
        if (c < 0x80) {
            *d++ = char(c);
            ++s;
        } else if (c < 0x800) {
            d[0] = char(0xC0 | c >> 6);
            d[1] = char(0x80 | (c & 0x3F));
            d += 2;
            ++s;
        } else if (IsHighSurrogate(c) && end - s >= 2 && IsLowSurrogate(s[1])) {
            const std::uint32_t cp
                = 0x10000 + ((std::uint32_t(c) - 0xD800) << 10) + (s[1] - 0xDC00);
            d[0] = char(0xF0 | cp >> 18);
            d[1] = char(0x80 | (cp >> 12 & 0x3F));
            d[2] = char(0x80 | (cp >> 6 & 0x3F));
            d[3] = char(0x80 | (cp & 0x3F));
            d += 4;
            s += 2;
        } else if (IsByteEscape(c)) {
            *d++ = char(c - EscapeBase);
            ++s;
        } else {
            // Includes lone surrogates other than byte escapes (ED A0..BF xx).
            d[0] = char(0xE0 | c >> 12);
            d[1] = char(0x80 | (c >> 6 & 0x3F));
            d[2] = char(0x80 | (c & 0x3F));
            d += 3;
            ++s;
        }
    }
    return d;
}

} // namespace

void DecodeUtf8(const char* bytes, std::size_t count, Text& out)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = s + count;
    // One 16-bit character never takes less than one byte.
    out.reserve(out.size() + count);
    char16_t chunk[ChunkSize];
    while (s < end) {
        char16_t* d = DecodeSome(s, end, chunk, chunk + ChunkSize - 1);
        out.append(chunk, std::size_t(d - chunk));
    }
}

void EncodeUtf8(const char16_t* chars, std::size_t count, std::string& out)
{
    const char16_t* s = chars;
    const char16_t* const end = chars + count;
    // Room for what a writer puts after it (a line end) too: growing a long
    // line's bytes by two would copy them all into a buffer twice the size.
    out.reserve(out.size() + count + 16);
    char chunk[ChunkSize];
    while (s < end) {
        char* d = EncodeSome(s, end, chunk, chunk + ChunkSize - 3);
        out.append(chunk, std::size_t(d - chunk));
    }
}

std::size_t AsciiLength(std::string_view bytes)
{
    const char* s = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint64_t w[2];
        std::memcpy(w, s + i, sizeof w);
        if ((w[0] | w[1]) & 0x8080808080808080ull)
            break;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

bool IsAscii(TextView text)
{
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

Text FromUtf8(std::string_view bytes)
{
    Text out;
    DecodeUtf8(bytes.data(), bytes.size(), out);
    return out;
}

std::string ToUtf8(TextView text)
{
    std::string out;
    EncodeUtf8(text.data(), text.size(), out);
    return out;
}

char16_t FoldChar(char16_t c) { return Fold(c); }

char16_t UpperChar(char16_t c) { return Upper(c); }

Text FoldText(TextView text)
{
    Text out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = Fold(text[i]);
    return out;
}

std::int64_t PositionOf(TextView text, TextView sought, bool ignoreCase)
{
    if (ignoreCase) {
        // Short texts sought are folded on the stack: this runs once per line.
        constexpr std::size_t Small = 128;
        if (sought.size() <= Small) {
            char16_t folded[Small];
            for (std::size_t i = 0; i < sought.size(); ++i)
                folded[i] = Fold(sought[i]);
            return PositionOfFolded(text, TextView(folded, sought.size()));
        }
        return PositionOfFolded(text, FoldText(sought));
    }
    if (sought.empty())
        return text.empty() ? 0 : 1;
    for (std::size_t at = text.find(sought); at != TextView::npos; at = text.find(sought, at + 1))
        if (KeepsPairs(text.data(), text.size(), at, sought.size()))
            return std::int64_t(at) + 1;
    return 0;
}

std::int64_t PositionOfFolded(TextView text, TextView foldedSought)
{
    const std::size_t size = text.size();
    const std::size_t length = foldedSought.size();
    if (length == 0)
        return size == 0 ? 0 : 1;
    if (length > size)
        return 0;
    const char16_t* t = text.data();
    const char16_t* f = foldedSought.data();
    // The first and last characters filter candidate starts.
    const char16_t head = f[0];
    const char16_t tail = f[length - 1];
    if (length == 1) {
        if (head < 0x80)
            return ScanFolded(t, size, f, length, AsciiAnchor(0, head), NoAnchor {});
        return ScanFolded(t, size, f, length, WideAnchor { 0, head }, NoAnchor {});
    }
    const std::size_t end = length - 1;
    if (head < 0x80 && tail < 0x80)
        return ScanFolded(t, size, f, length, AsciiAnchor(0, head), AsciiAnchor(end, tail));
    if (head < 0x80)
        return ScanFolded(t, size, f, length, AsciiAnchor(0, head), WideAnchor { end, tail });
    if (tail < 0x80)
        return ScanFolded(t, size, f, length, WideAnchor { 0, head }, AsciiAnchor(end, tail));
    return ScanFolded(t, size, f, length, WideAnchor { 0, head }, WideAnchor { end, tail });
}

std::int64_t PositionOfFrom(TextView text, TextView sought, std::size_t from)
{
    if (from >= text.size())
        return 0;
    if (sought.empty())
        return std::int64_t(from) + 1;
    for (std::size_t at = text.find(sought, from); at != TextView::npos;
         at = text.find(sought, at + 1))
        if (KeepsPairs(text.data(), text.size(), at, sought.size()))
            return std::int64_t(at) + 1;
    return 0;
}

std::int64_t PositionOfFoldedFrom(TextView text, TextView foldedSought, std::size_t from)
{
    if (from == 0)
        return PositionOfFolded(text, foldedSought);
    if (from >= text.size())
        return 0;
    if (foldedSought.empty())
        return std::int64_t(from) + 1;
    // The text from `from` on hides only the pair that `from` may split.
    if (IsLowSurrogate(text[from]) && IsHighSurrogate(text[from - 1])) {
        const std::int64_t p = PositionOfFolded(text.substr(from), foldedSought);
        if (p != 1)
            return p ? std::int64_t(from) + p : 0;
        ++from;
    }
    const std::int64_t p = PositionOfFolded(text.substr(from), foldedSought);
    return p ? std::int64_t(from) + p : 0;
}

bool IsWordChar(char32_t c)
{
    if (c > 0x10FFFF)
        return false;
    return (kWordPages[kWordPage[c >> 8]][(c >> 6) & 3] >> (c & 63)) & 1;
}

bool IsWholeWordAt(TextView text, std::size_t begin, std::size_t length)
{
    if (begin > 0) {
        char32_t c = text[begin - 1];
        if (IsLowSurrogate(text[begin - 1]) && begin > 1 && IsHighSurrogate(text[begin - 2]))
            c = 0x10000 + ((char32_t(text[begin - 2]) - 0xD800) << 10) + (c - 0xDC00);
        else if (IsHighSurrogate(text[begin - 1]) || IsLowSurrogate(text[begin - 1]))
            c = 0;
        if (IsWordChar(c))
            return false;
    }
    const std::size_t end = begin + length;
    if (end < text.size()) {
        char32_t c = text[end];
        if (IsHighSurrogate(text[end]) && end + 1 < text.size() && IsLowSurrogate(text[end + 1]))
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[end + 1]) - 0xDC00);
        else if (IsHighSurrogate(text[end]) || IsLowSurrogate(text[end]))
            c = 0;
        if (IsWordChar(c))
            return false;
    }
    return true;
}

Text TrimBlanks(TextView text)
{
    const std::size_t first = text.find_first_not_of(u' ');
    if (first == TextView::npos)
        return Text();
    const std::size_t last = text.find_last_not_of(u' ');
    return Text(text.substr(first, last - first + 1));
}

Text UpperText(TextView text)
{
    Text out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = Upper(text[i]);
    return out;
}

Text NumberText(double number)
{
    // Negative zero reads as plain zero.
    if (number == 0)
        number = 0;
    // Fixed notation never uses an exponent; shortest digits still round-trip,
    // and whole values come out without a decimal point.
    char buffer[400];
    const auto result
        = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    return AsciiText(std::string_view(buffer, std::size_t(result.ptr - buffer)));
}

Text AsciiText(std::string_view ascii)
{
    Text out(ascii.size(), u'\0');
    for (std::size_t i = 0; i < ascii.size(); ++i)
        out[i] = char16_t(static_cast<unsigned char>(ascii[i]));
    return out;
}
