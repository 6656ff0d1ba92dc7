#include "files/text_files.h"

#include "files/metadata.h"
#include "files/path_parts.h"
#include "files/paths.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/small_thread.h"
#include "text/content_hash.h"
#include "text/errors.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The kernel copies a read into a buffer that begins on a page faster
// than into one that does not (by half again, for a large file in the page
// cache), and the allocator's large blocks begin a little past one.
struct PageBuffer {
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    static std::unique_ptr<char[], Free> Make(std::size_t size)
    {
        constexpr std::size_t Page = 4096;
        char* p = static_cast<char*>(std::aligned_alloc(Page, (size + Page - 1) / Page * Page));
        if (!p)
            throw std::bad_alloc();
        return std::unique_ptr<char[], Free>(p);
    }
};

} // namespace

// A slot of a table of text files, which keeps its buffers once closed.
struct TextFile {
    TextFiles* table = nullptr;
    bool open = false;
    int fd = -1;
    bool writing = false;
    std::string host;
    Text shown;
    std::unique_ptr<char[], PageBuffer::Free> buffer;
    std::size_t pos = 0;
    std::size_t len = 0;
    // While reading: the bytes read so far, the size the file had when
    // opened (-1: not known), whether the last read came short of the
    // buffer, and how many reads filled it.
    std::uint64_t offset = 0;
    std::int64_t size = -1;
    bool shortRead = false;
    std::uint32_t fills = 0;
    bool ownsFd = true; // else the caller closes it
    std::string out; // pending output while writing
    std::string lineBytes; // a line that spans buffer refills
    // How ReadTextLine decodes: UTF-8 unless a reader says otherwise.
    LineDecoder decode = nullptr;
    const void* decodeContext = nullptr;
    // Where the buffer holds its next LF and CR (len: none), each searched
    // for once until passed, so that a file with one kind of line end is
    // not searched to the buffer's end for the other at every line.
    static constexpr std::size_t NotSearched = SIZE_MAX;
    std::size_t lfAt = NotSearched;
    std::size_t crAt = NotSearched;
    // While writing: bytes written, and how far blocks are reserved.
    std::uint64_t written = 0;
    std::uint64_t reserved = 0;
    bool reserveRefused = false; // not ext4, or it refused
    bool reserveAsked = false; // a refusal may still have reserved some
    ContentHash hash; // of what is written, so that nothing need read it back
    // Bytes flushed so far, and the errno of a write that failed on the
    // table's writer thread, to be told by the next flush or the close.
    std::uint64_t handed = 0;
    int failed = 0;
};

namespace {

// A file that has had this many bytes flushed has the rest written out on
// the table's writer thread; smaller files never meet it.
constexpr std::uint64_t HandedFrom = 4 * BufferSize;

int WriteOut(TextFile& f, const std::string& bytes);

} // namespace

// For a large file the kernel's copying of the written bytes into its
// pages, and their hash, take about as long as making them: the writer
// thread does that for the stretches handed while the next are made. It
// writes them in the order handed, one at a time; a failure is kept in the
// file for its user to be told. A stretch's room goes back to the user only
// after a few others: room the writer's core has just read out is slow to
// write into again on another core.
struct BackgroundWriter {
    static constexpr std::size_t InHandMost = 4;
    struct Stretch {
        TextFile* file;
        std::string bytes;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Stretch> queue; // handed, the first being written
    std::deque<std::string> room; // written out, the oldest first
    bool quit = false;
    SmallThread thread;

