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
#include <vector>

namespace {

// The directory of the current walk (host path; empty when none), set
// before the workers of a run start and only read while they run.
std::string gWalkRoot;
bool gWalkRootThroughLink = false;
// Which walk it is, so that a thread drops the handles of an earlier one.
std::uint32_t gWalkNumber = 0;

// The handles of the directories from the walk's directory to the one last
// reached, each found in the one before by its name alone; every thread
// keeps its own, closed when the thread ends.
struct WalkStep {
    std::string name;
    int fd;
};
struct WalkSteps {
    std::vector<WalkStep> steps;
    std::uint32_t walk = 0;
    void CloseTo(std::size_t keep)
    {
        while (steps.size() > keep) {
            close(steps.back().fd);
            steps.pop_back();
        }
    }
    ~WalkSteps() { CloseTo(0); }
};
thread_local WalkSteps gWalkSteps;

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

// Whether a host directory is the walk's directory or lies below it.
bool BeneathWalk(const std::string& hostDir)
{
    return !gWalkRoot.empty()
        && (gWalkRoot == "/" || hostDir == gWalkRoot
            || (hostDir.compare(0, gWalkRoot.size(), gWalkRoot) == 0
                && hostDir[gWalkRoot.size()] == '/'));
}

// The walk's own handle of a directory below its directory, reached from
// the walk's handle one name at a time, never through a link; the thread's
// to keep, -1 with errno on failure.
int WalkStepOf(const std::string& hostDir)
{
    if (gWalkSteps.walk != gWalkNumber) {
        gWalkSteps.CloseTo(0);
        gWalkSteps.walk = gWalkNumber;
    }
    std::vector<WalkStep>& steps = gWalkSteps.steps;
    if (steps.empty()) {
        int fd = open(gWalkRoot.c_str(),
            O_PATH | O_DIRECTORY | O_CLOEXEC | (gWalkRootThroughLink ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return -1;
        steps.push_back({ std::string(), fd });
    }
    // The names below the walk's directory; the handles of those already
    // reached are used again.
    std::vector<std::string> names;
    for (std::size_t at = gWalkRoot == "/" ? 0 : gWalkRoot.size(); at < hostDir.size();) {
        std::size_t end = hostDir.find('/', at + 1);
        if (end == std::string::npos)
            end = hostDir.size();
        if (end > at + 1)
            names.push_back(hostDir.substr(at + 1, end - at - 1));
        at = end;
    }
    std::size_t same = 1;
    while (same < steps.size() && same - 1 < names.size() && steps[same].name == names[same - 1])
        ++same;
    gWalkSteps.CloseTo(same);
    for (std::size_t i = same - 1; i < names.size(); ++i) {
        int fd = TryStepInto(steps.back().fd, names[i]);
        if (fd < 0)
            return -1;
        steps.push_back({ names[i], fd });
    }
    return steps.back().fd;
}

// A directory's handle, -1 with errno on failure. Below the directory of a
// walk it is reached as WalkStepOf reaches it; elsewhere through the path
// as the system resolves it.
int TryOpenDirectoryHandle(const std::string& hostDir)
{
    if (!BeneathWalk(hostDir))
        return open(hostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int step = WalkStepOf(hostDir);
    return step < 0 ? -1 : fcntl(step, F_DUPFD_CLOEXEC, 0);
}

} // namespace

void BeginWalk(const Text& path)
{
    EndWalk();
    ParsedPath dir = Resolve(path, Text());
    gWalkRoot = HostOf(dir);
    gWalkRootThroughLink = dir.elements.empty();
    ++gWalkNumber;
}

void BeginWalkAt(const std::string& hostRoot, bool throughLink)
{
    EndWalk();
    gWalkRoot = hostRoot;
    gWalkRootThroughLink = throughLink;
    ++gWalkNumber;
}

int TryOpenWalkDirectory(const std::string& hostDir) { return TryOpenDirectoryHandle(hostDir); }

bool WalkRootIsLink()
{
    struct stat st { };
    return !gWalkRoot.empty() && !gWalkRootThroughLink && lstat(gWalkRoot.c_str(), &st) == 0
        && S_ISLNK(st.st_mode);
}

void EndWalk()
{
    gWalkSteps.CloseTo(0);
    gWalkRoot.clear();
    ++gWalkNumber;
}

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
    if (gWalkRoot.empty())
        return open(
            hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
    if (!BeneathWalk(hostDir))
        return open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // One open, by its name in its parent's handle, which the walk keeps for
    // its siblings; the walk's own directory is opened through its handle.
    if (hostDir != gWalkRoot) {
        const std::size_t slash = hostDir.find_last_of('/');
        const int parent = WalkStepOf(slash == 0 ? std::string("/") : hostDir.substr(0, slash));
        return parent < 0 ? -1 : TryListInto(parent, hostDir.substr(slash + 1));
    }
    const int handle = WalkStepOf(hostDir);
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
