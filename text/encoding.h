// What a file's bytes are in, decided from the bytes, and the line codecs of
// each encoding: UTF-8 with or without its BOM, UTF-16 in either byte order
// behind its BOM, and the 8-bit code pages the system's iconv knows. UTF-32
// is known by its BOM, and not read: no codec takes it.
#pragma once

#include "text/text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class EncodingKind : std::uint8_t {
    Utf8,
    Utf8Bom,
    Utf16Le,
    Utf16Be,
    CodePage,
    Utf32Le,
    Utf32Be
};

struct Encoding {
    EncodingKind kind = EncodingKind::Utf8;
    std::string codePage; // the iconv name, for CodePage only

    bool IsUtf16() const { return kind == EncodingKind::Utf16Le || kind == EncodingKind::Utf16Be; }
    bool IsUtf8() const { return kind == EncodingKind::Utf8 || kind == EncodingKind::Utf8Bom; }
    bool IsUtf32() const { return kind == EncodingKind::Utf32Le || kind == EncodingKind::Utf32Be; }
    bool operator==(const Encoding&) const = default;
};

// The code page of a file that is not UTF-8 and declares none, where the
// settings set none either.
constexpr std::string_view DefaultCodePage = "windows-1252";
// How far into a file a declaration of its code page is looked for.
constexpr std::size_t DeclarationReach = 4096;
// How far into a file a NUL byte makes it binary.
constexpr std::size_t BinaryReach = 8192;

// The BOM a file of this encoding begins with ("" for none): kept on writing.
std::string_view BomBytes(const Encoding& encoding);

// A NUL byte in the first 8 KiB of a file that does not begin with a UTF-16
// or UTF-32 BOM: such a file is never written.
bool IsBinary(std::string_view firstBytes);

// What the bytes beyond ASCII of a file say of UTF-8, fed a chunk at a
// time; a character may be split between two chunks. A file is UTF-8 where
// any of its bytes begins a valid UTF-8 sequence beyond ASCII, or none is
// beyond ASCII: a file pasted into with one stray byte is still UTF-8.
class Utf8Evidence {
public:
    void Feed(std::string_view chunk);
    // A valid sequence beyond ASCII was fed: UTF-8, whatever follows (and
    // nothing more is looked at).
    bool Valid() const { return valid_; }
    // A byte beyond ASCII was fed that begins no valid sequence (one cut at
    // the end of the last chunk is not counted yet).
    bool Stray() const { return stray_; }
    // Whether the file is UTF-8, once its last chunk was fed.
    bool Utf8AtEnd() const { return valid_ || (!stray_ && pendingLength_ == 0); }

private:
    bool valid_ = false;
    bool stray_ = false;
    std::uint8_t pendingLength_ = 0; // bytes of a cut character kept
    std::uint8_t pendingNeed_ = 0; // its whole length
    std::array<unsigned char, 4> pending_ {};
};

// The code page a file names in its first 4 KiB: `<meta charset=...>`, the
// charset of `<meta http-equiv="Content-Type" content="...; charset=...">`,
// or `<?xml ... encoding="..."?>`; without regard to case, quotes optional.
// The first one in the bytes counts; "" where there is none.
std::string DeclaredCodePage(std::string_view firstBytes);

// The encoding of a file from its first bytes (`wholeFile` when they are
// all of it): its BOM (UTF-32 before UTF-16); else UTF-8 where Utf8Evidence
// says so; else LegacyEncoding. For bytes that are not the whole file, what
// they say alone: UTF-8 where they hold a valid sequence beyond ASCII, or
// none that begins no valid one (a character cut at their end counts for
// neither); else LegacyEncoding. The rest of the file may still say
// otherwise; `evidence`, where given, is fed the bytes (where no BOM
// decides), for the caller to feed it the rest. `codePageSetting` is the
// settings' code page ("" for none).
Encoding DetectEncoding(std::string_view firstBytes, std::string_view codePageSetting,
    bool wholeFile, Utf8Evidence* evidence = nullptr);
// The encoding of a file without BOM that is not UTF-8: the code page it
// declares where the system knows that name (a declared UTF-8 gives UTF-8,
// its stray bytes kept as ever), else `codePageSetting`, else windows-1252.
// A declared code page that is known but not of 8 bits (Shift_JIS, UTF-16
// ...) is given as it is: CodePageCodec::Use refuses it.
Encoding LegacyEncoding(std::string_view firstBytes, std::string_view codePageSetting);

