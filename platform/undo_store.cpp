#include "platform/undo_store.h"

#include "platform/errors.h"
#include "platform/metadata.h"
#include "platform/path_parts.h"
#include "platform/posix_support.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// The store holds the last run in its directory ".run", of hidden files so
// that a run over the home never rewrites them: ".record", which lists what
// was kept, and ".kN", the old self of the Nth file kept, a hard link where
// the store shares the file's file system, else a copy with its metadata.
// A new run renames the one before to ".old-XXXXXX", which a thread of its
// own then removes: freeing the old files' blocks is what takes the time,
// and the run need not wait for it.
//
// The record is a header line, then one entry a file, appended in one write
// each before the file's rename:
//   K N oldDev oldIno newDev newIno newSize mtimeSec mtimeNsec hostLength shownLength
//   <host path><path as shown>
// and marks: "X N" (its rename failed), "R N" (restored, or found never
// replaced), "U" (Undo went through the whole run). An entry cut short by a
// kill is no entry.

namespace {

const char RecordName[] = ".record";
const char RecordHeader[] = "tessaline undo record 1\n";
// Names the temporary file of a restore, for the next look at the store.
const char RestoreNoteName[] = ".restoring";

bool gKeepingOn = true;

// The state of a run that keeps: set by BeginKeeping while no worker runs,
// then shared by the workers under gStoreMutex.
struct Keeping {
    bool active = false;
    bool started = false; // the run before put aside and the record begun
    std::string store;
    std::string directory; // of this run
    int storeFd = -1;
    dev_t storeDev = 0;
    int recordFd = -1;
    std::uint64_t lastNumber = 0;
};
Keeping gKeeping;
std::mutex gStoreMutex;

std::string KeptName(std::uint64_t number) { return ".k" + std::to_string(number); }

Text StoreText(const std::string& host) { return FromUtf8(host); }

[[noreturn]] void RaiseNotKept(const Text& target, const Text& why)
{
    RaiseAccessError(target,
        u"was left as it was, as its old content could not be kept for Undo (" + why + u")");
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
            // Several at once: each unlink waits mostly on the file system's
            // journal, and those waits overlap.
            const std::vector<std::string> names = EntriesOf(fd, false);
            std::vector<std::thread> removers;
            for (std::size_t t = 0; t < RemovingThreads; ++t)
                removers.emplace_back([&names, fd, t] {
                    for (std::size_t i = t; i < names.size(); i += RemovingThreads)
                        unlinkat(fd, names[i].c_str(), 0);
                });
            for (std::thread& r : removers)
                r.join();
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
    std::thread thread;
    ~Emptying()
    {
        if (thread.joinable())
            thread.detach();
    }
};
Emptying gEmptying;

void Append(int recordFd, const std::string& entry, const Text& shown)
{
    // One write an entry, so that a kill leaves each whole or cut at its end.
    ssize_t put = write(recordFd, entry.data(), entry.size());
    if (put != ssize_t(entry.size()))
        RaiseErrno(put < 0 ? errno : ENOSPC, shown);
}

// Puts the run before aside and begins the record: under the mutex.
void StartStore(const Text& target)
{
    const std::string root = gKeeping.store;
    auto refuse = [&](const std::string& where) {
        RaiseNotKept(target, StoreText(where) + u": " + FromUtf8(SystemErrorText(errno)));
    };
    RemoveNotedTemporary(gKeeping.directory + "/" + RestoreNoteName);
    Fd store(OpenStore(root, true));
    if (store.fd < 0)
        refuse(root);
    // The record goes first, so that nothing is left that names what is gone.
    if (unlinkat(store.fd, (std::string(RunName) + "/" + RecordName).c_str(), 0) != 0
        && errno != ENOENT && errno != ENOTDIR)
        refuse(gKeeping.directory);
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
    Append(record.fd, RecordHeader, target);
    struct stat st { };
    fstat(run.fd, &st);
    gKeeping.storeDev = st.st_dev;
    gKeeping.storeFd = std::exchange(run.fd, -1);
    gKeeping.recordFd = std::exchange(record.fd, -1);
    gKeeping.started = true;
    // One thread removes: one still at work takes this run before too.
    if (!gRemoving) {
        if (gEmptying.thread.joinable())
            gEmptying.thread.join();
        int forThread = dup(store.fd);
        if (forThread >= 0) {
            gRemoving = true;
            gEmptying.thread = std::thread(RemoveOldRuns, forThread);
        }
    }
}

// A copy of the old file in the store, with all it has besides its content
// and its times.
void CopyIntoStore(int oldFd, const struct stat& old, const std::string& name, const Text& target)
{
    const std::string host = gKeeping.directory + "/" + name;
    Fd copy(openat(gKeeping.storeFd, name.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.fd < 0)
        RaiseErrno(errno, StoreText(host));
    try {
        if (lseek(oldFd, 0, SEEK_SET) != 0)
            RaiseErrno(errno, target);
        CopyContents(oldFd, copy.fd, host, StoreText(host));
        TakeOverMetadata(oldFd, old, copy.fd, host, StoreText(host));
        const timespec times[2] = { old.st_atim, old.st_mtim };
        if (futimens(copy.fd, times) != 0)
            RaiseErrno(errno, StoreText(host));
        copy.Close(host, StoreText(host));
    } catch (...) {
        unlinkat(gKeeping.storeFd, name.c_str(), 0);
        throw;
    }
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
    std::string host;
    std::string shown;
    bool settled = false; // restored, or its rename failed
};

struct Record {
    std::vector<Entry> entries;
    bool undone = false;
};

bool ReadWhole(int fd, std::string& bytes)
{
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, std::size_t(got));
    }
}

