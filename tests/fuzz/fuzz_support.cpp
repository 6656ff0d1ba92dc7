/*
 * Builds one throwaway directory tree per process for fuzz targets and supplies plain text
 * routines whose results can be set against those of the code under test. The first MakeFuzzTree
 * call creates the tree, maps drive letters onto it and registers its removal; later calls return
 * the same shared tree. The decoder and encoder carry undecodable bytes as lone surrogates, so
 * arbitrary input survives bytes to Text and back. A failed property, or a failure to set up the
 * tree or write a file, ends the process through PropertyFailed.
 */
#include "tests/fuzz/fuzz_support.h"

#include "files/paths.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

void PropertyFailed(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "\nproperty failed: %s\n%s\n", what, detail.c_str());
    // abort skips the atexit handlers, so the temporary tree stays on disk after a failure.
    std::abort();
}

namespace {

FuzzTree gTree;

void RemoveTree()
{
    // With an error_code, a failed removal is ignored instead of throwing during exit.
    std::error_code ec;
    if (!gTree.root.empty())
        std::filesystem::remove_all(gTree.root, ec);
}

} // namespace

const FuzzTree& MakeFuzzTree()
{
    // A non-empty root marks the tree as made, which lets callers ask for it on every input.
    if (!gTree.root.empty())
        return gTree;
    std::string templ = (std::filesystem::temp_directory_path() / "tessaline-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        PropertyFailed("mkdtemp", templ);
    // Set only after mkdtemp has replaced the X's in place, so RemoveTree can never be pointed at
    // the bare template.
    gTree.root = templ;
    gTree.home = gTree.root + "/home";
    std::filesystem::create_directories(gTree.home);
    std::atexit(RemoveTree);
    // Drive c: starts at home and z: one level above it, so the same file can be named through
    // either.
    SetDriveRoot(u'c', gTree.home);
    SetDriveRoot(u'z', gTree.root);
    return gTree;
}

void WriteHostFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // The flush brings buffered write errors out here; a failed open is caught too, since the
    // stream is already in a failed state.
    if (!out.flush())
        PropertyFailed("writing a file of the fuzz tree", path);
}

std::string ReadHostFile(const std::string& path)
{
    // A file that can't be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> HostEntries(const std::string& directory)
{
    // Bare names in the order readdir gives them, unsorted; a directory that can't be opened gives
    // an empty list.
    std::vector<std::string> names;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

Text NaiveDecode(const std::string& bytes)
{
    // Lead byte ranges: length, and the range of the second byte (the later
    // ones are always 80..BF).
    struct Form {
        unsigned first, last, length, low, high;
    };
    // The narrowed second bytes shut out overlong forms (E0, F0), surrogates (ED) and values above
    // 10FFFF (F4). ED A0 80, for instance, would be D800 and matches no row.
    static const Form forms[] = {
        { 0xC2, 0xDF, 2, 0x80, 0xBF },
        { 0xE0, 0xE0, 3, 0xA0, 0xBF },
        { 0xE1, 0xEC, 3, 0x80, 0xBF },
        { 0xED, 0xED, 3, 0x80, 0x9F },
        { 0xEE, 0xEF, 3, 0x80, 0xBF },
        { 0xF0, 0xF0, 4, 0x90, 0xBF },
        { 0xF1, 0xF3, 4, 0x80, 0xBF },
        { 0xF4, 0xF4, 4, 0x80, 0x8F },
    };
    // Written by index: appending one character at a time costs more than the
    // code under test.
    Text out(bytes.size(), u'\0');
    // Units written so far. The buffer can't overflow, because no sequence yields more units than
    // it has bytes: four bytes give two.
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out[n++] = char16_t(b);
            ++i;
            continue;
        }
        std::size_t length = 0;
        for (const Form& f : forms) {
            if (b < f.first || b > f.last || i + f.length > bytes.size())
                continue;
            bool ok = true;
            for (std::size_t k = 1; k < f.length; ++k) {
                unsigned c = static_cast<unsigned char>(bytes[i + k]);
                unsigned low = k == 1 ? f.low : 0x80;
                unsigned high = k == 1 ? f.high : 0xBF;
                ok = ok && c >= low && c <= high;
            }
            if (ok)
                length = f.length;
        }
        if (length == 0) {
            // Only the one byte is consumed and the next is tried afresh, so a truncated E2 82 at
            // the end becomes DCE2 DC82.
            out[n++] = char16_t(0xDC00 + b);
            ++i;
            continue;
        }
        std::uint32_t cp = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < length; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            // F0 9F 98 80 is 1F600; less 10000 that leaves F600, which splits into D83D and DE00.
            out[n++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[n++] = char16_t(cp);
        }
        i += length;
    }
    out.resize(n);
    return out;
}

