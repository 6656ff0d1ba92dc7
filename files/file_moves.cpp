#include "files/file_moves.h"

#include "files/metadata.h"
#include "files/path_parts.h"
#include "files/paths.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "files/text_files.h"
#include "text/errors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The note of a shared move: the name the new file has in the target's
// directory until it is renamed over the target, or nothing. Each thread
// keeps its note open and rewrites it in place, so that a move neither
// creates nor removes anything in the work directory besides the work file.
class LinkNote {
public:
    void Name(const std::string& note, const std::string& temp, const struct stat& file,
        const Text& shown)
    {
        Open(note, shown);
        const std::string text = MoveNoteText(temp, &file);
        if (pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size()))
            RaiseErrno(errno, shown);
    }
    // After the rename, or once the temporary name is gone again.
    void Clear() const
    {
        // A note left naming a name that is gone does no harm.
        if (fd_ >= 0 && pwrite(fd_, "", 1, 0) < 0)
            return;
    }
    // The note itself, once the thread moves no more.
    void Remove()
    {
        if (fd_ < 0)
            return;
        close(fd_);
        fd_ = -1;
        unlink(path_.c_str());
    }
    ~LinkNote()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool shared = false; // the thread moves files while others do

private:
    void Open(const std::string& note, const Text& shown)
    {
        struct stat st { };
        // The work directory is emptied at the end of every run.
        if (fd_ >= 0 && note == path_ && fstat(fd_, &st) == 0 && st.st_nlink > 0)
            return;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        fd_ = CreateNote(note, shown);
        path_ = note;
    }
    int fd_ = -1;
    std::string path_;
};

thread_local LinkNote gLinkNote;

} // namespace

std::string MoveNoteOf(const std::string& hostSource) { return hostSource + ".move"; }

