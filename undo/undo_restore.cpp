// Undo of the store's run: each file put back in one step, and the old
// selves read for the changes window.
#include "undo/undo_store.h"

#include "files/metadata.h"
#include "files/path_parts.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/replacement.h"
#include "files/walk.h"
#include "text/errors.h"
#include "undo/store_layout.h"
#include "undo/undo_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace UndoStore;

namespace {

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

// The note in the store of the temporary file a restore makes beside its
// target, made for each and removed once the rename is done or not.
class RestoreNote final : public TemporaryNote {
public:
    explicit RestoreNote(std::string path)
        : path_(std::move(path))
    {
    }
    void Name(const std::string& temp, const struct stat*, const Text& shown) override
    {
        WriteMoveNote(path_, temp, shown);
    }
    void Clear() const override { unlink(path_.c_str()); }

private:
    const std::string path_;
};

// One file put back in one step: its old self, linked or copied into a
// temporary name beside it, then renamed over it. The walk over the run's
// directory is begun.
UndoStep RestoreOne(int storeFd, const std::string& storeDir, const Record& record, const Entry& e,
    std::vector<char>& buffer)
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
        if (file.fd < 0 || fstat(file.fd, &opened) != 0 || !HashOfContent(file.fd, hash, buffer))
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
    RestoreNote note(storeDir + "/" + RestoreNoteName);
    try {
        // A link where the store shares the file's file system, else a copy
        // with all the old self had besides its content. The link is of
        // the file opened, never of what took its name meanwhile.
        static const bool canName = access("/proc/self/fd", X_OK) == 0;
        const std::string self = "/proc/self/fd/" + std::to_string(kept.fd);
        const bool sameFileSystem = !e.packed && keptStat.st_dev == now.st_dev;
        Replacement back(dir.fd, true, &note);
        back.MakeTemporary(parent, step.path, [&](const std::string& temp) {
            if (sameFileSystem
                && (canName
                           ? linkat(AT_FDCWD, self.c_str(), dir.fd, temp.c_str(), AT_SYMLINK_FOLLOW)
                           : linkat(keptDir, keptName.c_str(), dir.fd, temp.c_str(), 0))
                    == 0)
                return Replacement::Linked;
            if (sameFileSystem && errno == EEXIST)
                return -1;
            return openat(
                dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (back.Fd() >= 0) {
            const int copy = back.Fd();
            const std::string host = parent + "/" + back.Name();
            MakePrivate(copy, step.path);
            timespec times[2] = { keptStat.st_atim, keptStat.st_mtim };
            if (e.packed) {
                CopyPacked(kept.fd, e, copy, host, step.path);
                GiveRecordedMetadata(copy, e, step.path);
                times[0] = { time_t(e.atimeSec), long(e.atimeNsec) };
                times[1] = { time_t(e.oldMtimeSec), long(e.oldMtimeNsec) };
            } else {
                CopyContents(kept.fd, copy, host, step.path);
                TakeOverMetadata(kept.fd, keptStat, copy, host, step.path);
            }
            if (futimens(copy, times) != 0)
                RaiseErrno(errno, step.path);
            back.CloseOutput(host, step.path);
        }
        // Looked at again just before: an edit meanwhile is kept, not lost.
        struct stat last { };
        if (fstatat(dir.fd, name.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0 || !SameAsLeft(last, e)
            || !SameChange(last, now))
            return ended(UndoStep::ChangedSince, ChangedSinceText);
        CheckFault(FaultStep::Rename, e.host);
        if (!back.Commit(name))
            RaiseErrno(errno, step.path);
    } catch (const TessError& failure) {
        return ended(UndoStep::Failed, failure.Description);
    }
    step.kind = UndoStep::Restored;
    return step;
}

} // namespace

bool UndoAvailable()
{
    const std::string directory = RunDirectoryOf(UndoStoreDirectory());
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return false;
    RemoveRestoreLeftover(store.fd, directory);
    // A large run's record is not held whole to tell whether it can be undone.
    Record record;
    const bool pending = RecordPending(store.fd, record);
    if (record.status != Record::Good)
        return record.status != Record::None && !Told(record);
    return pending;
}

bool UndoLastRun(
    const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done)
{
    const std::string directory = RunDirectoryOf(UndoStoreDirectory());
    Fd store(OpenRun(UndoStoreDirectory()));
    if (store.fd < 0)
        return true;
    if (!RemoveRestoreLeftover(store.fd, directory)) {
        // Each restore notes its temporary file there: none is made.
        struct stat st { };
        fstatat(store.fd, RestoreNoteName, &st, AT_SYMLINK_NOFOLLOW);
        UndoStep step;
        step.kind = UndoStep::Refused;
        step.path = StoreText(directory + "/" + RestoreNoteName);
        step.why = SpecialFileText(st.st_mode) + u"; nothing was restored or removed";
        done(step);
        return true;
    }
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
    const TreeWalk walk(record.haveTree ? record.tree : std::string(), record.treeThroughLink);
    WalkSteps steps;
    std::optional<WalkGoing> going;
    if (record.haveTree)
        going.emplace(walk, steps);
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
    std::vector<char> buffer; // of the hash of each file's content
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
            step = RestoreOne(store.fd, directory, record, e, buffer);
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
        // A device, FIFO or socket there is none of the store's: it stays,
        // and is told unless it was told as a file's old self.
        mode_t mode = 0;
        const std::string special = SpecialEntryOf(store.fd, mode);
        if (!special.empty() && !named.count(special.substr(special.rfind('/') + 1))) {
            UndoStep step;
            step.kind = UndoStep::Noted;
            step.path = StoreText(directory + "/" + special);
            step.why = SpecialFileText(mode);
            done(step);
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
