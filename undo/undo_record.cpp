#include "undo/undo_record.h"

#include "files/posix_support.h"
#include "text/content_hash.h"
#include "undo/store_layout.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>
#include <utility>

namespace UndoStore {

namespace {

    // The bytes of a framed record, read a stretch at a time as its frames
    // are gone through, so that a large record is never held whole.
    class RecordBytes {
    public:
        RecordBytes(Fd&& fd, std::size_t size)
            : fd_(std::move(fd))
            , size_(size)
        {
        }
        std::size_t size() const { return size_; }
        // The bytes [at, at + n), at + n <= size(), until the next call;
        // null where they could not be read (error tells why).
        const char* At(std::size_t at, std::size_t n)
        {
            if (at >= windowAt_ && at + n <= windowAt_ + window_.size())
                return window_.data() + (at - windowAt_);
            if (error != 0)
                return nullptr;
            window_.resize(std::max(n, std::min(Stretch, size_ - at)));
            windowAt_ = at;
            for (std::size_t got = 0; got < window_.size();) {
                const ssize_t r
                    = pread(fd_.fd, window_.data() + got, window_.size() - got, off_t(at + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    // Shorter than it was: not the record it was a moment ago.
                    error = r < 0 ? errno : EIO;
                    window_.clear();
                    return nullptr;
                }
                got += std::size_t(r);
            }
            return window_.data();
        }
        // Where the next "E " begins from `from` on; npos if nowhere.
        std::size_t FindFrame(std::size_t from)
        {
            while (from + 2 <= size_) {
                const std::size_t n = std::min(Stretch, size_ - from);
                const char* d = At(from, n);
                if (!d)
                    return std::string::npos;
                for (const char* e = d; (e = static_cast<const char*>(
                                             std::memchr(e, 'E', std::size_t(d + n - 1 - e))));
                     ++e)
                    if (e[1] == ' ')
                        return from + std::size_t(e - d);
                from += n - 1;
            }
            return std::string::npos;
        }
        int error = 0; // of a read that failed

    private:
        static constexpr std::size_t Stretch = 256 * 1024;
        Fd fd_;
        std::size_t size_;
        std::string window_;
        std::size_t windowAt_ = 0;
    };

    // The frame at `at`: its payload and where the next begins; false when
    // there is none whole there.
    bool ReadFrame(RecordBytes& bytes, std::size_t at, std::string& payload, std::size_t& next)
    {
        // "E ", the length's digits, a space, the check and its line end.
        constexpr std::size_t HeadMost = 2 + 12 + 1 + 17;
        const std::size_t size = bytes.size();
        if (at > size)
            return false;
        const std::size_t headSize = std::min(HeadMost, size - at);
        const char* head = bytes.At(at, headSize);
        if (!head || headSize < 2 || head[0] != 'E' || head[1] != ' ')
            return false;
        std::size_t p = 2;
        std::uint64_t length = 0;
        std::size_t digits = 0;
        for (; p < headSize && head[p] >= '0' && head[p] <= '9' && digits < 12; ++p, ++digits)
            length = length * 10 + std::uint64_t(head[p] - '0');
        if (digits == 0 || p >= headSize || head[p] != ' ')
            return false;
        ++p;
        if (headSize - p < 17 || head[p + 16] != '\n')
            return false;
        const std::string check(head + p, 16);
        const std::size_t from = at + p + 17;
        if (length >= size - from)
            return false;
        const char* data = bytes.At(from, std::size_t(length) + 1);
        if (!data || data[length] != '\n')
            return false;
        if (HexOf(ContentHash::Of(data, std::size_t(length))) != check)
            return false;
        payload.assign(data, std::size_t(length));
        next = from + std::size_t(length) + 1;
        return true;
    }

    // A mark's number; 0 when it is none.
    std::uint64_t MarkNumber(const std::string& payload)
    {
        // Reads past the letter and blank: "R 12" gives 12, "R 12x" gives 0. errno is cleared
        // first because strtoull sets it on overflow but does not reset it.
        char* end = nullptr;
        errno = 0;
        std::uint64_t n = std::strtoull(payload.c_str() + 2, &end, 10);
        return errno == 0 && end && *end == '\0' && n <= MaxNumber ? n : 0;
    }

} // namespace

namespace {

