// The codec and the line reader and writer against naive references: any
// bytes decode and encode back to themselves; ReadTextLine over a file gives
// the lines and line ends of a naive splitter, and WriteTextLine writes them
// back as the file's own bytes; the same when lines are taken and written
// as bytes where they lie whole in the reader's buffer.
//
// Input: a mode byte, two bytes of offset, then the bytes under test. With
// the mode's low bit set, a generated prefix puts those bytes around the end
// of the reader's first 256 KB buffer.
#include "files/posix_support.h"
#include "files/text_files.h"
#include "tests/fuzz/fuzz_support.h"
#include "text/text.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

namespace {

// The text files the tests open, on the one thread they run on.
TextFiles gTexts;

constexpr std::size_t ReaderBuffer = 256 * 1024;

// Up to 1023 bytes before the buffer's end; the fill decides what lines the
// prefix makes, and so whether a line spans the refill.
std::string Prefix(unsigned mode, unsigned back)
{
    std::string prefix(ReaderBuffer - back % 1024, 'x');
    switch ((mode >> 1) % 5) {
    case 0: // one long line
        break;
    case 1: // CR LF lines, every other one an LF line
        for (std::size_t i = 78; i < prefix.size(); i += 80) {
            prefix[i] = (i / 80) % 2 ? 'x' : '\r';
            prefix[i + 1] = '\n';
        }
        break;
    case 2: // CR lines
        for (std::size_t i = 79; i < prefix.size(); i += 80)
            prefix[i] = '\r';
        break;
    case 3: // two-byte characters, cut wherever the length falls
        for (std::size_t i = 0; i + 1 < prefix.size(); i += 2) {
            prefix[i] = char(0xC3);
            prefix[i + 1] = char(0xA9);
        }
        break;
    default: // a line end right at the buffer's end, then the rest
        if (!prefix.empty())
            prefix.back() = mode & 0x80 ? '\n' : '\r';
        break;
    }
    return prefix;
}

// `name` made new in the home for writing, as a file's new self is made.
TextHandle CreateInHome(const FuzzTree& tree, const std::string& name)
{
    Fd home(open(tree.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return CreateTextIn(gTexts, home.fd, name, tree.home + "/" + name, FromUtf8(name));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MakeFuzzTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FuzzTree& tree = MakeFuzzTree();
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string payload;
    std::string file;
    if (size >= 3 && (data[0] & 1)) {
        payload.assign(bytes + 3, size - 3);
        file = Prefix(data[0], unsigned(data[1]) << 8 | data[2]) + payload;
    } else {
        payload.assign(bytes, size);
        file = payload;
    }

    // The codec: every byte comes back, and valid UTF-8 is what the standard says.
    Text decoded = FromUtf8(payload);
    CHECK_PROPERTY(Same(decoded, NaiveDecode(payload)), Hex(payload));
    CHECK_PROPERTY(Same(ToUtf8(decoded), payload), Hex(payload));
    CHECK_PROPERTY(Same(NaiveEncode(decoded), payload), Hex(payload));

    // The reader: exactly the naive lines, decoded, and their line ends.
    WriteHostFile(tree.home + "/in.txt", file);
    const std::vector<NaiveLine> expected = NaiveSplit(file);
    std::vector<Text> lines;
    std::vector<LineEnd> ends;
    TextHandle in = OpenTextRead(gTexts, u"c:\\in.txt");
    Text line;
    LineEnd end;
    while (!AtEndOfText(in)) {
        ReadTextLine(in, line, end);
        lines.push_back(line);
        ends.push_back(end);
        CHECK_PROPERTY(lines.size() <= expected.size(), Hex(payload));
    }
    CloseText(in);
    CHECK_PROPERTY(lines.size() == expected.size(), Hex(payload));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        CHECK_PROPERTY(Same(lines[i], NaiveDecode(expected[i].text)),
            "line " + std::to_string(i) + ": " + Hex(lines[i]) + "\nexpected "
                + Hex(expected[i].text));
        const std::string& e = expected[i].end;
        const LineEnd want = e == "\r\n" ? LineEnd::CrLf
            : e == "\n"                  ? LineEnd::Lf
            : e == "\r"                  ? LineEnd::Cr
                                         : LineEnd::None;
        CHECK_PROPERTY(ends[i] == want, "line " + std::to_string(i) + ": " + Hex(payload));
    }

    // The reader by bytes, as the rewriter reads: a line that lies whole in
    // the buffer comes as its bytes, at the start of the pending bytes, and
    // decodes to the same line; the others come as before. Written back, by
    // bytes where they came so, they are the file again.
    in = OpenTextRead(gTexts, u"c:\\in.txt");
    TextHandle again = CreateInHome(tree, "again.txt");
    std::size_t taken = 0;
    std::string_view lineBytes;
    while (!AtEndOfText(in)) {
        CHECK_PROPERTY(taken < lines.size(), Hex(payload));
        const std::string_view pending = PendingBytes(in);
        if (TakeLineBytes(in, lineBytes, end)) {
            CHECK_PROPERTY(lineBytes.data() == pending.data(), Hex(payload));
            CHECK_PROPERTY(PendingBytes(in).data()
                    == lineBytes.data() + lineBytes.size() + (end == LineEnd::CrLf ? 2 : 1),
                Hex(payload));
            CHECK_PROPERTY(
                Same(FromUtf8(lineBytes), lines[taken]), "line " + std::to_string(taken));
            WriteLineBytes(again, lineBytes, end);
        } else {
            ReadTextLine(in, line, end);
            CHECK_PROPERTY(Same(line, lines[taken]), "line " + std::to_string(taken));
            WriteTextLine(again, line, end);
        }
        CHECK_PROPERTY(end == ends[taken], "line " + std::to_string(taken) + ": " + Hex(payload));
        ++taken;
    }
    CloseText(in);
    CloseText(again);
    CHECK_PROPERTY(taken == lines.size(), Hex(payload));
    CHECK_PROPERTY(Same(ReadHostFile(tree.home + "/again.txt"), file), Hex(payload));

    // The writer: the same lines, each with its own end, are the file again.
    TextHandle out = CreateInHome(tree, "out.txt");
    for (std::size_t i = 0; i < lines.size(); ++i)
        WriteTextLine(out, lines[i], ends[i]);
    CloseText(out);
    CHECK_PROPERTY(Same(ReadHostFile(tree.home + "/out.txt"), file), Hex(payload));
    return 0;
}