std::string NaiveEncode(const Text& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        // Pairs are tested before the escaped bytes: in D83D DC80 the second unit is half of a
        // character, not a raw byte 80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            std::uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            // Undoes NaiveDecode's escape, so encoding a decoded string gives back the original
            // bytes.
            out += char(c - 0xDC00);
        } else if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else {
            // Other lone surrogates land here as well: D800 becomes ED A0 80, which NaiveDecode
            // reads as three escaped bytes. The round trip therefore holds from bytes, not from
            // every Text.
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<NaiveLine> NaiveSplit(const std::string& bytes)
{
    // Joining each text with its end restores the input. "a\r\n\rb" gives "a" with "\r\n", an
    // empty line with "\r", and "b" with no end.
    std::vector<NaiveLine> lines;
    NaiveLine line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') {
            line.text += c;
            continue;
        }
        line.end = c;
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            line.end += bytes[++i];
        lines.push_back(std::move(line));
        line = NaiveLine();
    }
    // A final terminator opens no further line: "a\n" is one line, and empty input gives none.
    if (!line.text.empty())
        lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> NaiveLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    for (NaiveLine& line : NaiveSplit(bytes))
        lines.push_back(std::move(line.text));
    return lines;
}

bool Same(const Text& a, const Text& b) { return a == b; }
bool Same(const std::string& a, const std::string& b) { return a == b; }

std::string Hex(const std::string& bytes)
{
    std::string out;
    char buffer[4];
    for (std::size_t i = 0; i < bytes.size() && i < 400; ++i) {
        // Without the cast, a negative char would be sign-extended and print as more than two
        // digits.
        std::snprintf(buffer, sizeof buffer, "%02x ", static_cast<unsigned char>(bytes[i]));
        out += buffer;
    }
    return bytes.size() > 400 ? out + "..." : out;
}

std::string Hex(const Text& text)
{
    std::string out;
    char buffer[8];
    for (std::size_t i = 0; i < text.size() && i < 200; ++i) {
        std::snprintf(buffer, sizeof buffer, "%04x ", unsigned(text[i]));
        out += buffer;
    }
    return text.size() > 200 ? out + "..." : out;
}

Text NaiveTrim(const Text& t)
{
    // Only spaces are cut; tabs and NULs stay. Text made of spaces alone gives an empty result, as
    // the second loop stops at first.
    std::size_t first = 0;
    std::size_t last = t.size();
    while (first < last && t[first] == u' ')
        ++first;
    while (last > first && t[last - 1] == u' ')
        --last;
    return t.substr(first, last - first);
}

Text NaiveField(const Text& t)
{
    Text field = t.substr(0, 35);
    // A cut through a surrogate pair drops its first half too, leaving 34 units and one space of
    // padding. The width stays 35 either way.
    if (t.size() > 35 && t[34] >= 0xD800 && t[34] <= 0xDBFF && t[35] >= 0xDC00 && t[35] <= 0xDFFF)
        field.pop_back();
    field.resize(35, u' ');
    return field;
}
