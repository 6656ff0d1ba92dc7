#include "undo/undo_store.h"

#include "files/metadata.h"
#include "files/path_parts.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/small_thread.h"
#include "files/walk.h"
#include "text/content_hash.h"
#include "text/errors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <string_view>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

// The store holds the last run in its directory ".run", of hidden files so
// that a run over the home never rewrites them: ".record", which lists what
// was kept, and ".kN", the old self of the Nth file kept, a hard link where
// the store shares the file's file system, else a copy with its metadata;
// or, for a small file that has no extended attributes, its bytes in ".pW",
// the pack of the Wth worker that kept such a file, where the record gives
// their place and the file's mode, owner and times.
// A new run renames the one before to ".old-XXXXXX", which a thread of its
// own then removes: freeing the old files' blocks is what takes the time,
// and the run need not wait for it.
//
// The record is a header line, then frames, each appended in one write and
// standing on its own:
//   E <length> <check>\n<payload of length bytes>\n
// the check being ContentHash of the payload in 16 hex digits, so that a frame
// damaged or cut short is skipped and the reading goes on at the next good
// one. A write cut short (a full disk) is cut back off the record. The
// payloads: first "T <0|1> <host path of the run's directory>" (1 where it
// is a drive's root, which may be a link), then one a file kept, written
// before the file's rename:
//   K N oldDev oldIno newDev newIno newSize mtimeSec mtimeNsec hash hostLength\n
//   <host path><path as shown>
// or, for a packed file, the same after
//   P W offset length mode uid gid atimeSec atimeNsec mtimeSec mtimeNsec<space>
// hash being ContentHash of the content the run left ("-" where it could not be
// read back), and marks: "X N" (its rename failed), "R N" (restored, or
// found never replaced), "L N" (left alone for good), "U" (an Undo went
// through the whole record). A file with neither mark is still to be put
// back: one whose restore failed stays so.