// UTF-16 in either byte order. Every unit is kept: an unpaired surrogate
// stands for itself, except one in U+DC80..U+DCFF (a byte escape's value),
// which becomes the escapes of its two bytes; an odd last byte becomes its
// escape. False where a byte could not be carried (an odd last byte below
// 0x80, or one after an unpaired high surrogate): nothing is appended for
// it. Line splitting (NextUtf16Line) leaves the odd last byte of a file out
// of its lines.
bool DecodeUtf16(const char* bytes, std::size_t count, bool bigEndian, Text& out);
// Surrogate pairs and other units as they are; byte escapes as their bytes.
void EncodeUtf16(const char16_t* chars, std::size_t count, bool bigEndian, std::string& out);

// How a line of UTF-16 bytes ends.
enum class Utf16End : std::uint8_t {
    None, // the last line of the file, without a line end
    Lf,
    Cr,
    CrLf,
    More, // no line end within the bytes: read more (a CR at their end too)
};
struct Utf16Line {
    std::size_t length; // bytes of the line before its end (all scanned, for More)
    Utf16End end;
    // For None: the file's length is odd and its last byte, at `length`,
    // belongs to no line; it is written back as it is.
    bool oddByte = false;
};
// The line that begins at the start of `bytes`, in code units CR LF, LF or
// CR. With `atEnd` the bytes are the rest of the file; else a CR as their
// last unit, or an odd last byte, gives More, so that a CR LF split between
// two reads stays one line end.
Utf16Line NextUtf16Line(std::string_view bytes, bool bigEndian, bool atEnd);
// The bytes of a line end in UTF-16 ("" for None and More).
std::string_view Utf16LineEndBytes(Utf16End end, bool bigEndian);

// Whether a code page name can be used: known to iconv, and of 8 bits with
// ASCII as itself (so that line ends and ASCII texts are the same bytes).
enum class CodePageFit : std::uint8_t { Usable, Unknown, NotEightBit };

// The 8-bit code pages, through iconv: each page's tables are built once
// from iconv (every byte decoded alone) and the lines are then converted by
// table, without an allocation or an iconv call per line. An iconv_t is not
// for several threads, so each thread owns a codec of its own; it keeps the
// tables of every page it has used.
class CodePageCodec {
public:
    CodePageCodec();
    ~CodePageCodec();
    CodePageCodec(const CodePageCodec&) = delete;
    CodePageCodec& operator=(const CodePageCodec&) = delete;

    // Makes `name` the page that Decode and Encode use, where it fits.
    CodePageFit Use(std::string_view name);
    // Appends the characters of the bytes; a byte the page does not define
    // becomes its byte escape. Never fails.
    void Decode(const char* bytes, std::size_t count, Text& out) const;
    // Appends the bytes of the text; byte escapes become their bytes again.
    // False at the first character the page cannot hold, `out` holding what
    // came before it.
    bool Encode(const char16_t* chars, std::size_t count, std::string& out) const;
    // Whether Encode takes every character of `text`.
    bool CanEncode(TextView text) const;

    struct Page;

private:
    std::vector<std::unique_ptr<Page>> pages_;
    const Page* current_ = nullptr;
};

// Whether a code page name can be used (CodePageCodec::Use on a codec of
// its own), for the settings.
CodePageFit CheckCodePage(std::string_view name);

// One line's bytes (its line end left out) in `encoding`, for the file's
// line codec: `codec` has Use()d the page of a CodePage encoding. False where
// a byte could not be carried (DecodeUtf16), and for UTF-32, not read.
bool DecodeLine(
    const Encoding& encoding, const CodePageCodec& codec, std::string_view bytes, Text& out);
// The text back in `encoding`. False where the encoding cannot hold a
// character (see CanHold), and for UTF-32, not written.
bool EncodeLine(
    const Encoding& encoding, const CodePageCodec& codec, TextView text, std::string& out);
// Whether a replace text can go into a file of `encoding`: for a code page,
// every character it defines; for UTF-16, no byte escape (a lone byte would
// shift every unit after it); for UTF-8, anything; for UTF-32, nothing.
bool CanHold(const Encoding& encoding, const CodePageCodec& codec, TextView text);

// A name for messages: "UTF-8", "UTF-8 with BOM", "UTF-16LE", "UTF-16BE",
// "UTF-32LE", "UTF-32BE" or the code page's name.
std::string EncodingName(const Encoding& encoding);
// The encoding EncodingName gave that name; "" is UTF-8.
Encoding EncodingNamed(std::string_view name);
