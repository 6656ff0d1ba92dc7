#include "engine/replace.h"

#include "engine/file_change.h"
#include "engine/line_pairs.h"
#include "engine/work_directory.h"
#include "files/file_moves.h"
#include "files/listing.h"
#include "files/paths.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/replacement.h"
#include "files/text_files.h"
#include "text/errors.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Pair = ReplacePair;

void CloseQuietly(TextHandle& handle)
{
    if (handle) {
        try {
            CloseText(handle);
        } catch (const TessError&) {
        }
        handle = nullptr;
    }
}

// How the lines of one file are read and written: in its encoding, through
// the worker's codec for a code page.
struct Coding {
    Encoding encoding;
    const CodePageCodec& codec;
    const Text& shown;
    // UTF-8 taken from a first read that is not the whole file and holds no
    // byte beyond ASCII that begins a valid sequence, nor one that begins
    // none: a character beyond ASCII in a line read after decides it, and a
    // file read to its end with stray bytes and no such character is not.
    bool confirm = false;
    bool stray = false; // a stray byte was read while confirming
    // Read to its end with stray bytes and no valid character beside them:
    // the file is read again from its start, in its code page.
    bool notUtf8 = false;
    // Where a replace text cannot be written in the encoding: each pair
    // alone, and whether the file can hold its replace text.
    std::vector<std::vector<Pair>> singles;
    std::vector<bool> held;
    // A code page in which no character beyond ASCII folds into it, and
    // pairs whose find texts are ASCII, none for whole words: a byte is a
    // character, so every line is searched by its bytes, as an ASCII line is
    // in UTF-8, and only a line that changes is decoded.
    bool pageBytes = false;

    bool ByPage() const { return encoding.kind == EncodingKind::CodePage; }
};

void DecodeByPage(const void* codec, const char* bytes, std::size_t count, Text& out)
{
    static_cast<const CodePageCodec*>(codec)->Decode(bytes, count, out);
}

// The characters of a line that the lookout passed as bytes.
void AsText(const Coding& coding, std::string_view bytes, Text& line)
{
    if (coding.ByPage()) {
        line.clear();
        coding.codec.Decode(bytes.data(), bytes.size(), line);
    } else {
        line.assign(bytes.begin(), bytes.end());
    }
}

// A line of a file read as UTF-8 that was not decided by the first read.
void Confirm(Coding& coding, const Text& line)
{
    if (!coding.confirm)
        return;
    for (const char16_t c : line) {
        if (c < 0x80)
            continue;
        if (!IsByteEscape(c)) {
            coding.confirm = false; // a valid character: UTF-8
            return;
        }
        coding.stray = true;
    }
}

[[noreturn]] void RaiseLeft(const Text& why, ErrorKind kind = ErrorKind::Other)
{
    RaiseError(ErrNo::PathFileAccess, kind, why + u"; left as it is");
}

// A pair whose replace text the file cannot hold must find nothing: the file
// is then left as it was, and told. Checked on the line before the pairs
// are applied, each pair on the line as those before it leave it.
void CheckHeld(const Coding& coding, const Text& line, Text& scratch, std::int64_t number = 0)
{
    if (coding.singles.empty())
        return;
    scratch = line;
    for (std::size_t i = 0; i < coding.singles.size(); ++i)
        if (ApplyPairs(scratch, coding.singles[i], 0, number) && !coding.held[i])
            RaiseLeft(u"the replace text \"" + coding.singles[i][0].replace
                + u"\" cannot be written in " + FromUtf8(EncodingName(coding.encoding)));
}

// A changed line, in the file's encoding.
void WriteLine(TextHandle out, const Coding& coding, const Text& line, LineEnd end,
    std::string& bytes, Text& scratch)
{
    if (!coding.ByPage()) {
        WriteTextLine(out, line, end);
        return;
    }
    bytes.clear();
    if (!coding.codec.Encode(line.data(), line.size(), bytes)) {
        // Not from a pair (CheckHeld), so from the file: told all the same.
        CheckHeld(coding, line, scratch);
        RaiseLeft(u"a changed line cannot be written in " + FromUtf8(coding.encoding.codePage));
    }
    WriteLineBytes(out, bytes, end);
}

