// POSIX helpers of the file services, for platform/ alone: a file
// descriptor that closes itself, writing all of a buffer, opening or
// raising, copying contents, and the fault hook's checks.
#pragma once

#include "platform/fault_hook.h"
#include "platform/text.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>

// The buffer of a text file, and of a copy.
constexpr std::size_t BufferSize = 256 * 1024;

// True when the fault hook makes the step fail.
bool Faulted(FaultStep step, const std::string& hostPath);
// Fails as a device I/O error when the fault hook makes the step fail.
void CheckFault(FaultStep step, const std::string& hostPath);

// A file descriptor, closed when it goes (-1: none).
struct Fd {
    int fd = -1;
    explicit Fd(int f)
        : fd(f)
    {
    }
    ~Fd();
    Fd(Fd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now, reporting a failure of the close itself.
    void Close(const std::string& host, const Text& shown);
};

int OpenOrRaise(const std::string& host, int flags, const Text& shown, mode_t mode = 0666);
void WriteAll(
    int fd, const char* data, std::size_t size, const std::string& host, const Text& shown);
// Copies an open file to another, from the start.
void CopyContents(int from, int to, const std::string& host, const Text& shown);
