#include "review/changes_list.h"

#include "files/paths.h"
#include "files/posix_support.h"
#include "files/small_thread.h"
#include "files/text_files.h"
#include "text/encoding.h"
#include "text/errors.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

void CloseQuietly(TextHandle handle)
{
    try {
        CloseText(handle);
    } catch (const TessError&) {
    }
}

void DecodeByPage(const void* codec, const char* bytes, std::size_t count, Text& out)
{
    static_cast<const CodePageCodec*>(codec)->Decode(bytes, count, out);
}

// The lines numbered so of a UTF-16 text, split at its code units as the
// rewriter splits them; a line that does not decode ends the reading.
void Utf16LinesNumbered(TextHandle in, bool bigEndian, const std::vector<std::int64_t>& numbers,
    std::vector<Text>& texts)
{
    std::string carry; // from the start of a line not yet passed
    std::size_t scanned = 0; // of its first line, with no line end in it
    std::int64_t number = 0;
    std::size_t next = 0; // of numbers
    Text line;
    // False once every line wanted is read, or one could not be.
    auto pass = [&](bool atEnd) {
        std::size_t from = 0;
        while (from < carry.size()) {
            const Utf16Line l
                = NextUtf16Line(std::string_view(carry).substr(from + scanned), bigEndian, atEnd);
            if (l.end == Utf16End::More) {
                // Back a unit, for a CR whose LF may follow; units are even.
                scanned += l.length >= 2 ? (l.length - 2) & ~std::size_t(1) : 0;
                break;
            }
            const std::size_t length = scanned + l.length;
            scanned = 0;
            if (++number == numbers[next]) {
                line.clear();
                if (!DecodeUtf16(carry.data() + from, length, bigEndian, line))
                    return false;
                texts.push_back(line);
                if (++next == numbers.size())
                    return false;
            }
            from += length
                + (l.end == Utf16End::None ? std::size_t(l.oddByte)
                                           : Utf16LineEndBytes(l.end, bigEndian).size());
        }
        carry.erase(0, from);
        return true;
    };
    while (!AtEndOfText(in)) {
        const std::string_view pending = PendingBytes(in);
        carry.append(pending);
        SkipBytes(in, pending.size());
        if (!pass(false))
            return;
    }
    pass(true);
}

// The lines numbered so (ascending) of an open text in `encoding`, as the
// rewriter read them (after the BOM), as far as it reaches; `texts` gets
// one for each number it holds.
void LinesNumbered(TextHandle in, const Encoding& encoding, CodePageCodec& codec,
    const std::vector<std::int64_t>& numbers, std::vector<Text>& texts)
{
    if (numbers.empty() || AtEndOfText(in))
        return;
    const std::string_view bom = BomBytes(
        encoding.IsUtf8() ? Encoding { EncodingKind::Utf8Bom, std::string() } : encoding);
    if (PendingBytes(in).substr(0, bom.size()) == bom)
        SkipBytes(in, bom.size());
    if (encoding.IsUtf16()) {
        Utf16LinesNumbered(in, encoding.kind == EncodingKind::Utf16Be, numbers, texts);
        return;
    }
    if (encoding.kind == EncodingKind::CodePage) {
        if (codec.Use(encoding.codePage) != CodePageFit::Usable)
            return;
        DecodeLinesWith(in, DecodeByPage, &codec);
    }
    Text line;
    LineEnd end = LineEnd::None;
    std::int64_t number = 0;
    for (const std::int64_t wanted : numbers) {
        while (number < wanted && !AtEndOfText(in)) {
            ReadTextLine(in, line, end);
            ++number;
        }
        if (number != wanted)
            return;
        texts.push_back(line);
    }
}

