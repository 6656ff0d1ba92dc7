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
#include <set>
#include <unistd.h>
#include <utility>

namespace UndoStore {

namespace {

    // The frame at `at`: its payload and where the next begins; false when
    // there is none whole there.
    bool ReadFrame(
        const std::string& bytes, std::size_t at, std::string& payload, std::size_t& next)
    {
        if (bytes.compare(at, 2, "E ") != 0)
            return false;
        std::size_t p = at + 2;
        std::uint64_t length = 0;
        std::size_t digits = 0;
        for (; p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9' && digits < 12; ++p, ++digits)
            length = length * 10 + std::uint64_t(bytes[p] - '0');
        if (digits == 0 || p >= bytes.size() || bytes[p] != ' ')
            return false;
        ++p;
        if (bytes.size() - p < 17 || bytes[p + 16] != '\n')
            return false;
        const std::string check = bytes.substr(p, 16);
        p += 17;
        if (length >= bytes.size() - p || bytes[p + length] != '\n')
            return false;
        if (HexOf(ContentHash::Of(bytes.data() + p, length)) != check)
            return false;
        payload = bytes.substr(p, length);
        next = p + length + 1;
        return true;
    }

    // A mark's number; 0 when it is none.
    std::uint64_t MarkNumber(const std::string& payload)
    {
        char* end = nullptr;
        errno = 0;
        std::uint64_t n = std::strtoull(payload.c_str() + 2, &end, 10);
        return errno == 0 && end && *end == '\0' && n <= MaxNumber ? n : 0;
    }

} // namespace

namespace {

    // The record's bytes, read whole, into `bytes`; `record` takes what is
    // known before its frames are read. False where there are no frames to
    // read: none there, not readable, or of an older kind (told in
    // `record`).
    bool ReadRecordBytes(int storeFd, Record& record, std::string& bytes)
    {
        // Never a FIFO's or a device's open that waits, nor a link followed.
        Fd fd(openat(storeFd, RecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st { };
        if (fd.fd < 0) {
            if (errno == ENOENT)
                return false;
            record.status = errno == ELOOP ? Record::Link : Record::Unreadable;
            record.error = errno;
            if (fstatat(storeFd, RecordName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                record.dev = st.st_dev;
                record.ino = st.st_ino;
            }
            return false;
        }
        if (fstat(fd.fd, &st) != 0) {
            record.status = Record::Unreadable;
            record.error = errno;
            return false;
        }
        record.dev = st.st_dev;
        record.ino = st.st_ino;
        if (!S_ISREG(st.st_mode)) {
            record.status = Record::NotPlain;
            return false;
        }
        if (std::uint64_t(st.st_size) > MaxRecordBytes) {
            record.status = Record::TooLarge;
            return false;
        }
        bytes.reserve(std::size_t(st.st_size));
        char buffer[64 * 1024];
        for (;;) {
            ssize_t got = read(fd.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                record.status = Record::Unreadable;
                record.error = errno;
                return false;
            }
            if (got == 0)
                break;
            bytes.append(buffer, std::size_t(got));
            if (bytes.size() > MaxRecordBytes) {
                record.status = Record::TooLarge;
                return false;
            }
        }
        const bool unframed = bytes.rfind(OldRecordHeader, 0) == 0;
        if (unframed || bytes.rfind(OldHashRecordHeader, 0) == 0) {
            // Its run still to be undone, unless an Undo went through it; a
            // framed one may have kept its files in packs only.
            const bool undone = bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "U\n") == 0
                && (bytes.size() == 2 || bytes[bytes.size() - 3] == '\n');
            const bool kept = bytes.find("\nK ") != std::string::npos
                || (!unframed && bytes.find("\nP ") != std::string::npos);
            if (!undone && kept)
                record.status = Record::OldFormat;
            return false;
        }
        if (bytes.rfind(RecordHeader, 0) != 0) {
            record.status = Record::Unreadable;
            return false;
        }
        record.status = Record::Good;
        return true;
    }

    // Each frame after the header in turn, as `frame(frameAt, payload)`,
    // until it gives false; `damaged(at)` for where one cannot be read, and
    // on from the next good frame.
    template <typename Frame, typename Damaged>
    void EachFrame(const std::string& bytes, Frame frame, Damaged damaged)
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
                    p = bytes.find("E ", p);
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
            && (payload[0] == 'R' || payload[0] == 'X' || payload[0] == 'L');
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
    std::string bytes;
    if (!ReadRecordBytes(storeFd, record, bytes))
        return record;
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
            if (IsMark(payload)) {
                auto found = byNumber.find(MarkNumber(payload));
                if (found == byNumber.end())
                    return true; // a mark of a damaged entry: told with it
                Entry& e = record.entries[found->second];
                (payload[0] == 'L' ? e.left : e.settled) = true;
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
    return record;
}

bool RecordPending(int storeFd, Record& record)
{
    record = Record();
    std::string bytes;
    if (!ReadRecordBytes(storeFd, record, bytes))
        return false;
    // First the marks, where each file's last one lies, and whether an Undo
    // went through the record; then the entries in order, each read only
    // until one is found still to be put back.
    std::vector<std::pair<std::uint64_t, std::size_t>> marks; // number, frame
    bool damaged = false;
    EachFrame(
        bytes,
        [&](std::size_t frameAt, std::string& payload) {
            if (payload == "U")
                record.passDone = true;
            else if (IsMark(payload))
                marks.emplace_back(MarkNumber(payload), frameAt);
            else if (IsTree(payload) && !record.haveTree) {
                record.haveTree = true;
                record.treeThroughLink = payload[2] == '1';
                record.tree = payload.substr(4);
            }
            return true;
        },
        [&](std::size_t) { damaged = true; });
    std::sort(marks.begin(), marks.end());
    // A mark is of the entry of its number read before it.
    const auto markedAfter = [&](std::uint64_t number, std::size_t frameAt) {
        const auto last = std::upper_bound(
            marks.begin(), marks.end(), std::pair<std::uint64_t, std::size_t>(number, SIZE_MAX));
        return last != marks.begin() && (last - 1)->first == number && (last - 1)->second > frameAt;
    };
    std::set<std::uint64_t> numbers; // of the good entries read
    bool pending = false;
    bool seenTree = false;
    EachFrame(
        bytes,
        [&](std::size_t frameAt, std::string& payload) {
            if (payload == "U" || IsMark(payload))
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
    return pending || (damaged && !record.passDone);
}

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

bool SameAsLeft(const struct stat& now, const Entry& e)
{
    return S_ISREG(now.st_mode) && std::uint64_t(now.st_dev) == e.newDev
        && std::uint64_t(now.st_ino) == e.newIno && std::int64_t(now.st_size) == e.newSize
        && std::int64_t(now.st_mtim.tv_sec) == e.mtimeSec
        && std::int64_t(now.st_mtim.tv_nsec) == e.mtimeNsec;
}

bool SameChange(const struct stat& a, const struct stat& b)
{
    return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace UndoStore