    ~BackgroundWriter()
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Until every stretch handed is written; with `release` the room of
    // those is given back, as a file ends.
    void Wait(bool release = false)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return queue.empty(); });
        if (release)
            room.clear();
    }

    // Takes the bytes of `out` for `f`, leaving it empty, with the room of a
    // stretch written earlier where there is one; once room is free. 0, or
    // with nothing taken the errno of a stretch of the file that failed.
    int Hand(TextFile& f, std::string& out)
    {
        std::string next;
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [this] { return queue.size() < InHandMost; });
            if (f.failed)
                return f.failed;
            queue.push_back({ &f, std::move(out) });
            if (room.size() >= InHandMost - 1) {
                next = std::move(room.front());
                room.pop_front();
            }
        }
        changed.notify_all();
        out = std::move(next);
        out.clear();
        if (out.capacity() < BufferSize + 4096)
            out.reserve(BufferSize + 4096);
        return 0;
    }

    void Run()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return !queue.empty() || quit; });
            if (queue.empty())
                return;
            Stretch& s = queue.front();
            hold.unlock();
            // Only this thread sets `failed` while the file has stretches here.
            const int failed = s.file->failed ? s.file->failed : WriteOut(*s.file, s.bytes);
            if (s.bytes.capacity() > 4 * BufferSize)
                std::string().swap(s.bytes);
            s.bytes.clear();
            hold.lock();
            s.file->failed = failed;
            room.push_back(std::move(s.bytes));
            queue.pop_front();
            changed.notify_all();
        }
    }
};

TextFiles::TextFiles() = default;
TextFiles::~TextFiles() = default;

BackgroundWriter* TextFiles::Background()
{
    if (!writer_ && !writerRefused_) {
        auto writer = std::make_unique<BackgroundWriter>();
        BackgroundWriter* w = writer.get();
        if (w->thread.Start([w] { w->Run(); }))
            writer_ = std::move(writer);
        else
            writerRefused_ = true; // its own user writes, as for a small file
    }
    return writer_.get();
}

TextFile& TextFiles::FreeSlot()
{
    std::size_t i = 0;
    while (i < slots_.size() && slots_[i]->open)
        ++i;
    if (i == slots_.size())
        slots_.push_back(std::make_unique<TextFile>());
    TextFile& f = *slots_[i];
    f.table = this;
    f.pos = f.len = 0;
    f.lfAt = f.crAt = TextFile::NotSearched;
    f.offset = 0;
    f.size = -1;
    f.shortRead = false;
    f.fills = 0;
    f.ownsFd = true;
    f.out.clear();
    f.lineBytes.clear();
    f.decode = nullptr;
    f.decodeContext = nullptr;
    return f;
}

