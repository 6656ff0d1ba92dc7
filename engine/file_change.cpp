/*
 * Cuts a long line to a window around its first replaced stretch, and packs where stretches lie
 * into one compact string per file. AddMarks appends a changed line at a time and MarksOf unpacks
 * them in the same field order, so the two must change together. ShownStretch alone decides the
 * cut; both MarkedLine forms and ShownPart go by it and so show the same characters. Positions are
 * stored as differences, which needs lines and stretches in ascending order.
 */
#include "engine/file_change.h"

#include <algorithm>

namespace {

// Characters kept before the first stretch, when the line must be cut.
constexpr std::size_t LeadKept = 40;

} // namespace

Stretch ShownStretch(std::size_t size, const std::vector<Stretch>& stretches)
{
    const std::size_t first = stretches.empty() ? 0 : stretches.front().from;
    std::size_t from = 0;
    // The second bound keeps the window full near the line's end: for 500 characters, a first
    // stretch at 200 gives [160, 320), one at 450 gives [340, 500).
    if (size > LineWidthKept && first > LeadKept)
        from = std::min(first - LeadKept, size - LineWidthKept);
    return { from, std::min(size, from + LineWidthKept) };
}

Text MarkedLine(TextView shown, std::size_t size, const std::vector<Stretch>& stretches)
{
    const auto [from, to] = ShownStretch(size, stretches);
    // `shown` begins at `from`.
    auto append = [&, from = from](Text& out, std::size_t a, std::size_t b) {
        out.append(shown.substr(a - from, b - a));
    };
    Text out;
    if (from > 0)
        out += u"...";
    std::size_t at = from;
    for (const Stretch& s : stretches) {
        // A stretch that only touches an edge stays in, so an empty one there still gets its
        // marks.
        if (s.to < from || s.from > to)
            continue;
        const std::size_t a = std::max(s.from, from);
        const std::size_t b = std::min(s.to, to);
        append(out, at, a);
        out += MarkOpen;
        append(out, a, b);
        out += MarkClose;
        at = b;
    }
    append(out, at, to);
    if (to < size)
        out += u"...";
    return out;
}

Text MarkedLine(const Text& line, const std::vector<Stretch>& stretches)
{
    const Stretch shown = ShownStretch(line.size(), stretches);
    return MarkedLine(
        TextView(line).substr(shown.from, shown.to - shown.from), line.size(), stretches);
}

namespace {

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes AC 02.
void PutNumber(std::string& out, std::uint64_t n)
{
    while (n >= 0x80) {
        out += char(0x80 | (n & 0x7F));
        n >>= 7;
    }
    out += char(n);
}

std::uint64_t GetNumber(const std::string& in, std::size_t& at)
{
    std::uint64_t n = 0;
    // Input that ends early gives the bits read so far, and the shift stays below 64.
    for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
        const auto c = static_cast<unsigned char>(in[at++]);
        n |= std::uint64_t(c & 0x7F) << shift;
        if (c < 0x80)
            break;
    }
    return n;
}

// Each stretch as its distance from the end of the one before and its length.
void PutStretches(std::string& out, const std::vector<Stretch>& stretches)
{
    PutNumber(out, stretches.size());
    std::size_t at = 0;
    for (const Stretch& s : stretches) {
        // Unsigned, so an overlapping or unordered stretch would wrap. {5,8} and {10,10} are
        // stored as 2, 5, 3, 2, 0.
        PutNumber(out, s.from - at);
        PutNumber(out, s.to - s.from);
        at = s.to;
    }
}

void GetStretches(const std::string& in, std::size_t& at, std::vector<Stretch>& stretches)
{
    const std::uint64_t count = GetNumber(in, at);
    std::size_t end = 0;
    for (std::uint64_t i = 0; i < count && at < in.size(); ++i) {
        const std::size_t from = end + std::size_t(GetNumber(in, at));
        end = from + std::size_t(GetNumber(in, at));
        stretches.push_back({ from, end });
    }
}

// The stretches that the shown width of the first reaches.
std::vector<Stretch> WithinShown(const std::vector<Stretch>& stretches)
{
    std::vector<Stretch> out;
    for (const Stretch& s : stretches) {
        // The window starts no later than the first stretch, so it cannot reach further than this.
        if (!out.empty() && s.from > stretches.front().from + LineWidthKept)
            break;
        out.push_back(s);
    }
    return out;
}

} // namespace

void AddMarks(FileChange& change, const LineMarks& line)
{
    // Tested before the count goes up, so exactly the first LinesKeptMost lines are packed.
    if (change.linesChanged < LinesKeptMost) {
        // Line numbers as the distance from the changed line before.
        PutNumber(change.marks, std::uint64_t(line.number - change.lastLine));
        PutStretches(change.marks, WithinShown(line.before));
        PutStretches(change.marks, WithinShown(line.after));
        change.lastLine = line.number;
    }
    ++change.linesChanged;
}

std::int64_t LinesKept(const FileChange& change)
{
    return std::min(change.linesChanged, LinesKeptMost);
}

std::int64_t LinesNotKept(const FileChange& change)
{
    return change.linesChanged - LinesKept(change);
}

std::vector<LineMarks> MarksOf(const FileChange& change)
{
    std::vector<LineMarks> out;
    std::size_t at = 0;
    std::int64_t number = 0;
    // No count of lines is stored: the end of the string ends the list.
    while (at < change.marks.size()) {
        LineMarks line;
        number += std::int64_t(GetNumber(change.marks, at));
        line.number = number;
        GetStretches(change.marks, at, line.before);
        GetStretches(change.marks, at, line.after);
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::int64_t> ChangedLineNumbers(const FileChange& change)
{
    std::vector<std::int64_t> out;
    for (const LineMarks& line : MarksOf(change))
        out.push_back(line.number);
    return out;
}

ShownLine ShownPart(const Text& line, const std::vector<Stretch>& stretches)
{
    const auto [from, to] = ShownStretch(line.size(), stretches);
    ShownLine out;
    // Stretches move right by the three dots: in 500 characters, {200,210} is cut from 160 and
    // becomes {43,53}.
    const std::size_t lead = from > 0 ? 3 : 0;
    if (from > 0)
        out.text += u"...";
    out.text.append(line, from, to - from);
    if (to < line.size())
        out.text += u"...";
    for (const Stretch& s : stretches) {
        if (s.to < from || s.from > to)
            continue;
        out.stretches.push_back(
            { std::max(s.from, from) - from + lead, std::min(s.to, to) - from + lead });
    }
    return out;
}

FileStamp StampOf(const struct stat& st)
{
    // Seconds and nanoseconds are joined in one number, so times within the same second still
    // differ.
    return { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
        std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec };
}