// Every line of the file, in order: whole lines that no pair can change go
// to `unchanged` as bytes, a stretch at a time; every other line to
// `visit(read, line)`, as its bytes when they are ASCII and otherwise
// decoded into `line`, until `visit` returns false. For UTF-8 and the code
// pages, whose ASCII is itself. A file read to its end that proves not to
// be UTF-8 sets `coding.notUtf8`.
template <typename Unchanged, typename Visit>
void ReadLines(
    TextHandle in, Coding& coding, const AsciiPairs& ascii, Unchanged unchanged, Visit visit)
{
    Text line;
    LineRead read;
    const bool byPage = coding.ByPage();
    while (!AtEndOfText(in)) {
        Lookout lookout(ascii, PendingBytes(in), coding.pageBytes);
        for (;;) {
            const std::string_view pending = PendingBytes(in);
            if (const std::size_t same = lookout.UnchangedLines(pending)) {
                unchanged(pending.substr(0, same));
                SkipBytes(in, same);
            }
            if (!TakeLineBytes(in, read.bytes, read.end))
                break;
            read.ascii = lookout.IsAsciiLine(read.bytes);
            if (read.ascii) {
                read.first = lookout.FirstFound(read.bytes, read.at);
            } else {
                line.clear();
                if (byPage) {
                    coding.codec.Decode(read.bytes.data(), read.bytes.size(), line);
                } else {
                    DecodeUtf8(read.bytes.data(), read.bytes.size(), line);
                    Confirm(coding, line);
                }
            }
            if (!visit(read, line))
                return;
        }
        // A line that goes on past what is read.
        if (!PendingBytes(in).empty()) {
            read.ascii = false;
            read.bytes = std::string_view();
            ReadTextLine(in, line, read.end);
            Confirm(coding, line);
            if (!visit(read, line))
                return;
        }
    }
    coding.notUtf8 = coding.confirm && coding.stray;
}

// Every line of a UTF-16 file, decoded: `visit(bytes, length, line)` gets
// the line's bytes with what follows it (its line end, or the file's odd
// last byte), `length` of them the line's own. A line that runs past a read
// is gathered as bytes.
template <typename Visit> void ReadUtf16Lines(TextHandle in, const Coding& coding, Visit visit)
{
    const bool bigEndian = coding.encoding.kind == EncodingKind::Utf16Be;
    Text line;
    std::string carry; // a line begun in an earlier read
    std::size_t scanned = 0; // of carry, with no line end in it
    auto give = [&](std::string_view bytes, std::size_t length) {
        line.clear();
        if (!DecodeUtf16(bytes.data(), length, bigEndian, line))
            RaiseLeft(u"not readable as " + FromUtf8(EncodingName(coding.encoding)));
        return visit(bytes, length, line);
    };
    auto endLength = [&](const Utf16Line& l) {
        return l.end == Utf16End::None ? std::size_t(l.oddByte)
                                       : Utf16LineEndBytes(l.end, bigEndian).size();
    };
    auto scannedAfter = [](std::size_t from, std::size_t length) {
        // Back a unit, for a CR whose LF may follow; units are even.
        return from + (length >= 2 ? (length - 2) & ~std::size_t(1) : 0);
    };
    while (!AtEndOfText(in)) {
        std::string_view pending = PendingBytes(in);
        if (!carry.empty()) {
            const std::size_t had = carry.size();
            carry.append(pending);
            const Utf16Line l
                = NextUtf16Line(std::string_view(carry).substr(scanned), bigEndian, false);
            if (l.end == Utf16End::More) {
                scanned = scannedAfter(scanned, l.length);
                SkipBytes(in, pending.size());
                continue;
            }
            const std::size_t length = scanned + l.length;
            const std::size_t whole = length + endLength(l);
            carry.resize(whole);
            if (!give(carry, length))
                return;
            SkipBytes(in, whole - had);
            carry.clear();
            scanned = 0;
        }
        for (;;) {
            pending = PendingBytes(in);
            if (pending.empty())
                break;
            const Utf16Line l = NextUtf16Line(pending, bigEndian, false);
            if (l.end == Utf16End::More) {
                carry.assign(pending);
                scanned = scannedAfter(0, l.length);
                SkipBytes(in, pending.size());
                break;
            }
            const std::size_t whole = l.length + endLength(l);
            if (!give(pending.substr(0, whole), l.length))
                return;
            SkipBytes(in, whole);
        }
    }
    std::string_view rest = carry;
    while (!rest.empty()) {
        const Utf16Line l = NextUtf16Line(rest, bigEndian, true);
        const std::size_t whole = l.length + endLength(l);
        if (!give(rest.substr(0, whole), l.length))
            return;
        rest.remove_prefix(whole);
    }
}

