// One line against the pairs of a run: applying them, noting what they
// changed, and finding by bytes the lines that are ASCII.
#pragma once

#include "engine/byte_search.h"
#include "engine/file_change.h"
#include "files/text_files.h"
#include "text/encoding.h"
#include "text/pattern.h"
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MatchOptions {
    bool matchCase = false;
    bool wholeWord = false;
    bool allInLine = false;
    // The replacement takes the case shape of each stretch it replaces.
    bool keepCase = false;
};

struct ReplacePair {
    // The find text, passed through FoldText unless how.matchCase: then as
    // it was typed, compared character for character.
    Text foldedFind;
    Text replace;
    MatchOptions how;
    // With a pattern, foldedFind is its source as typed, and what the
    // pattern matches is replaced, its $ forms expanded.
    std::shared_ptr<const Pattern> pattern;
    // The find text as it was typed, for what the history tells of the run.
    Text typed;
};

// The pair of a find text and a replace text as a run takes it: the find
// text folded unless how.matchCase, or with `regex` compiled as a pattern.
// None for a pattern that does not compile, `error` saying why.
std::optional<ReplacePair> PairOf(
    const Text& find, Text replace, const MatchOptions& how, bool regex, Text& error);

// Whether what the pair puts in a line depends on what it replaces there.
inline bool PutsComputed(const ReplacePair& pair) { return pair.pattern || pair.how.keepCase; }

// Where a pair finds its text in `line` from `from` on (1-based, 0 if not),
// as its options say. A pattern raises PatternTooLong.
std::int64_t PositionFound(TextView line, const ReplacePair& pair, std::size_t from);

// The pair's text found at `at` in `line` (1-based) replaced, and with
// how.allInLine every later occurrence too, each searched by
// `next(line, from)` in the line as the pair found it, from the end of the
// one before: a replaced stretch is not searched again. An empty find text
// is replaced once. A line with one occurrence is changed in place; one with
// more is built anew.
template <typename String, typename Next>
void ReplaceFound(String& line, std::int64_t at, std::size_t length, const String& replace,
    bool allInLine, Next next)
{
    const std::size_t start = std::size_t(at - 1);
    std::int64_t p = allInLine && length > 0 ? next(line, start + length) : 0;
    if (p == 0) {
        line.replace(start, length, replace);
        return;
    }
    String out;
    out.reserve(line.size() + 2 * replace.size());
    out.append(line, 0, start);
    out += replace;
    std::size_t from = start + length;
    for (; p != 0; p = next(line, from)) {
        const std::size_t s = std::size_t(p - 1);
        out.append(line, from, s - from);
        out += replace;
        from = s + length;
    }
    out.append(line, from, String::npos);
    line.swap(out);
}

// The pairs as they go in a file of `encoding`: all of them, but in UTF-16
// and UTF-32 none whose find text holds a byte escape. Such a text stands
// for a stray byte, and no byte stands alone there: the escapes of a lone
// unit are half of it each. `own` holds the pairs left where some go.
const std::vector<ReplacePair>& PairsFor(
    const Encoding& encoding, const std::vector<ReplacePair>& pairs, std::vector<ReplacePair>& own);

// Whether any of the pairs finds its text in the line: whether ApplyPairs
// would, without changing it.
bool AnyPairFinds(TextView line, const std::vector<ReplacePair>& pairs, std::int64_t number = 0);
// Applies the pairs, from the one at `first`, to one line; true if any of
// them found its text. A pattern that runs away raises PatternTooLong with
// the line's `number`.
bool ApplyPairs(Text& line, const std::vector<ReplacePair>& pairs, std::size_t first = 0,
    std::int64_t number = 0);