// The lines numbered `numbers` of the plain file open as `fd`; false where
// it cannot be read or holds fewer.
bool LinesOfOpenFile(TextFiles& files, int fd, const struct stat& st, const std::string& host,
    const Text& path, const Encoding& encoding, CodePageCodec& codec,
    const std::vector<std::int64_t>& numbers, std::vector<Text>& texts)
{
    TextHandle in = nullptr;
    try {
        in = ReadTextFrom(files, fd, st, host, path);
        LinesNumbered(in, encoding, codec, numbers, texts);
    } catch (const TessError&) {
        if (in)
            CloseQuietly(in);
        return false;
    }
    CloseQuietly(in);
    return texts.size() == numbers.size();
}

// The lines of the file at the Windows path, if it is still `stamp` (any,
// without one), and its status in `st`; false where it cannot be read or is
// not.
bool ReadFileLines(TextFiles& files, const Text& path, const Encoding& encoding,
    CodePageCodec& codec, const FileStamp* stamp, const std::vector<std::int64_t>& numbers,
    std::vector<Text>& texts, struct stat& st)
{
    try {
        const std::string host = HostPathOf(path);
        const Fd fd(open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd < 0)
            return false;
        if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || (stamp && !(StampOf(st) == *stamp)))
            return false;
        return LinesOfOpenFile(files, fd.fd, st, host, path, encoding, codec, numbers, texts);
    } catch (const TessError&) {
        return false;
    }
}

// The lines of the old self the undo store keeps of the file, while the
// file (`now`) is what the run left.
bool ReadKeptLines(TextFiles& files, const Text& path, const Encoding& encoding,
    CodePageCodec& codec, const struct stat& now, const std::vector<std::int64_t>& numbers,
    std::vector<Text>& texts)
{
    struct stat st { };
    const Fd fd(OpenKeptOld(path, now, st));
    if (fd.fd < 0)
        return false;
    return LinesOfOpenFile(files, fd.fd, st, std::string(), path, encoding, codec, numbers, texts);
}

ShownChange Shown(const LineMarks& marks, const Text& before, const Text& after)
{
    ShownChange line;
    line.number = marks.number;
    line.haveText = true;
    line.before = ShownPart(before, marks.before);
    line.after = ShownPart(after, marks.after);
    line.marked
        = { marks.number, MarkedLine(before, marks.before), MarkedLine(after, marks.after) };
    return line;
}

Text Counted(std::int64_t n, const Text& one, const Text& many)
{
    return NumberText(double(n)) + u" " + (n == 1 ? one : many);
}

// The summary as the window shows it, with LF for its CR LF.
Text PlainLines(const Text& text)
{
    Text out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r') {
            out += u'\n';
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads the file's changed lines through the tables and buffers given.
ShownFile ReadChangesWith(
    const RunRecord& run, const FileChange& file, CodePageCodec& codec, TextFiles& files);

} // namespace

Text MoreLinesText(std::int64_t more)
{
    return u"and " + NumberText(double(more)) + u" more lines";
}

ShownFile ReadChanges(const RunRecord& run, const FileChange& file)
{
    CodePageCodec codec;
    return ReadChanges(run, file, codec);
}

ShownFile ReadChanges(const RunRecord& run, const FileChange& file, CodePageCodec& codec)
{
    TextFiles files;
    return ReadChangesWith(run, file, codec, files);
}

ShownFile ReadChanges(const RunRecord& run, const FileChange& file, ChangesReader& reader)
{
    return ReadChangesWith(run, file, reader.codec, reader.files);
}

