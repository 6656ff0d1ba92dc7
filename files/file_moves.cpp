#include "files/file_moves.h"

#include "files/metadata.h"
#include "files/paths.h"
#include "files/posix_support.h"
#include "files/text_files.h"
#include "text/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::string MoveNoteOf(const std::string& hostSource) { return hostSource + ".move"; }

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

namespace {

// What a move did towards its rename, taken back unless it is disarmed:
// the name beside the target, its note, and the old file kept.
struct MoveUndone {
    const OldFile& old;
    TemporaryNote& note;
    OldFileKeeper* keeper;
    std::string temp;
    bool noted = false;
    std::uint64_t kept = 0;

    ~MoveUndone()
    {
        if (!temp.empty())
            unlinkat(old.dirFd, temp.c_str(), 0);
        if (noted)
            note.Clear();
        if (keeper && kept != 0)
            keeper->Drop(kept);
    }
    void Disarm()
    {
        temp.clear();
        noted = false;
        kept = 0;
    }
};

} // namespace

void PutInPlace(const OldFile& old, NewFile& made, OldFileKeeper* keeper, TemporaryNote& note,
    bool shared, bool writeOutFirst)
{
    // What the new file is, as written: its owner, and for the record its
    // size and times, which what follows leaves as they are.
    struct stat madeStat { };
    if (fstat(made.fd, &madeStat) != 0)
        RaiseErrno(errno, old.shown);
    const bool plain = TakeOverMetadata(old.fd, old.st, made.fd, madeStat, old.host, old.shown);
    // A rename over a file makes ext4 write out the new file's data inside
    // the rename, unless its blocks were reserved as it grew; started now,
    // that is done before the link is named.
    if (writeOutFirst && std::uint64_t(madeStat.st_size) < BlocksReservedFrom)
        sync_file_range(made.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // What stands beside the target until the rename (a link to the work
    // file, or the new file named), its note, and the old file kept.
    MoveUndone undone { old, note, keeper, std::string() };
    if (keeper)
        undone.kept = keeper->Keep(old.fd, old.st, plain, madeStat, old.host, old.shown);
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
        if (old.closeFirst && *old.closeFirst >= 0)
            close(std::exchange(*old.closeFirst, -1));
        if (renameat(fromDir, from.c_str(), old.dirFd, old.name.c_str()) != 0)
            RaiseErrno(errno, old.shown);
        undone.Disarm();
    };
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
        const std::string temp = TemporaryName();
        note.Name(old.notedDir + "/" + temp, &madeStat, old.shown);
        undone.noted = true;
        int linked;
        if (made.name.empty()) {
            if (!canName)
                RaiseError(ErrNo::DeviceIOError, old.shown + u": an unnamed file cannot be named");
            const std::string self = "/proc/self/fd/" + std::to_string(made.fd);
            linked = linkat(AT_FDCWD, self.c_str(), old.dirFd, temp.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            linked = linkat(made.dirFd, made.name.c_str(), old.dirFd, temp.c_str(), 0);
        }
        if (linked == 0) {
            undone.temp = temp;
            break;
        }
        const int e = errno;
        if (e == EXDEV || e == EPERM || e == EMLINK || e == ENOTSUP) {
            // No links here: one rename from the work directory.
            note.Clear();
            undone.noted = false;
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
    renameOver(old.dirFd, undone.temp);
    // The note is left naming a name that is gone: a start after a kill
    // finds nothing of it to remove, and the next move writes over it.
    // The work file's name goes after: a work file is always made new, so
    // no later write to that name reaches the file.
    if (!made.beside && !made.name.empty()) {
        unlinkat(made.dirFd, made.name.c_str(), 0);
        made.name.clear();
    }
}

int OpenToReplace(
    int dirFd, const std::string& name, const std::string& host, const Text& shown, struct stat& st)
{
    CheckFault(FaultStep::Open, host);
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        RaiseAccessError(shown, u"is a symbolic link", ErrorKind::IsLink);
    if (fd < 0)
        RaiseErrno(errno, shown);
    Fd opened(fd);
    if (fstat(fd, &st) != 0)
        RaiseErrno(errno, shown);
    if (S_ISDIR(st.st_mode))
        RaiseAccessError(shown, u"is a directory", ErrorKind::NotPlainFile);
    if (!(st.st_mode & S_IWUSR))
        RaiseAccessError(shown, u"is read-only", ErrorKind::ReadOnly);
    if (!S_ISREG(st.st_mode))
        RaiseAccessError(shown, u"is not a plain file", ErrorKind::NotPlainFile);
    opened.fd = -1;
    return fd;
}

void UndoInterruptedMove(const Text& source)
{
    RemoveNotedTemporary(MoveNoteOf(HostPathOf(source)));
}