// Whether a changed ASCII line past those whose marks are kept can be
// changed by its bytes and written so: the pairs keep it ASCII, none needs
// the check of CheckHeld, and for a code page taken by its bytes, the line
// is ASCII itself (its other bytes would go through the codec).
bool ChangedByBytes(const Coding& coding, const AsciiPairs& ascii, std::string_view bytes)
{
    return ascii.keepAscii && coding.singles.empty()
        && (!coding.pageBytes || AsciiLength(bytes) == bytes.size());
}

// What the pairs would change in the file, read to its end; nothing written.
void NoteChanges(TextHandle in, Coding& coding, const std::vector<Pair>& pairs, FileChange& change)
{
    Text scratch;
    std::int64_t number = 0;
    if (coding.encoding.IsUtf16()) {
        ReadUtf16Lines(in, coding, [&](std::string_view, std::size_t, Text& line) {
            ++number;
            CheckHeld(coding, line, scratch, number);
            ApplyPairsNoted(line, pairs, number, change);
            return true;
        });
        return;
    }
    const AsciiPairs ascii(pairs);
    ReadLines(
        in, coding, ascii, [&](std::string_view same) { number += LinesIn(same); },
        [&](const LineRead& read, Text& line) {
            ++number;
            if (read.ascii) {
                if (read.first == ascii.pairs.size())
                    return true;
                // A pair finds its text: only counted, past the lines kept.
                if (KeepsNoMoreMarks(change) && coding.singles.empty() && !ascii.byText) {
                    ++change.linesChanged;
                    return true;
                }
                AsText(coding, read.bytes, line);
            }
            CheckHeld(coding, line, scratch, number);
            ApplyPairsNoted(line, pairs, number, change);
            return true;
        });
}

// Whether a pair finds its text in any line of the file, read up to the
// first where one does. Most files of a run hold nothing to replace: nothing
// at all is written for those, not even the work file.
bool AnyLineReplaced(
    TextHandle in, Coding& coding, const std::vector<Pair>& pairs, const AsciiPairs& ascii)
{
    bool replaced = false;
    std::int64_t number = 0;
    if (coding.encoding.IsUtf16()) {
        ReadUtf16Lines(in, coding, [&](std::string_view, std::size_t, Text& line) {
            replaced = AnyPairFinds(line, pairs, ++number);
            return !replaced;
        });
        return replaced;
    }
    ReadLines(
        in, coding, ascii, [&](std::string_view same) { number += LinesIn(same); },
        [&](const LineRead& read, Text& line) {
            ++number;
            if (read.ascii && read.first == ascii.pairs.size())
                replaced = false;
            else if (read.ascii && !ascii.byText)
                replaced = true;
            else {
                if (read.ascii)
                    AsText(coding, read.bytes, line);
                replaced = AnyPairFinds(line, pairs, number);
            }
            return !replaced;
        });
    return replaced;
}

// Whether the line numbered so is one a review left out (`leftOut` in
// order, `next` the first not yet passed).
bool LeftOut(const std::vector<std::int64_t>* leftOut, std::size_t& next, std::int64_t number)
{
    if (!leftOut)
        return false;
    while (next < leftOut->size() && (*leftOut)[next] < number)
        ++next;
    return next < leftOut->size() && (*leftOut)[next] == number;
}