namespace {

ShownFile ReadChangesWith(
    const RunRecord& run, const FileChange& file, CodePageCodec& codec, TextFiles& files)
{
    ShownFile out;
    out.more = LinesNotKept(file);
    const std::vector<LineMarks> marks = MarksOf(file);
    std::vector<std::int64_t> numbers;
    for (const LineMarks& m : marks)
        numbers.push_back(m.number);
    std::vector<Text> before;
    std::vector<Text> after;
    struct stat now { };
    // Read in the encoding the run read the file in, which its old self shares.
    const Encoding encoding = EncodingNamed(ToUtf8(file.encoding));
    if (run.preview
        && ReadFileLines(files, file.path, encoding, codec, &file.stamp, numbers, before, now)) {
        std::vector<ReplacePair> own;
        const std::vector<ReplacePair>& pairs = PairsFor(encoding, run.pairs, own);
        for (std::size_t i = 0; i < marks.size(); ++i) {
            Text changed = before[i];
            ApplyPairs(changed, pairs);
            out.lines.push_back(Shown(marks[i], before[i], changed));
        }
        return out;
    }
    before.clear();
    if (ReadFileLines(files, file.path, encoding, codec, nullptr, numbers, after, now)
        && ReadKeptLines(files, file.path, encoding, codec, now, numbers, before)) {
        if (run.preview)
            out.note = u"written since the Preview: the new text from the file, the old from the "
                       u"undo store";
        for (std::size_t i = 0; i < marks.size(); ++i)
            out.lines.push_back(Shown(marks[i], before[i], after[i]));
        return out;
    }
    out.note = run.preview
        ? u"changed on disk since the Preview: its lines cannot be shown, only their numbers"
        : u"changed on disk since, or no longer in the undo store: its lines cannot be shown, "
          u"only their numbers";
    for (const LineMarks& m : marks) {
        ShownChange line;
        line.number = m.number;
        line.marked.number = m.number;
        out.lines.push_back(std::move(line));
    }
    return out;
}

// What a thread found of a file it was to look at.
enum Found : std::uint8_t {
    NotYet,
    Taken,
    NotTaken,
    // Memory ran out there: the caller's thread reads it again, and tells.
    LeftToCaller,
};

// The files a thread takes at a time: few, so that the files found are
// taken in run order soon after they are read.
constexpr std::size_t FilesAClaim = 16;

// A file larger than this is read by one thread at a time, so that the
// threads do not hold the long lines of several such files at once.
constexpr std::int64_t LargeFile = std::int64_t(8) << 20;

} // namespace

// The files left to look at when the threads began, read by whichever
// thread claims them first, and what each found, by place.
struct FilterReaders {
    const std::size_t* files = nullptr;
    std::size_t count = 0;
    // The place of files[0] in the filter's files.
    std::size_t first = 0;
    std::unique_ptr<std::atomic<std::uint8_t>[]> found;
    std::atomic<std::size_t> claimed { 0 };
    std::atomic<bool> stop { false };
    std::mutex large;
    std::vector<std::unique_ptr<SmallThread>> threads;

    // Reads claimed files till none is left or it is stopped; `holds` is
    // the filter's test of one file through the thread's own reader.
    template <typename Holds> void ReadClaimed(const RunRecord& run, Holds holds)
    {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t from = claimed.fetch_add(FilesAClaim, std::memory_order_relaxed);
            if (from >= count)
                return;
            const std::size_t to = std::min(count, from + FilesAClaim);
            for (std::size_t i = from; i < to; ++i) {
                if (stop.load(std::memory_order_relaxed))
                    return;
                const std::size_t f = files[i];
                Found verdict = LeftToCaller;
                try {
                    std::unique_lock<std::mutex> one(large, std::defer_lock);
                    if (run.changes[f].stamp.size > LargeFile)
                        one.lock();
                    verdict = holds(f) ? Taken : NotTaken;
                } catch (...) {
                }
                found[i].store(verdict, std::memory_order_release);
            }
        }
    }

    void Join()
    {
        for (const std::unique_ptr<SmallThread>& t : threads)
            if (t->joinable())
                t->join();
    }
};

ChangesList::ChangesList(RunRecord& run)
    : run_(run)
{
    SetFilter(Text());
}

ChangesList::~ChangesList()
{
    if (readers_) {
        readers_->stop = true;
        readers_->Join();
    }
}

ChangesReader& ChangesList::Reader() const
{
    if (!reader_)
        reader_ = std::make_unique<ChangesReader>();
    return *reader_;
}

std::vector<std::int64_t> ChangesList::LineNumbers(std::size_t f) const
{
    return ChangedLineNumbers(run_.changes[f]);
}

bool ChangesList::FileChecked(std::size_t f) const
{
    const auto it = run_.unchecked.find(f);
    return it == run_.unchecked.end() || !it->second.fileOff;
}

