#include "platform/file_moves.h"

#include "platform/errors.h"
#include "platform/metadata.h"
#include "platform/path_parts.h"
#include "platform/paths.h"
#include "platform/places.h"
#include "platform/posix_support.h"
#include "platform/undo_store.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The note beside a move's source that names its temporary file.
std::string MoveNoteOf(const std::string& hostSource) { return hostSource + ".move"; }

} // namespace

void MoveFileOver(const Text& source, const Text& target)
{
    std::string hostSource = HostPathOf(source);
    std::string hostTarget = HostPathOf(target);
    Place to = PlaceOf(hostTarget, target);
    // The old file itself, never through a link: what it has besides its
    // content goes onto the new one.
    Fd old(openat(to.dir.fd, to.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.fd < 0 && errno == ELOOP)
        RaiseAccessError(target, u"is a symbolic link");
    if (old.fd < 0)
        RaiseErrno(errno, target);
    struct stat was { };
    if (fstat(old.fd, &was) != 0)
        RaiseErrno(errno, target);
    if (!S_ISREG(was.st_mode))
        RaiseAccessError(target, u"is not a plain file");
    if (!(was.st_mode & S_IWUSR))
        RaiseAccessError(target, u"is read-only");

    Place from = PlaceOf(hostSource, source);
    // Just before the rename the old file is kept for Undo, when the work
    // file can be renamed over it: the new file's inode is the work file's.
    std::uint64_t kept = 0;
    {
        Fd work(openat(from.dir.fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (work.fd < 0)
            RaiseErrno(errno, source);
        TakeOverMetadata(old.fd, was, work.fd, hostSource, target);
        struct stat workStat { };
        if (fstat(work.fd, &workStat) == 0 && workStat.st_dev == was.st_dev)
            kept = KeepOldFile(old.fd, was, work.fd, hostTarget, target);
    }
    try {
        CheckFault(FaultStep::Rename, hostTarget);
    } catch (...) {
        DropKept(kept);
        throw;
    }
    if (renameat(from.dir.fd, from.name.c_str(), to.dir.fd, to.name.c_str()) == 0)
        return;
    const int renameError = errno;
    DropKept(kept);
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
    const std::string note = MoveNoteOf(hostSource);
    const std::string dir = HostParentOf(hostTarget);
    std::string temp; // its name in the target's directory
    // Naming an unnamed file goes through /proc, which a chroot may lack.
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    Fd tmp(canName && !Faulted(FaultStep::TmpFile, dir)
            ? openat(to.dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
            : -1);
    const bool unnamed = tmp.fd >= 0;
    // Picks a free name for `temp`, noted before `make` creates the entry
    // (false with EEXIST when the name is taken). On failure no name is kept,
    // so that nothing of that name is removed.
    auto nameTemp = [&](auto make) {
        for (int attempt = 0;; ++attempt) {
            temp = TemporaryName();
            WriteMoveNote(note, dir + "/" + temp, source);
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
        if (unnamed)
            nameTemp([&] {
                std::string self = "/proc/self/fd/" + std::to_string(tmp.fd);
                return linkat(AT_FDCWD, self.c_str(), to.dir.fd, temp.c_str(), AT_SYMLINK_FOLLOW)
                    == 0;
            });
        kept = KeepOldFile(old.fd, was, tmp.fd, hostTarget, target);
        tmp.Close(dir + "/" + temp, target);
        CheckFault(FaultStep::Rename, hostTarget);
        if (renameat(to.dir.fd, temp.c_str(), to.dir.fd, to.name.c_str()) != 0)
            RaiseErrno(errno, target);
    } catch (...) {
        DropKept(kept);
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
