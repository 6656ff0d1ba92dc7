/*
 * Turns a file's first bytes into an Encoding, then converts single lines between that encoding
 * and 16-bit text. Detection tries the BOMs, then the UTF-8 evidence, then a declared or
 * configured code page; DecodeLine, EncodeLine and CanHold switch on the kind that came out. Bytes
 * beyond ASCII that mean no character can travel in the text as byte escapes, units with the
 * values of low surrogates, which the encoders turn back into the same bytes. A CodePageCodec
 * holds its current page as state, so Use has to come before the lines of a code page.
 */
#include "text/encoding.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace {

// Counted in elements, not bytes: a buffer of char16_t takes 8192 bytes of stack, one of char
// 4096. The block loops need it to be at least 16.
constexpr std::size_t ChunkSize = 4096;

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the UTF-8 character a byte leads, 0 for one that leads none
// (the same rules as DecodeUtf8: no overlong form, no surrogate, nothing
// past U+10FFFF).
inline unsigned SequenceLength(unsigned char lead)
{
    // C0 and C1 are left out because they could only lead overlong forms of ASCII, F5 and up
    // because they would pass U+10FFFF. A continuation byte gives 0 too.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether the first `have` bytes of a character of `need` bytes can begin
// a valid one.
bool SequenceStartsRight(const unsigned char* s, unsigned have, unsigned need)
{
    // The second byte has narrower ranges after some leads: A0 or more after E0 and 90 or more
    // after F0 (no overlong form), at most 9F after ED (no surrogate), at most 8F after F4. So ED
    // A0 fails with two bytes seen, while a lead on its own passes.
    if (have >= 2) {
        unsigned lo = 0x80, hi = 0xBF;
        if (need == 3 && s[0] == 0xE0)
            lo = 0xA0;
        else if (need == 3 && s[0] == 0xED)
            hi = 0x9F;
        else if (need == 4 && s[0] == 0xF0)
            lo = 0x90;
        else if (need == 4 && s[0] == 0xF4)
            hi = 0x8F;
        if (s[1] < lo || s[1] > hi)
            return false;
    }
    for (unsigned k = 2; k < have; ++k)
        if (!IsContinuation(s[k]))
            return false;
    return true;
}

inline bool StartsWith(std::string_view bytes, std::string_view prefix)
{
    // substr shortens the length to what is there, so input shorter than the prefix just compares
    // unequal.
    return bytes.substr(0, prefix.size()) == prefix;
}

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Changes A to Z alone and keeps the length, so an offset found in the lowered text is valid in
// the original.
std::string Lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

inline bool IsNameChar(char c)
{
    // There is no '/' here, so a declared name cannot bring an iconv suffix with it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_' || c == '.' || c == ':' || c == '(' || c == ')' || c == '+';
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// After `attribute` at `at` (in the lowered text), the value of `= "name"`,
// quotes optional, which must end before `stop`; its position in `start`.
bool ValueAfter(const std::string& lowered, std::size_t at, std::size_t stop, std::size_t& start,
    std::size_t& length)
{
    std::size_t i = at;
    while (i < stop && IsBlank(lowered[i]))
        ++i;
    if (i >= stop || lowered[i] != '=')
        return false;
    ++i;
    while (i < stop && IsBlank(lowered[i]))
        ++i;
    char quote = 0;
    if (i < stop && (lowered[i] == '"' || lowered[i] == '\''))
        quote = lowered[i++];
    std::size_t from = i;
    while (i < stop && IsNameChar(lowered[i]))
        ++i;
    if (i == from || i >= stop)
        return false; // empty, or cut by the end of what is looked at
    // A quoted value must end in the quote that opened it. An unquoted one may end in a quote too:
    // in content="text/html; charset=utf-8" the quote after the name closes the whole attribute.
    if (quote ? lowered[i] != quote
              : !(IsBlank(lowered[i]) || lowered[i] == ';' || lowered[i] == '>' || lowered[i] == '/'
                  || lowered[i] == '?' || lowered[i] == '"' || lowered[i] == '\''))
        return false;
    start = from;
    length = i - from;
    return true;
}

// The first declaration inside tags that begin with `open`: `attribute` and
// its value, within the tag (up to `close`).
bool FirstInTags(const std::string& lowered, std::string_view open, std::string_view close,
    std::string_view attribute, std::size_t& start, std::size_t& length)
{
    for (std::size_t tag = lowered.find(open); tag != std::string::npos;
         tag = lowered.find(open, tag + 1)) {
        // A tag that is not closed within the text reaches to the end of it.
        std::size_t end = lowered.find(close, tag + open.size());
        if (end == std::string::npos)
            end = lowered.size();
        // A failed find gives npos, which is never below `end`, so it stops the loop. The limit
        // passed on is one past the first character of `close`, since an unquoted name must see
        // what ends it: in charset=utf-8> that is the '>'.
        for (std::size_t a = lowered.find(attribute, tag + open.size()); a < end;
             a = lowered.find(attribute, a + 1))
            if (ValueAfter(lowered, a + attribute.size(), std::min(end + 1, lowered.size()), start,
                    length))
                return true;
    }
    return false;
}

bool IsUtf8Name(std::string_view name)
{
    std::string n = Lowered(name);
    return n == "utf-8" || n == "utf8";
}

// Names iconv is asked about: no suffix (//TRANSLIT, //IGNORE), nothing empty.
bool AcceptableName(std::string_view name)
{
    // An embedded NUL would cut the name short in c_str(), and iconv would be asked about another
    // name than the caller's.
    return !name.empty() && name.size() <= 64 && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

bool IconvKnows(std::string_view name)
{
    if (!AcceptableName(name))
        return false;
    // Opening is the whole test; nothing is converted. BuildPage opens the same target under the
    // same name rule.
    iconv_t cd = iconv_open("UTF-32LE", std::string(name).c_str());
    if (cd == iconv_t(-1))
        return false;
    iconv_close(cd);
    return true;
}

inline std::uint16_t UnitAt(const unsigned char* p, bool bigEndian)
{
    // The bytes 41 00 give 0x0041 in little endian and 0x4100 in big endian. Reading single bytes,
    // it needs no alignment of p.
    return bigEndian ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}

inline void PutUnit(char* d, char16_t c, bool bigEndian)
{
    if (bigEndian) {
        d[0] = char(c >> 8);
        d[1] = char(c & 0xFF);
    } else {
        d[0] = char(c & 0xFF);
        d[1] = char(c >> 8);
    }
}

// The top five bits of D800 to DFFF are 11011, for high and low halves alike.
inline bool IsSurrogate(std::uint16_t u) { return (u & 0xF800) == 0xD800; }

} // namespace

std::string_view BomBytes(const Encoding& encoding)
{
    switch (encoding.kind) {
    case EncodingKind::Utf8Bom:
        return "\xEF\xBB\xBF";
    case EncodingKind::Utf16Le:
        return "\xFF\xFE";
    case EncodingKind::Utf16Be:
        return "\xFE\xFF";
    case EncodingKind::Utf32Le:
        // The length is given because a view made from the bare literal would end at its first
        // NUL.
        return std::string_view("\xFF\xFE\0\0", 4);
    case EncodingKind::Utf32Be:
        return std::string_view("\0\0\xFE\xFF", 4);
    default:
        return "";
    }
}

bool IsBinary(std::string_view firstBytes)
{
    // FF FE covers the UTF-32LE mark as well, which begins with the same two bytes. UTF-16 without
    // a BOM has a NUL in each ASCII character and so counts as binary.
    if (StartsWith(firstBytes, "\xFF\xFE") || StartsWith(firstBytes, "\xFE\xFF")
        || StartsWith(firstBytes, std::string_view("\0\0\xFE\xFF", 4)))
        return false;
    std::string_view reach = firstBytes.substr(0, BinaryReach);
    return reach.find('\0') != std::string_view::npos;
}

void Utf8Evidence::Feed(std::string_view chunk)
{
    if (valid_)
        return;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(chunk.data());
    const unsigned char* const end = s + chunk.size();
    // First the character cut at the end of the chunk before.
    while (pendingLength_ > 0 && s < end) {
        // pendingLength_ is below pendingNeed_, which is at most 4, so the index stays inside
        // pending_. The byte is stored first and counted only once it fits.
        pending_[pendingLength_] = *s;
        if (!SequenceStartsRight(pending_.data(), pendingLength_ + 1u, pendingNeed_)) {
            // Its lead begins no valid sequence; the byte that says so is
            // looked at again below, as a byte of its own.
            stray_ = true;
            // The bytes kept after the lead can be dropped: they are continuation bytes, which
            // lead nothing, and the one flag stands for them too.
            pendingLength_ = 0;
            break;
        }
        ++s;
        if (++pendingLength_ == pendingNeed_) {
            valid_ = true;
            return;
        }
    }
    constexpr std::uint64_t High = 0x8080808080808080ull;
    while (s < end) {
        // Eight bytes at a time while none of them is a lead (C0 and up)
        // followed by a continuation (80 to BF): the only way a valid
        // sequence beyond ASCII begins. Most text has none, and in a code
        // page hardly ever: its bytes beyond ASCII are then all stray.
        while (end - s > 8) {
            std::uint64_t w, next;
            std::memcpy(&w, s, sizeof w);
            // Reaches as far as s[8], which is why the loop asks for more than eight bytes left.
            std::memcpy(&next, s + 1, sizeof next);
            // Each byte of `next` is the one that follows the same byte of `w`. Shifting by one
            // brings bit 6 of a byte to its bit 7, so the test is 11xxxxxx in `w` with 10xxxxxx in
            // `next`. For C3 A9, C3 has both bits set and A9 only the upper one: the result is not
            // zero and the bytes are looked at singly.
            if (w & (w << 1) & next & ~(next << 1) & High)
                break;
            if (w & High)
                stray_ = true;
            s += 8;
        }
        if (s == end)
            break;
        const unsigned need = SequenceLength(*s);
        if (need == 1) {
            ++s;
            continue;
        }
        // Near the end of the chunk there may be fewer bytes than needed. Those present are still
        // checked, so a wrong second byte makes the lead stray now and is not kept for later.
        const unsigned have = unsigned(std::min<std::ptrdiff_t>(end - s, need));
        if (need == 0 || !SequenceStartsRight(s, have, need)) {
            // As the decoder does: this byte alone is stray, the next is
            // looked at anew.
            stray_ = true;
            ++s;
            continue;
        }
        // E2 82 at the end of a chunk is kept with a need of 3; AC at the start of the next
        // completes it and sets valid_. If no chunk follows, the kept bytes make Utf8AtEnd say no.
        if (have < need) {
            std::memcpy(pending_.data(), s, have);
            pendingLength_ = std::uint8_t(have);
            pendingNeed_ = std::uint8_t(need);
            break;
        }
        valid_ = true;
        return;
    }
}

std::string DeclaredCodePage(std::string_view firstBytes)
{
    // The searches give offsets only; the name itself is cut from firstBytes and so keeps its
    // case.
    const std::string lowered = Lowered(firstBytes.substr(0, DeclarationReach));
    std::size_t metaStart = 0, metaLength = 0, xmlStart = 0, xmlLength = 0;
    const bool meta = FirstInTags(lowered, "<meta", ">", "charset", metaStart, metaLength);
    const bool xml = FirstInTags(lowered, "<?xml", "?>", "encoding", xmlStart, xmlLength);
    if (meta && (!xml || metaStart < xmlStart))
        return std::string(firstBytes.substr(metaStart, metaLength));
    if (xml)
        return std::string(firstBytes.substr(xmlStart, xmlLength));
    return std::string();
}

Encoding LegacyEncoding(std::string_view firstBytes, std::string_view codePageSetting)
{
    const std::string declared = DeclaredCodePage(firstBytes);
    if (!declared.empty()) {
        // Comes before the iconv test, as iconv knows UTF-8 too and the file would be given a code
        // page that CodePageCodec::Use refuses.
        if (IsUtf8Name(declared))
            return { EncodingKind::Utf8, std::string() };
        if (IconvKnows(declared))
            return { EncodingKind::CodePage, declared };
    }
    // Reached also when the declared name is unknown to iconv. The setting is not tested here;
    // whether it fits shows in CodePageCodec::Use.
    if (!codePageSetting.empty())
        return { EncodingKind::CodePage, std::string(codePageSetting) };
    return { EncodingKind::CodePage, std::string(DefaultCodePage) };
}

Encoding DetectEncoding(std::string_view firstBytes, std::string_view codePageSetting,
    bool wholeFile, Utf8Evidence* evidence)
{
    if (StartsWith(firstBytes, "\xEF\xBB\xBF"))
        return { EncodingKind::Utf8Bom, std::string() };
    // FF FE 00 00 would also be UTF-16LE beginning with a NUL: UTF-32 wins.
    if (StartsWith(firstBytes, std::string_view("\xFF\xFE\0\0", 4)))
        return { EncodingKind::Utf32Le, std::string() };
    if (StartsWith(firstBytes, std::string_view("\0\0\xFE\xFF", 4)))
        return { EncodingKind::Utf32Be, std::string() };
    if (StartsWith(firstBytes, "\xFF\xFE"))
        return { EncodingKind::Utf16Le, std::string() };
    if (StartsWith(firstBytes, "\xFE\xFF"))
        return { EncodingKind::Utf16Be, std::string() };
    Utf8Evidence own;
    // The caller's object is fed in place, so a character cut at the end of firstBytes stays
    // pending in it and the caller's next chunk can complete it.
    Utf8Evidence& said = evidence ? *evidence : own;
    said.Feed(firstBytes);
    // A cut E2 82 at the end counts against UTF-8 in a whole file, and is left open in a first
    // part. With fresh evidence, plain ASCII and an empty file give UTF-8 either way.
    if (wholeFile ? said.Utf8AtEnd() : said.Valid() || !said.Stray())
        return { EncodingKind::Utf8, std::string() };
    return LegacyEncoding(firstBytes, codePageSetting);
}

bool DecodeUtf16(const char* bytes, std::size_t count, bool bigEndian, Text& out)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    const std::size_t units = count / 2;
    out.reserve(out.size() + units + 2);
    char16_t chunk[ChunkSize];
    std::size_t filled = 0;
    auto flush = [&] {
        out.append(chunk, filled);
        filled = 0;
    };
    bool lastIsHigh = false; // the last unit kept is an unpaired high surrogate
    std::size_t i = 0;
    while (i < units) {
        // Makes room for a block of eight or for a pair, so the writes below need no check of
        // their own.
        if (filled + 16 > ChunkSize)
            flush();
        // Eight units at a time while none is a surrogate.
        if (units - i >= 8) {
            char16_t block[8];
            std::uint16_t any = 0;
            // True where the bytes already lie in the machine's own order, so that a plain copy
            // gives the units.
            if (bigEndian == (std::endian::native == std::endian::big)) {
                std::memcpy(block, s + 2 * i, sizeof block);
            } else {
                for (int k = 0; k < 8; ++k)
                    block[k] = char16_t(UnitAt(s + 2 * (i + k), bigEndian));
            }
            for (int k = 0; k < 8; ++k)
                any |= std::uint16_t(IsSurrogate(block[k]));
            if (!any) {
                std::memcpy(chunk + filled, block, sizeof block);
                filled += 8;
                i += 8;
                lastIsHigh = false;
                continue;
            }
        }
        const char16_t u = char16_t(UnitAt(s + 2 * i, bigEndian));
        // Pairs are taken before the escape test, since the low half of a pair can have an
        // escape's value: U+1F480 is D83D DC80, and its DC80 must not be split.
        if (IsHighSurrogate(u) && i + 1 < units
            && IsLowSurrogate(char16_t(UnitAt(s + 2 * (i + 1), bigEndian)))) {
            chunk[filled++] = u;
            chunk[filled++] = char16_t(UnitAt(s + 2 * (i + 1), bigEndian));
            i += 2;
            lastIsHigh = false;
            continue;
        }
        // In little endian a lone DC80 lies as 80 DC and becomes the escapes of 80 and DC, which
        // EncodeUtf16 writes as 80 DC again. Kept as one unit, it would be written back as the
        // single byte 80.
        if (IsByteEscape(u)) {
            // An unpaired unit of an escape's value: the escapes of its bytes,
            // both 0x80 or more, in the order they lie.
            chunk[filled++] = char16_t(EscapeBase + s[2 * i]);
            chunk[filled++] = char16_t(EscapeBase + s[2 * i + 1]);
        } else {
            chunk[filled++] = u;
        }
        // A pair or a block clears this, so after the loop it speaks of the very last unit, the
        // one an odd byte's escape would follow.
        lastIsHigh = IsHighSurrogate(u);
        ++i;
    }
    flush();
    if (count % 2 == 0)
        return true;
    // Only bytes from 0x80 up have an escape. Where this ends in false, the units before the byte
    // are already in `out`.
    const unsigned char odd = s[count - 1];
    // An escape after an unpaired high surrogate would read as a pair.
    if (odd < 0x80 || lastIsHigh)
        return false;
    out.push_back(char16_t(EscapeBase + odd));
    return true;
}

void EncodeUtf16(const char16_t* chars, std::size_t count, bool bigEndian, std::string& out)
{
    // No unit takes more than two bytes, and an escape takes one, so this reserve covers the whole
    // text.
    out.reserve(out.size() + 2 * count + 16);
    char chunk[ChunkSize];
    std::size_t filled = 0;
    std::size_t i = 0;
    while (i < count) {
        // Four bytes are the most that one turn writes outside the block path, which checks for
        // its own 16.
        if (filled + 4 > ChunkSize) {
            out.append(chunk, filled);
            filled = 0;
        }
        // Eight units at a time while none is a surrogate.
        if (count - i >= 8 && ChunkSize - filled >= 16) {
            char16_t in[8];
            std::memcpy(in, chars + i, sizeof in);
            std::uint16_t any = 0;
            for (int k = 0; k < 8; ++k)
                any |= std::uint16_t(IsSurrogate(in[k]));
            if (!any) {
                if (bigEndian == (std::endian::native == std::endian::big)) {
                    std::memcpy(chunk + filled, in, sizeof in);
                } else {
                    for (int k = 0; k < 8; ++k)
                        PutUnit(chunk + filled + 2 * k, in[k], bigEndian);
                }
                filled += 16;
                i += 8;
                continue;
            }
        }
        const char16_t c = chars[i];
        // The pair goes first here too: the low half of D83D DC80 would otherwise go out as the
        // single byte 80.
        if (IsHighSurrogate(c) && i + 1 < count && IsLowSurrogate(chars[i + 1])) {
            PutUnit(chunk + filled, c, bigEndian);
            PutUnit(chunk + filled + 2, chars[i + 1], bigEndian);
            filled += 4;
            i += 2;
            continue;
        }
        if (IsByteEscape(c)) {
            // One byte, not two. DecodeUtf16 makes escapes in twos, or a single one for an odd
            // last byte, so its own text comes back with the units in step.
            chunk[filled++] = char(c - EscapeBase);
        } else {
            PutUnit(chunk + filled, c, bigEndian);
            filled += 2;
        }
        ++i;
    }
    out.append(chunk, filled);
}

Utf16Line NextUtf16Line(std::string_view bytes, bool bigEndian, bool atEnd)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    const bool odd = bytes.size() % 2 != 0;
    std::size_t i = 0;
    // Sixteen units at a time while none is CR or LF.
    while (units - i >= 16) {
        unsigned hit = 0;
        std::uint16_t block[16];
        if (bigEndian == (std::endian::native == std::endian::big)) {
            std::memcpy(block, s + 2 * i, sizeof block);
        } else {
            for (int k = 0; k < 16; ++k)
                block[k] = UnitAt(s + 2 * (i + k), bigEndian);
        }
        for (int k = 0; k < 16; ++k)
            hit |= unsigned(block[k] == 0x0A) | unsigned(block[k] == 0x0D);
        // The block only tells that a line end is near; the loop below finds where it is and which
        // kind.
        if (hit)
            break;
        i += 16;
    }
    // Whole units are compared, so a byte 0A inside another character, as in U+010A or U+0A00,
    // ends no line.
    for (; i < units; ++i) {
        const std::uint16_t u = UnitAt(s + 2 * i, bigEndian);
        if (u == 0x0A)
            return { 2 * i, Utf16End::Lf };
        if (u != 0x0D)
            continue;
        if (i + 1 < units)
            return { 2 * i,
                UnitAt(s + 2 * (i + 1), bigEndian) == 0x0A ? Utf16End::CrLf : Utf16End::Cr };
        // For 61 00 0D 00 in little endian the length is 2: the CR is left out of it, so a scan
        // that goes on from there meets the CR again, together with what follows.
        if (!atEnd)
            return { 2 * i, Utf16End::More }; // its LF may begin the next read
        return { 2 * i, Utf16End::Cr };
    }
    // An odd last byte is not in the length, as it may be the first half of a unit still to be
    // read.
    if (!atEnd)
        return { 2 * units, Utf16End::More };
    // Empty input at the end of the file gives length 0 and None.
    return { 2 * units, Utf16End::None, odd };
}

