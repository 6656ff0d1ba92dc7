/*
 * Turns two byte strings into the text of a unified diff. Both are cut into lines, equal lines at
 * the head and tail are set aside, and the middle, as numbers, goes through a shortest-edit
 * search. The result is one list with an entry for each line kept, removed or added, from which
 * the hunks are written in a single pass, front to back. The lines are views into the caller's
 * bytes, and nothing is kept between calls.
 */
#include "cli/unified_diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t Context = 3;

// Each line with its LF, the last one without where the bytes end without.
std::vector<std::string_view> LinesOf(std::string_view bytes)
{
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < bytes.size()) {
        std::size_t lf = bytes.find('\n', from);
        std::size_t to = lf == std::string_view::npos ? bytes.size() : lf + 1;
        lines.push_back(bytes.substr(from, to - from));
        from = to;
    }
    return lines;
}

enum class Edit : std::uint8_t { Same, Removed, Added };

// The shortest edit from a to b, as each line kept, removed or added, in
// order (the greedy O(ND) walk over the diagonals).
std::vector<Edit> EditsOf(const std::vector<int>& a, const std::vector<int>& b)
{
    const std::int64_t n = std::int64_t(a.size());
    const std::int64_t m = std::int64_t(b.size());
    const std::int64_t most = n + m;
    // Holds the furthest x reached on each diagonal k = x - y, with k running from -most to most
    // and shifted to stay in range. At least one of a and b must hold a line: with both empty, the
    // first read, at(1), would fall past the end.
    std::vector<std::int64_t> v(std::size_t(2 * most + 2), 0);
    std::vector<std::vector<std::int64_t>> trace;
    auto at = [&](std::int64_t k) -> std::int64_t& { return v[std::size_t(k + most + 1)]; };
    std::int64_t dFound = 0;
    for (std::int64_t d = 0; d <= most; ++d) {
        // Kept as round d finds it, before it is overwritten, since the way back needs the values
        // each step was chosen from.
        trace.push_back(v);
        bool done = false;
        for (std::int64_t k = -d; k <= d; k += 2) {
            // A step from k + 1 keeps x and adds a line of b; one from k - 1 moves x on and
            // removes a line of a. The further reach wins, a tie going to the removal. Round 0
            // reads the zero at k = 1 and so starts at x = 0, y = 0.
            std::int64_t x
                = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
            std::int64_t y = x - k;
            while (x < n && y < m && a[std::size_t(x)] == b[std::size_t(y)]) {
                ++x;
                ++y;
            }
            at(k) = x;
            if (x >= n && y >= m) {
                done = true;
                break;
            }
        }
        if (done) {
            dFound = d;
            break;
        }
    }
    std::vector<Edit> edits;
    std::int64_t x = n;
    std::int64_t y = m;
    // Walks back from the end, making each round's choice again from its snapshot, so the test for
    // down must stay the same as the one above. For a = {1, 2} and b = {2} it finds Same, then
    // Removed, and the reversal gives Removed, Same.
    for (std::int64_t d = dFound; d > 0; --d) {
        const std::vector<std::int64_t>& before = trace[std::size_t(d)];
        auto was = [&](std::int64_t k) { return before[std::size_t(k + most + 1)]; };
        const std::int64_t k = x - y;
        const bool down = k == -d || (k != d && was(k - 1) < was(k + 1));
        const std::int64_t prevK = down ? k + 1 : k - 1;
        const std::int64_t prevX = was(prevK);
        const std::int64_t prevY = prevX - prevK;
        while (x > prevX && y > prevY) {
            edits.push_back(Edit::Same);
            --x;
            --y;
        }
        edits.push_back(down ? Edit::Added : Edit::Removed);
        x = prevX;
        y = prevY;
    }
    while (x > 0 && y > 0) {
        edits.push_back(Edit::Same);
        --x;
        --y;
    }
    std::reverse(edits.begin(), edits.end());
    return edits;
}

// With start 4, counted from 0, a count of 3 gives 5,3, a count of 1 just 5, and a count of 0
// gives 4,0.
std::string Range(std::size_t start, std::size_t count)
{
    // An empty side is named by the line before it.
    std::string s = std::to_string(count == 0 ? start : start + 1);
    if (count != 1)
        s += "," + std::to_string(count);
    return s;
}

