// Failures of the file services and of the logic over them: a number and a
// description, which a person reads, and a kind, which the code decides on.
// The window still dispatches on the number where the number is what it
// answers to (68 and 76).
#pragma once

#include "text/text.h"

#include <cstdint>
#include <exception>
#include <string>

namespace ErrNo {
constexpr std::int32_t OutOfMemory = 7;
constexpr std::int32_t BadFileNameOrNumber = 52;
constexpr std::int32_t FileNotFound = 53;
constexpr std::int32_t BadFileMode = 54;
constexpr std::int32_t DeviceIOError = 57;
constexpr std::int32_t DiskFull = 61;
constexpr std::int32_t InputPastEnd = 62;
constexpr std::int32_t TooManyFiles = 67;
constexpr std::int32_t DeviceUnavailable = 68;
constexpr std::int32_t PermissionDenied = 70;
constexpr std::int32_t PathFileAccess = 75;
constexpr std::int32_t PathNotFound = 76;
}

// What a failure is, for the code that decides on it; never read from the
// description.
enum class ErrorKind : std::uint8_t {
    Other,
    NotFound, // the file or the entry is not there (or gone since)
    PathNotFound, // a directory on the way is not there or is none
    DeviceUnavailable, // the drive has no place
    AccessRefused, // refused by the system or as another user's
    ReadOnly, // read-only, or on a read-only file system
    IsLink, // a symbolic link where a file or a directory was meant
    NotPlainFile, // a directory, a FIFO, a device where a file was meant
    DiskFull,
    OutOfMemory,
    NotKeptForUndo, // left as it was, as its old content could not be kept
    Changed, // written or replaced by another program while it was rewritten
    Binary, // a binary file, which no run writes
    OwnFolder, // the program's own folder met in a tree, which no run enters
};

// The kind a kept number means where nothing more is known.
ErrorKind KindOfNumber(std::int32_t number);
// The kind an errno value means.
ErrorKind KindOfErrno(int errnoValue);

struct TessError : std::exception {
    std::int32_t Number;
    ErrorKind Kind;
    Text Description;
    TessError(std::int32_t number, Text description)
        : Number(number)
        , Kind(KindOfNumber(number))
        , Description(std::move(description))
    {
    }
    TessError(std::int32_t number, ErrorKind kind, Text description)
        : Number(number)
        , Kind(kind)
        , Description(std::move(description))
    {
    }
    const char* what() const noexcept override { return "Tessaline platform failure"; }
};

// The kind is the number's (KindOfNumber) unless given.
[[noreturn]] void RaiseError(std::int32_t number, const Text& description);
[[noreturn]] void RaiseError(std::int32_t number, ErrorKind kind, const Text& description);
// The system's words for an errno value; safe on several threads at once.
std::string SystemErrorText(int errnoValue);
// Raises the failure that matches an errno value, naming the path it
// concerns; its kind is the errno's (KindOfErrno).
[[noreturn]] void RaiseErrno(int errnoValue, const Text& path);
// What is told of a folder that cannot be opened to be shown, `failure`
// being what its listing raised: what happened and what the user can do.
Text FolderNotOpenedText(const Text& folder, const TessError& failure);
// What is told of a folder that a folder on its way does not let the user
// enter.
Text FolderNotReachedText(const Text& folder);
// Raises a path/file access error (75) that says what holds for the path:
// "Path/File access error: <path> <what>", `what` being "is read-only" and
// the like, of the kind `kind`.
[[noreturn]] void RaiseAccessError(const Text& path, const Text& what, ErrorKind kind);