std::string_view Utf16LineEndBytes(Utf16End end, bool bigEndian)
{
    // The views point at literals and need no owner. Their lengths are spelled out because of the
    // NULs inside.
    switch (end) {
    case Utf16End::Lf:
        return bigEndian ? std::string_view("\0\n", 2) : std::string_view("\n\0", 2);
    case Utf16End::Cr:
        return bigEndian ? std::string_view("\0\r", 2) : std::string_view("\r\0", 2);
    case Utf16End::CrLf:
        return bigEndian ? std::string_view("\0\r\0\n", 4) : std::string_view("\r\0\n\0", 4);
    default:
        return std::string_view();
    }
}

// One code page's tables, from iconv: each byte decoded alone. A byte that
// does not decode to one 16-bit character, or whose character an earlier
// byte has already, is left undefined and travels as its escape, so that
// decoding and encoding give back every byte.
struct CodePageCodec::Page {
    std::string name; // lowered
    CodePageFit fit = CodePageFit::Unknown;
    // Complete for a usable page: a byte without a character of its own holds its escape.
    std::array<char16_t, 256> decode {};
    // Has 65536 entries in a usable page, so any char16_t is a valid index, and none in the
    // others.
    std::vector<std::uint16_t> encode; // by character: the byte + 1, 0 for none
};