void PutLine(std::string& out, char sign, std::string_view line, const char* colour)
{
    if (colour)
        out += colour;
    out += sign;
    const bool ended = !line.empty() && line.back() == '\n';
    out.append(line.data(), ended ? line.size() - 1 : line.size());
    if (colour)
        out += "\x1b[0m";
    out += '\n';
    if (!ended)
        out += "\\ No newline at end of file\n";
}

} // namespace

std::string UnifiedDiff(
    const std::string& path, std::string_view before, std::string_view after, DiffColours colours)
{
    if (before == after)
        return std::string();
    const std::vector<std::string_view> oldLines = LinesOf(before);
    const std::vector<std::string_view> newLines = LinesOf(after);
    // Lines as numbers, equal where their bytes are; the common head and
    // tail left out of the walk.
    std::unordered_map<std::string_view, int> ids;
    auto idOf
        = [&](std::string_view line) { return ids.emplace(line, int(ids.size())).first->second; };
    std::size_t head = 0;
    while (head < oldLines.size() && head < newLines.size() && oldLines[head] == newLines[head])
        ++head;
    // The bound keeps the tail out of the head: from two equal lines to one, head is 1 and tail
    // must stay 0, or the one new line would count twice.
    std::size_t tail = 0;
    while (tail < oldLines.size() - head && tail < newLines.size() - head
        && oldLines[oldLines.size() - 1 - tail] == newLines[newLines.size() - 1 - tail])
        ++tail;
    std::vector<int> a;
    std::vector<int> b;
    for (std::size_t i = head; i < oldLines.size() - tail; ++i)
        a.push_back(idOf(oldLines[i]));
    for (std::size_t i = head; i < newLines.size() - tail; ++i)
        b.push_back(idOf(newLines[i]));
    // Head and tail go back in, so that the list covers both files whole and the counts below are
    // true line numbers.
    std::vector<Edit> edits(head, Edit::Same);
    for (Edit e : EditsOf(a, b))
        edits.push_back(e);
    edits.insert(edits.end(), tail, Edit::Same);

    const char* red = colours.on ? "\x1b[31m" : nullptr;
    const char* green = colours.on ? "\x1b[32m" : nullptr;
    std::string out;
    out += colours.on ? "\x1b[1m" : "";
    out += "--- a/" + path + "\n+++ b/" + path + "\n";
    out += colours.on ? "\x1b[0m" : "";
    // Each hunk: the changes with up to three lines kept either side, two
    // hunks as one where their context would meet.
    std::size_t e = 0;
    std::size_t oldAt = 0; // lines of each side before edits[e]
    std::size_t newAt = 0;
    while (e < edits.size()) {
        if (edits[e] == Edit::Same) {
            ++e;
            ++oldAt;
            ++newAt;
            continue;
        }
        std::size_t lead = 0;
        while (lead < Context && lead < e && edits[e - lead - 1] == Edit::Same)
            ++lead;
        std::size_t end = e; // one past the hunk's last change
        for (std::size_t i = e; i < edits.size(); ++i) {
            if (edits[i] != Edit::Same) {
                end = i + 1;
                continue;
            }
            // Six kept lines between two changes still join them; a seventh ends the hunk, so the
            // next one's lead cannot reach back into this one's trail.
            if (i - end >= 2 * Context)
                break;
        }
        const std::size_t trail = std::min(Context, std::size_t(edits.size() - end));
        const std::size_t first = e - lead;
        const std::size_t last = end + trail;
        std::size_t oldCount = 0;
        std::size_t newCount = 0;
        for (std::size_t i = first; i < last; ++i) {
            oldCount += edits[i] != Edit::Added ? 1 : 0;
            newCount += edits[i] != Edit::Removed ? 1 : 0;
        }
        std::size_t o = oldAt - lead;
        std::size_t n = newAt - lead;
        out += colours.on ? "\x1b[36m" : "";
        out += "@@ -" + Range(o, oldCount) + " +" + Range(n, newCount) + " @@";
        out += colours.on ? "\x1b[0m\n" : "\n";
        for (std::size_t i = first; i < last; ++i) {
            switch (edits[i]) {
            case Edit::Same:
                PutLine(out, ' ', oldLines[o], nullptr);
                ++o;
                ++n;
                break;
            case Edit::Removed:
                PutLine(out, '-', oldLines[o], red);
                ++o;
                break;
            case Edit::Added:
                PutLine(out, '+', newLines[n], green);
                ++n;
                break;
            }
        }
        // o and n have passed all lines before edits[last], which keeps the counts in step with e.
        oldAt = o;
        newAt = n;
        e = last;
    }
    return out;
}