bool ChangesList::FilePartly(std::size_t f) const
{
    const auto it = run_.unchecked.find(f);
    return it != run_.unchecked.end() && !it->second.fileOff && !it->second.linesOff.empty();
}

bool ChangesList::LinesCheckable(std::size_t f) const
{
    return Checkable() && LinesNotKept(run_.changes[f]) == 0;
}

bool ChangesList::LineChecked(std::size_t f, std::int64_t number) const
{
    const auto it = run_.unchecked.find(f);
    return it == run_.unchecked.end()
        || (!it->second.fileOff && it->second.linesOff.count(number) == 0);
}

void ChangesList::ToggleFile(std::size_t f)
{
    if (!Checkable())
        return;
    if (FileChecked(f))
        run_.unchecked[f] = FileChecks { true, {} };
    else
        run_.unchecked.erase(f);
}

void ChangesList::ToggleLine(std::size_t f, std::int64_t number)
{
    // Lines beyond those kept have no numbers to leave out by.
    if (!LinesCheckable(f))
        return;
    const std::vector<std::int64_t> all = LineNumbers(f);
    FileChecks checks;
    if (const auto it = run_.unchecked.find(f); it != run_.unchecked.end())
        checks = it->second;
    if (checks.fileOff) {
        // Every line was off: this one alone comes back.
        checks.fileOff = false;
        checks.linesOff.insert(all.begin(), all.end());
        checks.linesOff.erase(number);
    } else if (!checks.linesOff.erase(number)) {
        checks.linesOff.insert(number);
    }
    if (checks.linesOff.size() == all.size() && !all.empty())
        checks = FileChecks { true, {} };
    if (!checks.fileOff && checks.linesOff.empty())
        run_.unchecked.erase(f);
    else
        run_.unchecked[f] = std::move(checks);
}

bool ChangesList::PathHolds(std::size_t f) const
{
    return folded_.empty() || PositionOfFolded(run_.changes[f].path, folded_) > 0;
}

bool ChangesList::LineHolds(const ShownChange& line, const Text& folded)
{
    return line.haveText
        && (PositionOfFolded(line.before.text, folded) > 0
            || PositionOfFolded(line.after.text, folded) > 0);
}

bool ChangesList::Holds(std::size_t f, ChangesReader& reader) const
{
    if (PathHolds(f))
        return true;
    const ShownFile lines = ReadChanges(run_, run_.changes[f], reader);
    return std::any_of(lines.lines.begin(), lines.lines.end(),
        [this](const ShownChange& l) { return LineHolds(l, folded_); });
}

void ChangesList::SetFilter(const Text& text)
{
    BeginFilter(text);
    FinishFilter();
}

void ChangesList::BeginFilter(const Text& text)
{
    // What the threads found for the text before still narrows this one.
    StopReading();
    Text folded = FoldText(text);
    std::vector<std::size_t> pending;
    if (folded.empty()) {
        // Every file, with nothing to look at.
        shown_.resize(run_.changes.size());
        for (std::size_t f = 0; f < shown_.size(); ++f)
            shown_[f] = f;
    } else if (!folded_.empty() && folded.find(folded_) != Text::npos) {
        // What holds this holds the text before: only the files that one
        // took, and those it had not looked at yet.
        pending.reserve(shown_.size() + pending_.size() - next_);
        pending.assign(shown_.begin(), shown_.end());
        pending.insert(pending.end(), pending_.begin() + std::ptrdiff_t(next_), pending_.end());
        shown_.clear();
    } else {
        pending.resize(run_.changes.size());
        for (std::size_t f = 0; f < pending.size(); ++f)
            pending[f] = f;
        shown_.clear();
    }
    filter_ = text;
    folded_ = std::move(folded);
    pending_ = std::move(pending);
    next_ = 0;
}