// Writes the file's lines to `out` with the pairs applied, but for the
// lines numbered in `leftOut`, which are written as they were; true when
// any pair changed a line written.
bool WriteReplaced(TextHandle in, TextHandle out, Coding& coding, const std::vector<Pair>& pairs,
    const AsciiPairs& ascii, FileChange& change, const std::vector<std::int64_t>* leftOut)
{
    bool replaced = false;
    std::string changed;
    Text scratch;
    std::int64_t number = 0;
    std::size_t nextLeft = 0;
    if (coding.encoding.IsUtf16()) {
        const bool bigEndian = coding.encoding.kind == EncodingKind::Utf16Be;
        ReadUtf16Lines(in, coding, [&](std::string_view bytes, std::size_t length, Text& line) {
            ++number;
            if (LeftOut(leftOut, nextLeft, number)) {
                WriteBytes(out, bytes);
                return true;
            }
            CheckHeld(coding, line, scratch, number);
            if (!ApplyPairsNoted(line, pairs, number, change)) {
                WriteBytes(out, bytes);
                return true;
            }
            replaced = true;
            changed.clear();
            EncodeUtf16(line.data(), line.size(), bigEndian, changed);
            WriteBytes(out, changed);
            WriteBytes(out, bytes.substr(length));
            return true;
        });
        return replaced;
    }
    ReadLines(
        in, coding, ascii,
        [&](std::string_view same) {
            number += LinesIn(same);
            WriteBytes(out, same);
        },
        [&](const LineRead& read, Text& line) {
            ++number;
            if (read.ascii) {
                if (read.first == ascii.pairs.size() || LeftOut(leftOut, nextLeft, number)) {
                    WriteLineBytes(out, read.bytes, read.end);
                    return true;
                }
                // Past the lines kept, only counted: changed by its bytes.
                if (KeepsNoMoreMarks(change) && ChangedByBytes(coding, ascii, read.bytes)) {
                    ++change.linesChanged;
                    replaced = true;
                    changed.assign(read.bytes);
                    ascii.Apply(changed, read.first, read.at);
                    WriteLineBytes(out, changed, read.end);
                    return true;
                }
                // As text, where it changes.
                AsText(coding, read.bytes, line);
            } else if (LeftOut(leftOut, nextLeft, number)) {
                if (!read.bytes.empty())
                    WriteLineBytes(out, read.bytes, read.end);
                else
                    // A long line: its characters give its bytes again.
                    WriteLine(out, coding, line, read.end, changed, scratch);
                return true;
            }
            CheckHeld(coding, line, scratch, number);
            if (ApplyPairsNoted(line, pairs, number, change)) {
                replaced = true;
                WriteLine(out, coding, line, read.end, changed, scratch);
            } else if (read.ascii || !read.bytes.empty()) {
                WriteLineBytes(out, read.bytes, read.end);
            } else {
                // A long line, unchanged: its characters give its bytes again.
                WriteLine(out, coding, line, read.end, changed, scratch);
            }
            return true;
        });
    return replaced;
}

// The undo store keeps the old self of each file put in place, given the
// hash that the work file got as it was written.
class KeptForUndo final : public OldFileKeeper {
public:
    KeptForUndo(UndoKeeping& keeping, std::uint64_t newHash, KeptPack& pack)
        : keeping_(keeping)
        , newHash_(newHash)
        , pack_(pack)
    {
    }
    std::uint64_t Keep(int oldFd, const struct stat& old, bool plain, const struct stat& made,
        const std::string& hostTarget, const Text& target) override
    {
        return KeepOldFile(
            keeping_, plain ? &pack_ : nullptr, oldFd, old, made, hostTarget, target, newHash_);
    }
    void Drop(std::uint64_t kept) override { DropKept(keeping_, kept); }

private:
    UndoKeeping& keeping_;
    const std::uint64_t newHash_;
    KeptPack& pack_;
};

