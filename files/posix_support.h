// POSIX helpers of the file services, for them and the undo store: a file
// descriptor that closes itself, writing all of a buffer, opening or
// raising, copying contents, and the fault hook's checks.
//
// The file services raise a TessError where they fail; only a function
// named Try... returns its failure instead, as -1 with errno set, and says
// so where it is declared.
#pragma once

#include "files/fault_hook.h"
#include "text/text.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>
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
// Reads an open file from where it stands to its end, appending to `bytes`.
void ReadToEnd(int fd, std::string& bytes, const Text& shown);

// A device, a FIFO or a socket: what is never written, renamed, removed or
// given another mode, owner or times where it stands under a name the
// program uses for a file of its own.
bool IsSpecialFile(mode_t mode);
// What is told of one: "is a device, not a plain file; left as it is".
Text SpecialFileText(mode_t mode);
// Removes what stands at `name` in `dirFd` (AT_FDCWD: a path) where a file
// of the program's own is to be made new: a plain file or a link goes
// (nothing followed); a device, a FIFO or a socket stays as it is and is
// raised, as not a plain file. Nothing there is nothing to do.
void RemoveForNewFile(int dirFd, const std::string& name, const Text& shown);

// A hidden name for a temporary file beside a target (".tessaline-XXXXXX"),
// made so that nothing else is ever taken for one.
std::string TemporaryName();
// A note, made new: an old entry of that name, a link included, goes first.
int CreateNote(const std::string& note, const Text& shown);
// A note's text: the temporary file's host path, and the device and inode
// it has when they are known before it is named.
std::string MoveNoteText(const std::string& temp, const struct stat* file);
// The host path to note for the directory `dirFd`, absolute and without
// links where the system can tell it (else `hostDir`, made absolute).
std::string NotedDirectoryOf(int dirFd, const std::string& hostDir);
// Notes `temp` (a host path) in the file `note` before the temporary file is
// made, so that a start after a kill can remove it.
void WriteMoveNote(
    const std::string& note, const std::string& temp, const struct stat* file, const Text& shown);
// The same where the directory's handle is not at hand: the directory is
// noted as the system resolves it, links followed.
void WriteMoveNote(const std::string& note, const std::string& temp, const Text& shown);
// Removes the temporary file that `note` names, if the note is the user's
// own, the name one of ours, reached without following a link, a plain file,
// and the file noted where the note says which; then the note.
void RemoveNotedTemporary(const std::string& note);