namespace {

std::unique_ptr<CodePageCodec::Page> BuildPage(std::string_view name)
{
    auto page = std::make_unique<CodePageCodec::Page>();
    page->name = Lowered(name);
    // A page that cannot be opened is returned all the same, as Unknown; Use keeps it and does not
    // ask iconv about that name again.
    if (!AcceptableName(name))
        return page;
    // UTF-32LE gives four bytes for each character, low byte first and without a BOM, which the
    // count and the assembly of `cp` below rely on.
    iconv_t cd = iconv_open("UTF-32LE", std::string(name).c_str());
    if (cd == iconv_t(-1))
        return page;
    page->fit = CodePageFit::Usable;
    page->encode.assign(0x10000, 0);
    for (unsigned b = 0; b < 256 && page->fit == CodePageFit::Usable; ++b) {
        // Puts the converter back to its initial state, so that the result for one byte does not
        // depend on the bytes before it.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in = char(b);
        char* inPtr = &in;
        std::size_t inLeft = 1;
        char outBuf[64];
        char* outPtr = outBuf;
        std::size_t outLeft = sizeof outBuf;
        std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // EINVAL is how iconv reports input that stops inside a character. It is read here, before
        // another call can change errno.
        const bool incomplete = r == std::size_t(-1) && errno == EINVAL;
        if (r != std::size_t(-1))
            iconv(cd, nullptr, nullptr, &outPtr, &outLeft); // what a shift state holds
        const std::size_t produced = std::size_t(outPtr - outBuf);
        std::uint32_t cp = 0;
        // Four bytes are exactly one character; a byte that gives none, or two in eight bytes, has
        // no place in the tables.
        bool one = r != std::size_t(-1) && produced == 4;
        if (one) {
            const unsigned char* o = reinterpret_cast<const unsigned char*>(outBuf);
            cp = std::uint32_t(o[0]) | std::uint32_t(o[1]) << 8 | std::uint32_t(o[2]) << 16
                | std::uint32_t(o[3]) << 24;
            // The range test stands first because `cp` is an index into `encode`. Surrogates are
            // refused so that no byte decodes to something that reads as an escape, and a taken
            // entry so that the way back leads to one byte.
            one = cp < 0x10000 && !IsSurrogate(std::uint16_t(cp)) && page->encode[cp] == 0;
        }
        if (b < 0x80) {
            // Line ends and ASCII texts must be the same bytes as in UTF-8.
            if (incomplete || !one || cp != b)
                page->fit = CodePageFit::NotEightBit;
        } else if (incomplete) {
            page->fit = CodePageFit::NotEightBit; // a byte that leads a longer character
        }
        if (one) {
            // In windows-1252 the byte 80 is U+20AC: decode[0x80] becomes 0x20AC and
            // encode[0x20AC] becomes 0x81, the byte plus 1.
            page->decode[b] = char16_t(cp);
            page->encode[cp] = std::uint16_t(b + 1);
        } else {
            // A byte below 0x80 that comes here has just made the page unfit, so in a usable page
            // the escapes stand for 0x80 and up.
            page->decode[b] = char16_t(EscapeBase + b);
        }
    }
    iconv_close(cd);
    if (page->fit != CodePageFit::Usable)
        page->encode.clear();
    return page;
}

} // namespace