bool ChangesList::FilterMore(std::size_t reads, std::int64_t bytes)
{
    if (readers_) {
        const FilterReaders& r = *readers_;
        while (next_ < pending_.size()) {
            const std::size_t f = pending_[next_];
            const std::uint8_t found = r.found[next_ - r.first].load(std::memory_order_acquire);
            if (found == NotYet) {
                // Not read yet: only a path that holds the filter goes ahead.
                if (!PathHolds(f))
                    break;
                shown_.push_back(f);
            } else if (found == Taken || (found == LeftToCaller && Holds(f, Reader()))) {
                shown_.push_back(f);
            }
            ++next_;
        }
        if (next_ >= pending_.size()) {
            EndReaders();
            pending_ = {};
            next_ = 0;
        }
        return !FilterDone();
    }
    // Paths are looked at many to a read, so that a filter that paths take
    // is done at once.
    reads = std::max<std::size_t>(reads, 1);
    const std::size_t pathsMost = reads * 64;
    std::size_t paths = 0;
    std::size_t filesRead = 0;
    std::int64_t read = 0;
    while (next_ < pending_.size() && paths < pathsMost) {
        const std::size_t f = pending_[next_];
        ++paths;
        if (PathHolds(f)) {
            shown_.push_back(f);
        } else {
            if (filesRead >= reads || read >= bytes)
                break;
            ++filesRead;
            read += std::max<std::int64_t>(run_.changes[f].stamp.size, 0);
            if (Holds(f, Reader()))
                shown_.push_back(f);
        }
        ++next_;
    }
    if (next_ >= pending_.size()) {
        pending_ = {};
        next_ = 0;
    }
    return !FilterDone();
}

std::size_t ChangesList::ReadersWorthStarting()
{
    // The caller's thread goes on with the window; the reading is bound by
    // the system's calls, which gain little beyond a few threads.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 8);
}

void ChangesList::ReadAhead(std::size_t threads)
{
    StopReading();
    if (FilterDone() || threads == 0)
        return;
    auto readers = std::make_unique<FilterReaders>();
    FilterReaders& r = *readers;
    r.first = next_;
    r.files = pending_.data() + next_;
    r.count = pending_.size() - next_;
    r.found = std::make_unique<std::atomic<std::uint8_t>[]>(r.count);
    r.threads.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        auto thread = std::make_unique<SmallThread>();
        const bool started = thread->Start([this, &r] {
            std::unique_ptr<ChangesReader> reader;
            try {
                reader = std::make_unique<ChangesReader>();
            } catch (const std::bad_alloc&) {
                return; // the others, or the caller's thread, read its share
            }
            r.ReadClaimed(run_, [this, &reader](std::size_t f) { return Holds(f, *reader); });
        });
        if (!started)
            break;
        r.threads.push_back(std::move(thread));
    }
    if (!r.threads.empty())
        readers_ = std::move(readers);
}

void ChangesList::StopReading()
{
    if (!readers_)
        return;
    readers_->stop = true;
    readers_->Join();
    const std::unique_ptr<FilterReaders> readers = std::move(readers_);
    TakeFound(*readers);
}

void ChangesList::WaitForReaders()
{
    if (!readers_)
        return;
    ChangesReader& mine = Reader();
    readers_->ReadClaimed(run_, [this, &mine](std::size_t f) { return Holds(f, mine); });
    readers_->Join();
}

void ChangesList::FinishFilter()
{
    WaitForReaders();
    while (FilterMore()) { }
}

void ChangesList::TakeFound(const FilterReaders& readers)
{
    for (; next_ < pending_.size(); ++next_) {
        const std::uint8_t found
            = readers.found[next_ - readers.first].load(std::memory_order_acquire);
        if (found == Taken)
            shown_.push_back(pending_[next_]);
        else if (found != NotTaken)
            break;
    }
    if (next_ >= pending_.size()) {
        pending_ = {};
        next_ = 0;
    }
}

void ChangesList::EndReaders()
{
    if (!readers_)
        return;
    readers_->stop = true;
    readers_->Join();
    readers_.reset();
}

ShownFile ChangesList::LinesShown(std::size_t f) const
{
    ShownFile lines = ReadChanges(run_, run_.changes[f], Reader());
    if (PathHolds(f))
        return lines;
    std::erase_if(lines.lines, [this](const ShownChange& l) { return !LineHolds(l, folded_); });
    return lines;
}

