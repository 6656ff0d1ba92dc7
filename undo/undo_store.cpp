#include "undo/undo_store.h"

#include "files/metadata.h"
#include "files/owning_lock.h"
#include "files/path_parts.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/replacement.h"
#include "files/small_thread.h"
#include "files/walk.h"
#include "text/content_hash.h"
#include "text/errors.h"
#include "undo/run_history.h"
#include "undo/run_store.h"
#include "undo/store_layout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace UndoStore;

namespace {

bool gKeepingOn = true;
bool gThreadsFail = false;
std::atomic<bool> gRemovalHeld { false };

// Starts `body` on `thread`; false where the system gives no thread, and
// the caller then does the work itself.
bool StartThread(SmallThread& thread, std::function<void()> body)
{
    return !gThreadsFail && thread.Start(std::move(body));
}

std::array<int, StoreShards> MissingShards()
{
    std::array<int, StoreShards> fds;
    fds.fill(-1);
    return fds;
}

// Counts the runs of the process that keep, for the packs.
std::atomic<std::uint64_t> gRuns { 0 };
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

} // namespace

// The state of a run that keeps: set when it is made, while no worker runs,
// then shared by the workers under its mutex.
struct UndoKeeping::State {
    StoreMutex mutex;
    bool active = false;
    bool started = false; // the run before put aside and the record begun
    std::string store;
    std::string directory; // of this run
    std::string tree; // host path of the run's directory
    bool treeThroughLink = false;
    int storeFd = -1;
    int rootFd = -1; // the store's own directory, for the removal after the run
    int asideInFd = -1; // the same, for the wait at the run's end
    std::vector<std::string> aside; // the names its dropped runs were put aside under
    std::array<int, StoreShards> shardFds = MissingShards();
    dev_t storeDev = 0;
    int recordFd = -1;
    off_t recordLength = 0; // what it holds of whole frames, or what workers claimed
    // Set where the record's space is reserved ahead: frames are then written
    // without the mutex, into space claimed under it.
    bool reserving = false;
    off_t reserved = 0;
    std::uint64_t lastNumber = 0;
    std::uint64_t run = 0; // its number among the runs of the process, for the packs
    std::vector<int> packFds; // by slot
    // What the history keeps of it: its description, given its number when
    // its first file is kept, and the files and bytes kept since.
    RunAbout about;
    std::uint64_t filesKept = 0;
    std::uint64_t bytesKept = 0;
    bool ended = false;
    std::vector<Text> dropped; // the runs before that the budget dropped
};