CodePageCodec::CodePageCodec() = default;
CodePageCodec::~CodePageCodec() = default;

CodePageFit CodePageCodec::Use(std::string_view name)
{
    // Names are matched without regard to ASCII case, so two spellings that differ only in it
    // share one page.
    const std::string lowered = Lowered(name);
    const Page* found = nullptr;
    for (const auto& p : pages_)
        if (p->name == lowered)
            found = p.get();
    if (!found) {
        // The vector holds pointers, so its growth moves no Page and pointers to pages stay valid.
        pages_.push_back(BuildPage(name));
        found = pages_.back().get();
    }
    // An unfit name also takes the former page out of use. Decode then turns all bytes beyond
    // ASCII into escapes, and Encode takes only ASCII and escapes.
    current_ = found->fit == CodePageFit::Usable ? found : nullptr;
    return found->fit;
}

void CodePageCodec::Decode(const char* bytes, std::size_t count, Text& out) const
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    // Each byte gives one unit, with a page or without, so the reserve is exact.
    out.reserve(out.size() + count);
    char16_t chunk[ChunkSize];
    while (count > 0) {
        const std::size_t n = std::min(count, ChunkSize);
        if (current_) {
            std::size_t k = 0;
            while (k < n) {
                // ASCII, which every usable page keeps as itself, sixteen at a time.
                if (n - k >= 16) {
                    std::uint64_t w[2];
                    std::memcpy(w, s + k, sizeof w);
                    // Only the top bit of each byte is tested; zero means that all sixteen are
                    // below 0x80.
                    if (!((w[0] | w[1]) & 0x8080808080808080ull)) {
                        for (int j = 0; j < 16; ++j)
                            chunk[k + j] = s[k + j];
                        k += 16;
                        continue;
                    }
                }
                chunk[k] = current_->decode[s[k]];
                ++k;
            }
        } else {
            // No page in use: every byte stands for itself, as the ASCII
            // bytes do in every page.
            for (std::size_t k = 0; k < n; ++k)
                chunk[k] = s[k] < 0x80 ? char16_t(s[k]) : char16_t(EscapeBase + s[k]);
        }
        out.append(chunk, n);
        s += n;
        count -= n;
    }
}

