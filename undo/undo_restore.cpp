// Undo of the store's run: each file put back in one step, and the old
// selves read for the changes window.
#include "undo/undo_store.h"

#include "files/metadata.h"
#include "files/path_parts.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/replacement.h"
#include "files/walk.h"
#include "text/content_hash.h"
#include "text/errors.h"
#include "undo/run_history.h"
#include "undo/run_store.h"
#include "undo/store_layout.h"
#include "undo/undo_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// A packed file's bytes, read from its pack a piece at a time and handed to
// `put`; 0 at their end, else the errno (EIO where the pack ends first).
int ReadPacked(int pack, const Entry& e, const std::function<void(const char*, std::size_t)>& put)
{
    char buffer[64 * 1024];
    for (std::int64_t done = 0; done < e.packLength;) {
        const ssize_t got = pread(pack, buffer,
            std::size_t(std::min<std::int64_t>(e.packLength - done, sizeof buffer)),
            off_t(e.packAt + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : EIO;
        put(buffer, std::size_t(got));
        done += got;
    }
    return 0;
}

// A packed file's bytes, from its pack into `to`.
void CopyPacked(int pack, const Entry& e, int to, const std::string& host, const Text& shown)
{
    CheckFault(FaultStep::Copy, host);
    const int err = ReadPacked(
        pack, e, [&](const char* bytes, std::size_t n) { WriteAll(to, bytes, n, host, shown); });
    if (err != 0)
        RaiseErrno(err, shown);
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

// What a pass over a run's record has at hand for each file.
struct Pass {
    int runFd = -1;
    std::string directory; // of the run, for what is told
    const Record* record = nullptr;
    std::vector<Fd>* shards = nullptr;
    dev_t runDev = 0;
    std::vector<char> buffer; // of the hash of each file's content
    // Why a file is not as the run (or its Undo) left it, where a later run
    // changed it; empty where none did.
    std::function<Text(const std::string& host)> changedBy;
    std::function<void(const std::string& payload)> mark;
};

// The subdirectory of the kept file `number`, made where it is gone; the
// run's top for a run kept before there were any.
int KeptDirOf(Pass& p, std::uint64_t number, bool make)
{
    Fd& shard = (*p.shards)[number % StoreShards];
    if (shard.fd < 0 && make)
        shard.fd = OpenPrivate(p.runFd, ShardName(number).c_str(), true);
    return shard.fd >= 0 ? shard.fd : p.runFd;
}

// The name of what an Undo keeps of the file the run left, for its Redo.
std::string RedoName(std::uint64_t number) { return ".r" + std::to_string(number); }

// The hash of a packed old self's bytes.
bool HashOfPacked(int pack, const Entry& e, std::string& hash)
{
    ContentHash h;
    if (ReadPacked(pack, e, [&h](const char* bytes, std::size_t n) { h.Add(bytes, n); }) != 0)
        return false;
    hash = HexOf(h.Done());
    return true;
}

// The file as it stands (`current`, open) kept in the run's directory
// before the swap puts the other self in its place: by an Undo, the file as
// the run left it, for a Redo (`.rN`); by a Redo, the old self, for the
// Undo after it (`.kN`), where that Undo's link took it out of the store. A
// link where the store shares its file system, else a copy with all it has
// besides its content.
void KeepCurrent(
    Pass& p, const Entry& e, bool redo, int current, const struct stat& st, const Text& shown)
{
    const int dir = KeptDirOf(p, e.number, true);
    const std::string name = redo ? KeptName(e.number) : RedoName(e.number);
    const std::string host = p.directory + "/" + ShardName(e.number) + "/" + name;
    struct stat had { };
    if (fstatat(dir, name.c_str(), &had, AT_SYMLINK_NOFOLLOW) == 0) {
        if (IsSpecialFile(had.st_mode) || S_ISDIR(had.st_mode))
            RaiseAccessError(StoreText(host), SpecialFileText(had.st_mode), ErrorKind::Other);
        // An old self still kept (a copy put back through another copy)
        // is the file's content as it is now, checked by its hash.
        if (redo || (had.st_dev == st.st_dev && had.st_ino == st.st_ino))
            return;
        unlinkat(dir, name.c_str(), 0);
    }
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    if (st.st_dev == p.runDev && canName) {
        const std::string self = "/proc/self/fd/" + std::to_string(current);
        if (linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return;
    }
    Fd copy(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        st.st_mode & 0777));
    if (copy.fd < 0)
        RaiseErrno(errno, StoreText(host));
    try {
        if (lseek(current, 0, SEEK_SET) != 0)
            RaiseErrno(errno, shown);
        CheckFault(FaultStep::Copy, host);
        CopyContents(current, copy.fd, host, StoreText(host));
        TakeOverMetadata(current, st, copy.fd, host, StoreText(host));
        const timespec times[2] = { st.st_atim, st.st_mtim };
        if (futimens(copy.fd, times) != 0)
            RaiseErrno(errno, StoreText(host));
        copy.Close(host, StoreText(host));
    } catch (...) {
        unlinkat(dir, name.c_str(), 0);
        throw;
    }
}

// The kept file (`kept`, with `keptStat`; a pack's bytes where `packed`)
// put in the place of `name` in `dir` in one step: linked or copied into a
// temporary name beside it, then renamed over it, once the file is seen
// unchanged since `now`: false where it changed meanwhile, and is left.
bool PutBack(Pass& p, int dir, const std::string& parent, const std::string& name,
    const Text& shown, const struct stat& now, int kept, const struct stat& keptStat,
    const Entry* packed, const std::string& hostTarget)
{
    RestoreNote note(p.directory + "/" + RestoreNoteName);
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(kept);
    const bool sameFileSystem = !packed && keptStat.st_dev == now.st_dev;
    Replacement back(dir, true, &note);
    back.MakeTemporary(parent, shown, [&](const std::string& temp) {
        if (sameFileSystem && canName
            && linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return Replacement::Linked;
        if (sameFileSystem && canName && errno == EEXIST)
            return -1;
        return openat(
            dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (back.Fd() >= 0) {
        const int copy = back.Fd();
        const std::string host = parent + "/" + back.Name();
        MakePrivate(copy, shown);
        timespec times[2] = { keptStat.st_atim, keptStat.st_mtim };
        if (packed) {
            CopyPacked(kept, *packed, copy, host, shown);
            GiveRecordedMetadata(copy, *packed, shown);
            times[0] = { time_t(packed->atimeSec), long(packed->atimeNsec) };
            times[1] = { time_t(packed->oldMtimeSec), long(packed->oldMtimeNsec) };
        } else {
            if (lseek(kept, 0, SEEK_SET) != 0)
                RaiseErrno(errno, shown);
            CopyContents(kept, copy, host, shown);
            TakeOverMetadata(kept, keptStat, copy, host, shown);
        }
        if (futimens(copy, times) != 0)
            RaiseErrno(errno, shown);
        back.CloseOutput(host, shown);
    }
    // Looked at again just before: an edit meanwhile is kept, not lost.
    struct stat last { };
    if (fstatat(dir, name.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0 || last.st_ino != now.st_ino
        || last.st_dev != now.st_dev || last.st_size != now.st_size || !SameChange(last, now))
        return false;
    CheckFault(FaultStep::Rename, hostTarget);
    if (!back.Commit(name))
        RaiseErrno(errno, shown);
    return true;
}

// One file of the run swapped in one step: by an Undo its old self put
// back, the file as the run left it kept first; by a Redo that kept file
// put back. Each only where the file is as the run (or the Undo) left it,
// by its size and content; the mark that tells where it stands is in
// `markKind` (0 for none: tried again the next time). The walk over the
// run's directory is begun.
UndoStep SwapOne(Pass& p, const Entry& e, bool redo, char& markKind)
{
    const Record& record = *p.record;
    UndoStep step;
    step.path = FromUtf8(e.shown);
    markKind = 'L';
    auto ended = [&](UndoStep::Kind kind, const Text& why) {
        step.kind = kind;
        step.why = why;
        if (kind == UndoStep::Failed)
            markKind = 0;
        return step;
    };
    const Text outside = OutsideTree(record, e);
    if (!outside.empty())
        return ended(UndoStep::Refused, outside);
    const std::string name = e.host.substr(e.host.rfind('/') + 1);
    const std::string parent = HostParentOf(e.host);
    auto changedSince = [&] {
        const Text by = p.changedBy ? p.changedBy(e.host) : Text();
        if (by.empty())
            return ended(UndoStep::ChangedSince, ChangedSinceText);
        // A later run holds it: tried again once that run is undone.
        step.kind = UndoStep::ChangedSince;
        step.why = by;
        markKind = 0;
        return step;
    };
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
    if (!redo && e.oldHash.empty() && std::uint64_t(now.st_dev) == e.oldDev
        && std::uint64_t(now.st_ino) == e.oldIno) {
        markKind = 'X';
        step.kind = UndoStep::NeverReplaced;
        return step;
    }
    if (!S_ISREG(now.st_mode))
        return changedSince();
    // Its size and content, wherever it lies now: an Undo or Redo of
    // another run that went through a copy gave it another inode and time.
    Fd file(openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened { };
    if (file.fd < 0 || fstat(file.fd, &opened) != 0)
        return ended(UndoStep::Failed, FromUtf8(SystemErrorText(errno)));
    const bool mayBeNew = e.hash.empty() ? SameAsLeft(opened, e) : opened.st_size == e.newSize;
    const bool mayBeOld = !e.oldHash.empty() && opened.st_size == e.oldSize;
    std::string hash;
    if ((mayBeOld || (mayBeNew && !e.hash.empty())) && !HashOfContent(file.fd, hash, p.buffer))
        return ended(UndoStep::Failed, FromUtf8(SystemErrorText(errno)));
    struct stat after { };
    if (fstat(file.fd, &after) != 0 || !SameChange(opened, after) || after.st_ino != now.st_ino
        || !S_ISREG(opened.st_mode))
        return changedSince();
    const bool isNew = mayBeNew && (e.hash.empty() || hash == e.hash);
    const bool isOld = mayBeOld && hash == e.oldHash;
    const bool isSource = redo ? isOld : isNew;
    const bool isTarget = redo ? isNew : isOld;
    // What goes back: for an Undo the old self the run kept, in its
    // subdirectory (or the run's top, for a run kept before there were
    // any) or a pack; for a Redo what the Undo kept.
    const bool packed = !redo && e.packed;
    const std::string keptName = redo ? RedoName(e.number)
        : packed                      ? PackName(e.pack)
                                      : KeptName(e.number);
    const int keptDir = packed ? p.runFd : KeptDirOf(p, e.number, false);
    // A self put back by a link leaves the store, so that the tree's file
    // and the store never share one: an edit in place of the one cannot
    // reach the other, and the file has no name besides its own.
    auto leaveStore = [&](const struct stat& placed) {
        struct stat source { };
        if (!packed && fstatat(keptDir, keptName.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(source.st_mode) && source.st_dev == placed.st_dev
            && source.st_ino == placed.st_ino)
            unlinkat(keptDir, keptName.c_str(), 0);
    };
    if (!isSource && isTarget) {
        // Put back already, by a pass that ended before its mark.
        leaveStore(after);
        markKind = redo ? 'N' : 'R';
        step.kind = UndoStep::Restored;
        return step;
    }
    if (!isSource)
        return changedSince();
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
    if (packed && keptStat.st_size - e.packLength < e.packAt)
        return ended(UndoStep::Refused, NoLongerKeptText);
    try {
        if (!redo) {
            // What is put back, hashed once and marked before its rename,
            // so that the next look knows it put back whatever the kill.
            if (e.oldHash.empty()) {
                std::string oldHash;
                if (!(packed ? HashOfPacked(kept.fd, e, oldHash)
                             : HashOfContent(kept.fd, oldHash, p.buffer)))
                    return ended(UndoStep::Failed, FromUtf8(SystemErrorText(errno)));
                const std::int64_t oldSize = packed ? e.packLength : std::int64_t(keptStat.st_size);
                p.mark("O " + std::to_string(e.number) + " " + std::to_string(oldSize) + " "
                    + oldHash);
            }
        }
        // A packed old self stays in its pack: a Redo keeps nothing for it.
        if (!redo || !e.packed) {
            KeepCurrent(p, e, redo, file.fd, opened, step.path);
            // Its new name changed its status time: what the last look
            // compares with is as it is now.
            struct stat kept { };
            if (fstat(file.fd, &kept) != 0)
                RaiseErrno(errno, step.path);
            if (kept.st_size != opened.st_size || kept.st_mtim.tv_sec != opened.st_mtim.tv_sec
                || kept.st_mtim.tv_nsec != opened.st_mtim.tv_nsec)
                return changedSince();
            opened = kept;
        }
        if (!PutBack(p, dir.fd, parent, name, step.path, opened, kept.fd, keptStat,
                packed ? &e : nullptr, e.host))
            return changedSince();
        struct stat placed { };
        if (fstatat(dir.fd, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0)
            leaveStore(placed);
    } catch (const TessError& failure) {
        return ended(UndoStep::Failed, failure.Description);
    }
    markKind = redo ? 'N' : 'R';
    step.kind = UndoStep::Restored;
    return step;
}

// What a pass over a run ended with.
struct PassEnd {
    bool whole = true; // went through every file
    // A file that failed, or that a later run holds: tried again the next time.
    bool pending = false;
};

// Goes through the run in `runFd` (`directory` its host path), by an Undo
// or a Redo, each file in one step.
PassEnd PassOver(int runFd, const std::string& directory, bool redo,
    const std::function<Text(const std::string& host)>& changedBy,
    const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done)
{
    PassEnd end;
    if (!RemoveRestoreLeftover(runFd, directory)) {
        // Each restore notes its temporary file there: none is made.
        struct stat st { };
        fstatat(runFd, RestoreNoteName, &st, AT_SYMLINK_NOFOLLOW);
        UndoStep step;
        step.kind = UndoStep::Refused;
        step.path = StoreText(directory + "/" + RestoreNoteName);
        step.why = SpecialFileText(st.st_mode) + u"; nothing was restored or removed";
        done(step);
        end.pending = true;
        return end;
    }
    const Text recordShown = StoreText(directory + "/" + RecordName);
    Record record = ReadRecord(runFd);
    if (record.status != Record::Good) {
        if (record.status != Record::None && !Told(record)) {
            gToldRecords.insert({ record.dev, record.ino, int(record.status) });
            UndoStep step;
            step.kind = UndoStep::Refused;
            step.path = recordShown;
            step.why = RecordRefusal(record);
            done(step);
        }
        return end;
    }
    if (!redo && !HasPending(record))
        return end;
    Fd marks(openat(runFd, RecordName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat marksStat { };
    if (marks.fd >= 0
        && (fstat(marks.fd, &marksStat) != 0 || !S_ISREG(marksStat.st_mode)
            || marksStat.st_ino != record.ino)) {
        close(marks.fd);
        marks.fd = -1;
    }
    off_t length = marks.fd >= 0 ? marksStat.st_size : 0;
    Pass p;
    p.runFd = runFd;
    p.directory = directory;
    p.record = &record;
    p.changedBy = changedBy;
    struct stat runStat { };
    if (fstat(runFd, &runStat) == 0)
        p.runDev = runStat.st_dev;
    p.mark = [&](const std::string& payload) {
        // Whole or not at all. Without its mark a file put back is found so
        // next time, by its content (or, never replaced, its inode).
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
            runFd, ShardName(shard).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    p.shards = &shards;
    for (const Entry& e : record.entries) {
        if (e.damaged)
            damaged = true;
        const bool due = redo ? (!e.damaged && e.settled && !e.neverReplaced && !e.left)
                              : !(e.settled || e.left);
        if (!due || (redo && e.damaged))
            continue;
        if (stop()) {
            if (marks.fd >= 0)
                fsync(marks.fd);
            end.whole = false;
            return end;
        }
        UndoStep step;
        char markKind = 0;
        if (e.damaged) {
            step.kind = UndoStep::Refused;
            step.path = recordShown;
            step.why = u"holds a damaged entry at byte " + NumberText(double(e.at))
                + u"; the file it names was not restored, and what the store keeps for it stays "
                  u"there";
        } else
            step = SwapOne(p, e, redo, markKind);
        if (markKind != 0)
            p.mark(std::string(1, markKind) + " " + std::to_string(e.number));
        if (step.kind == UndoStep::Failed || (step.kind == UndoStep::ChangedSince && markKind == 0))
            end.pending = true;
        done(step);
    }
    p.mark(redo ? "W" : "U");
    if (marks.fd >= 0)
        fsync(marks.fd);
    // Whatever else is there (an old self kept just before a kill, never
    // recorded) goes; nothing where an entry could not be read, which may
    // be the one that names it. What the run kept of each file stays, for
    // the Undo after a Redo.
    if (!damaged && !redo) {
        std::set<std::string> named;
        std::set<std::uint32_t> packsHeld;
        for (const Entry& e : record.entries) {
            named.insert(KeptName(e.number));
            named.insert(RedoName(e.number));
            if (e.packed)
                packsHeld.insert(e.pack);
        }
        auto ours = [&named](const std::string& name) {
            return (name.rfind(".k", 0) == 0 || name.rfind(".r", 0) == 0) && !named.count(name)
                && name != RecordName;
        };
        for (const std::string& name : EntriesOf(runFd, false)) {
            std::uint32_t slot = 0;
            if ((name.rfind(".k", 0) == 0 && !named.count(name))
                || (IsPackName(name, slot) && !packsHeld.count(slot)))
                unlinkat(runFd, name.c_str(), 0);
        }
        for (std::uint64_t shard = 0; shard < StoreShards; ++shard) {
            const int fd = shards[shard].fd;
            if (fd < 0)
                continue;
            for (const std::string& name : EntriesOf(fd, false))
                if (ours(name))
                    unlinkat(fd, name.c_str(), 0);
            // Gone once empty; one that still keeps something stays.
            unlinkat(runFd, ShardName(shard).c_str(), AT_REMOVEDIR);
        }
        // A device, FIFO or socket there is none of the store's: it stays,
        // and is told unless it was told as a file's old self.
        mode_t mode = 0;
        const std::string special = SpecialEntryOf(runFd, mode);
        if (!special.empty() && !named.count(special.substr(special.rfind('/') + 1))) {
            UndoStep step;
            step.kind = UndoStep::Noted;
            step.path = StoreText(directory + "/" + special);
            step.why = SpecialFileText(mode);
            done(step);
        }
    }
    return end;
}

// The record of the newest run, where it cannot be read and was not told.
bool NewestRecordUntold(int storeFd)
{
    Fd run(OpenPrivate(storeFd, RunName, false));
    if (run.fd < 0)
        return false;
    Record record;
    RecordPending(run.fd, record);
    return record.status != Record::Good && record.status != Record::None && !Told(record);
}

// What the history tells of a run it cannot undo or redo.
void TellRun(
    const std::function<void(const UndoStep&)>& done, std::uint64_t number, const Text& why)
{
    UndoStep step;
    step.kind = UndoStep::Refused;
    step.path = u"run " + FromUtf8(std::to_string(number));
    step.why = why;
    done(step);
}

// Undo or Redo of run `number`, under the store's lock.
bool SwapRun(std::uint64_t number, bool redo, const std::function<bool()>& stop,
    const std::function<void(const UndoStep&)>& done)
{
    const std::string storeDir = UndoStoreDirectory();
    Fd store(OpenStore(storeDir, false));
    if (store.fd < 0) {
        TellRun(done, number, u"is not in the undo store");
        return false;
    }
    StoreLock lock(store.fd);
    const std::vector<RunPlace> places = RunsOf(store.fd);
    const auto place = std::find_if(
        places.begin(), places.end(), [number](const RunPlace& r) { return r.number == number; });
    if (place == places.end()) {
        TellRun(done, number, u"is not in the undo store");
        return false;
    }
    const std::string directory = storeDir + "/" + place->name;
    Fd run(OpenPrivate(store.fd, place->name.c_str(), false));
    if (run.fd < 0) {
        TellRun(done, number,
            u"cannot be opened in the undo store (" + FromUtf8(SystemErrorText(errno)) + u")");
        return false;
    }
    AboutRead about = ReadAbout(run.fd);
    if (about.status != AboutRead::Good) {
        // Kept before runs had descriptions, or its description is damaged:
        // how it stands is in its record, and it is given one now.
        about = AboutRead {};
        const Record record = ReadRecord(run.fd);
        if (record.status != Record::Good) {
            TellRun(
                done, number, u"its undo record cannot be read; nothing was restored or removed");
            return false;
        }
        about.about.number = number;
        if (record.haveTree)
            about.about.folder = FromUtf8(record.tree);
        struct stat st { };
        if (fstatat(run.fd, RecordName, &st, AT_SYMLINK_NOFOLLOW) == 0)
            about.about.madeAt = std::int64_t(st.st_mtim.tv_sec);
        for (const Entry& e : record.entries)
            if (!e.damaged && !e.neverReplaced)
                ++about.about.filesChanged;
        about.ended = true;
        about.state = HasPending(record) ? Kept : Undone;
    }
    about.about.number = number;
    const bool undone = about.state == Undone || about.state == Redoing;
    if (!redo && undone) {
        TellRun(done, number, u"is undone already; redo it first");
        return true;
    }
    if (redo && !undone) {
        TellRun(done, number, u"is not undone; there is nothing to redo");
        return true;
    }
    // Where a later run, not undone, changed a file since.
    bool looked = false;
    std::map<std::string, std::uint64_t> laterBy;
    auto changedBy = [&](const std::string& host) -> Text {
        if (!looked) {
            looked = true;
            for (const RunPlace& later : places) {
                if (later.number <= number)
                    continue;
                Fd fd(OpenPrivate(store.fd, later.name.c_str(), false));
                if (fd.fd < 0)
                    continue;
                const AboutRead a = ReadAbout(fd.fd);
                if (a.status == AboutRead::Good && a.state == Undone)
                    continue;
                const Record r = ReadRecord(fd.fd);
                for (const Entry& e : r.entries)
                    if (!e.damaged && !e.settled)
                        laterBy[e.host] = std::max(laterBy[e.host], later.number);
            }
        }
        const auto found = laterBy.find(host);
        if (found == laterBy.end())
            return Text();
        const Text n = FromUtf8(std::to_string(found->second));
        return u"changed again by run " + n + u"; undo run " + n + u" first";
    };
    WriteAbout(run.fd, about.about, redo ? Redoing : Undoing, about.ended);
    const PassEnd end = PassOver(run.fd, directory, redo, changedBy, stop, done);
    if (end.whole && !end.pending)
        WriteAbout(run.fd, about.about, redo ? Kept : Undone, about.ended);
    return end.whole;
}

} // namespace

bool UndoAvailable()
{
    Fd store(OpenStore(UndoStoreDirectory(), false));
    if (store.fd < 0)
        return false;
    if (NewestRecordUntold(store.fd))
        return true;
    const std::uint64_t newest = NewestNotUndone();
    if (newest == 0)
        return false;
    // A large run's record is not held whole to tell whether it can be undone.
    for (const RunPlace& place : RunsOf(store.fd)) {
        if (place.number != newest)
            continue;
        Fd run(OpenPrivate(store.fd, place.name.c_str(), false));
        if (run.fd < 0)
            return false;
        RemoveRestoreLeftover(run.fd, UndoStoreDirectory() + "/" + place.name);
        Record record;
        const bool pending = RecordPending(run.fd, record);
        if (record.status != Record::Good)
            return record.status != Record::None && !Told(record);
        return pending;
    }
    return false;
}

bool UndoLastRun(
    const std::function<bool()>& stop, const std::function<void(const UndoStep&)>& done)
{
    const std::string storeDir = UndoStoreDirectory();
    {
        Fd store(OpenStore(storeDir, false));
        if (store.fd < 0)
            return true;
        // The newest run's record that cannot be read is told once, as
        // ever; the runs before stay to be undone.
        if (NewestRecordUntold(store.fd)) {
            Fd run(OpenPrivate(store.fd, RunName, false));
            PassOver(run.fd, RunDirectoryOf(storeDir), false, nullptr, stop, done);
            return true;
        }
    }
    const std::uint64_t newest = NewestNotUndone();
    if (newest == 0) {
        // Nothing to undo; what stands in the place of a restore's note is
        // still told.
        Fd run(OpenRun(storeDir));
        if (run.fd >= 0 && !RemoveRestoreLeftover(run.fd, RunDirectoryOf(storeDir)))
            PassOver(run.fd, RunDirectoryOf(storeDir), false, nullptr, stop, done);
        return true;
    }
    return UndoRun(newest, stop, done);
}

bool UndoRun(std::uint64_t number, const std::function<bool()>& stop,
    const std::function<void(const UndoStep&)>& done)
{
    return SwapRun(number, false, stop, done);
}

bool RedoRun(std::uint64_t number, const std::function<bool()>& stop,
    const std::function<void(const UndoStep&)>& done)
{
    return SwapRun(number, true, stop, done);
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
