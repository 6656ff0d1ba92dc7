#include "files/posix_support.h"

#include "text/errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set while no run is going; asked from the workers of a run one at a
// time, so that a test's hook need not be safe on several threads itself.
FaultHook gFaultHook;
std::atomic<bool> gFaultHookSet { false };
std::mutex gFaultHookAsked;

const std::string TemporaryPrefix = ".tessaline-";
constexpr std::size_t TemporaryRandomLength = 6;
const std::size_t TemporaryNameLength = TemporaryPrefix.size() + TemporaryRandomLength;

} // namespace

const char* FaultStepName(FaultStep step)
{
    switch (step) {
    case FaultStep::Open:
        return "open";
    case FaultStep::Read:
        return "read";
    case FaultStep::Write:
        return "write";
    case FaultStep::Close:
        return "close";
    case FaultStep::Rename:
        return "rename";
    case FaultStep::Copy:
        return "copy";
    case FaultStep::Chmod:
        return "chmod";
    case FaultStep::Attributes:
        return "attributes";
    case FaultStep::List:
        return "list";
    case FaultStep::TmpFile:
        return "tmpfile";
    }
    return "?";
}

void SetFaultHook(FaultHook hook)
{
    std::lock_guard<std::mutex> lock(gFaultHookAsked);
    gFaultHookSet = bool(hook);
    gFaultHook = std::move(hook);
}

bool Faulted(FaultStep step, const std::string& hostPath)
{
    if (!gFaultHookSet)
        return false;
    std::lock_guard<std::mutex> lock(gFaultHookAsked);
    return gFaultHook && gFaultHook(step, hostPath);
}

void CheckFault(FaultStep step, const std::string& hostPath)
{
    if (Faulted(step, hostPath))
        RaiseError(ErrNo::DeviceIOError,
            u"Device I/O error (" + FromUtf8(hostPath) + u"): injected failure of "
                + AsciiText(FaultStepName(step)));
}

Fd::~Fd()
{
    if (fd >= 0)
        close(fd);
}

void Fd::Close(const std::string& host, const Text& shown)
{
    CheckFault(FaultStep::Close, host);
    int f = fd;
    fd = -1;
    if (close(f) != 0)
        RaiseErrno(errno, shown);
}

int OpenOrRaise(const std::string& host, int flags, const Text& shown, mode_t mode)
{
    int fd = open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        RaiseErrno(errno, shown);
    return fd;
}

void WriteAll(
    int fd, const char* data, std::size_t size, const std::string& host, const Text& shown)
{
    CheckFault(FaultStep::Write, host);
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            RaiseErrno(errno, shown);
        data += put;
        size -= std::size_t(put);
    }
}

namespace {

// Each stretch read from `fd` to its end, handed to `take`.
template <typename Take>
void ReadEach(int fd, char* buffer, std::size_t size, const Text& shown, Take take)
{
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            RaiseErrno(errno, shown);
        if (got == 0)
            return;
        take(buffer, std::size_t(got));
    }
}

} // namespace

void CopyContents(int from, int to, const std::string& host, const Text& shown)
{
    CheckFault(FaultStep::Copy, host);
    std::unique_ptr<char[]> buffer(new char[BufferSize]);
    ReadEach(from, buffer.get(), BufferSize, shown,
        [&](const char* data, std::size_t count) { WriteAll(to, data, count, host, shown); });
}

void ReadToEnd(int fd, std::string& bytes, const Text& shown)
{
    char buffer[64 * 1024];
    ReadEach(fd, buffer, sizeof buffer, shown,
        [&](const char* data, std::size_t count) { bytes.append(data, count); });
}

bool IsSpecialFile(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

Text SpecialFileText(mode_t mode)
{
    const char16_t* what = S_ISFIFO(mode) ? u"a FIFO" : S_ISSOCK(mode) ? u"a socket" : u"a device";
    return u"is " + Text(what) + u", not a plain file; left as it is";
}

void RemoveForNewFile(int dirFd, const std::string& name, const Text& shown)
{
    struct stat st { };
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        RaiseErrno(errno, shown);
    }
    if (IsSpecialFile(st.st_mode))
        RaiseAccessError(shown, SpecialFileText(st.st_mode), ErrorKind::NotPlainFile);
    if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
        RaiseErrno(errno, shown);
}

std::string TemporaryName()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once from the system, then drawn on by every thread, each draw
    // its own: a name is never taken over an existing one, so what matters
    // is only that two draws or two runs seldom give the same.
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        if (getrandom(&s, sizeof s, 0) != ssize_t(sizeof s))
            s = std::uint64_t(std::rand()) << 32 ^ std::uint64_t(std::rand());
        return s;
    }();
    static std::atomic<std::uint64_t> draws { 0 };
    std::uint64_t z
        = seed + (draws.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::string name = TemporaryPrefix;
    for (std::size_t i = 0; i < TemporaryRandomLength; ++i, z /= (sizeof letters - 1))
        name += letters[z % (sizeof letters - 1)];
    return name;
}