namespace {

using Keeping = UndoKeeping::State;

// Where the kept file `number` of the run being kept goes.
int ShardOf(const Keeping& k, std::uint64_t number) { return k.shardFds[number % StoreShards]; }

[[noreturn]] void RaiseNotKept(const Text& target, const Text& why)
{
    RaiseAccessError(target,
        u"was left as it was, as its old content could not be kept for Undo (" + why + u")",
        ErrorKind::NotKeptForUndo);
}

// Removes the files of one directory of the store, one after the other:
// threads at once in one directory only queue on its lock. Removed as they
// are read, a buffer at a time, not listed whole first: sixteen shards of a
// large run listed at once held megabytes of names. Read again from the
// start until a reading removes nothing, as removing meanwhile may make a
// reading pass over a name.
void RemoveFilesIn(int fd)
{
    alignas(dirent64) char buffer[8 * 1024];
    for (bool removed = true; removed;) {
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0)
            return;
        for (ssize_t got; (got = getdents64(fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (entry->d_type == DT_DIR || std::strcmp(entry->d_name, ".") == 0
                    || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                // As the store's listings leave them: a device or a FIFO
                // under its names is not the store's.
                struct stat st { };
                st.st_mode = DTTOIF(entry->d_type);
                if (entry->d_type == DT_UNKNOWN
                    && fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (S_ISDIR(st.st_mode) || IsSpecialFile(st.st_mode))
                    continue;
                if (unlinkat(fd, entry->d_name, 0) == 0)
                    removed = true;
            }
        }
    }
}

// Threads that remove one run's shards beside the remover, each in a
// directory of its own, so that none queues on another's directory lock:
// one a shard. Where freeing a file's blocks waits on the disk (ext4 mounted
// with discard: about 190 us a file), the waits of sixteen overlap, and the
// removal of 20,000 such files takes 1.5 s instead of 3.3 s for one alone.
constexpr std::size_t ShardRemovers = StoreShards - 1;

// Removes one run put aside: its shards shared out, a shard a thread at a
// time, then its own files. False where it could not be opened, or is not
// empty after all.
bool RemoveOldRun(int storeFd, const std::string& old)
{
    int fd = openat(storeFd, old.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::vector<std::string> shards = EntriesOf(fd, true);
    std::atomic<std::size_t> next { 0 };
    auto share = [&] {
        for (std::size_t i; (i = next++) < shards.size();) {
            int inner
                = openat(fd, shards[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0)
                continue;
            RemoveFilesIn(inner);
            close(inner);
            unlinkat(fd, shards[i].c_str(), AT_REMOVEDIR);
        }
    };
    std::array<SmallThread, ShardRemovers> helpers;
    for (SmallThread& helper : helpers)
        if (shards.size() < 2 || !StartThread(helper, share))
            break;
    share();
    for (SmallThread& helper : helpers)
        if (helper.joinable())
            helper.join();
    RemoveFilesIn(fd);
    close(fd);
    return unlinkat(storeFd, old.c_str(), AT_REMOVEDIR) == 0;
}

// Removes the runs before, renamed away, until none is left, and closes
// `storeFd`; `removed`, where given, is told after each.
void RemoveOldRuns(int storeFd, const std::function<void()>& removed = nullptr)
{
    for (bool found = true; found;) {
        found = false;
        for (const std::string& old : EntriesOf(storeFd, true)) {
            if (old.rfind(OldPrefix, 0) != 0)
                continue;
            // One not empty after all is left for the next time.
            found = RemoveOldRun(storeFd, old);
            if (found && removed)
                removed();
        }
    }
    close(storeFd);
}

// Whether the store holds no run put aside but those of `own`.
bool NoneAsideBut(int storeFd, const std::vector<std::string>& own)
{
    for (const std::string& name : EntriesOf(storeFd, true))
        if (name.rfind(OldPrefix, 0) == 0 && std::find(own.begin(), own.end(), name) == own.end())
            return false;
    return true;
}

// The thread that removes the runs before: one for the process, started at
// the first removal asked and waiting for the next between them. At the
// program's end it is left to be ended with it: what it had not removed
// goes at the next start. Never destroyed, so that it never waits on what
// the end of the program took down.
struct Remover {
    struct Asked {
        std::vector<int> stores; // directories to look in, oldest first, each to close
        bool busy = false; // a look under way
        bool started = false;
        int waiters = 0; // what waits for it to be idle
    };
    OwningLock<Asked> asked;
    std::condition_variable more;
    std::condition_variable idle;
    SmallThread thread;

    void Run()
    {
        // Named, so that it is told from the workers wherever threads are listed.
        pthread_setname_np(pthread_self(), "tessaline-store");
        auto data = asked.Acquire();
        for (;;) {
            more.wait(data.Lock(),
                [&data] { return !data->stores.empty() && (!gRemovalHeld || data->waiters > 0); });
            const int storeFd = data->stores.front();
            data->stores.erase(data->stores.begin());
            data->busy = true;
            data.Lock().unlock();
            // Each run removed is told to what waits for those before its own.
            RemoveOldRuns(storeFd, [this] {
                {
                    auto told = asked.Acquire();
                }
                idle.notify_all();
            });
            data.Lock().lock();
            data->busy = false;
            if (data->stores.empty())
                idle.notify_all();
        }
    }
};
Remover& TheRemover()
{
    static Remover& remover = *new Remover();
    return remover;
}

// How long the end of the program waits for the removal under way: not
// long enough to be seen; what is left then goes at the next start.
constexpr std::chrono::milliseconds EndWait { 100 };

// Waits, as one of the remover's waiters (whom a held removal serves), until
// it is idle or `done` holds; for `most` at the longest where given. Where
// its thread never started, at once unless `evenUnstarted`.
void WaitOnRemover(const std::function<bool()>& done, bool evenUnstarted = false,
    std::optional<std::chrono::milliseconds> most = std::nullopt)
{
    Remover& remover = TheRemover();
    auto data = remover.asked.Acquire();
    if (!data->started && !evenUnstarted)
        return;
    ++data->waiters;
    remover.more.notify_one();
    auto over = [&] { return (data->stores.empty() && !data->busy) || (done && done()); };
    if (most)
        remover.idle.wait_for(data.Lock(), *most, over);
    else
        remover.idle.wait(data.Lock(), over);
    --data->waiters;
}

// The same directory as one already asked for, which the look then finds
// as it is.
bool AlreadyAsked(const std::vector<int>& stores, int fd)
{
    struct stat st {
    }, other {};
    if (fstat(fd, &st) != 0)
        return false;
    for (int asked : stores)
        if (fstat(asked, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
            return true;
    return false;
}

// Waits until the store (`storeFd`) holds no run put aside but `own`, or
// until the remover is idle: what it could not remove is left for the next
// time.
void WaitForRunsBefore(int storeFd, const std::vector<std::string>& own)
{
    WaitOnRemover([&] { return NoneAsideBut(storeFd, own); });
}

// Hands `storeFd` to the remover, started where it is not yet; false where
// no thread starts, `storeFd` then still the caller's.
bool HandToRemover(int storeFd)
{
    if (gThreadsFail)
        return false;
    Remover& remover = TheRemover();
    {
        auto data = remover.asked.Acquire();
        if (!data->started) {
            if (!StartThread(remover.thread, [&remover] { remover.Run(); }))
                return false;
            data->started = true;
        }
        if (AlreadyAsked(data->stores, storeFd)) {
            close(storeFd);
            return true;
        }
        try {
            data->stores.push_back(storeFd);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    remover.more.notify_one();
    return true;
}

// One frame added to the record, whole or not at all: a write cut short
// (a full disk) is cut back off. Under the mutex; 0, or the errno.
int AppendFrame(Keeping& k, const std::string& frame)
{
    ssize_t put = write(k.recordFd, frame.data(), frame.size());
    if (put == ssize_t(frame.size())) {
        k.recordLength += off_t(put);
        return 0;
    }
    const int err = put < 0 ? errno : ENOSPC;
    if (put > 0 && ftruncate(k.recordFd, k.recordLength) != 0) {
        // What is left is a frame cut short, which the reading skips.
    }
    return err;
}

void Append(Keeping& k, const std::string& frame, const Text& shown)
{
    if (int err = AppendFrame(k, frame))
        RaiseErrno(err, shown);
}

// What the record reserves at a time.
constexpr off_t ReservedAhead = off_t(1) << 20;

// Reserves the record's space ahead, so that frames written at once by
// several workers never meet a full disk midway; false where the file system
// cannot. Under the mutex.
bool ReserveRecord(Keeping& k, off_t bytes)
{
    if (fallocate(k.recordFd, FALLOC_FL_KEEP_SIZE, k.reserved, bytes) != 0)
        return false;
    k.reserved += bytes;
    return true;
}

// One frame of a worker added to the record, or raises. Where the record's
// space is reserved, it is written without the mutex, so that workers do not
// queue on one another's writes: its own append keeps each frame whole and
// apart, and a write that fails all the same leaves what the reading skips.
// Else under the mutex, and cut back where it fails.
void AddFrame(Keeping& k, const std::string& frame, const Text& shown)
{
    {
        std::lock_guard<StoreMutex> lock(k.mutex);
        if (!k.reserving) {
            Append(k, frame, shown);
            return;
        }
        const off_t end = k.recordLength + off_t(frame.size());
        if (end > k.reserved && !ReserveRecord(k, std::max(ReservedAhead, end - k.reserved)))
            RaiseErrno(errno, shown);
        k.recordLength = end;
    }
    const ssize_t put = write(k.recordFd, frame.data(), frame.size());
    if (put != ssize_t(frame.size()))
        RaiseErrno(put < 0 ? errno : ENOSPC, shown);
}

// Puts the run before aside and begins the record: under the mutex.
void StartStore(Keeping& k, const Text& target)
{
    const std::string root = k.store;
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
            // A device, FIFO or socket in the run before is none of the
            // store's: neither removed nor put aside with that run, and
            // nothing is kept until it is gone.
            mode_t mode = 0;
            const std::string special = SpecialEntryOf(before.fd, mode);
            if (!special.empty())
                RaiseNotKept(
                    target, StoreText(k.directory + "/" + special) + u" " + SpecialFileText(mode));
            RemoveRestoreLeftover(before.fd, k.directory);
        }
    }
    // The run before keeps its place in the history under its number, and
    // this one takes the next: under the store's lock, so that two programs
    // that begin at once never take the same.
    StoreLock lock(store.fd);
    const std::vector<RunPlace> runs = RunsOf(store.fd);
    std::uint64_t number = 1;
    for (const RunPlace& place : runs) {
        if (place.name == RunName) {
            const std::string numbered = RunPrefix + std::to_string(place.number);
            if (renameat(store.fd, RunName, store.fd, numbered.c_str()) != 0)
                refuse(k.directory);
        }
        number = std::max(number, place.number + 1);
    }
    Fd run(OpenPrivate(store.fd, RunName, true));
    if (run.fd < 0)
        refuse(k.directory);
    Fd record(openat(
        run.fd, RecordName, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (record.fd < 0)
        refuse(k.directory);
    k.recordFd = record.fd;
    k.recordLength = 0;
    const std::string begin
        = RecordHeader + Frame(std::string("T ") + (k.treeThroughLink ? "1 " : "0 ") + k.tree);
    if (int err = AppendFrame(k, begin)) {
        k.recordFd = -1;
        errno = err;
        refuse(k.directory);
    }
    // Where it cannot be reserved (not on this file system, or not that
    // much left), the frames go one at a time.
    k.reserved = k.recordLength;
    k.reserving = ReserveRecord(k, ReservedAhead);
    for (std::uint64_t shard = 0; shard < StoreShards; ++shard) {
        k.shardFds[shard] = OpenPrivate(run.fd, ShardName(shard).c_str(), true);
        if (k.shardFds[shard] < 0) {
            const int e = errno;
            for (int& fd : k.shardFds)
                if (fd >= 0)
                    close(std::exchange(fd, -1));
            k.recordFd = -1;
            errno = e;
            refuse(k.directory);
        }
    }
    k.about.number = number;
    if (k.about.madeAt == 0)
        k.about.madeAt = std::int64_t(std::time(nullptr));
    if (k.about.folder.empty())
        k.about.folder = FromUtf8(k.tree);
    if (!WriteAbout(run.fd, k.about, Kept, false))
        refuse(k.directory + "/" + AboutName);
    struct stat st { };
    fstat(run.fd, &st);
    k.storeDev = st.st_dev;
    k.storeFd = std::exchange(run.fd, -1);
    k.recordFd = std::exchange(record.fd, -1);
    k.started = true;
    // The run before goes at once, on the remover's one thread beside the
    // workers, so that nothing is left of it to wait for at the end; where no
    // thread starts, once this run is done (at the end of its UndoKeeping).
    k.rootFd = dup(store.fd);
    if (k.rootFd >= 0 && HandToRemover(k.rootFd))
        k.rootFd = -1;
    k.asideInFd = dup(store.fd);
}

// Starts removing the runs put aside, on the remover. Where no thread
// starts, they are removed here when `orHere`, else left for the next time.
void StartRemovingOldRuns(int rootFd, bool orHere)
{
    if (rootFd < 0 || HandToRemover(rootFd))
        return;
    if (orHere)
        RemoveOldRuns(rootFd);
    else
        close(rootFd);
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
void CopyIntoStore(
    const Keeping& k, int oldFd, const struct stat& old, int shardFd, const std::string& name)
{
    const std::string host = k.directory + "/" + name;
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

// Whether the old file, which has nothing besides its mode, owner and
// times, goes into a pack: small enough.
bool Packable(const struct stat& old)
{
    return S_ISREG(old.st_mode) && old.st_size <= PackedAtMost;
}

// The worker's pack, begun for this run; -1 where the run has as many as
// it may. Under the mutex.
int PackOf(Keeping& k, KeptPack& pack, const Text& target)
{
    if (k.packFds.size() >= MaxPacks)
        return -1;
    const std::uint32_t slot = std::uint32_t(k.packFds.size());
    const int fd = openat(k.storeFd, PackName(slot).c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        RaiseNotKept(target,
            StoreText(k.directory + "/" + PackName(slot)) + u": "
                + FromUtf8(SystemErrorText(errno)));
    k.packFds.push_back(fd);
    pack = KeptPack { k.run, fd, slot, 0 };
    return fd;
}

// The old file's bytes appended to the worker's pack; what the record's
// entry says of them and of the file. A pack cut back where that fails.
std::string PackOldFile(const Keeping& k, KeptPack& pack, int oldFd, const struct stat& old)
{
    const std::string host = k.directory + "/" + PackName(pack.slot);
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

void SetRemovalHeld(bool held) { gRemovalHeld = held; }

std::string UndoRecordFrame(const std::string& payload) { return Frame(payload); }

UndoKeeping::UndoKeeping(const Text& tree)
    : state_(std::make_unique<State>())
{
    // The run's directory as the walk of the run opens it.
    ParsedPath dir = Resolve(tree, Text());
    State& k = *state_;
    k.active = gKeepingOn;
    k.store = UndoStoreDirectory();
    k.directory = RunDirectoryOf(k.store);
    k.tree = HostOf(dir);
    k.treeThroughLink = dir.elements.empty();
    k.run = ++gRuns;
}

UndoKeeping::~UndoKeeping() { EndKeeping(*this); }

namespace {

// The runs before this one (in `runFd`) dropped, oldest first, while the
// runs kept number more or hold more bytes than the budget gives: never this
// run, nor the newest, which may be another program's being made. Under the
// store's lock; each dropped is renamed for the remover.
void KeepBudget(Keeping& k, int rootFd)
{
    StoreLock lock(rootFd);
    struct stat own { };
    if (fstat(k.storeFd, &own) != 0)
        return;
    struct Held {
        RunPlace place;
        std::uint64_t bytes = 0;
        std::int64_t madeAt = 0;
        bool own = false;
    };
    std::vector<Held> held;
    std::uint64_t bytes = 0;
    for (const RunPlace& place : RunsOf(rootFd)) {
        Held h { place };
        Fd fd(openat(rootFd, place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st { };
        if (fd.fd >= 0 && fstat(fd.fd, &st) == 0)
            h.own = st.st_dev == own.st_dev && st.st_ino == own.st_ino;
        if (h.own)
            h.bytes = k.bytesKept;
        else if (fd.fd >= 0) {
            const AboutRead about = ReadAbout(fd.fd);
            h.bytes = about.about.bytesKept;
            h.madeAt = about.about.madeAt;
        }
        bytes += h.bytes;
        held.push_back(h);
    }
    std::size_t count = held.size();
    for (const Held& h : held) {
        if (count <= UndoBudgetRuns() && bytes <= UndoBudgetBytes())
            break;
        if (h.own || h.place.name == RunName)
            continue;
        const std::string aside = OldPrefix + TemporaryName().substr(11);
        if (renameat(rootFd, h.place.name.c_str(), rootFd, aside.c_str()) != 0)
            continue;
        k.aside.push_back(aside);
        k.dropped.push_back(DroppedRunText(h.place.number, h.madeAt));
        --count;
        bytes -= h.bytes;
    }
}

} // namespace

void DescribeRun(UndoKeeping& keeping, const RunAbout& about)
{
    Keeping& k = keeping.Kept();
    std::lock_guard<StoreMutex> lock(k.mutex);
    k.about = about;
}

std::vector<Text> DroppedRuns(const UndoKeeping& keeping)
{
    return const_cast<UndoKeeping&>(keeping).Kept().dropped;
}

void EndKeeping(UndoKeeping& keeping)
{
    Keeping& k = keeping.Kept();
    std::lock_guard<StoreMutex> lock(k.mutex);
    if (k.ended)
        return;
    k.ended = true;
    if (k.storeFd >= 0) {
        k.about.filesChanged = k.filesKept;
        k.about.bytesKept = k.bytesKept;
        WriteAbout(k.storeFd, k.about, Kept, true);
        Fd root(OpenStore(k.store, false));
        if (root.fd >= 0)
            KeepBudget(k, root.fd);
        // What it dropped goes as the runs before went: on the remover,
        // beside what follows, or here once the run is done.
        if (root.fd >= 0 && !k.aside.empty() && k.rootFd < 0)
            k.rootFd = std::exchange(root.fd, -1);
    }
    // A kill loses nothing written; this is for the machine going down.
    if (k.recordFd >= 0) {
        // What was reserved and not written goes (also where the size is
        // the same, the file system lets go of what lies past it).
        struct stat st { };
        if (k.reserving && fstat(k.recordFd, &st) == 0 && ftruncate(k.recordFd, st.st_size) != 0) {
            // Kept: it holds nothing that the reading sees.
        }
        fsync(k.recordFd);
        close(k.recordFd);
    }
    for (int fd : k.shardFds)
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    // As for the copies, the names are made to last; their bytes are the
    // system's to write.
    for (int fd : k.packFds)
        close(fd);
    if (k.storeFd >= 0) {
        fsync(k.storeFd);
        close(k.storeFd);
    }
    StartRemovingOldRuns(std::exchange(k.rootFd, -1), true);
    // The runs put aside before this run's own (their programs ended first)
    // are gone before it ends, so that they never pile up; they were being
    // removed beside its workers.
    if (k.asideInFd >= 0) {
        WaitForRunsBefore(k.asideInFd, k.aside);
        close(k.asideInFd);
    }
}

std::uint64_t KeepOldFile(UndoKeeping& keeping, KeptPack* pack, int oldFd, const struct stat& old,
    const struct stat& left, const std::string& hostTarget, const Text& target,
    std::uint64_t newHash)
{
    std::uint64_t number;
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    bool link = false, packed = false;
    Keeping& k = keeping.Kept();
    {
        std::lock_guard<StoreMutex> lock(k.mutex);
        if (!k.active)
            return 0;
        if (!k.started)
            StartStore(k, target);
        number = ++k.lastNumber;
        ++k.filesKept;
        k.bytesKept += std::uint64_t(old.st_size);
        link = old.st_dev == k.storeDev && canName;
    }
    const std::string name = KeptName(number);
    bool linked = false;
    // Only what was made here goes again: never what stood in its place.
    bool made = false;
    if (link) {
        // The old file itself, by its descriptor: never another file that
        // took its name meanwhile.
        const std::string self = "/proc/self/fd/" + std::to_string(oldFd);
        linked = linkat(AT_FDCWD, self.c_str(), ShardOf(k, number), name.c_str(), AT_SYMLINK_FOLLOW)
            == 0;
    }
    // Another file system, or a link refused: a copy, in the pack where the
    // file fits it.
    packed = !linked && pack && Packable(old);
    if (packed && (pack->run != k.run || pack->fd < 0)) {
        std::lock_guard<StoreMutex> lock(k.mutex);
        packed = PackOf(k, *pack, target) >= 0;
    }
    const std::int64_t packedAt = pack ? pack->length : 0;
    std::string place;
    try {
        made = linked;
        if (packed)
            place = PackOldFile(k, *pack, oldFd, old);
        else if (!linked)
            CopyIntoStore(k, oldFd, old, ShardOf(k, number), name);
        made = !packed;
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
        AddFrame(k, Frame(place + head + hostTarget + ToUtf8(target)), target);
    } catch (const TessError& e) {
        {
            std::lock_guard<StoreMutex> lock(k.mutex);
            --k.filesKept;
            k.bytesKept -= std::uint64_t(old.st_size);
        }
        if (!place.empty())
            CutBack(*pack, packedAt);
        else if (made)
            unlinkat(ShardOf(k, number), name.c_str(), 0);
        if (e.Kind == ErrorKind::NotKeptForUndo)
            throw;
        RaiseNotKept(target, e.Description);
    }
    return number;
}

void DropKept(UndoKeeping& keeping, std::uint64_t kept)
{
    if (kept == 0)
        return;
    Keeping& k = keeping.Kept();
    // A packed old self stays in its pack, whose bytes the budget counts.
    struct stat st { };
    const bool named
        = fstatat(ShardOf(k, kept), KeptName(kept).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    unlinkat(ShardOf(k, kept), KeptName(kept).c_str(), 0);
    {
        std::lock_guard<StoreMutex> lock(k.mutex);
        --k.filesKept;
        if (named && S_ISREG(st.st_mode))
            k.bytesKept -= std::min(k.bytesKept, std::uint64_t(st.st_size));
    }
    // The rename's own failure is what is told; a record left without this
    // mark counts the file as never replaced, which it is.
    try {
        AddFrame(k, Frame("X " + std::to_string(kept)), Text());
    } catch (const TessError&) {
    }
}

std::map<FileIdentity, StoreNames> StoreNamesOfTreeFiles(const std::set<FileIdentity>& of)
{
    std::map<FileIdentity, StoreNames> names;
    FinishEmptying();
    Fd store(OpenStore(UndoStoreDirectory(), false));
    if (store.fd < 0)
        return names;
    auto count = [&names, &of](int dirFd) {
        for (const std::string& name : EntriesOf(dirFd, false)) {
            struct stat st { };
            if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            const FileIdentity file { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
            if (of.count(file) == 0)
                continue;
            StoreNames& kept = names[file];
            ++kept.inStore;
            kept.inAll = std::uint64_t(st.st_nlink);
        }
    };
    for (const std::string& run : EntriesOf(store.fd, true)) {
        if (run.rfind(OldPrefix, 0) != 0 && run.rfind(RunPrefix, 0) != 0 && run != RunName)
            continue;
        Fd fd(openat(store.fd, run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd < 0)
            continue;
        count(fd.fd);
        for (const std::string& shard : EntriesOf(fd.fd, true)) {
            Fd inner(openat(fd.fd, shard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.fd >= 0)
                count(inner.fd);
        }
    }
    return names;
}

void RemoveRunsLeftAside() { StartRemovingOldRuns(OpenStore(UndoStoreDirectory(), false), false); }

void FinishEmptyingAtEnd() { WaitOnRemover(nullptr, false, EndWait); }

void FinishEmptying() { WaitOnRemover(nullptr, true); }

namespace {

const char NotesName[] = ".changes";
const char NotesTemp[] = ".changes.new";

} // namespace

bool KeepRunNotes(const NotesWriter& writeNotes, Text* refused)
{
    // Where the run kept nothing, the store holds another run's record, or none.
    if (!gKeepingOn)
        return true;
    const std::string directory = RunDirectoryOf(UndoStoreDirectory());
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return errno == ENOENT;
    // A device, FIFO or socket in the place of either is none of ours: it
    // is neither written, renamed over nor removed.
    for (const char* name : { NotesName, NotesTemp }) {
        struct stat st { };
        if (fstatat(store.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsSpecialFile(st.st_mode)) {
            if (refused)
                *refused = StoreText(RunDirectoryOf(UndoStoreDirectory()) + "/" + name) + u" "
                    + SpecialFileText(st.st_mode);
            errno = EEXIST;
            return false;
        }
    }
    int failed = 0;
    {
        Replacement notes(store.fd, true);
        if (!notes.MakeNamed(NotesTemp, 0600))
            return false;
        const std::string host = directory + "/" + NotesTemp;
        try {
            writeNotes([&](std::string_view bytes) {
                if (!failed)
                    CheckFault(FaultStep::Write, host);
                for (std::size_t at = 0; !failed && at < bytes.size();) {
                    const ssize_t put = write(notes.Fd(), bytes.data() + at, bytes.size() - at);
                    if (put < 0 && errno == EINTR)
                        continue;
                    if (put <= 0)
                        failed = put < 0 ? errno : ENOSPC;
                    else
                        at += std::size_t(put);
                }
            });
        } catch (const std::bad_alloc&) {
            failed = ENOMEM;
        } catch (const TessError&) {
            failed = EIO;
        }
        if (!failed && fsync(notes.Fd()) != 0)
            failed = errno;
        if (!failed && !notes.Commit(NotesName))
            failed = errno;
    }
    if (failed) {
        errno = failed;
        return false;
    }
    return true;
}

bool RunNotesKept()
{
    Fd store(OpenRun(UndoStoreDirectory()));
    struct stat st { };
    return store.fd >= 0 && fstatat(store.fd, NotesName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// The notes kept in the run's directory `runFd`, whose host path is `directory`.
NotesRead ReadNotesIn(int runFd, const std::string& directory,
    const std::function<void(const NotesGetter& get, std::uint64_t size)>& read)
{
    NotesRead out;
    out.path = directory + "/" + NotesName;
    Fd run(runFd);
    if (run.fd < 0) {
        out.error = errno;
        return out;
    }
    Fd file(openat(run.fd, NotesName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    if (file.fd < 0) {
        out.error = errno;
        if (out.error == ELOOP)
            out.status = NotesRead::Link;
        return out;
    }
    if (fstat(file.fd, &st) != 0) {
        out.error = errno;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.status = NotesRead::NotPlain;
        return out;
    }
    int failed = 0;
    read(
        [&](char* into, std::size_t most) -> std::size_t {
            while (!failed) {
                const ssize_t got = ::read(file.fd, into, most);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    failed = errno;
                return got > 0 ? std::size_t(got) : 0;
            }
            return 0;
        },
        std::uint64_t(st.st_size));
    if (failed) {
        out.error = failed;
        return out;
    }
    out.status = NotesRead::Read;
    return out;
}

} // namespace

NotesRead ReadRunNotes(const std::function<void(const NotesGetter& get, std::uint64_t size)>& read)
{
    const std::string store = UndoStoreDirectory();
    return ReadNotesIn(OpenRun(store), RunDirectoryOf(store), read);
}

NotesRead ReadNotesOfRun(std::uint64_t number,
    const std::function<void(const NotesGetter& get, std::uint64_t size)>& read)
{
    const std::string store = UndoStoreDirectory();
    Fd root(OpenStore(store, false));
    if (root.fd >= 0)
        for (const RunPlace& place : RunsOf(root.fd))
            if (place.number == number)
                return ReadNotesIn(OpenPrivate(root.fd, place.name.c_str(), false),
                    store + "/" + place.name, read);
    NotesRead out;
    out.error = ENOENT;
    out.path = store + "/" + RunPrefix + std::to_string(number) + "/" + NotesName;
    return out;
}
