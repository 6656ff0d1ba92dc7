#include "files/metadata.h"

#include "files/posix_support.h"
#include "text/errors.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Collects what the copy routines of libattr and libacl report.
struct CopyErrors : error_context {
    std::string said;
    CopyErrors()
        : error_context {}
    {
        error = &Collect;
    }
    static void Collect(error_context* context, const char* format, ...)
    {
        int e = errno;
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        auto* self = static_cast<CopyErrors*>(context);
        if (!self->said.empty())
            self->said += "; ";
        self->said += std::string(line) + ": " + SystemErrorText(e);
    }
};

} // namespace

void MakePrivate(int fd, const Text& shown)
{
    static const uid_t self = geteuid();
    struct stat st { };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self)
        return;
    if (fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        RaiseErrno(errno, shown);
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
        RaiseErrno(errno, shown);
}

bool TakeOverMetadata(
    int from, const struct stat& old, int to, const std::string& host, const Text& shown)
{
    struct stat now { };
    if (fstat(to, &now) != 0)
        RaiseErrno(errno, shown);
    return TakeOverMetadata(from, old, to, now, host, shown);
}

bool TakeOverMetadata(int from, const struct stat& old, int to, const struct stat& made,
    const std::string& host, const Text& shown)
{
    CheckFault(FaultStep::Chmod, host);
    auto refuse = [&](const char* what, const std::string& why, const char* remedy = "") {
        RaiseAccessError(shown,
            u"was left as it was, as its new self could not keep " + AsciiText(what)
                + (why.empty() ? Text() : u" (" + FromUtf8(why) + u")") + AsciiText(remedy),
            ErrorKind::AccessRefused);
    };
    // Only a plain file that was made for this is given another mode or
    // owner, never what a descriptor of anything else stands for.
    if (!S_ISREG(made.st_mode))
        RaiseAccessError(shown, u"was left as it was: its new self is not a plain file",
            ErrorKind::NotPlainFile);
    struct stat now = made;
    const bool chown = now.st_uid != old.st_uid || now.st_gid != old.st_gid;
    if (chown && fchown(to, now.st_uid != old.st_uid ? old.st_uid : uid_t(-1), old.st_gid) != 0)
        refuse(now.st_uid != old.st_uid ? "its owner" : "its group", SystemErrorText(errno),
            now.st_uid != old.st_uid
                ? ": to rewrite it, run Tessaline as the file's owner or as root"
                : ": to rewrite it, run Tessaline as a member of the file's group or as root");
    CopyErrors errors;
    if (Faulted(FaultStep::Attributes, host))
        refuse("its extended attributes", "injected failure");
    // Most files have neither an ACL beyond their mode nor other extended
    // attributes, and the new file has none (MakePrivate): then the mode set
    // last is all there is to copy, which one look at the names tells.
    char names[1];
    const ssize_t listed = flistxattr(from, names, 0);
    if (listed != 0) {
        bool hasAcl
            = fgetxattr(from, "system.posix_acl_access", nullptr, 0) >= 0 || errno == ERANGE;
        if (hasAcl && perm_copy_fd("the old file", from, "the new file", to, &errors) != 0)
            refuse("its ACL", errors.said);
        // ACLs went with the permissions; what the system marks as not to be
        // copied (/etc/xattr.conf) stays behind.
        if (attr_copy_fd("the old file", from, "the new file", to, nullptr, &errors) != 0)
            refuse("its extended attributes", errors.said);
    }
    // A file made with the old one's mode keeps it, unless a change of owner
    // or an ACL changed it since.
    const bool sameMode = !chown && listed == 0 && (now.st_mode & 07777) == (old.st_mode & 07777);
    if (!sameMode && fchmod(to, old.st_mode & 07777) != 0)
        RaiseErrno(errno, shown);
    // The bits a change of owner or an ACL may clear are looked at again;
    // the permission bits take as they are given.
    if ((old.st_mode & 07000) != 0 || listed != 0) {
        if (fstat(to, &now) != 0)
            RaiseErrno(errno, shown);
        if ((now.st_mode & 07777) != (old.st_mode & 07777))
            refuse("its mode", std::string());
    }
    return listed == 0;
}
