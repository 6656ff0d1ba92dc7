/*
 * Wraps POSIX calls so that a failing one goes through RaiseErrno with the path shown to the user,
 * instead of returning a code. The fault hook, its flag and its mutex are state of the whole
 * process, asked before the real system call is made. CopyContents passes each block it reads to
 * WriteAll, so one copy asks the hook for "copy" once and for "write" once per block.
 */
#include "platform/posix_support.h"

#include "platform/errors.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

// Set while no run is going; asked from the workers of a run one at a
// time, so that a test's hook need not be safe on several threads itself.
FaultHook gFaultHook;
std::atomic<bool> gFaultHookSet { false };
std::mutex gFaultHookAsked;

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
    // The flag must be taken before the move, which leaves `hook` in an unspecified state.
    gFaultHookSet = bool(hook);
    gFaultHook = std::move(hook);
}

bool Faulted(FaultStep step, const std::string& hostPath)
{
    // Without a hook, a step costs one atomic read and no lock.
    if (!gFaultHookSet)
        return false;
    std::lock_guard<std::mutex> lock(gFaultHookAsked);
    // The hook is tested again since it may have been removed before the lock was taken. It runs
    // with the mutex held, so it must not call SetFaultHook or reach another checked step.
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
    // An injected failure leaves `fd` set, so the destructor still closes it.
    CheckFault(FaultStep::Close, host);
    int f = fd;
    // Cleared before the close, so that the destructor cannot close the same number twice when a
    // failure is raised.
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
    // A write may take only part: of 100 bytes, 60 may go first, and the next round offers the
    // other 40.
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

void CopyContents(int from, int to, const std::string& host, const Text& shown)
{
    CheckFault(FaultStep::Copy, host);
    std::unique_ptr<char[]> buffer(new char[BufferSize]);
    for (;;) {
        ssize_t got = read(from, buffer.get(), BufferSize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            RaiseErrno(errno, shown);
        if (got == 0)
            return;
        WriteAll(to, buffer.get(), std::size_t(got), host, shown);
    }
}