// Measured in the file read, whatever stands under its name since.
[[noreturn]] void RaiseLineTooLong(int fd)
{
    RaiseError(ErrNo::OutOfMemory,
        u"not enough memory for a line of " + NumberText(LongestLineMegabytes(fd)) + u" MB");
}

} // namespace

RewriteWorker::RewriteWorker(const Text& workFile, bool shared, std::string codePage,
    const TreeWalk* walk, UndoKeeping* keeping)
    : shared_(shared)
    , codePage_(std::move(codePage))
    , walk_(walk)
    , keeping_(keeping)
    , workShown_(workFile)
    , pack_(std::make_unique<KeptPack>())
{
}

RewriteWorker::~RewriteWorker()
{
    if (note_)
        note_->Remove();
}

int RewriteWorker::WorkDirectory()
{
    if (workDir_.fd >= 0)
        return workDir_.fd;
    workHost_ = HostPathOf(workShown_);
    workName_ = workHost_.substr(workHost_.find_last_of('/') + 1);
    if (!note_)
        note_.emplace(MoveNoteOf(workHost_));
    const std::string dir = workHost_.substr(0, workHost_.find_last_of('/'));
    const Text shownDir
        = workShown_.substr(0, std::min(workShown_.size(), workShown_.find_last_of(u"\\/")));
    std::optional<WalkGoing> going;
    if (walk_ != nullptr)
        going.emplace(*walk_, steps_);
    Fd opened = OpenOwnDirectory(dir, shownDir);
    struct stat st { };
    if (fstat(opened.fd, &st) != 0)
        RaiseErrno(errno, shownDir);
    workDevice_ = std::uint64_t(st.st_dev);
    workDir_.fd = std::exchange(opened.fd, -1);
    return workDir_.fd;
}

namespace {

// Whether the rest of a file after its first read holds a valid UTF-8
// sequence beyond ASCII, read as bytes up to the first; the file is then at
// its first read again.
bool RestHoldsUtf8(TextHandle in, Utf8Evidence& evidence)
{
    SkipBytes(in, PendingBytes(in).size());
    while (!evidence.Valid() && !AtEndOfText(in)) {
        const std::string_view bytes = PendingBytes(in);
        evidence.Feed(bytes);
        SkipBytes(in, bytes.size());
    }
    RewindText(in);
    AtEndOfText(in);
    return evidence.Valid();
}

// The file's encoding, from its first read (`first`, all of the file when
// `whole`) and, where that does not decide it, the rest; raises for a file
// that is left as it is.
void Decide(
    Coding& coding, TextHandle in, std::string_view first, bool whole, const std::string& codePage)
{
    if (IsBinary(first))
        RaiseLeft(u"binary file", ErrorKind::Binary);
    Utf8Evidence evidence;
    coding.encoding = DetectEncoding(first, codePage, whole, &evidence);
    if (coding.encoding.IsUtf32())
        RaiseLeft(u"in UTF-32");
    coding.confirm = false;
    coding.stray = false;
    if (whole || evidence.Valid() || !BomBytes(coding.encoding).empty())
        return;
    if (!evidence.Stray()) {
        // Nothing beyond ASCII yet: UTF-8 unless the lines after say otherwise.
        coding.confirm = true;
        return;
    }
    // Stray bytes and no valid sequence: a code page, unless the rest holds
    // one. Most such files are in a code page, and are read once more to
    // tell, rather than read in UTF-8 to their end first.
    if (coding.encoding.kind == EncodingKind::CodePage && RestHoldsUtf8(in, evidence))
        coding.encoding = { EncodingKind::Utf8, std::string() };
}

// The rest of what the encoding needs: the code page's tables, and which
// replace texts it cannot hold.
void Prepare(Coding& coding, CodePageCodec& codec, const std::vector<Pair>& pairs)
{
    coding.singles.clear();
    coding.held.clear();
    coding.pageBytes = false;
    if (coding.encoding.IsUtf8())
        return;
    if (coding.ByPage() && codec.Use(coding.encoding.codePage) != CodePageFit::Usable)
        RaiseLeft(u"in " + FromUtf8(coding.encoding.codePage) + u", not a code page of 8 bits");
    if (coding.ByPage()) {
        coding.pageBytes = std::all_of(pairs.begin(), pairs.end(), [](const Pair& pair) {
            return pair.pattern ? !pair.pattern->LineText().empty()
                                : IsAscii(pair.foldedFind) && !pair.how.wholeWord;
        });
        Text upper;
        for (unsigned b = 0x80; b < 0x100 && coding.pageBytes; ++b) {
            const char byte = char(b);
            upper.clear();
            codec.Decode(&byte, 1, upper);
            coding.pageBytes = FoldChar(upper[0]) >= 0x80;
        }
    }
    bool allHeld = true;
    for (const Pair& pair : pairs) {
        coding.held.push_back(CanHold(coding.encoding, codec, pair.replace));
        allHeld = allHeld && coding.held.back();
    }
    if (allHeld) {
        coding.held.clear();
        return;
    }
    for (const Pair& pair : pairs)
        coding.singles.push_back({ pair });
}

} // namespace