// What the record holds; an entry cut short at its end is left out.
Record ReadRecord(int storeFd)
{
    Record record;
    Fd fd(openat(storeFd, RecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string bytes;
    if (fd.fd < 0 || !ReadWhole(fd.fd, bytes) || bytes.rfind(RecordHeader, 0) != 0)
        return record;
    std::vector<std::size_t> byNumber; // index into entries, by number
    std::size_t at = std::strlen(RecordHeader);
    while (at < bytes.size()) {
        std::size_t eol = bytes.find('\n', at);
        if (eol == std::string::npos)
            break;
        const std::string line = bytes.substr(at, eol - at);
        at = eol + 1;
        if (line == "U") {
            record.undone = true;
            continue;
        }
        if (line.size() > 2 && (line[0] == 'R' || line[0] == 'X') && line[1] == ' ') {
            std::uint64_t n = std::strtoull(line.c_str() + 2, nullptr, 10);
            if (n < byNumber.size() && byNumber[n] != SIZE_MAX)
                record.entries[byNumber[n]].settled = true;
            continue;
        }
        Entry e;
        std::size_t hostLength = 0, shownLength = 0;
        if (std::sscanf(line.c_str(),
                "K %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNd64
                " %" SCNd64 " %zu %zu",
                &e.number, &e.oldDev, &e.oldIno, &e.newDev, &e.newIno, &e.newSize, &e.mtimeSec,
                &e.mtimeNsec, &hostLength, &shownLength)
            != 10)
            break;
        if (bytes.size() - at < hostLength + shownLength + 1
            || bytes[at + hostLength + shownLength] != '\n' || e.number == 0
            || e.number > (1u << 30))
            break;
        e.host = bytes.substr(at, hostLength);
        e.shown = bytes.substr(at + hostLength, shownLength);
        at += hostLength + shownLength + 1;
        if (byNumber.size() <= e.number)
            byNumber.resize(e.number + 1, SIZE_MAX);
        byNumber[e.number] = record.entries.size();
        record.entries.push_back(std::move(e));
    }
    return record;
}

bool HasPending(const Record& record)
{
    if (record.undone)
        return false;
    for (const Entry& e : record.entries)
        if (!e.settled)
            return true;
    return false;
}

bool SameAsLeft(const struct stat& now, const Entry& e)
{
    return S_ISREG(now.st_mode) && std::uint64_t(now.st_dev) == e.newDev
        && std::uint64_t(now.st_ino) == e.newIno && std::int64_t(now.st_size) == e.newSize
        && std::int64_t(now.st_mtim.tv_sec) == e.mtimeSec
        && std::int64_t(now.st_mtim.tv_nsec) == e.mtimeNsec;
}

// One file put back in one step: its old self, linked or copied into a
// temporary name beside it, then renamed over it.
UndoStep RestoreOne(int storeFd, const std::string& storeDir, const Entry& e)
{
    UndoStep step;
    step.path = FromUtf8(e.shown);
    const std::string name = e.host.substr(e.host.rfind('/') + 1);
    const std::string parent = HostParentOf(e.host);
    Fd dir(OpenPathInSteps(parent));
    struct stat now { };
    if (dir.fd < 0 || fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            step.kind = UndoStep::Failed;
            step.why = FromUtf8(SystemErrorText(errno));
            return step;
        }
        step.kind = UndoStep::ChangedSince;
        step.why = u"is no longer there; nothing was put in its place";
        return step;
    }
    if (std::uint64_t(now.st_dev) == e.oldDev && std::uint64_t(now.st_ino) == e.oldIno) {
        step.kind = UndoStep::NeverReplaced;
        return step;
    }
    if (!SameAsLeft(now, e)) {
        step.kind = UndoStep::ChangedSince;
        step.why = u"was changed since the run (its size, time or inode differs); left as it is";
        return step;
    }
    const std::string keptName = KeptName(e.number);
    Fd kept(openat(storeFd, keptName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat keptStat { };
    if (kept.fd < 0 || fstat(kept.fd, &keptStat) != 0) {
        step.kind = UndoStep::Failed;
        step.why = u"its old content is no longer in the undo store";
        return step;
    }
    const std::string note = storeDir + "/" + RestoreNoteName;
    std::string temp;
    try {
        // A link where the store shares the file's file system, else a copy
        // with all the old self had besides its content.
        const bool sameFileSystem = keptStat.st_dev == now.st_dev;
        for (int attempt = 0;; ++attempt) {
            temp.clear();
            if (attempt == 100)
                RaiseErrno(EEXIST, step.path);
            temp = TemporaryName();
            WriteMoveNote(note, parent + "/" + temp, step.path);
            if (sameFileSystem && linkat(storeFd, keptName.c_str(), dir.fd, temp.c_str(), 0) == 0)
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
            CopyContents(kept.fd, copy.fd, host, step.path);
            TakeOverMetadata(kept.fd, keptStat, copy.fd, host, step.path);
            const timespec times[2] = { keptStat.st_atim, keptStat.st_mtim };
            if (futimens(copy.fd, times) != 0)
                RaiseErrno(errno, step.path);
            copy.Close(host, step.path);
            break;
        }
        // Looked at again just before: an edit meanwhile is kept, not lost.
        if (fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameAsLeft(now, e)) {
            unlinkat(dir.fd, temp.c_str(), 0);
            unlink(note.c_str());
            step.kind = UndoStep::ChangedSince;
            step.why
                = u"was changed since the run (its size, time or inode differs); left as it is";
            return step;
        }
        CheckFault(FaultStep::Rename, e.host);
        if (renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0)
            RaiseErrno(errno, step.path);
    } catch (const TessError& failure) {
        if (!temp.empty())
            unlinkat(dir.fd, temp.c_str(), 0);
        unlink(note.c_str());
        step.kind = UndoStep::Failed;
        step.why = failure.Description;
        return step;
    }
    unlink(note.c_str());
    step.kind = UndoStep::Restored;
    return step;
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

void BeginKeeping()
{
    std::lock_guard<std::mutex> lock(gStoreMutex);
    gKeeping = Keeping();
    gKeeping.active = gKeepingOn;
    gKeeping.store = UndoStoreDirectory();
    gKeeping.directory = RunDirectoryOf(gKeeping.store);
}

void EndKeeping()
{
    std::lock_guard<std::mutex> lock(gStoreMutex);
    // A kill loses nothing written; this is for the machine going down.
    if (gKeeping.recordFd >= 0) {
        fsync(gKeeping.recordFd);
        close(gKeeping.recordFd);
    }
    if (gKeeping.storeFd >= 0) {
        fsync(gKeeping.storeFd);
        close(gKeeping.storeFd);
    }
    gKeeping = Keeping();
}

std::uint64_t KeepOldFile(
    int oldFd, const struct stat& old, int newFd, const std::string& hostTarget, const Text& target)
{
    std::uint64_t number;
    {
        std::lock_guard<std::mutex> lock(gStoreMutex);
        if (!gKeeping.active)
            return 0;
        if (!gKeeping.started)
            StartStore(target);
        number = ++gKeeping.lastNumber;
    }
    const std::string name = KeptName(number);
    bool linked = false;
    if (old.st_dev == gKeeping.storeDev) {
        // The old file itself, by its descriptor: never another file that
        // took its name meanwhile.
        static const bool canName = access("/proc/self/fd", X_OK) == 0;
        if (canName) {
            const std::string self = "/proc/self/fd/" + std::to_string(oldFd);
            linked
                = linkat(AT_FDCWD, self.c_str(), gKeeping.storeFd, name.c_str(), AT_SYMLINK_FOLLOW)
                == 0;
        }
    }
    try {
        // Another file system, or a link refused: a copy.
        if (!linked)
            CopyIntoStore(oldFd, old, name, target);
        struct stat left { };
        if (fstat(newFd, &left) != 0)
            RaiseErrno(errno, target);
        char head[256];
        std::snprintf(head, sizeof head,
            "K %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64
            " %" PRId64 " %zu %zu\n",
            number, std::uint64_t(old.st_dev), std::uint64_t(old.st_ino),
            std::uint64_t(left.st_dev), std::uint64_t(left.st_ino), std::int64_t(left.st_size),
            std::int64_t(left.st_mtim.tv_sec), std::int64_t(left.st_mtim.tv_nsec),
            hostTarget.size(), ToUtf8(target).size());
        std::string entry = head + hostTarget + ToUtf8(target) + "\n";
        std::lock_guard<std::mutex> lock(gStoreMutex);
        Append(gKeeping.recordFd, entry, target);
    } catch (const TessError& e) {
        unlinkat(gKeeping.storeFd, name.c_str(), 0);
        if (e.Description.find(u"could not be kept for Undo") != Text::npos)
            throw;
        RaiseNotKept(target, e.Description);
    }
    return number;
}

void DropKept(std::uint64_t kept)
{
    if (kept == 0)
        return;
    std::lock_guard<std::mutex> lock(gStoreMutex);
    unlinkat(gKeeping.storeFd, KeptName(kept).c_str(), 0);
    const std::string mark = "X " + std::to_string(kept) + "\n";
    if (write(gKeeping.recordFd, mark.data(), mark.size()) < 0) {
        // The rename's own failure is what is told; a record left without
        // this mark counts the file as never replaced, which it is.
    }
}

void FinishEmptying()
{
    std::lock_guard<std::mutex> lock(gStoreMutex);
    if (gEmptying.thread.joinable())
        gEmptying.thread.join();
}

bool UndoAvailable()
{
    const std::string directory = RunDirectoryOf(UndoStoreDirectory());
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return false;
    RemoveNotedTemporary(directory + "/" + RestoreNoteName);
    return HasPending(ReadRecord(store.fd));
}

bool UndoLastRun(
    const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done)
{
    const std::string directory = RunDirectoryOf(UndoStoreDirectory());
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return true;
    RemoveNotedTemporary(directory + "/" + RestoreNoteName);
    Record record = ReadRecord(store.fd);
    if (!HasPending(record))
        return true;
    Fd marks(openat(store.fd, RecordName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    auto mark = [&](const std::string& line) {
        if (marks.fd >= 0 && write(marks.fd, line.data(), line.size()) < 0) {
            // Without its mark a restored file is found restored next time
            // (its inode is the old one) or, for a copy, left and told.
        }
    };
    std::set<std::string> stillKept; // old selves of the files left alone
    for (const Entry& e : record.entries) {
        if (e.settled)
            continue;
        if (stop()) {
            if (marks.fd >= 0)
                fsync(marks.fd);
            return false;
        }
        UndoStep step = RestoreOne(store.fd, directory, e);
        if (step.kind == UndoStep::Restored || step.kind == UndoStep::NeverReplaced) {
            unlinkat(store.fd, KeptName(e.number).c_str(), 0);
            mark("R " + std::to_string(e.number) + "\n");
        } else
            stillKept.insert(KeptName(e.number));
        done(step);
    }
    mark("U\n");
    if (marks.fd >= 0)
        fsync(marks.fd);
    // Whatever else is there (an old self kept just before a kill, never
    // recorded) goes.
    for (const std::string& name : EntriesOf(store.fd, false))
        if (name.rfind(".k", 0) == 0 && !stillKept.count(name))
            unlinkat(store.fd, name.c_str(), 0);
    return true;
}
