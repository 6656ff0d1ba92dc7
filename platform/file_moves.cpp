#include "platform/file_moves.h"

#include "platform/errors.h"
#include "platform/metadata.h"
#include "platform/path_parts.h"
#include "platform/paths.h"
#include "platform/places.h"
#include "platform/posix_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Temporary files beside a target: hidden, and named so that nothing else
// is ever taken for one.
const std::string TemporaryPrefix = ".tessaline-";
constexpr std::size_t TemporaryRandomLength = 6;
const std::size_t TemporaryNameLength = TemporaryPrefix.size() + TemporaryRandomLength;

std::string TemporaryName()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[TemporaryRandomLength];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
        for (unsigned char& r : random)
            r = static_cast<unsigned char>(std::rand());
    std::string name = TemporaryPrefix;
    for (unsigned char r : random)
        name += letters[r % (sizeof letters - 1)];
    return name;
}

// The note beside a move's source that names its temporary file.
std::string MoveNoteOf(const std::string& hostSource) { return hostSource + ".move"; }

void WriteNote(const std::string& note, const std::string& temp, const Text& shown)
{
    Fd fd(OpenOrRaise(note, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, shown, 0600));
    WriteAll(fd.fd, temp.data(), temp.size(), note, shown);
    fd.Close(note, shown);
}

// The note of a shared move: the name the new file has in the target's
// directory until it is renamed over the target, or nothing. Each thread
// keeps its note open and rewrites it in place, so that a move neither
// creates nor removes anything in the work directory besides the work file.
class LinkNote {
public:
    void Name(const std::string& note, const std::string& temp, const Text& shown)
    {
        Open(note, shown);
        std::string text = temp;
        text += '\0';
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
        fd_ = OpenOrRaise(note, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, shown, 0600);
        path_ = note;
    }
    int fd_ = -1;
    std::string path_;
};

thread_local LinkNote gLinkNote;

// A directory opened one element at a time, following links as the path
// would: a path of any length. -1 on failure.
int OpenPathInSteps(const std::string& hostDir)
{
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    while (fd >= 0 && at < hostDir.size()) {
        std::size_t end = hostDir.find('/', at);
        if (end == std::string::npos)
            end = hostDir.size();
        if (end > at) {
            int next = openat(
                fd, hostDir.substr(at, end - at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        at = end + 1;
    }
    return fd;
}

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
    {
        Fd work(openat(from.dir.fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (work.fd < 0)
            RaiseErrno(errno, source);
        TakeOverMetadata(old.fd, was, work.fd, hostSource, target);
    }
    const std::string note = MoveNoteOf(hostSource);
    const std::string dir = HostParentOf(hostTarget);
    std::string temp;
    // A rename from the work directory into another directory waits for
    // every other such rename on the file system; where threads move files
    // at once, a link into the target's directory and a rename within it
    // wait only for that directory. The link's name is noted first, so that
    // a start after a kill removes it.
    int linked = -1;
    if (gLinkNote.shared) {
        for (int attempt = 0;; ++attempt) {
            temp = TemporaryName();
            gLinkNote.Name(note, dir + "/" + temp, source);
            linked = linkat(from.dir.fd, from.name.c_str(), to.dir.fd, temp.c_str(), 0);
            if (linked == 0 || errno != EEXIST || attempt == 100)
                break;
        }
        if (linked != 0)
            gLinkNote.Clear();
    }
    if (linked == 0) {
        try {
            // The work file's name goes first: no later write to it can reach
            // the file put in place.
            if (unlinkat(from.dir.fd, from.name.c_str(), 0) != 0)
                RaiseErrno(errno, target);
            CheckFault(FaultStep::Rename, hostTarget);
            if (renameat(to.dir.fd, temp.c_str(), to.dir.fd, to.name.c_str()) != 0)
                RaiseErrno(errno, target);
        } catch (...) {
            unlinkat(to.dir.fd, temp.c_str(), 0);
            gLinkNote.Clear();
            throw;
        }
        gLinkNote.Clear();
        return;
    }
    // A file system without links, or not shared: one rename.
    if (!gLinkNote.shared || errno != EXDEV) {
        CheckFault(FaultStep::Rename, hostTarget);
        if (renameat(from.dir.fd, from.name.c_str(), to.dir.fd, to.name.c_str()) == 0)
            return;
        if (errno != EXDEV)
            RaiseErrno(errno, target);
    }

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
    auto nameTemp = [&](auto make) {
        for (int attempt = 0;; ++attempt) {
            temp = TemporaryName();
            WriteNote(note, dir + "/" + temp, source);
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
        tmp.Close(dir + "/" + temp, target);
        CheckFault(FaultStep::Rename, hostTarget);
        if (renameat(to.dir.fd, temp.c_str(), to.dir.fd, to.name.c_str()) != 0)
            RaiseErrno(errno, target);
    } catch (...) {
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

void BeginSharedMoves() { gLinkNote.shared = true; }

void EndSharedMoves()
{
    gLinkNote.shared = false;
    gLinkNote.Remove();
}

void UndoInterruptedMove(const Text& source)
{
    const std::string note = MoveNoteOf(HostPathOf(source));
    int fd = open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    // The whole note, for a path may be longer than the system's limit.
    std::string temp;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        temp.append(buffer, std::size_t(got));
    close(fd);
    // A note rewritten in place ends at a NUL; an empty one names nothing.
    temp.resize(std::min(temp.size(), temp.find('\0')));
    // Only a name of our own making, and only a plain file.
    std::size_t slash = temp.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : temp.substr(slash + 1);
    if (name.size() == TemporaryNameLength && name.rfind(TemporaryPrefix, 0) == 0) {
        Fd dir(OpenPathInSteps(temp.substr(0, slash)));
        struct stat st { };
        if (dir.fd >= 0 && fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(st.st_mode))
            unlinkat(dir.fd, name.c_str(), 0);
    }
    unlink(note.c_str());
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