void RewriteWorker::MakeReplacement(
    const FileAt& file, const struct stat& st, std::optional<Replacement>& made)
{
    const int workDir = WorkDirectory();
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    const std::string host = file.dir.host + "/" + file.name;
    if (workDevice_ == file.dir.device) {
        made.emplace(workDir, false);
        // Where workers move at once, the work file is unnamed: made, then
        // linked beside its target and renamed there, it takes the lock of
        // no shared directory, and no rename from one directory into
        // another waits for the others. Unnamed in a directory of the
        // user's alone, it is made with the old file's permission bits, which
        // it then needs not be given again.
        if (!shared_ || !canName || Faulted(FaultStep::TmpFile, workHost_)
            || !made->MakeUnnamedText(files_, workHost_, workShown_, false, st.st_mode & 0777))
            made->MakeNamedText(files_, workName_, workHost_, workShown_);
        return;
    }
    // Another file system than the work directory's: the new file is
    // written beside its target, once, and renamed there.
    made.emplace(file.dir.fd, true, &*note_);
    if (!canName || Faulted(FaultStep::TmpFile, file.dir.host)
        || !made->MakeUnnamedText(files_, host, file.shown, true))
        made->MakeTemporaryText(files_, file.dir.noted, host, file.shown);
}

namespace {

// A file read, closed quietly unless it is closed when done with.
struct ReadFile {
    TextHandle in;
    ~ReadFile() { CloseQuietly(in); }
    void Close() { CloseText(std::exchange(in, nullptr)); }
};

} // namespace

bool RewriteFileAt(const FileAt& file, const std::vector<Pair>& pairs, RewriteWorker& worker,
    bool writeNothing, FileChange& change, const FileReview* review)
{
    const std::string host = file.dir.host + "/" + file.name;
    struct stat st { };
    Fd old(OpenToReplace(file.dir.fd, file.name, host, file.shown, st));
    change.stamp = StampOf(st);
    change.otherNames = st.st_nlink > 1 ? std::uint32_t(st.st_nlink - 1) : 0;
    // A review holds for the file as it read it only.
    if (review && !writeNothing && review->listed && !(change.stamp == review->stamp))
        RaiseError(ErrNo::PathFileAccess, ErrorKind::Changed, ChangedSinceReviewText);
    try {
        return worker.RewriteOpened(file, old, st, pairs, writeNothing, change, review);
    } catch (const PatternTooLong& e) {
        RaiseLeft(u"the pattern took too long on line " + NumberText(double(e.line)));
    } catch (const std::bad_alloc&) {
        // A line too long for the memory left: the file stays, the run goes on.
        RaiseLineTooLong(old.fd);
    }
}

