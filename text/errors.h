// Failures of the file services and of the logic over them: a number and a
// description, as the logic dispatches on the number (68 and 76) and shows
// both otherwise.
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

struct TessError : std::exception {
    std::int32_t Number;
    Text Description;
    TessError(std::int32_t number, Text description)
        : Number(number)
        , Description(std::move(description))
    {
    }
    const char* what() const noexcept override { return "Tessaline platform failure"; }
};

[[noreturn]] void RaiseError(std::int32_t number, const Text& description);
// The system's words for an errno value; safe on several threads at once.
std::string SystemErrorText(int errnoValue);
// Raises the failure that matches an errno value, naming the path it concerns.
[[noreturn]] void RaiseErrno(int errnoValue, const Text& path);
// Raises a path/file access error (75) that says what holds for the path:
// "Path/File access error: <path> <what>", `what` being "is read-only" and
// the like.
[[noreturn]] void RaiseAccessError(const Text& path, const Text& what);