namespace {

TextFile& FileOf(TextHandle handle)
{
    if (handle == nullptr || !handle->open)
        RaiseError(ErrNo::BadFileNameOrNumber, u"Bad file name or number");
    return *handle;
}

// The handle's file, which must be open for reading.
TextFile& ReaderOf(TextHandle handle)
{
    TextFile& f = FileOf(handle);
    if (f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    return f;
}

// Reads more bytes; false at end of file.
bool Refill(TextFile& f)
{
    // A read that came short with the file's whole size in hand was its end:
    // no read more to be told so.
    if (f.shortRead && f.size >= 0 && f.offset >= std::uint64_t(f.size))
        return false;
    CheckFault(FaultStep::Read, f.host);
    for (;;) {
        ssize_t got = read(f.fd, f.buffer.get(), BufferSize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            RaiseErrno(errno, f.shown);
        f.pos = 0;
        f.len = std::size_t(got);
        f.lfAt = f.crAt = TextFile::NotSearched;
        f.offset += std::uint64_t(got);
        f.shortRead = std::size_t(got) < BufferSize;
        ++f.fills;
        return got > 0;
    }
}

// ext4 chooses the blocks of what is written only when it writes it out,
// and a rename over an existing file makes it do so for the whole new file
// at once, inside the rename: half a second or more for 1 GiB. So a large
// file written there has its blocks reserved ahead as it grows, a stretch at
// a time, and cut back to its length when it is closed; the rename then
// finds nothing to choose. Where reserving fails, the file is written as
// ever; a full disk is told by the writes.
constexpr std::uint64_t ReserveStep = 64u << 20;

void ReserveAhead(TextFile& f, std::size_t adding)
{
    if (f.written < BlocksReservedFrom || f.written + adding <= f.reserved || f.reserveRefused)
        return;
    if (f.reserved == 0) {
        struct statfs fs { };
        if (fstatfs(f.fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) {
            f.reserveRefused = true;
            return;
        }
        // What is written so far gets its blocks now, in the background of
        // its writing out: one block still to choose has the rename write
        // out the whole file.
        sync_file_range(f.fd, 0, off_t(f.written), SYNC_FILE_RANGE_WRITE);
    }
    const std::uint64_t from = std::max(f.reserved, f.written);
    f.reserveAsked = true;
    if (fallocate(f.fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(ReserveStep)) == 0)
        f.reserved = from + ReserveStep;
    else
        f.reserveRefused = true;
}

// The bytes written to the file where it has got to, on the writer thread:
// 0, or the errno of the write that failed.
int WriteOut(TextFile& f, const std::string& bytes)
{
    ReserveAhead(f, bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = write(f.fd, bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno;
        at += std::size_t(put);
    }
    f.hash.Add(bytes.data(), bytes.size());
    f.written += bytes.size();
    return 0;
}

void Flush(TextFile& f)
{
    if (f.out.empty())
        return;
    BackgroundWriter* const writer
        = f.handed + f.out.size() >= HandedFrom ? f.table->Background() : nullptr;
    f.handed += f.out.size();
    if (!writer) {
        ReserveAhead(f, f.out.size());
        WriteAll(f.fd, f.out.data(), f.out.size(), f.host, f.shown);
        f.hash.Add(f.out.data(), f.out.size());
        f.written += f.out.size();
        f.out.clear();
        return;
    }
    // Asked here, as a write of this thread's would ask it.
    CheckFault(FaultStep::Write, f.host);
    if (const int failed = writer->Hand(f, f.out))
        RaiseErrno(failed, f.shown);
}

// Flushes what is written and waits until the writer thread has written
// all of it, so that the descriptor may close; fails as the writes did.
void FlushAll(TextFile& f)
{
    // Bytes past HandedFrom went to the writer thread, if there is one.
    auto writer = [&f] { return f.handed >= HandedFrom ? f.table->Background() : nullptr; };
    try {
        Flush(f);
    } catch (...) {
        if (BackgroundWriter* w = writer())
            w->Wait();
        throw;
    }
    if (BackgroundWriter* w = writer()) {
        w->Wait(true);
        // Told as a write of this thread's would tell it.
        if (f.failed)
            RaiseErrno(f.failed, f.shown);
    }
}

// How many of the bytes form whole characters: all but a last UTF-8
// sequence that has not got all its bytes yet.
std::size_t WholeCharactersIn(const std::string& bytes)
{
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[n - back]);
        if (c < 0x80)
            return n;
        if (c >= 0xC0) {
            const std::size_t needs = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return needs > back ? n - back : n;
        }
    }
    return n;
}

void DecodeLineBytes(const TextFile& f, const char* bytes, std::size_t count, Text& out)
{
    if (f.decode)
        f.decode(f.decodeContext, bytes, count, out);
    else
        DecodeUtf8(bytes, count, out);
}

// The buffer position of the next `byte` at or after f.pos, f.len if none.
std::size_t NextInBuffer(const TextFile& f, char byte, std::size_t& at)
{
    if (at == TextFile::NotSearched || at < f.pos) {
        const char* start = f.buffer.get() + f.pos;
        const void* hit = std::memchr(start, byte, f.len - f.pos);
        at = hit ? f.pos + std::size_t(static_cast<const char*>(hit) - start) : f.len;
    }
    return at;
}

// How many bytes of the file lie past the buffer up to the next line end
// (or the file's end), read again without being kept: a line that goes on
// past the buffer has its text made room for once, at its length, rather
// than grown by doubling (which holds the old and the new storage at once,
// up to four times the line). The count is only a size to make room for:
// should the file change meanwhile, the line is read as it then is.
std::size_t BytesToLineEnd(const TextFile& f)
{
    off_t at = lseek(f.fd, 0, SEEK_CUR);
    if (at < 0)
        return 0;
    std::size_t count = 0;
    char buffer[64 * 1024];
    // Most lines that go on past a buffer end soon after it: a little is read
    // first, then more each time, so that a file of short lines is not read a
    // quarter again for them.
    std::size_t asked = 1024;
    for (ssize_t got; (got = pread(f.fd, buffer, asked, at)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const void* lf = std::memchr(buffer, '\n', std::size_t(got));
        const std::size_t upTo
            = lf ? std::size_t(static_cast<const char*>(lf) - buffer) : std::size_t(got);
        if (const void* cr = std::memchr(buffer, '\r', upTo))
            return count + std::size_t(static_cast<const char*>(cr) - buffer);
        if (lf)
            return count + upTo;
        count += std::size_t(got);
        at += got;
        asked = std::min(2 * asked, sizeof buffer);
    }
    return count;
}

void AppendLineEnd(std::string& out, LineEnd end)
{
    switch (end) {
    case LineEnd::None:
        break;
    case LineEnd::Lf:
        out += '\n';
        break;
    case LineEnd::Cr:
        out += '\r';
        break;
    case LineEnd::CrLf:
        out += "\r\n";
        break;
    }
}

// A work file is created new in a directory of the user's own, never
// opened through a name that someone else could have put there: an old
// entry of that name, a link included, goes first; a device, FIFO or
// socket there stays, and the file is not made.
int CreateNewFileIn(int dir, const std::string& name, const Text& path)
{
    // The name is nearly always free, as each work file's name goes once
    // its file is in place; looking first would take the directory's lock,
    // which the workers share, once more for every file.
    for (int attempt = 0;; ++attempt) {
        int fd
            = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST || attempt == 10)
            RaiseErrno(errno, path);
        RemoveForNewFile(dir, name, path);
    }
}

// A slot made ready for writing to `fd`, which it then owns.
TextHandle WriterOn(TextFiles& files, int fd, std::string host, const Text& path)
{
    TextFile& f = files.FreeSlot();
    f.out.reserve(BufferSize + 4096);
    f.written = f.reserved = 0;
    f.reserveRefused = f.reserveAsked = false;
    f.hash.Reset();
    f.handed = 0;
    f.failed = 0;
    f.host = std::move(host);
    f.shown = path;
    f.writing = true;
    f.fd = fd;
    f.open = true;
    return &f;
}

// A slot made ready for reading from the plain file `fd`, of `size` bytes
// when opened.
TextHandle ReaderOn(
    TextFiles& files, int fd, std::int64_t size, std::string host, const Text& path, bool owns)
{
    if (size > std::int64_t(4 * BufferSize))
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    TextFile& f = files.FreeSlot();
    if (!f.buffer)
        f.buffer = PageBuffer::Make(BufferSize);
    f.host = std::move(host);
    f.shown = path;
    f.writing = false;
    f.fd = fd;
    f.size = size;
    f.ownsFd = owns;
    f.open = true;
    return &f;
}

} // namespace

TextHandle OpenTextRead(TextFiles& files, const Text& path)
{
    std::string host = HostPathOf(path);
    CheckFault(FaultStep::Open, host);
    // Neither through a link nor waiting on a FIFO that has taken a listed
    // file's place; what opens is then refused unless it is a plain file.
    Place place = PlaceOf(host, path);
    int opened
        = openat(place.dir.fd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0 && errno == ELOOP)
        RaiseAccessError(path, u"is a symbolic link", ErrorKind::IsLink);
    if (opened < 0)
        RaiseErrno(errno, path);
    Fd fd(opened);
    struct stat st { };
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        RaiseAccessError(path, u"is not a plain file", ErrorKind::NotPlainFile);
    // The size is left unknown: a file read by its path alone may grow.
    TextHandle handle = ReaderOn(files, fd.fd, -1, std::move(host), path, true);
    fd.fd = -1;
    return handle;
}

TextHandle ReadTextFrom(
    TextFiles& files, int fd, const struct stat& st, const std::string& host, const Text& path)
{
    return ReaderOn(files, fd, std::int64_t(st.st_size), host, path, false);
}

void RewindText(TextHandle handle)
{
    TextFile& f = ReaderOf(handle);
    f.lineBytes.clear();
    f.lfAt = f.crAt = TextFile::NotSearched;
    // One read that held the whole file: its bytes are still at hand.
    if (f.fills == 1 && f.shortRead) {
        f.pos = 0;
        return;
    }
    if (lseek(f.fd, 0, SEEK_SET) != 0)
        RaiseErrno(errno, f.shown);
    f.pos = f.len = 0;
    f.offset = 0;
    f.shortRead = false;
    f.fills = 0;
}

TextHandle CreateTextIn(TextFiles& files, int dirFd, const std::string& name,
    const std::string& host, const Text& path, bool makePrivate)
{
    int fd = CreateNewFileIn(dirFd, name, path);
    try {
        if (makePrivate)
            MakePrivate(fd, path);
    } catch (...) {
        close(fd);
        throw;
    }
    return WriterOn(files, fd, host, path);
}

TextHandle CreateUnnamedTextIn(TextFiles& files, int dirFd, const std::string& host,
    const Text& path, bool makePrivate, unsigned mode)
{
    int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_t(mode & 0777));
    if (fd < 0)
        return nullptr;
    try {
        if (makePrivate)
            MakePrivate(fd, path);
    } catch (...) {
        close(fd);
        throw;
    }
    return WriterOn(files, fd, host, path);
}

void ReadTextLine(TextHandle handle, Text& line, LineEnd& end)
{
    TextFile& f = FileOf(handle);
    line.clear();
    end = LineEnd::None;
    if (f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    f.lineBytes.clear();
    bool spans = false;
    for (;;) {
        if (f.pos == f.len && !Refill(f)) {
            if (!spans && f.lineBytes.empty())
                RaiseError(ErrNo::InputPastEnd, u"Input past end of file: " + f.shown);
            break;
        }
        const std::size_t stop
            = std::min(NextInBuffer(f, '\n', f.lfAt), NextInBuffer(f, '\r', f.crAt));
        const char* start = f.buffer.get() + f.pos;
        const std::size_t count = stop - f.pos;
        if (stop == f.len) {
            // The line goes on past the buffer: decode what is whole now, so
            // that a long line is not also held as bytes, and keep a
            // character that may straddle the refill.
            if (!spans) {
                // One character a byte at most; the pairs may lengthen the
                // line a little where they replace.
                const std::size_t bytes = line.size() + count + BytesToLineEnd(f);
                line.reserve(bytes + bytes / 64 + 1024);
            }
            f.lineBytes.append(start, count);
            f.pos = f.len;
            spans = true;
            const std::size_t whole = WholeCharactersIn(f.lineBytes);
            DecodeLineBytes(f, f.lineBytes.data(), whole, line);
            f.lineBytes.erase(0, whole);
            continue;
        }
        if (f.lineBytes.empty()) {
            DecodeLineBytes(f, start, count, line);
        } else {
            f.lineBytes.append(start, count);
        }
        f.pos = stop + 1;
        if (f.buffer[stop] == '\n') {
            end = LineEnd::Lf;
            break;
        }
        // A CR: its LF, if any, may come with the next read.
        end = LineEnd::Cr;
        if (f.pos == f.len)
            Refill(f);
        if (f.pos < f.len && f.buffer[f.pos] == '\n') {
            ++f.pos;
            end = LineEnd::CrLf;
        }
        break;
    }
    if (!f.lineBytes.empty()) {
        DecodeLineBytes(f, f.lineBytes.data(), f.lineBytes.size(), line);
        f.lineBytes.clear();
    }
}

void DecodeLinesWith(TextHandle handle, LineDecoder decode, const void* context)
{
    TextFile& f = ReaderOf(handle);
    f.decode = decode;
    f.decodeContext = context;
}

std::string_view PendingBytes(TextHandle handle)
{
    const TextFile& f = ReaderOf(handle);
    return std::string_view(f.buffer.get() + f.pos, f.len - f.pos);
}

void SkipBytes(TextHandle handle, std::size_t count)
{
    TextFile& f = ReaderOf(handle);
    f.pos += std::min(count, f.len - f.pos);
}

bool TakeLineBytes(TextHandle handle, std::string_view& bytes, LineEnd& end)
{
    TextFile& f = ReaderOf(handle);
    if (f.pos == f.len)
        return false;
    const std::size_t stop = std::min(NextInBuffer(f, '\n', f.lfAt), NextInBuffer(f, '\r', f.crAt));
    if (stop == f.len)
        return false;
    std::size_t next = stop + 1;
    if (f.buffer[stop] == '\n') {
        end = LineEnd::Lf;
    } else if (next == f.len) {
        return false; // a CR whose LF may come with the next read
    } else if (f.buffer[next] == '\n') {
        end = LineEnd::CrLf;
        ++next;
    } else {
        end = LineEnd::Cr;
    }
    bytes = std::string_view(f.buffer.get() + f.pos, stop - f.pos);
    f.pos = next;
    return true;
}

void ReadTextLine(TextHandle handle, Text& line)
{
    LineEnd end;
    ReadTextLine(handle, line, end);
}

Text ReadTextLine(TextHandle handle)
{
    Text line;
    ReadTextLine(handle, line);
    return line;
}

void WriteTextLine(TextHandle handle, TextView text, LineEnd end)
{
    TextFile& f = FileOf(handle);
    if (!f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    // A long line goes out a buffer at a time, never whole as bytes too.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = std::min(BufferSize, text.size() - at);
        if (at + n < text.size() && IsHighSurrogate(text[at + n - 1]))
            --n; // its pair comes with the next piece
        EncodeUtf8(text.data() + at, n, f.out);
        at += n;
        if (f.out.size() >= BufferSize)
            Flush(f);
    }
    AppendLineEnd(f.out, end);
    if (f.out.size() >= BufferSize)
        Flush(f);
}

void WriteLineBytes(TextHandle handle, std::string_view bytes, LineEnd end)
{
    TextFile& f = FileOf(handle);
    if (!f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    // Written out where WriteTextLine would write out the same line.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(BufferSize, bytes.size() - at);
        f.out.append(bytes.data() + at, n);
        at += n;
        if (f.out.size() >= BufferSize)
            Flush(f);
    }
    AppendLineEnd(f.out, end);
    if (f.out.size() >= BufferSize)
        Flush(f);
}

void WriteBytes(TextHandle handle, std::string_view bytes)
{
    TextFile& f = FileOf(handle);
    if (!f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    f.out.append(bytes.data(), bytes.size());
    if (f.out.size() >= BufferSize)
        Flush(f);
}

bool AtEndOfText(TextHandle handle)
{
    TextFile& f = FileOf(handle);
    if (f.writing)
        return true;
    return f.pos == f.len && !Refill(f);
}

void CloseText(TextHandle handle)
{
    TextFile& f = FileOf(handle);
    f.open = false;
    Fd fd(f.ownsFd ? f.fd : -1); // closed whatever happens to the flush
    if (f.writing) {
        FlushAll(f);
        // What was reserved past the end is given back; the file is whole
        // without that, so a failure here changes nothing of it.
        if (f.reserveAsked && ftruncate(f.fd, off_t(f.written)) != 0) { }
    }
    f.fd = -1;
    if (f.lineBytes.capacity() > 4 * BufferSize)
        std::string().swap(f.lineBytes);
    if (f.out.capacity() > 4 * BufferSize)
        std::string().swap(f.out);
    if (f.ownsFd)
        fd.Close(f.host, f.shown);
    else if (f.writing)
        CheckFault(FaultStep::Close, f.host);
}

std::uint64_t FinishWritten(TextHandle handle, int& fd)
{
    TextFile& f = FileOf(handle);
    if (!f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    // The descriptor is the caller's from here, whatever the flush does.
    fd = f.fd;
    f.ownsFd = false;
    ContentHash* const hash = &f.hash;
    CloseText(handle);
    return hash->Done();
}

std::int64_t LongestLineMegabytes(int fd)
{
    // A line ends where ReadTextLine ends it: at a CR or an LF (CR LF gives
    // an empty line between, which changes no length).
    std::int64_t longest = 0, current = 0;
    char buffer[64 * 1024];
    off_t at = 0;
    for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got)
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\r' || buffer[i] == '\n') {
                longest = std::max(longest, current);
                current = 0;
            } else {
                ++current;
            }
        }
    longest = std::max(longest, current);
    return (longest + (1 << 20) - 1) >> 20;
}