bool RewriteWorker::RewriteOpened(const FileAt& file, Fd& old, const struct stat& st,
    const std::vector<Pair>& pairs, bool writeNothing, FileChange& change, const FileReview* review)
{
    RewriteWorker& worker = *this;
    const std::string host = file.dir.host + "/" + file.name;
    ReadFile read { ReadTextFrom(worker.files_, old.fd, st, host, file.shown) };
    const TextHandle in = read.in;
    Coding coding { Encoding(), worker.codec_, file.shown, false, false, false, {}, {} };
    {
        const bool empty = AtEndOfText(in);
        const std::string_view first = empty ? std::string_view() : PendingBytes(in);
        Decide(coding, in, first, empty || std::uint64_t(first.size()) >= std::uint64_t(st.st_size),
            worker.codePage_);
    }
    // From the first byte after the BOM; the BOM is written as it was.
    auto fromStart = [&](bool again) {
        if (again) {
            RewindText(in);
            AtEndOfText(in);
        }
        SkipBytes(in, BomBytes(coding.encoding).size());
    };
    // The pairs as they go in the file's encoding.
    std::vector<Pair> own;
    const std::vector<Pair>* inUse = &pairs;
    auto prepare = [&] {
        inUse = &PairsFor(coding.encoding, pairs, own);
        Prepare(coding, worker.codec_, *inUse);
        DecodeLinesWith(in, coding.ByPage() ? DecodeByPage : nullptr, &worker.codec_);
        change.linesChanged = 0;
        change.marks.clear();
        change.lastLine = 0;
        change.encoding
            = coding.encoding.IsUtf8() ? Text() : FromUtf8(EncodingName(coding.encoding));
    };
    prepare();
    fromStart(false);
    const AsciiPairs ascii(*inUse);
    const std::vector<std::int64_t>* leftOut = review ? &review->leftOut : nullptr;
    // The new file, once made: its name, in the work directory or beside
    // the target, goes again unless the file is put in place.
    std::optional<Replacement> made;
    bool replaced = false;
    // Twice at most: a file taken for UTF-8 by its first read that proves
    // not to be is read once more from its start, in its code page.
    for (bool again = false;; again = true) {
        if (again) {
            made.reset();
            RewindText(in);
            const bool empty = AtEndOfText(in);
            coding.encoding
                = LegacyEncoding(empty ? std::string_view() : PendingBytes(in), worker.codePage_);
            coding.confirm = false;
            coding.notUtf8 = false;
            prepare();
            fromStart(false);
        }
        if (writeNothing) {
            NoteChanges(in, coding, *inUse, change);
            if (coding.notUtf8)
                continue;
            read.Close();
            return change.linesChanged > 0;
        }
        const bool any = AnyLineReplaced(in, coding, *inUse, ascii);
        if (coding.notUtf8)
            continue;
        if (!any) {
            read.Close();
            return false;
        }
        // Read again from the first byte, from the same descriptor.
        fromStart(true);
        worker.MakeReplacement(file, st, made);
        WriteBytes(made->Output(), BomBytes(coding.encoding));
        replaced = WriteReplaced(in, made->Output(), coding, *inUse, ascii, change, leftOut);
        if (!coding.notUtf8 || again)
            break;
    }
    read.Close();
    const std::uint64_t written = made->FinishOutput();
    // A file the review did not list is told once it is read through, so
    // that one left for its own reason (a replace text it cannot hold) is
    // told with that.
    if (replaced && review && !review->listed)
        RaiseError(ErrNo::PathFileAccess, ErrorKind::Changed, ChangedSinceReviewText);
    // Nothing to put in place: the file keeps its bytes, times, inode and
    // links.
    if (!replaced)
        return false;
    // One rename: the file is its old or its new self at every moment.
    std::optional<KeptForUndo> keeper;
    if (worker.keeping_ != nullptr)
        keeper.emplace(*worker.keeping_, written, *worker.pack_);
    const OldFile target { file.dir.fd, file.name, file.dir.noted, old.fd, st, host, file.shown,
        &old.fd };
    made->Commit(target, keeper ? &*keeper : nullptr, *worker.note_, worker.shared_,
        file.dir.ext4 && (worker.shared_ || made->Beside()));
    return true;
}