Text ChangesList::PlainText() const
{
    const RunRecord& run = run_;
    Text out = PlainLines(run.summary) + u"\n\n";
    if (run.changes.empty())
        out += run.preview ? u"No file would change.\n" : u"No file changed.\n";
    else
        out += (run.preview ? u"Files that would change: " : u"Files changed: ")
            + NumberText(double(run.changes.size())) + u"\n";
    if (!filter_.empty())
        out += u"Shown: those holding \"" + filter_ + u"\": " + NumberText(double(shown_.size()))
            + u"\n";
    for (const std::size_t f : shown_) {
        const FileChange& file = run.changes[f];
        out += u"\n" + file.path + (file.encoding.empty() ? Text() : u" (" + file.encoding + u")")
            + u" - " + Counted(file.linesChanged, u"line", u"lines")
            + (run.preview ? u" to change" : u" changed")
            + (FileChecked(f) ? Text() : Text(u", unchecked")) + u"\n";
        const ShownFile lines = LinesShown(f);
        if (!lines.note.empty())
            out += u"  (" + lines.note + u")\n";
        for (const ShownChange& line : lines.lines) {
            const Text number = u"  line " + NumberText(double(line.number))
                + (LineChecked(f, line.number) ? Text() : Text(u" (unchecked)"));
            if (!line.haveText) {
                out += number + u"\n";
                continue;
            }
            out += number + u" before: " + line.marked.before + u"\n";
            out += Text(number.size(), u' ') + u"  after: " + line.marked.after + u"\n";
        }
        if (lines.more > 0)
            out += u"  " + MoreLinesText(lines.more) + u"\n";
    }
    if (!run.failures.empty()) {
        out += u"\nLeft unchanged because of a failure: " + NumberText(double(run.failures.size()))
            + u"\n";
        for (const RunFailure& f : run.failures)
            out += (f.path.empty() ? Text() : f.path + u" - ") + f.why + u"\n";
    }
    return out;
}

namespace {

bool SamePairs(const std::vector<ReplacePair>& a, const std::vector<ReplacePair>& b)
{
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const ReplacePair& x, const ReplacePair& y) {
            return x.foldedFind == y.foldedFind && x.replace == y.replace
                && x.how.matchCase == y.how.matchCase && x.how.wholeWord == y.how.wholeWord
                && x.how.allInLine == y.how.allInLine && x.how.keepCase == y.how.keepCase
                && bool(x.pattern) == bool(y.pattern);
        });
}

} // namespace

bool SameRun(const RunRecord& preview, const RunRequest& go)
{
    // A preview stopped part-way reviewed part of the run only.
    return preview.preview && !preview.stopped && !go.preview && preview.directory == go.directory
        && preview.fileChosen == go.fileChosen && (!go.fileChosen || preview.file == go.file)
        && preview.mask == go.mask && SamePairs(preview.pairs, go.pairs);
}

RunReview ReviewOf(const RunRecord& preview)
{
    RunReview review;
    for (std::size_t f = 0; f < preview.changes.size(); ++f) {
        const FileChange& file = preview.changes[f];
        const auto checks = preview.unchecked.find(f);
        if (checks != preview.unchecked.end() && checks->second.fileOff) {
            review.filesOff[file.path] = true;
            continue;
        }
        FileReview& r = review.files[file.path];
        r.listed = true;
        r.stamp = file.stamp;
        if (checks != preview.unchecked.end())
            r.leftOut.assign(checks->second.linesOff.begin(), checks->second.linesOff.end());
    }
    return review;
}

// ---- The record as notes ----------------------------------------------------