    // The record opened, for its frames to be read; `record` takes what is
    // known before they are. None where there are no frames to read: no
    // record there, one not readable, or one of an older kind (told in
    // `record`).
    std::optional<RecordBytes> OpenRecord(int storeFd, Record& record)
    {
        // Never a FIFO's or a device's open that waits, nor a link followed.
        Fd fd(openat(storeFd, RecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st { };
        if (fd.fd < 0) {
            if (errno == ENOENT)
                return std::nullopt;
            record.status = errno == ELOOP ? Record::Link : Record::Unreadable;
            record.error = errno;
            if (fstatat(storeFd, RecordName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                record.dev = st.st_dev;
                record.ino = st.st_ino;
            }
            return std::nullopt;
        }
        if (fstat(fd.fd, &st) != 0) {
            record.status = Record::Unreadable;
            record.error = errno;
            return std::nullopt;
        }
        record.dev = st.st_dev;
        record.ino = st.st_ino;
        if (!S_ISREG(st.st_mode)) {
            record.status = Record::NotPlain;
            return std::nullopt;
        }
        if (std::uint64_t(st.st_size) > MaxRecordBytes) {
            record.status = Record::TooLarge;
            return std::nullopt;
        }
        const std::size_t headerSize = std::strlen(RecordHeader);
        RecordBytes framed(std::move(fd), std::size_t(st.st_size));
        const char* header
            = framed.size() >= headerSize ? framed.At(0, headerSize) : framed.At(0, framed.size());
        if (!header) {
            record.status = Record::Unreadable;
            record.error = framed.error;
            return std::nullopt;
        }
        const std::string start(header, std::min(headerSize, framed.size()));
        if (start == RecordHeader) {
            record.status = Record::Good;
            return framed;
        }
        const bool unframed = start.rfind(OldRecordHeader, 0) == 0;
        if (!unframed && start.rfind(OldHashRecordHeader, 0) != 0) {
            record.status = Record::Unreadable;
            return std::nullopt;
        }
        // An older kind, read whole: its run still to be undone, unless an
        // Undo went through it; a framed one may have kept its files in
        // packs only.
        const char* whole = framed.At(0, framed.size());
        if (!whole) {
            record.status = Record::Unreadable;
            record.error = framed.error;
            return std::nullopt;
        }
        const std::string bytes(whole, framed.size());
        const bool undone = bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "U\n") == 0
            && (bytes.size() == 2 || bytes[bytes.size() - 3] == '\n');
        const bool kept = bytes.find("\nK ") != std::string::npos
            || (!unframed && bytes.find("\nP ") != std::string::npos);
        if (!undone && kept)
            record.status = Record::OldFormat;
        return std::nullopt;
    }

    // A record whose bytes could not all be read is told as such, and
    // nothing of it is taken.
    void ReadFailed(Record& record, int error)
    {
        Record failed;
        failed.status = Record::Unreadable;
        failed.error = error;
        failed.dev = record.dev;
        failed.ino = record.ino;
        record = std::move(failed);
    }

    // Each frame after the header in turn, as `frame(frameAt, payload)`,
    // until it gives false; `damaged(at)` for where one cannot be read, and
    // on from the next good frame.
    template <typename Frame, typename Damaged>
    void EachFrame(RecordBytes& bytes, Frame frame, Damaged damaged)
    {
        std::size_t at = std::strlen(RecordHeader);
        std::string payload;
        while (at < bytes.size()) {
            std::size_t next = 0;
            if (!ReadFrame(bytes, at, payload, next)) {
                // On to the next good frame.
                damaged(at);
                std::size_t p = at + 1;
                for (;; ++p) {
                    p = bytes.FindFrame(p);
                    if (p == std::string::npos || ReadFrame(bytes, p, payload, next))
                        break;
                }
                if (p == std::string::npos)
                    break;
                at = p;
            }
            const std::size_t frameAt = at;
            at = next;
            if (!frame(frameAt, payload))
                return;
        }
    }

    bool IsMark(const std::string& payload)
    {
        return payload.size() > 2 && payload[1] == ' '
            && (payload[0] == 'R' || payload[0] == 'X' || payload[0] == 'L' || payload[0] == 'N');
    }

    // "O N size hash": the hash of the old self an Undo is about to put back.
    bool ReadOldMark(
        const std::string& payload, std::uint64_t& number, std::int64_t& size, std::string& hash)
    {
        char text[20] = {};
        int used = 0;
        if (payload.size() < 4 || payload.compare(0, 2, "O ") != 0
            || std::sscanf(
                   payload.c_str(), "O %" SCNu64 " %" SCNd64 " %17s%n", &number, &size, text, &used)
                != 3
            || std::size_t(used) != payload.size() || std::strlen(text) != 16 || size < 0)
            return false;
        hash = text;
        return true;
    }

    bool IsTree(const std::string& payload)
    {
        return payload.size() > 4 && payload.compare(0, 2, "T ") == 0
            && (payload[2] == '0' || payload[2] == '1') && payload[3] == ' ';
    }

    // An entry's frame read into `e`; false where it is damaged. `payload`
    // is used up.
    bool ReadEntry(std::string& payload, Entry& e)
    {
        if (payload.compare(0, 2, "P ") == 0) {
            int placed = 0;
            if (std::sscanf(payload.c_str(),
                    "P %" SCNu32 " %" SCNd64 " %" SCNd64 " %" SCNu32 " %" SCNu32 " %" SCNu32
                    " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %n",
                    &e.pack, &e.packAt, &e.packLength, &e.mode, &e.uid, &e.gid, &e.atimeSec,
                    &e.atimeNsec, &e.oldMtimeSec, &e.oldMtimeNsec, &placed)
                    != 10
                || placed == 0 || e.pack >= MaxPacks || e.packAt < 0 || e.packLength < 0
                || std::uint64_t(e.packAt) > MaxNumber || std::uint64_t(e.packLength) > MaxNumber
                || e.mode > 07777 || e.atimeNsec < 0 || e.atimeNsec > 999999999
                || e.oldMtimeNsec < 0 || e.oldMtimeNsec > 999999999)
                return false;
            e.packed = true;
            payload.erase(0, std::size_t(placed));
        }
        std::size_t hostLength = 0;
        char hash[20] = {};
        int used = 0;
        const std::size_t eol = payload.find('\n');
        if (eol == std::string::npos || eol > 512
            || std::sscanf(payload.c_str(),
                   "K %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64
                   " %" SCNd64 " %" SCNd64 " %17s %zu%n",
                   &e.number, &e.oldDev, &e.oldIno, &e.newDev, &e.newIno, &e.newSize, &e.mtimeSec,
                   &e.mtimeNsec, hash, &hostLength, &used)
                != 10
            || std::size_t(used) != eol || e.number == 0 || e.number > MaxNumber
            || hostLength > payload.size() - eol - 1
            || (std::strcmp(hash, "-") != 0 && std::strlen(hash) != 16))
            return false;
        if (std::strcmp(hash, "-") != 0)
            e.hash = hash;
        e.host = payload.substr(eol + 1, hostLength);
        e.shown = payload.substr(eol + 1 + hostLength);
        return true;
    }

} // namespace

// What the record holds. A frame that cannot be read is kept as a damaged
// entry, and the reading goes on at the next good frame.
Record ReadRecord(int storeFd)
{
    Record record;
    std::optional<RecordBytes> framed = OpenRecord(storeFd, record);
    if (!framed)
        return record;
    RecordBytes& bytes = *framed;
    std::map<std::uint64_t, std::size_t> byNumber; // index into entries
    auto damaged = [&](std::size_t at) {
        Entry e;
        e.damaged = true;
        e.at = at;
        record.entries.push_back(std::move(e));
    };
    EachFrame(
        bytes,
        [&](std::size_t frameAt, std::string& payload) {
            if (payload == "U") {
                record.passDone = true;
                return true;
            }
            if (payload == "W")
                return true; // a Redo went through the record
            if (IsMark(payload)) {
                auto found = byNumber.find(MarkNumber(payload));
                if (found == byNumber.end())
                    return true; // a mark of a damaged entry: told with it
                Entry& e = record.entries[found->second];
                // The last mark tells where the file stands.
                switch (payload[0]) {
                case 'L':
                    e.left = true;
                    break;
                case 'N': // put back by a Redo: the run's result again
                    e.settled = false;
                    break;
                case 'X':
                    e.neverReplaced = true;
                    e.settled = true;
                    break;
                default:
                    e.settled = true;
                }
                return true;
            }
            std::uint64_t number = 0;
            std::int64_t size = 0;
            std::string hash;
            if (ReadOldMark(payload, number, size, hash)) {
                auto found = byNumber.find(number);
                if (found != byNumber.end()) {
                    record.entries[found->second].oldHash = hash;
                    record.entries[found->second].oldSize = size;
                }
                return true;
            }
            if (IsTree(payload) && !record.haveTree) {
                record.haveTree = true;
                record.treeThroughLink = payload[2] == '1';
                record.tree = payload.substr(4);
                return true;
            }
            Entry e;
            if (!ReadEntry(payload, e) || byNumber.count(e.number)) {
                damaged(frameAt);
                return true;
            }
            byNumber[e.number] = record.entries.size();
            record.entries.push_back(std::move(e));
            return true;
        },
        damaged);
    if (bytes.error != 0)
        ReadFailed(record, bytes.error);
    return record;
}

bool RecordPending(int storeFd, Record& record)
{
    record = Record();
    std::optional<RecordBytes> framed = OpenRecord(storeFd, record);
    if (!framed)
        return false;
    RecordBytes& bytes = *framed;
    // First the marks, where each file's last one lies, and whether an Undo
    // went through the record; then the entries in order, each read only
    // until one is found still to be put back.
    struct Mark {
        std::uint64_t number;
        std::size_t frame;
        char kind;
        bool operator<(const Mark& o) const
        {
            return number != o.number ? number < o.number : frame < o.frame;
        }
    };
    std::vector<Mark> marks;
    bool damaged = false;
    EachFrame(
        bytes,
        [&](std::size_t frameAt, std::string& payload) {
            if (payload == "U")
                record.passDone = true;
            else if (IsMark(payload))
                marks.push_back({ MarkNumber(payload), frameAt, payload[0] });
            else if (IsTree(payload) && !record.haveTree) {
                record.haveTree = true;
                record.treeThroughLink = payload[2] == '1';
                record.tree = payload.substr(4);
            }
            return true;
        },
        [&](std::size_t) { damaged = true; });
    std::sort(marks.begin(), marks.end());
    // A mark is of the entry of its number read before it; the last one
    // tells where the file stands, and a Redo's puts it back to be undone.
    const auto markedAfter = [&](std::uint64_t number, std::size_t frameAt) {
        const auto last
            = std::upper_bound(marks.begin(), marks.end(), Mark { number, SIZE_MAX, 0 });
        if (last == marks.begin() || (last - 1)->number != number || (last - 1)->frame <= frameAt)
            return false;
        if ((last - 1)->kind != 'N')
            return true;
        // Left alone once is for good, whatever came after.
        for (auto m = last - 1;; --m) {
            if (m->number != number || m->frame <= frameAt)
                return false;
            if (m->kind == 'L')
                return true;
            if (m == marks.begin())
                return false;
        }
    };
    std::set<std::uint64_t> numbers; // of the good entries read
    bool pending = false;
    bool seenTree = false;
    EachFrame(
        bytes,
        [&](std::size_t frameAt, std::string& payload) {
            if (payload == "U" || payload == "W" || IsMark(payload) || payload.rfind("O ", 0) == 0)
                return true;
            if (IsTree(payload) && !seenTree) {
                seenTree = true;
                return true;
            }
            Entry e;
            if (!ReadEntry(payload, e) || !numbers.insert(e.number).second) {
                damaged = true;
                return true;
            }
            pending = !markedAfter(e.number, frameAt);
            return !pending;
        },
        [](std::size_t) {});
    if (bytes.error != 0) {
        ReadFailed(record, bytes.error);
        return false;
    }
    return pending || (damaged && !record.passDone);
}

// An entry with neither mark decides at once. Damage counts only when there is none: two restored
// entries and a damaged one are pending until a "U" has been read, and not after.
bool HasPending(const Record& record)
{
    bool damaged = false;
    for (const Entry& e : record.entries) {
        if (e.damaged)
            damaged = true;
        else if (!e.settled && !e.left)
            return true;
    }
    return damaged && !record.passDone;
}

// Judges by file type, identity, size and modification time to the nanosecond, without reading
// content; the entry's hash is not consulted. Another file put at the same path differs in its
// inode.
bool SameAsLeft(const struct stat& now, const Entry& e)
{
    return S_ISREG(now.st_mode) && std::uint64_t(now.st_dev) == e.newDev
        && std::uint64_t(now.st_ino) == e.newIno && std::int64_t(now.st_size) == e.newSize
        && std::int64_t(now.st_mtim.tv_sec) == e.mtimeSec
        && std::int64_t(now.st_mtim.tv_nsec) == e.mtimeNsec;
}

// Compares change times alone, so both looks must be at the same file. The system updates this
// time on writes and on changes of mode, owner or times, and setting a file's modification time
// back does not hide them.
bool SameChange(const struct stat& a, const struct stat& b)
{
    return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace UndoStore