namespace {

const char RecordName[] = ".record";
const char RecordHeader[] = "tessaline undo record 2\n";
// The header of the records before frames; such a record is told once as
// not readable and kept as it is.
const char OldRecordHeader[] = "tessaline undo record 1\n";
// What a record may ask for: far above any real run, far below what would
// starve the machine.
constexpr std::size_t MaxRecordBytes = std::size_t(1) << 30;
constexpr std::uint64_t MaxNumber = std::uint64_t(1) << 40;
// What goes into a worker's pack rather than into a file of its own: below
// this, making the file costs more than copying its bytes.
constexpr std::int64_t PackedAtMost = std::int64_t(1) << 20;
constexpr std::uint32_t MaxPacks = 4096;
// Names the temporary file of a restore, for the next look at the store.
const char RestoreNoteName[] = ".restoring";

bool gKeepingOn = true;
bool gThreadsFail = false;

std::string HexOf(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

std::string Frame(const std::string& payload)
{
    ContentHash check;
    check.Add(payload.data(), payload.size());
    return "E " + std::to_string(payload.size()) + " " + HexOf(check.Done()) + "\n" + payload
        + "\n";
}

// The hash of an open file's whole content; false with errno when it cannot
// be read.
bool HashOfContent(int fd, std::string& hash)
{
    ContentHash h;
    // One buffer a thread: a fresh one for every file kept costs more than
    // its reading from the page cache.
    thread_local std::vector<char> buffer(BufferSize);
    for (off_t at = 0;;) {
        ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        h.Add(buffer.data(), std::size_t(got));
        at += got;
    }
    hash = HexOf(h.Done());
    return true;
}

// Starts `body` on `thread`; false where the system gives no thread, and
// the caller then does the work itself.
bool StartThread(SmallThread& thread, std::function<void()> body)
{
    return !gThreadsFail && thread.Start(std::move(body));
}

// The state of a run that keeps: set by BeginKeeping while no worker runs,
// then shared by the workers under gStoreMutex.
// The kept files of a run are spread over subdirectories of its directory,
// by number, so that workers keeping files at once seldom wait on one
// directory's lock. A run kept before there were any has them all at its top.
constexpr std::uint64_t StoreShards = 16;

std::array<int, StoreShards> MissingShards()
{
    std::array<int, StoreShards> fds;
    fds.fill(-1);
    return fds;
}

struct Keeping {
    bool active = false;
    bool started = false; // the run before put aside and the record begun
    std::string store;
    std::string directory; // of this run
    std::string tree; // host path of the run's directory
    bool treeThroughLink = false;
    int storeFd = -1;
    int rootFd = -1; // the store's own directory, for the removal after the run
    std::array<int, StoreShards> shardFds = MissingShards();
    dev_t storeDev = 0;
    int recordFd = -1;
    off_t recordLength = 0; // what it holds of whole frames, or what workers claimed
    // Set where the record's space is reserved ahead: frames are then written
    // without the mutex, into space claimed under it.
    bool reserving = false;
    off_t reserved = 0;
    std::uint64_t lastNumber = 0;
    std::uint64_t run = 0; // counts the runs of the process, for the packs
    std::vector<int> packFds; // by slot
};
Keeping gKeeping;
std::uint64_t gRuns = 0;
// Held for one short append at a time by workers that keep files at once:
// a waiter spins a little before it sleeps, as the holder is nearly always
// done by then, rather than queue on the kernel for every file.
class StoreMutex {
public:
    StoreMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    StoreMutex(const StoreMutex&) = delete;
    StoreMutex& operator=(const StoreMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};
StoreMutex gStoreMutex;

std::string KeptName(std::uint64_t number) { return ".k" + std::to_string(number); }

std::string ShardName(std::uint64_t number) { return ".s" + std::to_string(number % StoreShards); }

std::string PackName(std::uint32_t slot) { return ".p" + std::to_string(slot); }

// The slot of a pack's name; false for any other name.
bool IsPackName(const std::string& name, std::uint32_t& slot)
{
    if (name.size() < 3 || name.size() > 6 || name.compare(0, 2, ".p") != 0)
        return false;
    slot = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        slot = slot * 10 + std::uint32_t(name[i] - '0');
    }
    return true;
}

// Where the kept file `number` of the run being kept goes.
int ShardOf(std::uint64_t number) { return gKeeping.shardFds[number % StoreShards]; }

Text StoreText(const std::string& host) { return FromUtf8(host); }

[[noreturn]] void RaiseNotKept(const Text& target, const Text& why)
{
    RaiseAccessError(target,
        u"was left as it was, as its old content could not be kept for Undo (" + why + u")",
        ErrorKind::NotKeptForUndo);
}

// Makes the directory and those above it that are missing, each 0700.
bool MakeDirectories(const std::string& path)
{
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// A directory of the store, opened and made its owner's alone; -1 with errno.
int OpenPrivate(int at, const char* name, bool create)
{
    if (create && mkdirat(at, name, 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st { };
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The store's own directory; -1 with errno.
int OpenStore(const std::string& directory, bool create)
{
    if (directory.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (create && !MakeDirectories(directory))
        return -1;
    return OpenPrivate(AT_FDCWD, directory.c_str(), false);
}

const char RunName[] = ".run";
const char OldPrefix[] = ".old-";

std::string RunDirectoryOf(const std::string& store) { return store + "/" + RunName; }

// The names of a directory's entries, "." and ".." left out.
std::vector<std::string> EntriesOf(int dirFd, bool directories)
{
    std::vector<std::string> names;
    int listing = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            close(listing);
        return names;
    }
    while (dirent* e = readdir(dir))
        if ((e->d_type == DT_DIR) == directories && std::strcmp(e->d_name, ".") != 0
            && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

constexpr std::size_t RemovingThreads = 8;

// Set while the thread that removes the runs before works.
std::atomic<bool> gRemoving { false };

// Removes the files of one directory of the store. Several at once: each
// unlink waits mostly on the file system's journal, and those waits overlap.
void RemoveFilesIn(int fd)
{
    const std::vector<std::string> names = EntriesOf(fd, false);
    if (names.empty())
        return;
    std::vector<SmallThread> removers(std::min(RemovingThreads, names.size()));
    for (std::size_t t = 0; t < removers.size(); ++t) {
        auto share = [&names, fd, t, n = removers.size()] {
            for (std::size_t i = t; i < names.size(); i += n)
                unlinkat(fd, names[i].c_str(), 0);
        };
        if (!StartThread(removers[t], share))
            share();
    }
    for (SmallThread& r : removers)
        if (r.joinable())
            r.join();
}

// Removes the runs before, renamed away, until none is left; on a thread
// of its own.
void RemoveOldRuns(int storeFd)
{
    for (bool found = true; found;) {
        found = false;
        for (const std::string& old : EntriesOf(storeFd, true)) {
            if (old.rfind(OldPrefix, 0) != 0)
                continue;
            int fd = openat(storeFd, old.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            found = true;
            for (const std::string& shard : EntriesOf(fd, true)) {
                int inner
                    = openat(fd, shard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0)
                    continue;
                RemoveFilesIn(inner);
                close(inner);
                unlinkat(fd, shard.c_str(), AT_REMOVEDIR);
            }
            RemoveFilesIn(fd);
            close(fd);
            if (unlinkat(storeFd, old.c_str(), AT_REMOVEDIR) != 0)
                found = false; // not empty after all: left for the next time
        }
    }
    close(storeFd);
    gRemoving = false;
}

// The thread that removes the runs before; one at a time. At the program's
// end it is left to be ended with it: what it had not removed goes the next
// time.
struct Emptying {
    SmallThread thread;
    ~Emptying()
    {
        if (thread.joinable())
            thread.detach();
    }
};
Emptying gEmptying;

// One frame added to the record, whole or not at all: a write cut short
// (a full disk) is cut back off. Under the mutex; 0, or the errno.
int AppendFrame(const std::string& frame)
{
    ssize_t put = write(gKeeping.recordFd, frame.data(), frame.size());
    if (put == ssize_t(frame.size())) {
        gKeeping.recordLength += off_t(put);
        return 0;
    }
    const int err = put < 0 ? errno : ENOSPC;
    if (put > 0 && ftruncate(gKeeping.recordFd, gKeeping.recordLength) != 0) {
        // What is left is a frame cut short, which the reading skips.
    }
    return err;
}

void Append(const std::string& frame, const Text& shown)
{
    if (int err = AppendFrame(frame))
        RaiseErrno(err, shown);
}

// What the record reserves at a time.
constexpr off_t ReservedAhead = off_t(1) << 20;

// Reserves the record's space ahead, so that frames written at once by
// several workers never meet a full disk midway; false where the file system
// cannot. Under the mutex.
bool ReserveRecord(off_t bytes)
{
    if (fallocate(gKeeping.recordFd, FALLOC_FL_KEEP_SIZE, gKeeping.reserved, bytes) != 0)
        return false;
    gKeeping.reserved += bytes;
    return true;
}

// One frame of a worker added to the record, or raises. Where the record's
// space is reserved, it is written without the mutex, so that workers do not
// queue on one another's writes: its own append keeps each frame whole and
// apart, and a write that fails all the same leaves what the reading skips.
// Else under the mutex, and cut back where it fails.
void AddFrame(const std::string& frame, const Text& shown)
{
    {
        std::lock_guard<StoreMutex> lock(gStoreMutex);
        if (!gKeeping.reserving) {
            Append(frame, shown);
            return;
        }
        const off_t end = gKeeping.recordLength + off_t(frame.size());
        if (end > gKeeping.reserved
            && !ReserveRecord(std::max(ReservedAhead, end - gKeeping.reserved)))
            RaiseErrno(errno, shown);
        gKeeping.recordLength = end;
    }
    const ssize_t put = write(gKeeping.recordFd, frame.data(), frame.size());
    if (put != ssize_t(frame.size()))
        RaiseErrno(put < 0 ? errno : ENOSPC, shown);
}

void RemoveRestoreLeftover(int storeFd, const std::string& directory);

// Puts the run before aside and begins the record: under the mutex.
void StartStore(const Text& target)
{
    const std::string root = gKeeping.store;
    auto refuse = [&](const std::string& where) {
        RaiseNotKept(target, StoreText(where) + u": " + FromUtf8(SystemErrorText(errno)));
    };
    Fd store(OpenStore(root, true));
    if (store.fd < 0)
        refuse(root);
    // The record goes first, so that nothing is left that names what is gone;
    // reached without following a link, as is all in the store.
    {
        Fd before(openat(store.fd, RunName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (before.fd >= 0) {
            RemoveRestoreLeftover(before.fd, gKeeping.directory);
            if (unlinkat(before.fd, RecordName, 0) != 0 && errno != ENOENT)
                refuse(gKeeping.directory);
        }
    }
    for (int attempt = 0;; ++attempt) {
        const std::string aside = OldPrefix + TemporaryName().substr(11);
        if (renameat(store.fd, RunName, store.fd, aside.c_str()) == 0 || errno == ENOENT)
            break;
        if ((errno != EEXIST && errno != ENOTEMPTY) || attempt == 100)
            refuse(gKeeping.directory);
    }
    Fd run(OpenPrivate(store.fd, RunName, true));
    if (run.fd < 0)
        refuse(gKeeping.directory);
    Fd record(openat(
        run.fd, RecordName, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (record.fd < 0)
        refuse(gKeeping.directory);
    gKeeping.recordFd = record.fd;
    gKeeping.recordLength = 0;
    const std::string begin = RecordHeader
        + Frame(std::string("T ") + (gKeeping.treeThroughLink ? "1 " : "0 ") + gKeeping.tree);
    if (int err = AppendFrame(begin)) {
        gKeeping.recordFd = -1;
        errno = err;
        refuse(gKeeping.directory);
    }
    // Where it cannot be reserved (not on this file system, or not that
    // much left), the frames go one at a time.
    gKeeping.reserved = gKeeping.recordLength;
    gKeeping.reserving = ReserveRecord(ReservedAhead);
    for (std::uint64_t shard = 0; shard < StoreShards; ++shard) {
        gKeeping.shardFds[shard] = OpenPrivate(run.fd, ShardName(shard).c_str(), true);
        if (gKeeping.shardFds[shard] < 0) {
            const int e = errno;
            for (int& fd : gKeeping.shardFds)
                if (fd >= 0)
                    close(std::exchange(fd, -1));
            gKeeping.recordFd = -1;
            errno = e;
            refuse(gKeeping.directory);
        }
    }
    struct stat st { };
    fstat(run.fd, &st);
    gKeeping.storeDev = st.st_dev;
    gKeeping.storeFd = std::exchange(run.fd, -1);
    gKeeping.recordFd = std::exchange(record.fd, -1);
    gKeeping.started = true;
    // The run before is removed once this one is done (EndKeeping), so
    // that its removal takes nothing from the workers.
    gKeeping.rootFd = dup(store.fd);
}

// Starts removing the runs put aside; one thread removes, and one still at
// work takes the later ones too. Under the mutex.
void StartRemovingOldRuns(int rootFd)
{
    if (rootFd < 0)
        return;
    if (gRemoving) {
        close(rootFd);
        return;
    }
    if (gEmptying.thread.joinable())
        gEmptying.thread.join();
    gRemoving = true;
    if (!StartThread(gEmptying.thread, [rootFd] { RemoveOldRuns(rootFd); }))
        RemoveOldRuns(rootFd);
}

// The old file's bytes as they are, from its first, sent to where `to`
// stands without passing through this program's memory; how many (fewer
// where it was cut short since: what is there is kept).
off_t SendOldBytes(int oldFd, const struct stat& old, int to, const std::string& host)
{
    CheckFault(FaultStep::Copy, host);
    off_t from = 0;
    while (from < old.st_size) {
        const ssize_t sent = sendfile(to, oldFd, &from, std::size_t(old.st_size - from));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && from == 0) {
            const off_t before = lseek(to, 0, SEEK_CUR);
            if (before < 0 || lseek(oldFd, 0, SEEK_SET) != 0)
                RaiseErrno(errno, StoreText(host));
            CopyContents(oldFd, to, host, StoreText(host));
            const off_t after = lseek(to, 0, SEEK_CUR);
            if (after < 0)
                RaiseErrno(errno, StoreText(host));
            return after - before;
        }
        if (sent < 0)
            RaiseErrno(errno, StoreText(host));
        if (sent == 0)
            break;
    }
    return from;
}

// Takes an entry's bytes back out of its pack, as the record placed them;
// where that fails, the next file begins another pack.
void CutBack(KeptPack& pack, std::int64_t at)
{
    if (pack.fd < 0)
        return;
    if (ftruncate(pack.fd, at) == 0 && lseek(pack.fd, at, SEEK_SET) == at)
        pack.length = at;
    else
        pack.fd = -1;
}

// A copy of the old file in the store, with all it has besides its content
// and its times.
void CopyIntoStore(int oldFd, const struct stat& old, int shardFd, const std::string& name)
{
    const std::string host = gKeeping.directory + "/" + name;
    // Made with the old file's permission bits (the store's directories are
    // the user's alone), so that they need not be set again.
    Fd copy(openat(shardFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        old.st_mode & 0777));
    if (copy.fd < 0)
        RaiseErrno(errno, StoreText(host));
    try {
        SendOldBytes(oldFd, old, copy.fd, host);
        struct stat made { };
        if (fstat(copy.fd, &made) != 0)
            RaiseErrno(errno, StoreText(host));
        TakeOverMetadata(oldFd, old, copy.fd, made, host, StoreText(host));
        const timespec times[2] = { old.st_atim, old.st_mtim };
        if (futimens(copy.fd, times) != 0)
            RaiseErrno(errno, StoreText(host));
        copy.Close(host, StoreText(host));
    } catch (...) {
        unlinkat(shardFd, name.c_str(), 0);
        throw;
    }
}

// Whether the old file goes into a pack: small, and with nothing besides
// its mode, owner and times that a copy would have to keep.
bool Packable(int oldFd, const struct stat& old)
{
    return S_ISREG(old.st_mode) && old.st_size <= PackedAtMost
        && flistxattr(oldFd, nullptr, 0) == 0;
}

// The worker's pack, begun for this run; -1 where the run has as many as
// it may. Under the mutex.
int PackOf(KeptPack& pack, const Text& target)
{
    if (gKeeping.packFds.size() >= MaxPacks)
        return -1;
    const std::uint32_t slot = std::uint32_t(gKeeping.packFds.size());
    const int fd = openat(gKeeping.storeFd, PackName(slot).c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        RaiseNotKept(target,
            StoreText(gKeeping.directory + "/" + PackName(slot)) + u": "
                + FromUtf8(SystemErrorText(errno)));
    gKeeping.packFds.push_back(fd);
    pack = KeptPack { gKeeping.run, fd, slot, 0 };
    return fd;
}

// The old file's bytes appended to the worker's pack; what the record's
// entry says of them and of the file. A pack cut back where that fails.
std::string PackOldFile(KeptPack& pack, int oldFd, const struct stat& old)
{
    const std::string host = gKeeping.directory + "/" + PackName(pack.slot);
    const std::int64_t at = pack.length;
    off_t from = 0;
    try {
        from = SendOldBytes(oldFd, old, pack.fd, host);
    } catch (...) {
        CutBack(pack, at);
        throw;
    }
    pack.length = at + std::int64_t(from);
    char place[256];
    std::snprintf(place, sizeof place,
        "P %" PRIu32 " %" PRId64 " %" PRId64 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRId64
        " %" PRId64 " %" PRId64 " %" PRId64 " ",
        pack.slot, at, std::int64_t(from), std::uint32_t(old.st_mode & 07777),
        std::uint32_t(old.st_uid), std::uint32_t(old.st_gid), std::int64_t(old.st_atim.tv_sec),
        std::int64_t(old.st_atim.tv_nsec), std::int64_t(old.st_mtim.tv_sec),
        std::int64_t(old.st_mtim.tv_nsec));
    return place;
}

// The directory of the store's run, as it is; -1 when there is none.
int OpenRun(const std::string& store)
{
    Fd root(OpenStore(store, false));
    return root.fd < 0 ? -1 : OpenPrivate(root.fd, RunName, false);
}

// ---- The record, read back --------------------------------------------------

struct Entry {
    std::uint64_t number = 0;
    std::uint64_t oldDev = 0, oldIno = 0, newDev = 0, newIno = 0;
    std::int64_t newSize = 0, mtimeSec = 0, mtimeNsec = 0;
    std::string hash; // empty where the run could not read it back
    // Where its old self is kept in a pack, and what it had besides.
    bool packed = false;
    std::uint32_t pack = 0, mode = 0, uid = 0, gid = 0;
    std::int64_t packAt = 0, packLength = 0;
    std::int64_t atimeSec = 0, atimeNsec = 0, oldMtimeSec = 0, oldMtimeNsec = 0;
    std::string host;
    std::string shown;
    bool settled = false; // restored, or its rename failed
    bool left = false; // left alone for good
    // A frame that could not be read, at this byte of the record.
    bool damaged = false;
    std::size_t at = 0;
};

struct Record {
    enum Status : std::uint8_t { None, Good, Link, NotPlain, TooLarge, Unreadable, OldFormat };
    Status status = None;
    int error = 0; // for Unreadable: the errno, 0 for what is no record
    std::uint64_t dev = 0, ino = 0; // of the record file
    bool haveTree = false;
    std::string tree;
    bool treeThroughLink = false;
    std::vector<Entry> entries; // in the record's order, the damaged too
    bool passDone = false;
};

// The frame at `at`: its payload and where the next begins; false when
// there is none whole there.
bool ReadFrame(const std::string& bytes, std::size_t at, std::string& payload, std::size_t& next)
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
    ContentHash h;
    h.Add(bytes.data() + p, length);
    if (HexOf(h.Done()) != check)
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

// What the record holds. A frame that cannot be read is kept as a damaged
// entry, and the reading goes on at the next good frame.
Record ReadRecord(int storeFd)
{
    Record record;
    // Never a FIFO's or a device's open that waits, nor a link followed.
    Fd fd(openat(storeFd, RecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    if (fd.fd < 0) {
        if (errno == ENOENT)
            return record;
        record.status = errno == ELOOP ? Record::Link : Record::Unreadable;
        record.error = errno;
        if (fstatat(storeFd, RecordName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            record.dev = st.st_dev;
            record.ino = st.st_ino;
        }
        return record;
    }
    if (fstat(fd.fd, &st) != 0) {
        record.status = Record::Unreadable;
        record.error = errno;
        return record;
    }
    record.dev = st.st_dev;
    record.ino = st.st_ino;
    if (!S_ISREG(st.st_mode)) {
        record.status = Record::NotPlain;
        return record;
    }
    if (std::uint64_t(st.st_size) > MaxRecordBytes) {
        record.status = Record::TooLarge;
        return record;
    }
    std::string bytes;
    bytes.reserve(std::size_t(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = read(fd.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            record.status = Record::Unreadable;
            record.error = errno;
            return record;
        }
        if (got == 0)
            break;
        bytes.append(buffer, std::size_t(got));
        if (bytes.size() > MaxRecordBytes) {
            record.status = Record::TooLarge;
            return record;
        }
    }
    if (bytes.rfind(OldRecordHeader, 0) == 0) {
        // Its run still to be undone, unless an Undo went through it.
        const bool undone = bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "U\n") == 0
            && (bytes.size() == 2 || bytes[bytes.size() - 3] == '\n');
        if (!undone && bytes.find("\nK ") != std::string::npos)
            record.status = Record::OldFormat;
        return record;
    }
    if (bytes.rfind(RecordHeader, 0) != 0) {
        record.status = Record::Unreadable;
        return record;
    }
    record.status = Record::Good;
    std::map<std::uint64_t, std::size_t> byNumber; // index into entries
    auto damaged = [&](std::size_t at) {
        Entry e;
        e.damaged = true;
        e.at = at;
        record.entries.push_back(std::move(e));
    };
    std::size_t at = std::strlen(RecordHeader);
    while (at < bytes.size()) {
        std::string payload;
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
        if (payload == "U") {
            record.passDone = true;
            continue;
        }
        if (payload.size() > 2 && payload[1] == ' '
            && (payload[0] == 'R' || payload[0] == 'X' || payload[0] == 'L')) {
            auto found = byNumber.find(MarkNumber(payload));
            if (found == byNumber.end())
                continue; // a mark of a damaged entry: told with it
            Entry& e = record.entries[found->second];
            (payload[0] == 'L' ? e.left : e.settled) = true;
            continue;
        }
        if (payload.size() > 4 && payload.compare(0, 2, "T ") == 0 && !record.haveTree
            && (payload[2] == '0' || payload[2] == '1') && payload[3] == ' ') {
            record.haveTree = true;
            record.treeThroughLink = payload[2] == '1';
            record.tree = payload.substr(4);
            continue;
        }
        Entry e;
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
                || e.oldMtimeNsec < 0 || e.oldMtimeNsec > 999999999) {
                damaged(frameAt);
                continue;
            }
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
            || hostLength > payload.size() - eol - 1 || byNumber.count(e.number)
            || (std::strcmp(hash, "-") != 0 && std::strlen(hash) != 16)) {
            damaged(frameAt);
            continue;
        }
        if (std::strcmp(hash, "-") != 0)
            e.hash = hash;
        e.host = payload.substr(eol + 1, hostLength);
        e.shown = payload.substr(eol + 1 + hostLength);
        byNumber[e.number] = record.entries.size();
        record.entries.push_back(std::move(e));
    }
    return record;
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

// What Undo says of a record it cannot read; empty for a good one.
Text RecordRefusal(const Record& record)
{
    const Text nothing = u"; nothing was restored or removed";
    switch (record.status) {
    case Record::None:
    case Record::Good:
        return Text();
    case Record::Link:
        return u"is a symbolic link, not an undo record" + nothing;
    case Record::NotPlain:
        return u"is not a plain file, not an undo record" + nothing;
    case Record::TooLarge:
        return u"is larger than an undo record can be (1 GB)" + nothing;
    case Record::OldFormat:
        return u"was written by an earlier version of Tessaline and cannot be read" + nothing;
    case Record::Unreadable:
        break;
    }
    if (record.error != 0)
        return u"cannot be read (" + FromUtf8(SystemErrorText(record.error)) + u")" + nothing;
    return u"is not an undo record that can be read" + nothing;
}

// The records told as not readable, so that Undo is then disabled: once a
// start.
std::set<std::tuple<std::uint64_t, std::uint64_t, int>> gToldRecords;

bool Told(const Record& record)
{
    return gToldRecords.count({ record.dev, record.ino, int(record.status) }) != 0;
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

const char16_t ChangedSinceText[]
    = u"was changed since the run (its size, time, inode or content differs); left as it is";

// Why a recorded path is not one beneath the run's directory; empty when
// it is.
Text OutsideTree(const Record& record, const Entry& e)
{
    if (!record.haveTree)
        return u"the undo record does not say which directory the run was over; left as it is";
    const std::string& tree = record.tree;
    const std::size_t base = tree == "/" ? 0 : tree.size();
    if (tree.empty() || tree[0] != '/' || e.host.size() <= base + 1
        || e.host.compare(0, base, tree) != 0 || e.host[base] != '/')
        return u"lies outside the directory of the run; left as it is";
    for (std::size_t at = base; at < e.host.size();) {
        std::size_t end = e.host.find('/', at + 1);
        if (end == std::string::npos)
            end = e.host.size();
        const std::string part = e.host.substr(at + 1, end - at - 1);
        if (part.empty() || part == "." || part == "..")
            return u"has \".\", \"..\" or an empty name in the path the undo record gives; left "
                   u"as it is";
        at = end;
    }
    return Text();
}

// Whether a directory between the run's directory and `hostDir` (which
// lies beneath it) is a symbolic link: for what a failed walk tells.
bool LinkOnTheWay(const Record& record, const std::string& hostDir)
{
    Fd at(open(record.tree.c_str(),
        O_PATH | O_DIRECTORY | O_CLOEXEC | (record.treeThroughLink ? 0 : O_NOFOLLOW)));
    struct stat st { };
    if (at.fd < 0)
        return errno == ELOOP
            || (lstat(record.tree.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                && !record.treeThroughLink);
    for (std::size_t p = record.tree == "/" ? 0 : record.tree.size(); p < hostDir.size();) {
        std::size_t end = hostDir.find('/', p + 1);
        if (end == std::string::npos)
            end = hostDir.size();
        const std::string part = hostDir.substr(p + 1, end - p - 1);
        p = end;
        if (fstatat(at.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISLNK(st.st_mode))
            return true;
        Fd next(openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            return false;
        std::swap(at.fd, next.fd);
    }
    return false;
}

const char16_t NoLongerKeptText[] = u"its old content is no longer in the undo store";

// A packed file's bytes, from its pack into `to`.
void CopyPacked(int pack, const Entry& e, int to, const std::string& host, const Text& shown)
{
    CheckFault(FaultStep::Copy, host);
    char buffer[64 * 1024];
    for (std::int64_t done = 0; done < e.packLength;) {
        const ssize_t got = pread(pack, buffer,
            std::size_t(std::min<std::int64_t>(e.packLength - done, sizeof buffer)),
            off_t(e.packAt + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            RaiseErrno(got < 0 ? errno : EIO, shown);
        WriteAll(to, buffer, std::size_t(got), host, shown);
        done += got;
    }
}

// The mode and owner that the record gives a packed file.
void GiveRecordedMetadata(int to, const Entry& e, const Text& shown)
{
    struct stat made { };
    if (fstat(to, &made) != 0)
        RaiseErrno(errno, shown);
    if ((made.st_uid != e.uid || made.st_gid != e.gid)
        && fchown(to, made.st_uid != e.uid ? uid_t(e.uid) : uid_t(-1), gid_t(e.gid)) != 0)
        RaiseAccessError(shown,
            u"could not be given back its owner (" + FromUtf8(SystemErrorText(errno)) + u")",
            ErrorKind::AccessRefused);
    if (fchmod(to, mode_t(e.mode)) != 0)
        RaiseErrno(errno, shown);
    // The bits a change of owner may clear are looked at again.
    if ((e.mode & 07000) != 0
        && (fstat(to, &made) != 0 || (made.st_mode & 07777) != mode_t(e.mode)))
        RaiseAccessError(shown, u"could not be given back its mode", ErrorKind::AccessRefused);
}

// One file put back in one step: its old self, linked or copied into a
// temporary name beside it, then renamed over it. The walk over the run's
// directory is begun.
UndoStep RestoreOne(int storeFd, const std::string& storeDir, const Record& record, const Entry& e)
{
    UndoStep step;
    step.path = FromUtf8(e.shown);
    auto ended = [&](UndoStep::Kind kind, const Text& why) {
        step.kind = kind;
        step.why = why;
        return step;
    };
    const Text outside = OutsideTree(record, e);
    if (!outside.empty())
        return ended(UndoStep::Refused, outside);
    const std::string name = e.host.substr(e.host.rfind('/') + 1);
    const std::string parent = HostParentOf(e.host);
    // Reached from the run's directory one name at a time, never through a
    // link, as Go reached it.
    Fd dir(TryOpenWalkDirectory(parent));
    struct stat now { };
    if (dir.fd < 0 || fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (dir.fd < 0 && (err == ELOOP || err == EXDEV || LinkOnTheWay(record, parent)))
            return ended(UndoStep::Refused,
                u"a directory on its way is a symbolic link now; nothing was followed, left as "
                u"it is");
        if (err != ENOENT && err != ENOTDIR)
            return ended(UndoStep::Failed, FromUtf8(SystemErrorText(err)));
        return ended(UndoStep::ChangedSince, u"is no longer there; nothing was put in its place");
    }
    if (std::uint64_t(now.st_dev) == e.oldDev && std::uint64_t(now.st_ino) == e.oldIno) {
        step.kind = UndoStep::NeverReplaced;
        return step;
    }
    if (!SameAsLeft(now, e))
        return ended(UndoStep::ChangedSince, ChangedSinceText);
    // Its content too: an edit that kept size and time is still an edit.
    // Whatever changes it after this changes its ctime.
    if (!e.hash.empty()) {
        Fd file(openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened { };
        std::string hash;
        if (file.fd < 0 || fstat(file.fd, &opened) != 0 || !HashOfContent(file.fd, hash))
            return ended(UndoStep::Failed, FromUtf8(SystemErrorText(errno)));
        struct stat after { };
        if (fstat(file.fd, &after) != 0 || !SameAsLeft(opened, e) || !SameAsLeft(after, e)
            || !SameChange(opened, after) || hash != e.hash)
            return ended(UndoStep::ChangedSince, ChangedSinceText);
        now = opened;
    }
    const std::string keptName = e.packed ? PackName(e.pack) : KeptName(e.number);
    // In its subdirectory, or at the top for a run kept before there were
    // any; a pack at the top.
    Fd shard(e.packed ? -1
                      : openat(storeFd, ShardName(e.number).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int keptDir = shard.fd >= 0 ? shard.fd : storeFd;
    Fd kept(openat(keptDir, keptName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat keptStat { };
    if (kept.fd < 0 && errno == ENOENT)
        return ended(UndoStep::Refused, NoLongerKeptText);
    if (kept.fd < 0 && errno == ELOOP)
        return ended(UndoStep::Refused,
            u"its old content in the undo store is a symbolic link; left as it is");
    if (kept.fd < 0 || fstat(kept.fd, &keptStat) != 0)
        return ended(UndoStep::Failed, FromUtf8(SystemErrorText(errno)));
    if (!S_ISREG(keptStat.st_mode))
        return ended(UndoStep::Refused,
            u"its old content in the undo store is not a plain file; left as it is");
    if (e.packed && keptStat.st_size - e.packLength < e.packAt)
        return ended(UndoStep::Refused, NoLongerKeptText);
    const std::string note = storeDir + "/" + RestoreNoteName;
    std::string temp;
    try {
        // A link where the store shares the file's file system, else a copy
        // with all the old self had besides its content. The link is of
        // the file opened, never of what took its name meanwhile.
        static const bool canName = access("/proc/self/fd", X_OK) == 0;
        const std::string self = "/proc/self/fd/" + std::to_string(kept.fd);
        const bool sameFileSystem = !e.packed && keptStat.st_dev == now.st_dev;
        for (int attempt = 0;; ++attempt) {
            temp.clear();
            if (attempt == 100)
                RaiseErrno(EEXIST, step.path);
            temp = TemporaryName();
            WriteMoveNote(note, parent + "/" + temp, step.path);
            if (sameFileSystem
                && (canName
                           ? linkat(AT_FDCWD, self.c_str(), dir.fd, temp.c_str(), AT_SYMLINK_FOLLOW)
                           : linkat(keptDir, keptName.c_str(), dir.fd, temp.c_str(), 0))
                    == 0)
                break;
            if (sameFileSystem && errno == EEXIST)
                continue;
            Fd copy(openat(
                dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (copy.fd < 0 && errno == EEXIST)
                continue;
            if (copy.fd < 0) {
                int err = errno;
                temp.clear();
                RaiseErrno(err, step.path);
            }
            const std::string host = parent + "/" + temp;
            MakePrivate(copy.fd, step.path);
            timespec times[2] = { keptStat.st_atim, keptStat.st_mtim };
            if (e.packed) {
                CopyPacked(kept.fd, e, copy.fd, host, step.path);
                GiveRecordedMetadata(copy.fd, e, step.path);
                times[0] = { time_t(e.atimeSec), long(e.atimeNsec) };
                times[1] = { time_t(e.oldMtimeSec), long(e.oldMtimeNsec) };
            } else {
                CopyContents(kept.fd, copy.fd, host, step.path);
                TakeOverMetadata(kept.fd, keptStat, copy.fd, host, step.path);
            }
            if (futimens(copy.fd, times) != 0)
                RaiseErrno(errno, step.path);
            copy.Close(host, step.path);
            break;
        }
        // Looked at again just before: an edit meanwhile is kept, not lost.
        struct stat last { };
        if (fstatat(dir.fd, name.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0 || !SameAsLeft(last, e)
            || !SameChange(last, now)) {
            unlinkat(dir.fd, temp.c_str(), 0);
            unlink(note.c_str());
            return ended(UndoStep::ChangedSince, ChangedSinceText);
        }
        CheckFault(FaultStep::Rename, e.host);
        if (renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0)
            RaiseErrno(errno, step.path);
    } catch (const TessError& failure) {
        if (!temp.empty())
            unlinkat(dir.fd, temp.c_str(), 0);
        unlink(note.c_str());
        return ended(UndoStep::Failed, failure.Description);
    }
    unlink(note.c_str());
    step.kind = UndoStep::Restored;
    return step;
}

// What a restore cut short by a kill left beside its file goes; a note that
// is not a plain file is none of ours and goes itself.
void RemoveRestoreLeftover(int storeFd, const std::string& directory)
{
    struct stat st { };
    if (fstatat(storeFd, RestoreNoteName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISREG(st.st_mode)) {
        unlinkat(storeFd, RestoreNoteName, 0);
        return;
    }
    RemoveNotedTemporary(directory + "/" + RestoreNoteName);
}

} // namespace

std::string UndoStoreDirectory()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/tessaline";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/tessaline";
    return std::string();
}

void SetUndoKeeping(bool on) { gKeepingOn = on; }

void SetStoreThreadsFail(bool fail) { gThreadsFail = fail; }

std::string UndoRecordFrame(const std::string& payload) { return Frame(payload); }

void BeginKeeping(const Text& tree)
{
    // The run's directory as the walk of the run opens it.
    ParsedPath dir = Resolve(tree, Text());
    std::lock_guard<StoreMutex> lock(gStoreMutex);
    gKeeping = Keeping();
    gKeeping.active = gKeepingOn;
    gKeeping.store = UndoStoreDirectory();
    gKeeping.directory = RunDirectoryOf(gKeeping.store);
    gKeeping.tree = HostOf(dir);
    gKeeping.treeThroughLink = dir.elements.empty();
    gKeeping.run = ++gRuns;
}

void EndKeeping()
{
    std::lock_guard<StoreMutex> lock(gStoreMutex);
    // A kill loses nothing written; this is for the machine going down.
    if (gKeeping.recordFd >= 0) {
        // What was reserved and not written goes (also where the size is
        // the same, the file system lets go of what lies past it).
        struct stat st { };
        if (gKeeping.reserving && fstat(gKeeping.recordFd, &st) == 0
            && ftruncate(gKeeping.recordFd, st.st_size) != 0) {
            // Kept: it holds nothing that the reading sees.
        }
        fsync(gKeeping.recordFd);
        close(gKeeping.recordFd);
    }
    for (int fd : gKeeping.shardFds)
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    // As for the copies, the names are made to last; their bytes are the
    // system's to write.
    for (int fd : gKeeping.packFds)
        close(fd);
    if (gKeeping.storeFd >= 0) {
        fsync(gKeeping.storeFd);
        close(gKeeping.storeFd);
    }
    StartRemovingOldRuns(gKeeping.rootFd);
    gKeeping = Keeping();
}

std::uint64_t KeepOldFile(KeptPack* pack, int oldFd, const struct stat& old,
    const struct stat& left, const std::string& hostTarget, const Text& target,
    std::uint64_t newHash)
{
    std::uint64_t number;
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    bool link = false, packed = false;
    {
        std::lock_guard<StoreMutex> lock(gStoreMutex);
        if (!gKeeping.active)
            return 0;
        if (!gKeeping.started)
            StartStore(target);
        number = ++gKeeping.lastNumber;
        link = old.st_dev == gKeeping.storeDev && canName;
    }
    const std::string name = KeptName(number);
    bool linked = false;
    if (link) {
        // The old file itself, by its descriptor: never another file that
        // took its name meanwhile.
        const std::string self = "/proc/self/fd/" + std::to_string(oldFd);
        linked
            = linkat(AT_FDCWD, self.c_str(), ShardOf(number), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    // Another file system, or a link refused: a copy, in the pack where the
    // file fits it.
    packed = !linked && pack && Packable(oldFd, old);
    if (packed && (pack->run != gKeeping.run || pack->fd < 0)) {
        std::lock_guard<StoreMutex> lock(gStoreMutex);
        packed = PackOf(*pack, target) >= 0;
    }
    const std::int64_t packedAt = pack ? pack->length : 0;
    std::string place;
    try {
        if (packed)
            place = PackOldFile(*pack, oldFd, old);
        else if (!linked)
            CopyIntoStore(oldFd, old, ShardOf(number), name);
        // What the new file holds, as its writer hashed it.
        const std::string hash = HexOf(newHash);
        char head[256];
        std::snprintf(head, sizeof head,
            "K %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64
            " %" PRId64 " %s %zu\n",
            number, std::uint64_t(old.st_dev), std::uint64_t(old.st_ino),
            std::uint64_t(left.st_dev), std::uint64_t(left.st_ino), std::int64_t(left.st_size),
            std::int64_t(left.st_mtim.tv_sec), std::int64_t(left.st_mtim.tv_nsec), hash.c_str(),
            hostTarget.size());
        AddFrame(Frame(place + head + hostTarget + ToUtf8(target)), target);
    } catch (const TessError& e) {
        if (!place.empty())
            CutBack(*pack, packedAt);
        else
            unlinkat(ShardOf(number), name.c_str(), 0);
        if (e.Kind == ErrorKind::NotKeptForUndo)
            throw;
        RaiseNotKept(target, e.Description);
    }
    return number;
}

void DropKept(std::uint64_t kept)
{
    if (kept == 0)
        return;
    unlinkat(ShardOf(kept), KeptName(kept).c_str(), 0);
    // The rename's own failure is what is told; a record left without this
    // mark counts the file as never replaced, which it is.
    try {
        AddFrame(Frame("X " + std::to_string(kept)), Text());
    } catch (const TessError&) {
    }
}

void FinishEmptying()
{
    std::lock_guard<StoreMutex> lock(gStoreMutex);
    if (gEmptying.thread.joinable())
        gEmptying.thread.join();
}

bool UndoAvailable()
{
    const std::string directory = RunDirectoryOf(UndoStoreDirectory());
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return false;
    RemoveRestoreLeftover(store.fd, directory);
    const Record record = ReadRecord(store.fd);
    if (record.status != Record::Good)
        return record.status != Record::None && !Told(record);
    return HasPending(record);
}

bool UndoLastRun(
    const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done)
{
    const std::string directory = RunDirectoryOf(UndoStoreDirectory());
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return true;
    RemoveRestoreLeftover(store.fd, directory);
    const Text recordShown = StoreText(directory + "/" + RecordName);
    Record record = ReadRecord(store.fd);
    if (record.status != Record::Good) {
        if (record.status != Record::None && !Told(record)) {
            gToldRecords.insert({ record.dev, record.ino, int(record.status) });
            UndoStep step;
            step.kind = UndoStep::Refused;
            step.path = recordShown;
            step.why = RecordRefusal(record);
            done(step);
        }
        return true;
    }
    if (!HasPending(record))
        return true;
    Fd marks(
        openat(store.fd, RecordName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat marksStat { };
    if (marks.fd >= 0
        && (fstat(marks.fd, &marksStat) != 0 || !S_ISREG(marksStat.st_mode)
            || marksStat.st_ino != record.ino)) {
        close(marks.fd);
        marks.fd = -1;
    }
    off_t length = marks.fd >= 0 ? marksStat.st_size : 0;
    auto mark = [&](const std::string& payload) {
        // Whole or not at all. Without its mark a restored file is found
        // restored next time (its inode is the old one) or, for a copy, left
        // and told.
        const std::string frame = Frame(payload);
        if (marks.fd < 0)
            return;
        ssize_t put = write(marks.fd, frame.data(), frame.size());
        if (put == ssize_t(frame.size()))
            length += off_t(put);
        else if (put > 0 && ftruncate(marks.fd, length) != 0) {
            // A mark cut short is skipped by the reading.
        }
    };
    // Every path opened beneath the run's directory, never through a link.
    struct Walk {
        explicit Walk(const Record& r)
        {
            if (r.haveTree)
                BeginWalkAt(r.tree, r.treeThroughLink);
        }
        ~Walk() { EndWalk(); }
    } walk(record);
    bool damaged = false;
    // Where the kept files are: the run's subdirectories, or its top.
    std::vector<Fd> shards;
    for (std::uint64_t shard = 0; shard < StoreShards; ++shard)
        shards.emplace_back(openat(
            store.fd, ShardName(shard).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto keptDir = [&](std::uint64_t number) {
        const int shard = shards[number % StoreShards].fd;
        return shard >= 0 ? shard : store.fd;
    };
    // The packs that still keep a file not put back.
    std::set<std::uint32_t> packsHeld;
    for (const Entry& e : record.entries) {
        if (e.packed && e.left && !e.settled)
            packsHeld.insert(e.pack);
        if (e.settled || e.left)
            continue;
        if (stop()) {
            if (marks.fd >= 0)
                fsync(marks.fd);
            return false;
        }
        UndoStep step;
        if (e.damaged) {
            damaged = true;
            step.kind = UndoStep::Refused;
            step.path = recordShown;
            step.why = u"holds a damaged entry at byte " + NumberText(double(e.at))
                + u"; the file it names was not restored, and what the store keeps for it stays "
                  u"there";
        } else
            step = RestoreOne(store.fd, directory, record, e);
        if (e.damaged) {
            // Told at each Undo that goes through the record.
        } else if (step.kind == UndoStep::Restored || step.kind == UndoStep::NeverReplaced) {
            if (!e.packed)
                unlinkat(keptDir(e.number), KeptName(e.number).c_str(), 0);
            mark("R " + std::to_string(e.number));
        } else {
            if (step.kind != UndoStep::Failed)
                mark("L " + std::to_string(e.number));
            if (e.packed)
                packsHeld.insert(e.pack);
        }
        done(step);
    }
    mark("U");
    if (marks.fd >= 0)
        fsync(marks.fd);
    // Whatever else is there (an old self kept just before a kill, never
    // recorded) goes; nothing where an entry could not be read, which may
    // be the one that names it.
    if (!damaged) {
        std::set<std::string> named;
        for (const Entry& e : record.entries)
            named.insert(KeptName(e.number));
        for (const std::string& name : EntriesOf(store.fd, false)) {
            std::uint32_t slot = 0;
            if ((name.rfind(".k", 0) == 0 && !named.count(name))
                || (IsPackName(name, slot) && !packsHeld.count(slot)))
                unlinkat(store.fd, name.c_str(), 0);
        }
        for (std::uint64_t shard = 0; shard < StoreShards; ++shard) {
            const int fd = shards[shard].fd;
            if (fd < 0)
                continue;
            for (const std::string& name : EntriesOf(fd, false))
                if (name.rfind(".k", 0) == 0 && !named.count(name))
                    unlinkat(fd, name.c_str(), 0);
            // Gone once empty; one that still keeps something stays.
            unlinkat(store.fd, ShardName(shard).c_str(), AT_REMOVEDIR);
        }
    }
    return true;
}

namespace {

// The record read for the changes window, by the file's path as shown:
// read again only when the record file is another or has changed, so that
// a list of many files does not read it once for each.
struct KeptIndex {
    std::string store;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = -1, mtimeNsec = 0;
    std::map<std::string, Entry> byShown;
};
KeptIndex gKeptIndex;
std::mutex gKeptIndexMutex;

// A packed old self as a file of its own, in memory (a pack holds small
// ones only); -1 where it is not whole in its pack.
int OpenPacked(int storeFd, const Entry& e, struct stat& st)
{
    Fd pack(
        openat(storeFd, PackName(e.pack).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat packStat { };
    if (pack.fd < 0 || fstat(pack.fd, &packStat) != 0 || !S_ISREG(packStat.st_mode)
        || packStat.st_size - e.packLength < e.packAt || e.packLength > PackedAtMost)
        return -1;
    Fd copy(memfd_create("kept", MFD_CLOEXEC));
    if (copy.fd < 0)
        return -1;
    try {
        CopyPacked(pack.fd, e, copy.fd, std::string(), Text());
    } catch (const TessError&) {
        return -1;
    }
    if (lseek(copy.fd, 0, SEEK_SET) != 0 || fstat(copy.fd, &st) != 0)
        return -1;
    return std::exchange(copy.fd, -1);
}

} // namespace

int OpenKeptOld(const Text& shown, const struct stat& now, struct stat& st)
{
    const std::string directory = UndoStoreDirectory();
    Fd store(OpenRun(directory));
    if (store.fd < 0)
        return -1;
    struct stat recordStat { };
    if (fstatat(store.fd, RecordName, &recordStat, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(gKeptIndexMutex);
    KeptIndex& index = gKeptIndex;
    const std::int64_t mtime
        = std::int64_t(recordStat.st_mtim.tv_sec) * 1000000000 + recordStat.st_mtim.tv_nsec;
    if (index.store != directory || index.dev != std::uint64_t(recordStat.st_dev)
        || index.ino != std::uint64_t(recordStat.st_ino)
        || index.size != std::int64_t(recordStat.st_size) || index.mtimeNsec != mtime) {
        index = KeptIndex();
        const Record record = ReadRecord(store.fd);
        if (record.status != Record::Good)
            return -1;
        // The last entry of a file counts: a file is kept once a run.
        for (const Entry& e : record.entries)
            if (!e.damaged)
                index.byShown[e.shown] = e;
        index.store = directory;
        index.dev = std::uint64_t(recordStat.st_dev);
        index.ino = std::uint64_t(recordStat.st_ino);
        index.size = std::int64_t(recordStat.st_size);
        index.mtimeNsec = mtime;
    }
    const auto found = index.byShown.find(ToUtf8(shown));
    if (found == index.byShown.end() || found->second.settled || !SameAsLeft(now, found->second))
        return -1;
    const Entry& e = found->second;
    if (e.packed)
        return OpenPacked(store.fd, e, st);
    Fd shard(openat(
        store.fd, ShardName(e.number).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd kept(openat(shard.fd >= 0 ? shard.fd : store.fd, KeptName(e.number).c_str(),
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (kept.fd < 0 || fstat(kept.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return std::exchange(kept.fd, -1);
}

namespace {

const char NotesName[] = ".changes";
const char NotesTemp[] = ".changes.new";

} // namespace

bool KeepRunNotes(const NotesWriter& writeNotes)
{
    // Where the run kept nothing, the store holds another run's record, or none.
    if (!gKeepingOn)
        return true;
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return errno == ENOENT;
    Fd file(
        openat(store.fd, NotesTemp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0)
        return false;
    int failed = 0;
    writeNotes([&](std::string_view bytes) {
        for (std::size_t at = 0; !failed && at < bytes.size();) {
            const ssize_t put = write(file.fd, bytes.data() + at, bytes.size() - at);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                failed = put < 0 ? errno : ENOSPC;
            else
                at += std::size_t(put);
        }
    });
    if (!failed && fsync(file.fd) != 0)
        failed = errno;
    if (!failed && renameat(store.fd, NotesTemp, store.fd, NotesName) != 0)
        failed = errno;
    if (failed) {
        unlinkat(store.fd, NotesTemp, 0);
        errno = failed;
        return false;
    }
    return true;
}

bool ReadRunNotes(std::string& bytes)
{
    bytes.clear();
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return false;
    Fd file(openat(store.fd, NotesName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)
        || std::uint64_t(st.st_size) > MaxRecordBytes)
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, std::size_t(got));
    }
}
