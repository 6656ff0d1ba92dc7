// One line against the pairs of a run: applying them, noting what they
// changed, and finding by bytes the lines that are ASCII.
#pragma once

#include "engine/byte_search.h"
#include "engine/file_change.h"
#include "files/text_files.h"
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

struct MatchOptions {
    bool matchCase = false;
    bool wholeWord = false;
    bool allInLine = false;
};

struct ReplacePair {
    Text foldedFind;
    Text replace;
    MatchOptions how;
};

// Applies the pairs, from the one at `first`, to one line; true if any of
// them found its text.
bool ApplyPairs(Text& line, const std::vector<ReplacePair>& pairs, std::size_t first = 0);
// ApplyPairs, counting a changed line in `change` and keeping the first few.
bool ApplyPairsNoted(
    Text& line, const std::vector<ReplacePair>& pairs, std::int64_t number, FileChange& change);

// The pairs for lines that are ASCII, as bytes. Such a line decodes to the
// same characters, so a pair whose folded find text is ASCII is found where
// its bytes are, and one whose find text is not cannot be found at all: no
// ASCII character folds to a wider one. Most lines of most files are ASCII,
// and most of those hold nothing to replace; they are neither decoded nor
// encoded.
struct AsciiPairs {
    struct Bytes {
        bool findable; // the folded find text is ASCII, and may be found
        std::string find;
        std::string replace;
    };
    std::vector<Bytes> pairs;
    // Every findable pair's replace text is ASCII: a changed ASCII line
    // stays ASCII, so that the pairs after the first found go on by bytes.
    bool keepAscii = true;

    explicit AsciiPairs(const std::vector<ReplacePair>& all)
    {
        for (const ReplacePair& pair : all) {
            // No line holds a line end: a find text with one is never found.
            const bool findable
                = IsAscii(pair.foldedFind) && pair.foldedFind.find_first_of(u"\r\n") == Text::npos;
            pairs.push_back({ findable, findable ? ToUtf8(pair.foldedFind) : std::string(),
                ToUtf8(pair.replace) });
            if (findable && !IsAscii(pair.replace))
                keepAscii = false;
        }
    }

    // ApplyPairs by bytes, on a line where pair `first` was found at `at`;
    // for keepAscii only.
    void Apply(std::string& line, std::size_t first, std::int64_t at) const
    {
        line.replace(std::size_t(at - 1), pairs[first].find.size(), pairs[first].replace);
        for (std::size_t i = first + 1; i < pairs.size(); ++i) {
            const Bytes& pair = pairs[i];
            if (!pair.findable)
                continue;
            const std::int64_t p = PositionOfFoldedAscii(line, pair.find);
            if (p != 0)
                line.replace(std::size_t(p - 1), pair.find.size(), pair.replace);
        }
    }
};

// Where in the reader's pending bytes the next line begins that a pair may
// change: one with a character beyond ASCII, or with a find text in it. The
// lines before it go on as they are, unread as lines. What each search
// found is kept while the pending bytes are passed, so that every byte is
// searched once for each.
class Lookout {
public:
    Lookout(const AsciiPairs& ascii, std::string_view pending)
        : ascii_(ascii)
        , stop_(pending.data() + pending.size())
        , found_(ascii.pairs.size(), nullptr)
    {
    }

    // How many of the pending bytes are lines that no pair changes; they end
    // a line, and never with a CR at their end (its LF may come with the
    // next read). The pending bytes must be those the lookout was made for,
    // less what was taken since.
    std::size_t UnchangedLines(std::string_view pending)
    {
        const char* const from = pending.data();
        if (!wide_ || wide_ < from)
            wide_ = from + AsciiLength(std::string_view(from, std::size_t(stop_ - from)));
        const char* next = wide_;
        for (std::size_t i = 0; i < found_.size(); ++i) {
            if (!ascii_.pairs[i].findable)
                continue;
            const char*& at = found_[i];
            if (!at || at < from) {
                const std::int64_t p = PositionOfFoldedAscii(
                    std::string_view(from, std::size_t(stop_ - from)), ascii_.pairs[i].find);
                at = p ? from + (p - 1) : stop_;
            }
            next = std::min(next, at);
        }
        const char* end = next;
        if (end == stop_ && end > from && end[-1] == '\r')
            --end;
        // Back to the last line end before it: an LF, or a CR after that.
        const void* lf = memrchr(from, '\n', std::size_t(end - from));
        const char* start = lf ? static_cast<const char*>(lf) + 1 : from;
        const void* cr = memrchr(start, '\r', std::size_t(end - start));
        if (cr)
            start = static_cast<const char*>(cr) + 1;
        return std::size_t(start - from);
    }

    // Of the line taken just after those: whether it is ASCII, and then the
    // first pair found in it, in list order, and where (pairs.size() if none).
    // What the searches found from before it on says so: a find text never
    // spans a line end.
    bool IsAsciiLine(std::string_view line) const { return wide_ >= line.data() + line.size(); }
    std::size_t FirstFound(std::string_view line, std::int64_t& at) const
    {
        for (std::size_t i = 0; i < found_.size(); ++i)
            if (ascii_.pairs[i].findable && found_[i] < line.data() + line.size()) {
                at = std::int64_t(found_[i] - line.data()) + 1;
                return i;
            }
        return found_.size();
    }

private:
    const AsciiPairs& ascii_;
    const char* stop_;
    const char* wide_ = nullptr;
    std::vector<const char*> found_;
};

// A line as ReadLines gives it: its bytes when they are ASCII, with the
// first pair found in them and where (ascii.pairs.size() when none).
struct LineRead {
    bool ascii = false;
    std::string_view bytes;
    std::size_t first = 0;
    std::int64_t at = 0;
    LineEnd end = LineEnd::None;
};