namespace {

const char NotesHeader[] = "tessaline changes 1\n";

void PutNumber(std::string& out, std::uint64_t n)
{
    while (n >= 0x80) {
        out += char(0x80 | (n & 0x7F));
        n >>= 7;
    }
    out += char(n);
}

void PutSigned(std::string& out, std::int64_t n) { PutNumber(out, std::uint64_t(n)); }

void PutBytes(std::string& out, const std::string& bytes)
{
    PutNumber(out, bytes.size());
    out += bytes;
}

void PutText(std::string& out, const Text& text) { PutBytes(out, ToUtf8(text)); }

// The notes taken from their source a buffer at a time.
struct NotesReader {
    const NotesSource& get;
    std::uint64_t left; // of the size given, not yet taken
    bool good = true;
    std::string buffer = std::string(64 * 1024, '\0');
    std::size_t at = 0;
    std::size_t end = 0;

    bool Fill()
    {
        if (at < end)
            return true;
        at = 0;
        end = left > 0 ? get(buffer.data(), buffer.size()) : 0;
        return end > 0;
    }
    // The next byte, appended to `copy` where there is one.
    unsigned char Byte(std::string* copy = nullptr)
    {
        if (!good || left == 0 || !Fill()) {
            good = false;
            return 0;
        }
        --left;
        const char c = buffer[at++];
        if (copy)
            *copy += c;
        return static_cast<unsigned char>(c);
    }
    std::uint64_t Number(std::string* copy = nullptr)
    {
        std::uint64_t n = 0;
        for (int shift = 0; good; shift += 7) {
            if (shift >= 64) {
                good = false;
                break;
            }
            const unsigned char c = Byte(copy);
            n |= std::uint64_t(c & 0x7F) << shift;
            if (c < 0x80)
                return good ? n : 0;
        }
        return 0;
    }
    std::int64_t Signed() { return std::int64_t(Number()); }
    // A count of things each at least a byte long.
    std::size_t Count()
    {
        const std::uint64_t n = Number();
        if (n > left) {
            good = false;
            return 0;
        }
        return std::size_t(n);
    }
    std::string Bytes()
    {
        const std::size_t n = Count();
        std::string out;
        out.reserve(n);
        for (std::size_t i = 0; good && i < n; ++i)
            out += char(Byte());
        return good ? out : std::string();
    }
    Text Words() { return FromUtf8(Bytes()); }
    // The file's packed marks, those of its first LinesKeptMost lines kept
    // and the rest passed over; the lines they hold, and the sum of their
    // distances (the number of the last).
    void Marks(FileChange& change, std::int64_t& lines, std::int64_t& last)
    {
        const std::size_t n = Count();
        const std::uint64_t endsAt = left - n;
        lines = 0;
        last = 0;
        while (good && left > endsAt) {
            std::string* copy = lines < LinesKeptMost ? &change.marks : nullptr;
            last += std::int64_t(Number(copy));
            if (copy)
                change.lastLine = last;
            for (int side = 0; side < 2 && good; ++side)
                for (std::uint64_t k = Number(copy); good && k > 0; --k) {
                    Number(copy);
                    Number(copy);
                }
            ++lines;
        }
        if (left != endsAt)
            good = false;
    }
    // True where nothing follows the size given.
    bool AtEnd()
    {
        char c;
        return left == 0 && at == end && get(&c, 1) == 0;
    }
};

} // namespace

std::string RunNotesOf(const RunRecord& run)
{
    std::string out;
    WriteRunNotes(run, [&out](std::string_view bytes) { out += bytes; });
    return out;
}

