#include "text/errors.h"

#include <cerrno>
#include <cstring>

void RaiseError(std::int32_t number, const Text& description)
{
    throw TessError(number, description);
}

std::string SystemErrorText(int errnoValue)
{
    char buffer[256];
    return strerror_r(errnoValue, buffer, sizeof buffer);
}

void RaiseAccessError(const Text& path, const Text& what)
{
    RaiseError(ErrNo::PathFileAccess, u"Path/File access error: " + path + u" " + what);
}

void RaiseErrno(int errnoValue, const Text& path)
{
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
    description += u": " + FromUtf8(SystemErrorText(errnoValue));
    RaiseError(number, description);
}