// ApplyPairs, counting a changed line in `change` and noting its marks.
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
        MatchOptions how;

        // Where the pair is found in `line` from `from` on (1-based, 0 if not).
        std::int64_t In(std::string_view line, std::size_t from = 0) const
        {
            if (!how.matchCase && !how.wholeWord && from == 0)
                return PositionOfFoldedAscii(line, find);
            return PositionOfAscii(line, find, from, how.matchCase, how.wholeWord);
        }
        void ReplaceAt(std::string& line, std::int64_t at) const
        {
            ReplaceFound(line, at, find.size(), replace, how.allInLine,
                [this](const std::string& l, std::size_t from) { return In(l, from); });
        }
    };
    std::vector<Bytes> pairs;
    // Every findable pair's replace text is ASCII: a changed ASCII line
    // stays ASCII, so that the pairs after the first found go on by bytes.
    bool keepAscii = true;
    // A pair is a pattern: what the bytes find says only that a line may
    // change, and it is judged as text.
    bool byText = false;
    // A pattern has no text to find its lines by: no line is passed by its
    // bytes.
    bool everyLine = false;

    explicit AsciiPairs(const std::vector<ReplacePair>& all)
    {
        for (const ReplacePair& pair : all) {
            if (pair.pattern) {
                // The text that its lines hold finds by bytes the lines it
                // may match, each then matched as text; without one, every
                // line is.
                const std::string& text = pair.pattern->LineText();
                MatchOptions how;
                how.matchCase = !pair.pattern->LineTextFolded();
                pairs.push_back({ !text.empty(), text, std::string(), how });
                everyLine = everyLine || text.empty();
                byText = true;
                keepAscii = false;
                continue;
            }
            // No line holds a line end: a find text with one is never found.
            const bool findable
                = IsAscii(pair.foldedFind) && pair.foldedFind.find_first_of(u"\r\n") == Text::npos;
            pairs.push_back({ findable, findable ? ToUtf8(pair.foldedFind) : std::string(),
                ToUtf8(pair.replace), pair.how });
            if (findable && (!IsAscii(pair.replace) || pair.how.keepCase))
                keepAscii = false;
        }
    }

    // ApplyPairs by bytes, on a line where pair `first` was found at `at`;
    // for keepAscii only.
    void Apply(std::string& line, std::size_t first, std::int64_t at) const
    {
        pairs[first].ReplaceAt(line, at);
        for (std::size_t i = first + 1; i < pairs.size(); ++i) {
            const Bytes& pair = pairs[i];
            if (!pair.findable)
                continue;
            const std::int64_t p = pair.In(line);
            if (p != 0)
                pair.ReplaceAt(line, p);
        }
    }
};

// Where in the reader's pending bytes the next line begins that a pair may
// change: one with a character beyond ASCII, or with a find text in it. The
// lines before it go on as they are, unread as lines. What each search
// found is kept while the pending bytes are passed, so that every byte is
// searched once for each. With `anyByte` a byte beyond ASCII is taken as
// ASCII is: for an 8-bit code page, where a byte is a character and none
// beyond ASCII can be one that the pairs find (see Coding::pageBytes).
class Lookout {
public:
    Lookout(const AsciiPairs& ascii, std::string_view pending, bool anyByte = false)
        : ascii_(ascii)
        , stop_(pending.data() + pending.size())
        , found_(ascii.pairs.size(), nullptr)
        , anyByte_(anyByte)
    {
    }

    // How many of the pending bytes are lines that no pair changes; they end
    // a line, and never with a CR at their end (its LF may come with the
    // next read). The pending bytes must be those the lookout was made for,
    // less what was taken since.
    std::size_t UnchangedLines(std::string_view pending)
    {
        const char* const from = pending.data();
        if (ascii_.everyLine)
            return 0;
        if (!wide_ || wide_ < from)
            wide_ = anyByte_
                ? stop_
                : from + AsciiLength(std::string_view(from, std::size_t(stop_ - from)));
        const char* next = wide_;
        for (std::size_t i = 0; i < found_.size(); ++i) {
            if (!ascii_.pairs[i].findable)
                continue;
            const char*& at = found_[i];
            if (!at || at < from) {
                // The bytes begin a line: a whole word is judged as in it.
                const std::int64_t p
                    = ascii_.pairs[i].In(std::string_view(from, std::size_t(stop_ - from)));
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
    bool IsAsciiLine(std::string_view line) const
    {
        return !ascii_.everyLine && wide_ >= line.data() + line.size();
    }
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
    const bool anyByte_;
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