bool CodePageCodec::Encode(const char16_t* chars, std::size_t count, std::string& out) const
{
    out.reserve(out.size() + count + 16);
    char chunk[ChunkSize];
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (filled == ChunkSize) {
            out.append(chunk, filled);
            filled = 0;
        }
        if (count - i >= 16 && ChunkSize - filled >= 16) {
            char16_t in[16];
            std::memcpy(in, chars + i, sizeof in);
            std::uint64_t wide[4];
            std::memcpy(wide, in, sizeof wide);
            // The mask covers every bit above 0x7F in each 16-bit unit, so zero means sixteen
            // ASCII characters that fit one byte each.
            if (!((wide[0] | wide[1] | wide[2] | wide[3]) & 0xFF80FF80FF80FF80ull)) {
                for (int k = 0; k < 16; ++k)
                    chunk[filled + k] = char(in[k]);
                filled += 16;
                // The loop's own step adds the sixteenth.
                i += 15;
                continue;
            }
        }
        const char16_t c = chars[i];
        if (c < 0x80) {
            chunk[filled++] = char(c);
        } else if (IsByteEscape(c)) {
            // Needs no page: taking the base away gives the byte that Decode started from.
            chunk[filled++] = char(c - EscapeBase);
        } else if (current_ && current_->encode[c] != 0) {
            chunk[filled++] = char(current_->encode[c] - 1);
        } else {
            // What came before is still appended, so `out` may have grown when this returns false.
            out.append(chunk, filled);
            return false;
        }
    }
    out.append(chunk, filled);
    return true;
}