void MoveFileOver(const Text& source, const Text& target, OldFileKeeper* keeper)
{
    auto dropKept = [keeper](std::uint64_t kept) {
        if (keeper && kept != 0)
            keeper->Drop(kept);
    };
    std::string hostSource = HostPathOf(source);
    std::string hostTarget = HostPathOf(target);
    Place to = PlaceOf(hostTarget, target);
    // The old file itself, never through a link: what it has besides its
    // content goes onto the new one.
    Fd old(openat(to.dir.fd, to.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.fd < 0 && errno == ELOOP)
        RaiseAccessError(target, u"is a symbolic link", ErrorKind::IsLink);
    if (old.fd < 0)
        RaiseErrno(errno, target);
    struct stat was { };
    if (fstat(old.fd, &was) != 0)
        RaiseErrno(errno, target);
    if (!S_ISREG(was.st_mode))
        RaiseAccessError(target, u"is not a plain file", ErrorKind::NotPlainFile);
    if (!(was.st_mode & S_IWUSR))
        RaiseAccessError(target, u"is read-only", ErrorKind::ReadOnly);

    Place from = PlaceOf(hostSource, source);
    // Just before the rename the old file is kept, when the work file can be
    // renamed over it: the new file's inode is the work file's.
    std::uint64_t kept = 0;
    struct stat workStat { };
    {
        Fd work(openat(from.dir.fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (work.fd < 0)
            RaiseErrno(errno, source);
        TakeOverMetadata(old.fd, was, work.fd, hostSource, target);
        if (fstat(work.fd, &workStat) != 0)
            RaiseErrno(errno, source);
        // A rename over a file makes ext4 write out the new file's data
        // inside the rename, unless its blocks were reserved as it grew;
        // started now, that is done before the link is named. Started for a
        // large file, it would hold up the run while the whole file queues.
        if (gLinkNote.shared && std::uint64_t(workStat.st_size) < BlocksReservedFrom)
            sync_file_range(work.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (keeper && workStat.st_dev == was.st_dev)
            kept = keeper->Keep(old.fd, was, work.fd, workStat, hostTarget, target);
    }
    const std::string note = MoveNoteOf(hostSource);
    const std::string dir = HostParentOf(hostTarget);
    // What is noted names the directory absolutely and without links, so
    // that a start from anywhere finds it, and without following any.
    std::string notedDir;
    std::string temp;
    // A rename from the work directory into another directory waits for
    // every other such rename on the file system; where threads move files
    // at once, a link into the target's directory and a rename within it
    // wait only for that directory. The link's name is noted first, so that
    // a start after a kill removes it.
    int linked = -1;
    try {
        if (gLinkNote.shared) {
            notedDir = NotedDirectoryOf(to.dir.fd, dir);
            for (int attempt = 0;; ++attempt) {
                temp = TemporaryName();
                gLinkNote.Name(note, notedDir + "/" + temp, workStat, source);
                linked = linkat(from.dir.fd, from.name.c_str(), to.dir.fd, temp.c_str(), 0);
                if (linked == 0 || errno != EEXIST || attempt == 100)
                    break;
            }
            if (linked != 0)
                gLinkNote.Clear();
        }
    } catch (...) {
        dropKept(kept);
        throw;
    }
    if (linked == 0) {
        // Nothing but the rename stands between the link and the rename, so
        // that a kill leaves the link named for as short a time as may be.
        // The work file's name goes after: a work file is always made new
        // (OpenTextWrite), so no later write to that name reaches the file.
        try {
            CheckFault(FaultStep::Rename, hostTarget);
            if (renameat(to.dir.fd, temp.c_str(), to.dir.fd, to.name.c_str()) != 0)
                RaiseErrno(errno, target);
        } catch (...) {
            unlinkat(to.dir.fd, temp.c_str(), 0);
            gLinkNote.Clear();
            dropKept(kept);
            throw;
        }
        gLinkNote.Clear();
        unlinkat(from.dir.fd, from.name.c_str(), 0);
        return;
    }
    // A file system without links, or moves not shared: one rename.
    if (!gLinkNote.shared || errno != EXDEV) {
        try {
            CheckFault(FaultStep::Rename, hostTarget);
        } catch (...) {
            dropKept(kept);
            throw;
        }
        if (renameat(from.dir.fd, from.name.c_str(), to.dir.fd, to.name.c_str()) == 0)
            return;
    }
    const int renameError = errno;
    dropKept(kept);
    kept = 0;
    if (renameError != EXDEV)
        RaiseErrno(renameError, target);

    // Another file system: a complete copy beside the target, then one rename.
    // The copy is made unnamed where the file system allows, and gets its
    // name only just before the rename; that name is noted beside the source
    // first, so that a start after a kill removes it (UndoInterruptedMove).
    Fd src(openat(from.dir.fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.fd < 0)
        RaiseErrno(errno, source);
    temp.clear(); // now the copy's name in the target's directory
    // Naming an unnamed file goes through /proc, which a chroot may lack.
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    Fd tmp(canName && !Faulted(FaultStep::TmpFile, dir)
            ? openat(to.dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
            : -1);
    const bool unnamed = tmp.fd >= 0;
    // Picks a free name for `temp`, noted before `make` creates the entry
    // (false with EEXIST when the name is taken). On failure no name is kept,
    // so that nothing of that name is removed.
    notedDir = NotedDirectoryOf(to.dir.fd, dir);
    struct stat tmpStat { };
    auto nameTemp = [&](auto make) {
        for (int attempt = 0;; ++attempt) {
            temp = TemporaryName();
            WriteMoveNote(note, notedDir + "/" + temp, unnamed ? &tmpStat : nullptr, source);
            if (make())
                return;
            int e = errno;
            unlink(note.c_str());
            temp.clear();
            if (e != EEXIST || attempt == 100)
                RaiseErrno(e, target);
        }
    };
    try {
        if (!unnamed)
            nameTemp([&] {
                tmp.fd = openat(
                    to.dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return tmp.fd >= 0;
            });
        const std::string shownTemp = temp.empty() ? dir : dir + "/" + temp;
        MakePrivate(tmp.fd, target);
        CopyContents(src.fd, tmp.fd, shownTemp, target);
        TakeOverMetadata(old.fd, was, tmp.fd, shownTemp, target);
        // The old file is kept before the copy is named (across file systems
        // keeping it is a copy too): only the close stands between naming
        // the copy and its rename.
        if (fstat(tmp.fd, &tmpStat) != 0)
            RaiseErrno(errno, target);
        if (keeper)
            kept = keeper->Keep(old.fd, was, tmp.fd, tmpStat, hostTarget, target);
        if (unnamed)
            nameTemp([&] {
                std::string self = "/proc/self/fd/" + std::to_string(tmp.fd);
                return linkat(AT_FDCWD, self.c_str(), to.dir.fd, temp.c_str(), AT_SYMLINK_FOLLOW)
                    == 0;
            });
        tmp.Close(dir + "/" + temp, target);
        CheckFault(FaultStep::Rename, hostTarget);
        if (renameat(to.dir.fd, temp.c_str(), to.dir.fd, to.name.c_str()) != 0)
            RaiseErrno(errno, target);
    } catch (...) {
        dropKept(kept);
        if (!temp.empty()) {
            unlinkat(to.dir.fd, temp.c_str(), 0);
            unlink(note.c_str());
        }
        throw;
    }
    unlink(note.c_str());
    src.Close(hostSource, source);
    unlinkat(from.dir.fd, from.name.c_str(), 0);
}

MoveNote::~MoveNote()
{
    if (fd_ >= 0)
        close(fd_);
}

void MoveNote::Name(const std::string& temp, const struct stat* file, const Text& shown)
{
    // Made at the first move of a run, and kept: the work directory is
    // emptied only after the run.
    if (fd_ < 0)
        fd_ = CreateNote(path_, shown);
    const std::string text = MoveNoteText(temp, file);
    if (pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size()))
        RaiseErrno(errno, shown);
}

void MoveNote::Clear() const
{
    // A note left naming a name that is gone does no harm.
    if (fd_ >= 0 && pwrite(fd_, "", 1, 0) < 0)
        return;
}

void MoveNote::Remove()
{
    if (fd_ < 0)
        return;
    close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
}

void PutInPlace(const OldFile& old, NewFile& made, OldFileKeeper* keeper, MoveNote& note,
    bool shared, bool writeOutFirst)
{
    std::uint64_t kept = 0;
    auto dropKept = [&] {
        if (keeper && kept != 0)
            keeper->Drop(kept);
        kept = 0;
    };
    // What the new file is, as written: its owner, and for the record its
    // size and times, which what follows leaves as they are.
    struct stat madeStat { };
    if (fstat(made.fd, &madeStat) != 0)
        RaiseErrno(errno, old.shown);
    TakeOverMetadata(old.fd, old.st, made.fd, madeStat, old.host, old.shown);
    // A rename over a file makes ext4 write out the new file's data inside
    // the rename, unless its blocks were reserved as it grew; started now,
    // that is done before the link is named.
    if (writeOutFirst && std::uint64_t(madeStat.st_size) < BlocksReservedFrom)
        sync_file_range(made.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (keeper)
        kept = keeper->Keep(old.fd, old.st, made.fd, madeStat, old.host, old.shown);
    // What stands beside the target until the rename: a link to the work
    // file, or the new file named.
    std::string temp;
    bool noted = false;
    // The last steps before a rename: the name must still be the file that
    // was read, as it was read; a file put there or written meanwhile is not
    // replaced by what an older reading made.
    auto renameOver = [&](int fromDir, const std::string& from) {
        CheckFault(FaultStep::Rename, old.host);
        struct stat now { };
        if (fstatat(old.dirFd, old.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            RaiseErrno(errno, old.shown);
        if (now.st_dev != old.st.st_dev || now.st_ino != old.st.st_ino)
            RaiseAccessError(old.shown, u"was replaced by another file while it was rewritten",
                ErrorKind::Changed);
        if (now.st_size != old.st.st_size || now.st_mtim.tv_sec != old.st.st_mtim.tv_sec
            || now.st_mtim.tv_nsec != old.st.st_mtim.tv_nsec)
            RaiseAccessError(old.shown, u"was written by another program while it was rewritten",
                ErrorKind::Changed);
        if (renameat(fromDir, from.c_str(), old.dirFd, old.name.c_str()) != 0)
            RaiseErrno(errno, old.shown);
    };
    try {
        if (!made.beside && !shared && !made.name.empty()) {
            renameOver(made.dirFd, made.name);
            made.name.clear();
            return;
        }
        if (made.beside && !made.name.empty()) {
            // Named beside the target when it was made, and noted then.
            renameOver(old.dirFd, made.name);
            made.name.clear();
            return;
        }
        static const bool canName = access("/proc/self/fd", X_OK) == 0;
        for (int attempt = 0;; ++attempt) {
            temp = TemporaryName();
            note.Name(old.notedDir + "/" + temp, &madeStat, old.shown);
            noted = true;
            int linked;
            if (made.name.empty()) {
                if (!canName)
                    RaiseError(
                        ErrNo::DeviceIOError, old.shown + u": an unnamed file cannot be named");
                const std::string self = "/proc/self/fd/" + std::to_string(made.fd);
                linked = linkat(AT_FDCWD, self.c_str(), old.dirFd, temp.c_str(), AT_SYMLINK_FOLLOW);
            } else {
                linked = linkat(made.dirFd, made.name.c_str(), old.dirFd, temp.c_str(), 0);
            }
            if (linked == 0)
                break;
            const int e = errno;
            temp.clear();
            if (e == EXDEV || e == EPERM || e == EMLINK || e == ENOTSUP) {
                // No links here: one rename from the work directory.
                note.Clear();
                noted = false;
                if (made.name.empty())
                    RaiseErrno(e, old.shown);
                renameOver(made.dirFd, made.name);
                made.name.clear();
                return;
            }
            if (e != EEXIST || attempt == 100)
                RaiseErrno(e, old.shown);
        }
        // Nothing but the rename stands between the link and the rename, so
        // that a kill leaves the link named for as short a time as may be.
        renameOver(old.dirFd, temp);
    } catch (...) {
        if (!temp.empty())
            unlinkat(old.dirFd, temp.c_str(), 0);
        if (noted)
            note.Clear();
        dropKept();
        throw;
    }
    // The note is left naming a name that is gone: a start after a kill
    // finds nothing of it to remove, and the next move writes over it.
    // The work file's name goes after: a work file is always made new, so
    // no later write to that name reaches the file.
    if (!made.beside && !made.name.empty()) {
        unlinkat(made.dirFd, made.name.c_str(), 0);
        made.name.clear();
    }
}

void BeginSharedMoves() { gLinkNote.shared = true; }

void EndSharedMoves()
{
    gLinkNote.shared = false;
    gLinkNote.Remove();
}

void UndoInterruptedMove(const Text& source)
{
    RemoveNotedTemporary(MoveNoteOf(HostPathOf(source)));
}

void CopyFileOver(const Text& source, const Text& target)
{
    std::string hostSource = HostPathOf(source);
    std::string hostTarget = HostPathOf(target);
    Fd in(OpenOrRaise(hostSource, O_RDONLY, source));
    Fd out(OpenOrRaise(hostTarget, O_WRONLY | O_CREAT | O_TRUNC, target));
    CopyContents(in.fd, out.fd, hostTarget, target);
    out.Close(hostTarget, target);
}
