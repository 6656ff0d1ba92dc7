// What the rewrite of one file changed, kept small: the count of changed
// lines and, for the first LinesKeptMost of them, where its replaced
// stretches lie. The lines' text is not kept: it is read from the file
// again when a line is shown.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

// Marks around a replaced stretch, in the text a user reads.
inline constexpr char16_t MarkOpen = u'\u00AB';
inline constexpr char16_t MarkClose = u'\u00BB';
// How many characters of a line are shown.
inline constexpr std::size_t LineWidthKept = 160;

// A stretch of a line, [from, to); an empty one marks where text was taken out.
struct Stretch {
    std::size_t from = 0;
    std::size_t to = 0;
};

// One changed line as it is shown: marked and cut to LineWidthKept.
struct LineChange {
    std::int64_t number = 0; // from 1
    Text before;
    Text after;
};

// Where one changed line's replaced stretches lie, in the line as read and
// as the pairs left it; only those within the shown width of the first.
struct LineMarks {
    std::int64_t number = 0; // from 1
    std::vector<Stretch> before;
    std::vector<Stretch> after;
};

// What a file was when the run read it: one that differs in any of these
// has changed since.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of a file as fstat found it.
FileStamp StampOf(const struct stat& st);

// What a review before Go left of one file: it is written only while it is
// what the review read, and then without the lines left out.
struct FileReview {
    bool listed = false; // the review found it would change
    FileStamp stamp; // as the review read it
    std::vector<std::int64_t> leftOut; // numbers of the lines unchecked, ascending
};

// Why a file the review read was not written.
inline constexpr char16_t ChangedSinceReviewText[]
    = u"it changed on disk after the Preview; not written, review it again";

// The changed lines of a file whose marks are kept; those beyond are only
// counted, so that a file of millions of changed lines costs no more than
// this, and such a file is checked or unchecked as a whole.
inline constexpr std::int64_t LinesKeptMost = 10000;

struct FileChange {
    Text path; // as the window shows paths
    std::int64_t linesChanged = 0; // every one, those beyond the kept too
    // Of a file not in UTF-8, as Changes shows it: its EncodingName; "" for
    // UTF-8, with its BOM or without.
    Text encoding;
    FileStamp stamp; // as the run read it
    // The LineMarks of the changed lines kept, in order, packed (AddMarks),
    // and the number of the last of them.
    std::string marks;
    std::int64_t lastLine = 0;
    // The file's other hard links when it was read: a rewrite gives it a
    // new inode, and those names keep the old text.
    std::uint32_t otherNames = 0;
};

// Counts the line changed and, while fewer than LinesKeptMost are kept,
// appends its marks to the file's, packed as small numbers.
void AddMarks(FileChange& change, const LineMarks& line);
// Whether the file's changed lines from here on are only counted: their
// marks need not be worked out.
inline bool KeepsNoMoreMarks(const FileChange& change)
{
    return change.linesChanged >= LinesKeptMost;
}
// The changed lines whose marks are kept, and those only counted.
std::int64_t LinesKept(const FileChange& change);
std::int64_t LinesNotKept(const FileChange& change);
// The marks of every changed line kept, in order.
std::vector<LineMarks> MarksOf(const FileChange& change);
// The numbers of the changed lines kept alone.
std::vector<std::int64_t> ChangedLineNumbers(const FileChange& change);

// The line with each stretch between the marks, cut to LineWidthKept
// characters from a little before the first stretch, with "..." where it
// was cut. The stretches are in order and do not overlap.
Text MarkedLine(const Text& line, const std::vector<Stretch>& stretches);
// Where MarkedLine cuts a line of `size` characters: the characters it shows.
Stretch ShownStretch(std::size_t size, const std::vector<Stretch>& stretches);
// MarkedLine for a line of `size` characters of which only those shown are
// at hand, `shown` (ShownStretch's): a long line is not copied for it.
Text MarkedLine(TextView shown, std::size_t size, const std::vector<Stretch>& stretches);

// The line cut as MarkedLine cuts it, without marks: its text, with "..."
// where it was cut, and the stretches within that text, for a view that
// colours them.
struct ShownLine {
    Text text;
    std::vector<Stretch> stretches;
};
ShownLine ShownPart(const Text& line, const std::vector<Stretch>& stretches);