bool CodePageCodec::CanEncode(TextView text) const
{
    // Refuses what Encode refuses. The two conditions must change together, or a text accepted
    // here could fail there.
    for (char16_t c : text)
        if (c >= 0x80 && !IsByteEscape(c) && !(current_ && current_->encode[c] != 0))
            return false;
    return true;
}

CodePageFit CheckCodePage(std::string_view name)
{
    // The codec lives for this call only, so the tables are built anew each time and dropped on
    // return.
    CodePageCodec codec;
    return codec.Use(name);
}

bool DecodeLine(
    const Encoding& encoding, const CodePageCodec& codec, std::string_view bytes, Text& out)
{
    switch (encoding.kind) {
    case EncodingKind::Utf16Le:
    case EncodingKind::Utf16Be:
        return DecodeUtf16(bytes.data(), bytes.size(), encoding.kind == EncodingKind::Utf16Be, out);
    case EncodingKind::CodePage:
        codec.Decode(bytes.data(), bytes.size(), out);
        return true;
    case EncodingKind::Utf32Le:
    case EncodingKind::Utf32Be:
        return false;
    default:
        // Both UTF-8 kinds come here; the BOM plays no part in the conversion of a line.
        DecodeUtf8(bytes.data(), bytes.size(), out);
        return true;
    }
}

