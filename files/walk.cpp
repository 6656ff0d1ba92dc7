#include "files/walk.h"

#include "files/path_parts.h"
#include "files/places.h"
#include "text/errors.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The walk each thread goes through: the run's on its window thread, a
// worker's own steps in the run's walk on a worker's.
thread_local const WalkGoing* gGoing = nullptr;

std::atomic<std::uint64_t> gWalks { 0 };

// Set once openat2 is found missing (a kernel before 5.6).
std::atomic<bool> gNoOpenat2 { false };

// `name` in `parent` by openat2, never through a link nor out of `parent`;
// -1 with errno ENOSYS where the kernel has none.
int TryOpenat2(int parent, const std::string& name, std::uint64_t flags)
{
    if (gNoOpenat2)
        return errno = ENOSYS, -1;
    open_how how {};
    how.flags = flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        gNoOpenat2 = true;
    return int(fd);
}

// The subdirectory `name` of `parent`, refused if it is a link: -1 with
// errno on failure.
int TryStepInto(int parent, const std::string& name)
{
    int fd = TryOpenat2(parent, name, O_PATH);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    return openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The subdirectory `name` of `parent` opened for listing, refused if it is
// a link, and, as "." opened in it is, if it cannot be searched: -1 with
// errno on failure. One open where the kernel has openat2.
int TryListInto(int parent, const std::string& name)
{
    int fd = TryOpenat2(parent, name + "/.", O_RDONLY);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    const int handle = TryStepInto(parent, name);
    if (handle < 0)
        return -1;
    fd = openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int e = errno;
    close(handle);
    errno = e;
    return fd;
}

// A directory's handle, -1 with errno on failure. Below the directory of a
// walk it is reached as WalkSteps reach it; elsewhere through the path
// as the system resolves it.
int TryOpenDirectoryHandle(const std::string& hostDir)
{
    const WalkGoing* going = gGoing;
    if (going == nullptr || !going->Walk().Beneath(hostDir))
        return open(hostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int step = going->Steps().StepOf(going->Walk(), hostDir);
    return step < 0 ? -1 : fcntl(step, F_DUPFD_CLOEXEC, 0);
}

} // namespace

TreeWalk::TreeWalk(const Text& path)
    : number_(++gWalks)
{
    ParsedPath dir = Resolve(path, Text());
    root_ = HostOf(dir);
    throughLink_ = dir.elements.empty();
}

TreeWalk::TreeWalk(std::string hostRoot, bool throughLink)
    : root_(std::move(hostRoot))
    , throughLink_(throughLink)
    , number_(++gWalks)
{
}

bool TreeWalk::Beneath(const std::string& hostDir) const
{
    return !root_.empty()
        && (root_ == "/" || hostDir == root_
            || (hostDir.compare(0, root_.size(), root_) == 0 && hostDir[root_.size()] == '/'));
}

bool TreeWalk::RootIsLink() const
{
    struct stat st { };
    return !root_.empty() && !throughLink_ && lstat(root_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void WalkSteps::CloseTo(std::size_t keep)
{
    while (steps_.size() > keep) {
        close(steps_.back().fd);
        steps_.pop_back();
    }
}

int WalkSteps::StepOf(const TreeWalk& walk, const std::string& hostDir)
{
    if (walk_ != walk.Number()) {
        CloseTo(0);
        walk_ = walk.Number();
    }
    const std::string& root = walk.Root();
    if (steps_.empty()) {
        int fd = open(
            root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (walk.ThroughLink() ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return -1;
        steps_.push_back({ std::string(), fd });
    }
    // The names below the walk's directory; the handles of those already
    // reached are used again.
    std::vector<std::string> names;
    for (std::size_t at = root == "/" ? 0 : root.size(); at < hostDir.size();) {
        std::size_t end = hostDir.find('/', at + 1);
        if (end == std::string::npos)
            end = hostDir.size();
        if (end > at + 1)
            names.push_back(hostDir.substr(at + 1, end - at - 1));
        at = end;
    }
    std::size_t same = 1;
    while (same < steps_.size() && same - 1 < names.size() && steps_[same].name == names[same - 1])
        ++same;
    CloseTo(same);
    for (std::size_t i = same - 1; i < names.size(); ++i) {
        int fd = TryStepInto(steps_.back().fd, names[i]);
        if (fd < 0)
            return -1;
        steps_.push_back({ names[i], fd });
    }
    return steps_.back().fd;
}

WalkGoing::WalkGoing(const TreeWalk& walk, WalkSteps& steps)
    : walk_(walk)
    , steps_(steps)
    , before_(gGoing)
{
    gGoing = this;
}

WalkGoing::~WalkGoing() { gGoing = before_; }

const WalkGoing* WalkGoing::Current() { return gGoing; }

int TryOpenWalkDirectory(const std::string& hostDir) { return TryOpenDirectoryHandle(hostDir); }

Place PlaceOf(const std::string& host, const Text& shown)
{
    std::size_t slash = host.find_last_of('/');
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    if (name.empty())
        name.push_back('.'); // the file-system root
    Place place { Fd(TryOpenDirectoryHandle(HostParentOf(host))), name };
    if (place.dir.fd < 0) {
        int e = errno;
        if (e == ELOOP) // a directory on the way has turned into a link
            RaiseError(ErrNo::PathNotFound, u"Path not found: " + shown);
        RaiseErrno(e, shown);
    }
    return place;
}

int TryOpenListing(const std::string& hostDir, bool isRoot)
{
    const WalkGoing* going = gGoing;
    if (going == nullptr || going->Walk().Root().empty())
        return open(
            hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
    const TreeWalk& walk = going->Walk();
    if (!walk.Beneath(hostDir))
        return open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // One open, by its name in its parent's handle, which the walk keeps for
    // its siblings; the walk's own directory is opened through its handle.
    WalkSteps& steps = going->Steps();
    if (hostDir != walk.Root()) {
        const std::size_t slash = hostDir.find_last_of('/');
        const int parent
            = steps.StepOf(walk, slash == 0 ? std::string("/") : hostDir.substr(0, slash));
        return parent < 0 ? -1 : TryListInto(parent, hostDir.substr(slash + 1));
    }
    const int handle = steps.StepOf(walk, hostDir);
    return handle < 0 ? -1 : openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Fd OpenOwnDirectory(const std::string& hostDir, const Text& shownDir)
{
    Place outer = PlaceOf(hostDir, shownDir);
    Fd dir(openat(outer.dir.fd, outer.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (dir.fd < 0 && fstatat(outer.dir.fd, outer.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(st.st_mode))
        RaiseAccessError(shownDir, u"is a symbolic link", ErrorKind::IsLink);
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0)
        RaiseErrno(errno, shownDir);
    if (st.st_uid != geteuid())
        RaiseAccessError(shownDir, u"belongs to another user", ErrorKind::AccessRefused);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        RaiseAccessError(shownDir, u"can be written by other users", ErrorKind::AccessRefused);
    return dir;
}
