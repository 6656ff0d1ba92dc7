/*
 * Turns error numbers and errno values into TessError exceptions, and words the messages about
 * folders that cannot be used. A failure's kind follows from its number unless the caller gives
 * one. RaiseErrno takes the number and the kind of one errno value from two separate switches, its
 * own and KindOfErrno's, so a newly handled errno may need a case in both.
 */
#include "text/errors.h"

#include <cerrno>
#include <cstring>

// PathFileAccess has no case and comes out as Other: RaiseErrno uses that one number for a link, a
// directory and a busy file alike, so whoever raises it has to pass the kind.
ErrorKind KindOfNumber(std::int32_t number)
{
    switch (number) {
    case ErrNo::OutOfMemory:
        return ErrorKind::OutOfMemory;
    case ErrNo::FileNotFound:
        return ErrorKind::NotFound;
    case ErrNo::DiskFull:
        return ErrorKind::DiskFull;
    case ErrNo::DeviceUnavailable:
        return ErrorKind::DeviceUnavailable;
    case ErrNo::PermissionDenied:
        return ErrorKind::AccessRefused;
    case ErrNo::PathNotFound:
        return ErrorKind::PathNotFound;
    default:
        return ErrorKind::Other;
    }
}

// This can say more than the number does: ENODEV has no case in RaiseErrno and goes out as
// DeviceIOError, yet its kind is DeviceUnavailable.
ErrorKind KindOfErrno(int errnoValue)
{
    switch (errnoValue) {
    case ENOENT:
        return ErrorKind::NotFound;
    case ENOTDIR:
        return ErrorKind::PathNotFound;
    case EACCES:
    case EPERM:
        return ErrorKind::AccessRefused;
    case EROFS:
        return ErrorKind::ReadOnly;
    case ENOSPC:
    case EDQUOT:
        return ErrorKind::DiskFull;
    case ENOMEM:
        return ErrorKind::OutOfMemory;
    case ELOOP:
        return ErrorKind::IsLink;
    case EISDIR:
    case ENXIO:
        return ErrorKind::NotPlainFile;
    case ENODEV:
        return ErrorKind::DeviceUnavailable;
    default:
        return ErrorKind::Other;
    }
}

void RaiseError(std::int32_t number, const Text& description)
{
    throw TessError(number, description);
}

void RaiseError(std::int32_t number, ErrorKind kind, const Text& description)
{
    throw TessError(number, kind, description);
}

std::string SystemErrorText(int errnoValue)
{
    char buffer[256];
    // The GNU strerror_r returns the address of the text, which may be a fixed string and not
    // buffer, so the return value is what counts. The std::string copies it before buffer goes out
    // of scope.
    return strerror_r(errnoValue, buffer, sizeof buffer);
}

Text FolderNotOpenedText(const Text& folder, const TessError& failure)
{
    // The description is left out here, as the sentence itself gives the cause; for other kinds it
    // follows in brackets.
    if (failure.Kind == ErrorKind::AccessRefused)
        return u"The folder " + folder
            + u" cannot be opened: you have no permission to read it. Ask its owner for access, "
              u"or choose another folder.";
    return u"The folder " + folder + u" cannot be opened (" + failure.Description
        + u"). Choose another folder.";
}

Text FolderNotReachedText(const Text& folder)
{
    return u"The folder " + folder
        + u" cannot be reached: you have no permission to enter a folder on its way. Ask its "
          u"owner for access, or choose another folder.";
}

void RaiseAccessError(const Text& path, const Text& what, ErrorKind kind)
{
    // The kind is passed along because KindOfNumber would make Other of this number.
    RaiseError(ErrNo::PathFileAccess, kind, u"Path/File access error: " + path + u" " + what);
}

void RaiseErrno(int errnoValue, const Text& path)
{
    // These two stand for an errno without a case below, so an unfamiliar value still raises.
    std::int32_t number = ErrNo::DeviceIOError;
    const char* what = "Device I/O error";
    switch (errnoValue) {
    case ENOENT:
        number = ErrNo::FileNotFound;
        what = "File not found";
        break;
    case ENOTDIR:
        number = ErrNo::PathNotFound;
        what = "Path not found";
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        number = ErrNo::PermissionDenied;
        what = "Permission denied";
        break;
    case ENOSPC:
    case EDQUOT:
        number = ErrNo::DiskFull;
        what = "Disk full";
        break;
    case EMFILE:
    case ENFILE:
        number = ErrNo::TooManyFiles;
        what = "Too many files";
        break;
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
    case ELOOP:
        number = ErrNo::PathFileAccess;
        what = "Path/File access error";
        break;
    case ENAMETOOLONG:
    case EINVAL:
        number = ErrNo::BadFileNameOrNumber;
        what = "Bad file name or number";
        break;
    default:
        break;
    }
    Text description = AsciiText(what);
    if (!path.empty())
        description += u" (" + path + u")";
    // The system's words where they add to ours ("Permission denied" once).
    const std::string system = SystemErrorText(errnoValue);
    // ENOENT on a.txt reads, in English, "File not found (a.txt): No such file or directory".
    if (system != what)
        description += u": " + FromUtf8(system);
    // From the number alone, EROFS would come out as AccessRefused and ELOOP as Other.
    RaiseError(number, KindOfErrno(errnoValue), description);
}