bool EncodeLine(
    const Encoding& encoding, const CodePageCodec& codec, TextView text, std::string& out)
{
    switch (encoding.kind) {
    case EncodingKind::Utf16Le:
    case EncodingKind::Utf16Be:
        EncodeUtf16(text.data(), text.size(), encoding.kind == EncodingKind::Utf16Be, out);
        return true;
    case EncodingKind::CodePage:
        // A false from here can leave the first part of the line in `out`.
        return codec.Encode(text.data(), text.size(), out);
    case EncodingKind::Utf32Le:
    case EncodingKind::Utf32Be:
        return false;
    default:
        EncodeUtf8(text.data(), text.size(), out);
        return true;
    }
}

bool CanHold(const Encoding& encoding, const CodePageCodec& codec, TextView text)
{
    switch (encoding.kind) {
    case EncodingKind::Utf16Le:
    case EncodingKind::Utf16Be:
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A pair is stepped over whole, as its low half may have an escape's value; only an
            // escape outside a pair is refused.
            if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]))
                ++i;
            else if (IsByteEscape(text[i]))
                return false;
        }
        return true;
    case EncodingKind::CodePage:
        return codec.CanEncode(text);
    case EncodingKind::Utf32Le:
    case EncodingKind::Utf32Be:
        return false;
    default:
        return true;
    }
}