void WriteRunNotes(const RunRecord& run, const std::function<void(std::string_view)>& put)
{
    // Handed on once it holds this much.
    constexpr std::size_t Piece = 64 * 1024;
    std::string out = NotesHeader;
    PutNumber(out, run.preview ? 1 : 0);
    PutNumber(out, run.stopped ? 1 : 0);
    PutSigned(out, run.FileDoneCount);
    PutSigned(out, run.DirDoneCount);
    PutText(out, run.summary);
    PutText(out, run.directory);
    PutNumber(out, run.fileChosen ? 1 : 0);
    PutText(out, run.file);
    PutText(out, run.mask);
    PutNumber(out, run.pairs.size());
    for (const ReplacePair& p : run.pairs) {
        PutText(out, p.foldedFind);
        PutText(out, p.replace);
        PutNumber(out,
            (p.how.matchCase ? 1 : 0) | (p.how.wholeWord ? 2 : 0) | (p.how.allInLine ? 4 : 0)
                | (p.pattern ? 8 : 0) | (p.how.keepCase ? 16 : 0));
    }
    PutNumber(out, run.changes.size());
    for (const FileChange& c : run.changes) {
        PutText(out, c.path);
        PutSigned(out, c.linesChanged);
        PutText(out, c.encoding);
        PutNumber(out, c.stamp.device);
        PutNumber(out, c.stamp.inode);
        PutSigned(out, c.stamp.size);
        PutSigned(out, c.stamp.mtimeNs);
        PutSigned(out, c.stamp.ctimeNs);
        PutBytes(out, c.marks);
        PutSigned(out, c.lastLine);
        if (out.size() >= Piece) {
            put(out);
            out.clear();
        }
    }
    PutNumber(out, run.failures.size());
    for (const RunFailure& f : run.failures) {
        PutText(out, f.path);
        PutText(out, f.why);
    }
    PutSigned(out, run.filesLeftOut);
    PutSigned(out, run.linesLeftOut);
    put(out);
}

bool RunFromNotes(const std::string& bytes, RunRecord& run)
{
    std::size_t from = 0;
    return RunFromNotes(
        [&](char* into, std::size_t most) {
            const std::size_t n = std::min(most, bytes.size() - from);
            bytes.copy(into, n, from);
            from += n;
            return n;
        },
        bytes.size(), run);
}

bool RunFromNotes(const NotesSource& get, std::uint64_t size, RunRecord& run)
{
    NotesReader r { get, size };
    const std::string header = NotesHeader;
    for (const char c : header)
        if (r.Byte() != static_cast<unsigned char>(c) || !r.good)
            return false;
    RunRecord out;
    out.preview = r.Number() == 1;
    out.stopped = r.Number() == 1;
    out.FileDoneCount = r.Signed();
    out.DirDoneCount = r.Signed();
    out.summary = r.Words();
    out.directory = r.Words();
    out.fileChosen = r.Number() == 1;
    out.file = r.Words();
    out.mask = r.Words();
    for (std::size_t n = r.Count(); r.good && n > 0; --n) {
        ReplacePair p;
        p.foldedFind = r.Words();
        p.replace = r.Words();
        const std::uint64_t how = r.Number();
        p.how = { (how & 1) != 0, (how & 2) != 0, (how & 4) != 0, (how & 16) != 0 };
        if ((how & 8) != 0) {
            // Compiled when the run was made, so again now.
            Text error;
            p.pattern = Pattern::Compile(p.foldedFind, !p.how.matchCase, error);
            if (!p.pattern)
                r.good = false;
        }
        out.pairs.push_back(std::move(p));
    }
    for (std::size_t n = r.Count(); r.good && n > 0; --n) {
        FileChange c;
        c.path = r.Words();
        c.linesChanged = r.Signed();
        c.encoding = r.Words();
        c.stamp.device = r.Number();
        c.stamp.inode = r.Number();
        c.stamp.size = r.Signed();
        c.stamp.mtimeNs = r.Signed();
        c.stamp.ctimeNs = r.Signed();
        std::int64_t marked = 0;
        std::int64_t last = 0;
        r.Marks(c, marked, last);
        // Every line marked, or the lines kept and the rest counted.
        if (r.Signed() != last
            || !(marked == c.linesChanged
                || (marked == LinesKeptMost && c.linesChanged > LinesKeptMost)))
            return false;
        out.changes.push_back(std::move(c));
    }
    for (std::size_t n = r.Count(); r.good && n > 0; --n) {
        RunFailure f;
        f.path = r.Words();
        f.why = r.Words();
        out.failures.push_back(std::move(f));
    }
    out.filesLeftOut = r.Signed();
    out.linesLeftOut = r.Signed();
    if (!r.good || !r.AtEnd())
        return false;
    run = std::move(out);
    return true;
}