int CreateNote(const std::string& note, const Text& shown)
{
    for (int attempt = 0;; ++attempt) {
        RemoveForNewFile(AT_FDCWD, note, FromUtf8(note));
        int fd = open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST || attempt == 10)
            RaiseErrno(errno, shown);
    }
}

std::string MoveNoteText(const std::string& temp, const struct stat* file)
{
    // Each part ends at a NUL, so that a note rewritten in place over a
    // longer one ends where it should.
    std::string text = temp;
    text += '\0';
    if (file)
        text += std::to_string(file->st_dev) + ' ' + std::to_string(file->st_ino);
    text += '\0';
    return text;
}

std::string NotedDirectoryOf(int dirFd, const std::string& hostDir)
{
    char buffer[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    ssize_t got = readlink(self.c_str(), buffer, sizeof buffer);
    if (got > 0 && got < ssize_t(sizeof buffer) && buffer[0] == '/')
        return std::string(buffer, std::size_t(got));
    if (!hostDir.empty() && hostDir[0] == '/')
        return hostDir;
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) + "/" + hostDir : hostDir;
}

void WriteMoveNote(
    const std::string& note, const std::string& temp, const struct stat* file, const Text& shown)
{
    Fd fd(CreateNote(note, shown));
    const std::string text = MoveNoteText(temp, file);
    WriteAll(fd.fd, text.data(), text.size(), note, shown);
    fd.Close(note, shown);
}

void WriteMoveNote(const std::string& note, const std::string& temp, const Text& shown)
{
    const std::size_t slash = temp.rfind('/');
    std::unique_ptr<char, decltype(&std::free)> dir(
        slash == std::string::npos ? nullptr : realpath(temp.substr(0, slash).c_str(), nullptr),
        &std::free);
    WriteMoveNote(note, dir ? std::string(dir.get()) + temp.substr(slash) : temp, nullptr, shown);
}

namespace {

// A directory's handle from an absolute host path, never through a link;
// -1 with errno on failure.
int TryOpenDirectoryNoLinks(const std::string& hostDir)
{
    if (hostDir.empty() || hostDir[0] != '/')
        return -1;
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    while (fd >= 0 && at < hostDir.size()) {
        std::size_t end = hostDir.find('/', at);
        if (end == std::string::npos)
            end = hostDir.size();
        const std::string part = hostDir.substr(at, end - at);
        if (part == "..") {
            close(fd);
            return -1;
        }
        if (!part.empty() && part != ".") {
            int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        at = end + 1;
    }
    return fd;
}

} // namespace

void RemoveNotedTemporary(const std::string& note)
{
    // A device, FIFO or socket in a note's place is none of ours: neither
    // opened nor removed (the emptying of its directory tells it).
    struct stat was { };
    if (lstat(note.c_str(), &was) != 0 || IsSpecialFile(was.st_mode))
        return;
    int fd = open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    // Only a note of the user's own making is followed.
    static const uid_t self = geteuid();
    struct stat noteStat { };
    const bool trusted
        = fstat(fd, &noteStat) == 0 && S_ISREG(noteStat.st_mode) && noteStat.st_uid == self;
    // The whole note, for a path may be longer than the system's limit.
    std::string text;
    char buffer[4096];
    for (ssize_t got; trusted && (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(got));
    close(fd);
    if (!S_ISREG(noteStat.st_mode))
        return;
    // A note rewritten in place ends at a NUL; an empty one names nothing.
    const std::size_t end = std::min(text.size(), text.find('\0'));
    const std::string temp = text.substr(0, end);
    // The noted file's device and inode, where the note says them.
    std::string identity;
    if (end < text.size()) {
        const std::size_t from = end + 1;
        identity = text.substr(from, std::min(text.size(), text.find('\0', from)) - from);
    }
    // Only a name of our own making, and only a plain file.
    std::size_t slash = temp.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : temp.substr(slash + 1);
    if (name.size() == TemporaryNameLength && name.rfind(TemporaryPrefix, 0) == 0) {
        Fd dir(TryOpenDirectoryNoLinks(temp.substr(0, slash)));
        struct stat st { };
        if (dir.fd >= 0 && fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(st.st_mode)
            && (identity.empty()
                || identity == std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino)))
            unlinkat(dir.fd, name.c_str(), 0);
    }
    unlink(note.c_str());
}