std::string EncodingName(const Encoding& encoding)
{
    switch (encoding.kind) {
    case EncodingKind::Utf8:
        return "UTF-8";
    case EncodingKind::Utf8Bom:
        return "UTF-8 with BOM";
    case EncodingKind::Utf16Le:
        return "UTF-16LE";
    case EncodingKind::Utf16Be:
        return "UTF-16BE";
    case EncodingKind::Utf32Le:
        return "UTF-32LE";
    case EncodingKind::Utf32Be:
        return "UTF-32BE";
    case EncodingKind::CodePage:
        break;
    }
    return encoding.codePage;
}

Encoding EncodingNamed(std::string_view name)
{
    // Compares with what EncodingName gives, case included, so the names stand in one place. A new
    // kind with a fixed name has to be added to this list as well.
    for (const EncodingKind kind :
        { EncodingKind::Utf8, EncodingKind::Utf8Bom, EncodingKind::Utf16Le, EncodingKind::Utf16Be,
            EncodingKind::Utf32Le, EncodingKind::Utf32Be })
        if (name == EncodingName({ kind, std::string() }))
            return { kind, std::string() };
    if (name.empty())
        return {};
    // The name is taken unchecked; CodePageCodec::Use tells whether it fits.
    return { EncodingKind::CodePage, std::string(name) };
}
