#include "platform/files.h"

#include "platform/errors.h"

#include <acl/libacl.h>
#include <algorithm>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---- Drive table ----------------------------------------------------------

std::map<char16_t, std::string>& Drives()
{
    static std::map<char16_t, std::string> table;
    static bool filled = false;
    if (!filled) {
        filled = true;
        ResetDriveTable();
    }
    return table;
}

char16_t LowerLetter(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

FaultHook gFaultHook;

bool Faulted(const char* step, const std::string& hostPath)
{
    return gFaultHook && gFaultHook(step, hostPath);
}

void CheckFault(const char* step, const std::string& hostPath)
{
    if (Faulted(step, hostPath))
        RaiseError(ErrNo::DeviceIOError,
            u"Device I/O error (" + FromUtf8(hostPath) + u"): injected failure of "
                + AsciiText(step));
}

struct ParsedPath {
    char16_t drive = 0;
    std::vector<Text> elements;
};

Text JoinWindows(const ParsedPath& p)
{
    Text out;
    out += p.drive;
    out += u":\\";
    for (std::size_t i = 0; i < p.elements.size(); ++i) {
        if (i)
            out += u'\\';
        out += p.elements[i];
    }
    return out;
}

void AppendElements(ParsedPath& p, TextView rest)
{
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && IsSep(rest[i]))
            ++i;
        std::size_t start = i;
        while (i < rest.size() && !IsSep(rest[i]))
            ++i;
        if (i == start)
            break;
        TextView element = rest.substr(start, i - start);
        if (element == u".")
            continue;
        if (element == u"..") {
            if (!p.elements.empty())
                p.elements.pop_back();
            continue;
        }
        p.elements.emplace_back(element);
    }
}

ParsedPath ParseAbsolute(const Text& abs)
{
    // abs comes from AbsolutePath: "x:\a\b".
    ParsedPath p;
    p.drive = abs[0];
    AppendElements(p, TextView(abs).substr(2));
    return p;
}

ParsedPath Resolve(const Text& path, const Text& base)
{
    if (path.find(u'\0') != Text::npos)
        RaiseError(ErrNo::BadFileNameOrNumber, u"Bad file name or number: " + path);
    TextView rest = path;
    ParsedPath result;
    bool haveDrive = rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == u':';
    if (haveDrive)
        rest.remove_prefix(2);
    bool rooted = !rest.empty() && IsSep(rest[0]);
    // The base matters only to a path that lacks its drive or its root.
    ParsedPath baseParsed;
    if (!haveDrive || !rooted)
        baseParsed = ParseAbsolute(base.empty() ? CurrentDirectoryPath() : AbsolutePath(base));
    result.drive = haveDrive ? LowerLetter(path[0]) : baseParsed.drive;
    if (!DriveAvailable(result.drive))
        RaiseError(ErrNo::DeviceUnavailable,
            u"Device unavailable: drive " + Text(1, result.drive) + u": is not in the drive table");
    if (!rooted) {
        // Relative: to the base when it is on that drive, else to the drive's
        // current directory (that of the process, or the root).
        if (baseParsed.drive == result.drive) {
            result.elements = baseParsed.elements;
        } else {
            ParsedPath cwd = ParseAbsolute(CurrentDirectoryPath());
            if (cwd.drive == result.drive)
                result.elements = cwd.elements;
        }
    }
    AppendElements(result, rest);
    return result;
}

std::string HostOf(const ParsedPath& p)
{
    std::string host = Drives().at(p.drive);
    for (const Text& e : p.elements) {
        if (host.empty() || host.back() != '/')
            host += '/';
        host += ToUtf8(e);
    }
    if (host.empty())
        host = "/";
    return host;
}

std::string HostParentOf(const std::string& host)
{
    std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return host.substr(0, slash);
}

// ---- Listing ------------------------------------------------------------

std::vector<Text> gListing;
std::size_t gListNext = 0;
std::vector<UnlistedName> gUnlisted;

bool HasWildcards(TextView piece) { return piece.find_first_of(u"*?") != TextView::npos; }

bool GlobMatch(TextView name, TextView pattern)
{
    // Iterative wildcard match with one backtrack point per '*'.
    std::size_t n = 0, p = 0, starP = TextView::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size()
            && (pattern[p] == u'?' || FoldChar(pattern[p]) == FoldChar(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != TextView::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

bool PieceMatches(TextView name, TextView piece)
{
    if (!HasWildcards(piece))
        return name == piece;
    if (GlobMatch(name, piece))
        return true;
    // "name.*" also matches "name" without any extension, so "*.*" is every name.
    if (piece.size() >= 2 && piece.substr(piece.size() - 2) == u".*")
        return GlobMatch(name, piece.substr(0, piece.size() - 2))
            && name.find(u'.') == TextView::npos;
    return false;
}

std::int32_t EntryAttributes(const std::string& name, const struct stat& st)
{
    std::int32_t attributes = Attr::Normal;
    if (S_ISDIR(st.st_mode))
        attributes |= Attr::Directory;
    else if (!(st.st_mode & S_IWUSR))
        attributes |= Attr::ReadOnly;
    if (!name.empty() && name[0] == '.')
        attributes |= Attr::Hidden;
    return attributes;
}

int OpenListing(const std::string& hostDir, bool isRoot);

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Entries of one host directory that are plain files or directories, with
// their attributes; links and special files left out.
// Only a drive root may itself be a link: any other directory that has
// turned into one since it was collected is not listed through it.
template <typename Visit>
void ReadDirectory(const std::string& hostDir, const Text& shownDir, bool isRoot, Visit visit)
{
    CheckFault("list", hostDir);
    int fd = OpenListing(hostDir, isRoot);
    std::unique_ptr<DIR, DirCloser> dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        if (e == ENOENT || e == ENOTDIR || e == ELOOP)
            RaiseError(ErrNo::PathNotFound, u"Path not found: " + shownDir);
        RaiseErrno(e, shownDir);
    }
    int dfd = dirfd(dir.get());
    errno = 0;
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        bool isDir;
        bool isFile;
        struct stat st { };
        if (entry->d_type == DT_DIR || entry->d_type == DT_REG) {
            // The listing needs only the kind of entry, which the directory gives.
            isDir = entry->d_type == DT_DIR;
            isFile = !isDir;
            st.st_mode = isDir ? S_IFDIR : (S_IFREG | S_IWUSR);
        } else if (entry->d_type == DT_UNKNOWN) {
            if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            isDir = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        } else {
            continue;
        }
        if (!isDir && !isFile)
            continue;
        visit(name, st);
    }
}

// ---- Text files -----------------------------------------------------------

constexpr std::size_t BufferSize = 256 * 1024;

// A closed text file keeps its buffers for the next one opened in its slot:
// a run opens two files per rewrite, and fresh buffers each time cost more
// than the reading does.
struct TextFile {
    bool open = false;
    int fd = -1;
    bool writing = false;
    std::string host;
    Text shown;
    std::unique_ptr<char[]> buffer;
    std::size_t pos = 0;
    std::size_t len = 0;
    std::string out; // pending output while writing
    std::string lineBytes; // a line that spans buffer refills
    // Where the buffer holds its next LF and CR (len: none), each searched
    // for once until passed, so that a file with one kind of line end is
    // not searched to the buffer's end for the other at every line.
    static constexpr std::size_t NotSearched = SIZE_MAX;
    std::size_t lfAt = NotSearched;
    std::size_t crAt = NotSearched;
};

std::vector<std::unique_ptr<TextFile>> gFiles;

TextFile& FileOf(TextHandle handle)
{
    if (handle < 1 || std::size_t(handle) > gFiles.size() || !gFiles[handle - 1]->open)
        RaiseError(ErrNo::BadFileNameOrNumber, u"Bad file name or number");
    return *gFiles[handle - 1];
}

// A free slot, made ready for a file; its handle is the slot's number.
TextFile& FreeSlot(TextHandle& handle)
{
    std::size_t i = 0;
    while (i < gFiles.size() && gFiles[i]->open)
        ++i;
    if (i == gFiles.size())
        gFiles.push_back(std::make_unique<TextFile>());
    TextFile& f = *gFiles[i];
    f.pos = f.len = 0;
    f.lfAt = f.crAt = TextFile::NotSearched;
    f.out.clear();
    f.lineBytes.clear();
    handle = TextHandle(i + 1);
    return f;
}

// Reads more bytes; false at end of file.
bool Refill(TextFile& f)
{
    CheckFault("read", f.host);
    for (;;) {
        ssize_t got = read(f.fd, f.buffer.get(), BufferSize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            RaiseErrno(errno, f.shown);
        f.pos = 0;
        f.len = std::size_t(got);
        f.lfAt = f.crAt = TextFile::NotSearched;
        return got > 0;
    }
}

void WriteAll(
    int fd, const char* data, std::size_t size, const std::string& host, const Text& shown)
{
    CheckFault("write", host);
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

void Flush(TextFile& f)
{
    if (!f.out.empty()) {
        WriteAll(f.fd, f.out.data(), f.out.size(), f.host, f.shown);
        f.out.clear();
    }
}

// Copies an open file to another, from the start.
void CopyContents(int from, int to, const std::string& host, const Text& shown)
{
    CheckFault("copy", host);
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

struct Fd {
    int fd = -1;
    explicit Fd(int f)
        : fd(f)
    {
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(Fd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now, reporting a failure of the close itself.
    void Close(const std::string& host, const Text& shown)
    {
        CheckFault("close", host);
        int f = fd;
        fd = -1;
        if (close(f) != 0)
            RaiseErrno(errno, shown);
    }
};

int OpenOrRaise(const std::string& host, int flags, const Text& shown, mode_t mode = 0666)
{
    int fd = open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        RaiseErrno(errno, shown);
    return fd;
}

// Leaves a file that is being written to its owner alone (mode 0600, no ACL
// entries), whatever its directory would hand on, until MoveFileOver gives it
// the permissions of the file it replaces. Only a plain file of one's own.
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

// Temporary files beside a target: hidden, and named so that nothing else
// is ever taken for one.
const std::string TemporaryPrefix = ".tessaline-";
constexpr std::size_t TemporaryRandomLength = 6;
const std::size_t TemporaryNameLength = TemporaryPrefix.size() + TemporaryRandomLength;

std::string TemporaryName()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[TemporaryRandomLength];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
        for (unsigned char& r : random)
            r = static_cast<unsigned char>(std::rand());
    std::string name = TemporaryPrefix;
    for (unsigned char r : random)
        name += letters[r % (sizeof letters - 1)];
    return name;
}

std::string MoveNoteOf(const std::string& hostSource) { return hostSource + ".move"; }

void WriteNote(const std::string& note, const std::string& temp, const Text& shown)
{
    Fd fd(OpenOrRaise(note, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, shown, 0600));
    WriteAll(fd.fd, temp.data(), temp.size(), note, shown);
    fd.Close(note, shown);
}

// ---- Where a file lies ------------------------------------------------------

// A file's directory, as a handle, and its name there.
struct Place {
    Fd dir;
    std::string name;
};

// A directory's handle, -1 with errno on failure. Below the directory of a
// walk it is reached from the walk's handle one name at a time, never
// through a link; elsewhere through the path as the system resolves it.
int OpenDirectoryHandle(const std::string& hostDir);

Place PlaceOf(const std::string& host, const Text& shown)
{
    std::size_t slash = host.find_last_of('/');
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    if (name.empty())
        name = "."; // the file-system root
    Place place { Fd(OpenDirectoryHandle(HostParentOf(host))), name };
    if (place.dir.fd < 0) {
        int e = errno;
        if (e == ELOOP) // a directory on the way has turned into a link
            RaiseError(ErrNo::PathNotFound, u"Path not found: " + shown);
        RaiseErrno(e, shown);
    }
    return place;
}

// A directory opened one element at a time, following links as the path
// would: a path of any length. -1 on failure.
int OpenPathInSteps(const std::string& hostDir)
{
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    while (fd >= 0 && at < hostDir.size()) {
        std::size_t end = hostDir.find('/', at);
        if (end == std::string::npos)
            end = hostDir.size();
        if (end > at) {
            int next = openat(
                fd, hostDir.substr(at, end - at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        at = end + 1;
    }
    return fd;
}

// ---- Walk ---------------------------------------------------------------------

// The directory of the current walk (host path; empty when none), and the
// handles of the directories from it to the one last reached, each found in
// the one before by its name alone.
std::string gWalkRoot;
bool gWalkRootThroughLink = false;
struct WalkStep {
    std::string name;
    int fd;
};
std::vector<WalkStep> gWalkSteps;

void CloseWalkSteps(std::size_t keep)
{
    while (gWalkSteps.size() > keep) {
        close(gWalkSteps.back().fd);
        gWalkSteps.pop_back();
    }
}

// The subdirectory `name` of `parent`, refused if it is a link.
int StepInto(int parent, const std::string& name)
{
    static bool noOpenat2 = false;
    if (!noOpenat2) {
        open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        long fd = syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS)
            return int(fd);
        noOpenat2 = true; // a kernel before 5.6
    }
    return openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int OpenDirectoryHandle(const std::string& hostDir)
{
    bool beneath = !gWalkRoot.empty()
        && (gWalkRoot == "/" || hostDir == gWalkRoot
            || (hostDir.compare(0, gWalkRoot.size(), gWalkRoot) == 0
                && hostDir[gWalkRoot.size()] == '/'));
    if (!beneath)
        return open(hostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (gWalkSteps.empty()) {
        int fd = open(gWalkRoot.c_str(),
            O_PATH | O_DIRECTORY | O_CLOEXEC | (gWalkRootThroughLink ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return -1;
        gWalkSteps.push_back({ std::string(), fd });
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
    while (same < gWalkSteps.size() && same - 1 < names.size()
        && gWalkSteps[same].name == names[same - 1])
        ++same;
    CloseWalkSteps(same);
    for (std::size_t i = same - 1; i < names.size(); ++i) {
        int fd = StepInto(gWalkSteps.back().fd, names[i]);
        if (fd < 0)
            return -1;
        gWalkSteps.push_back({ names[i], fd });
    }
    return fcntl(gWalkSteps.back().fd, F_DUPFD_CLOEXEC, 0);
}

// A directory opened for listing, -1 with errno on failure: a drive root
// through a link, another only if it is none.
int OpenListing(const std::string& hostDir, bool isRoot)
{
    if (gWalkRoot.empty())
        return open(
            hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
    int handle = OpenDirectoryHandle(hostDir);
    if (handle < 0)
        return -1;
    int fd = openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int e = errno;
    close(handle);
    errno = e;
    return fd;
}

// ---- What a replaced file keeps ----------------------------------------------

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
        self->said += std::string(line) + ": " + std::strerror(e);
    }
};

// Gives the new file `to` all that the old one (`from`, `old`) has besides
// its content: owner and group, ACL, the other extended attributes, and last
// the mode with its setuid, setgid and sticky bits, since a change of owner
// clears the first two and an ACL may clear setgid. Whatever does not take is
// raised, so that the old file stays in place rather than lose it.
void TakeOverMetadata(
    int from, const struct stat& old, int to, const std::string& host, const Text& shown)
{
    CheckFault("chmod", host);
    auto refuse = [&](const char* what, const std::string& why) {
        RaiseError(ErrNo::PathFileAccess,
            u"Path/File access error: " + shown
                + u" was left as it was, as its new self could not keep " + AsciiText(what)
                + (why.empty() ? Text() : u" (" + FromUtf8(why) + u")"));
    };
    struct stat now { };
    if (fstat(to, &now) != 0)
        RaiseErrno(errno, shown);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid)
        && fchown(to, now.st_uid != old.st_uid ? old.st_uid : uid_t(-1), old.st_gid) != 0)
        refuse(now.st_uid != old.st_uid ? "its owner" : "its group", std::strerror(errno));
    CopyErrors errors;
    if (Faulted("attributes", host))
        refuse("its extended attributes", "injected failure");
    // Most files have no ACL beyond their mode, and the new file has none
    // (MakePrivate): then the mode set last is all there is to copy.
    bool hasAcl = fgetxattr(from, "system.posix_acl_access", nullptr, 0) >= 0 || errno == ERANGE;
    if (hasAcl && perm_copy_fd("the old file", from, "the new file", to, &errors) != 0)
        refuse("its ACL", errors.said);
    // ACLs went with the permissions; what the system marks as not to be
    // copied (/etc/xattr.conf) stays behind.
    if (attr_copy_fd("the old file", from, "the new file", to, nullptr, &errors) != 0)
        refuse("its extended attributes", errors.said);
    if (fchmod(to, old.st_mode & 07777) != 0 || fstat(to, &now) != 0)
        RaiseErrno(errno, shown);
    if ((now.st_mode & 07777) != (old.st_mode & 07777))
        refuse("its mode", std::string());
}

} // namespace

// ---- Drive table ------------------------------------------------------------

void SetDriveRoot(char16_t letter, const std::string& hostRoot)
{
    letter = LowerLetter(letter);
    if (hostRoot.empty()) {
        Drives().erase(letter);
        return;
    }
    std::string root = hostRoot;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    Drives()[letter] = root;
}

void ResetDriveTable()
{
    auto& table = Drives();
    table.clear();
    const char* home = std::getenv("HOME");
    std::string homeDir = home && *home ? home : "";
    if (homeDir.empty())
        if (passwd* pw = getpwuid(getuid()))
            homeDir = pw->pw_dir;
    if (homeDir.empty())
        homeDir = "/";
    SetDriveRoot(u'c', homeDir);
    SetDriveRoot(u'z', "/");
}

Text DriveLetters()
{
    Text letters;
    for (auto& [letter, root] : Drives())
        letters += letter;
    return letters;
}

bool DriveAvailable(char16_t letter) { return Drives().count(LowerLetter(letter)) != 0; }

namespace {

// The Windows path of an absolute host path, on the drive whose root holds it
// most closely; a root that is itself a link holds what lies under its target.
Text WindowsPathOfHost(const std::string& host)
{
    char16_t best = 0;
    std::size_t bestLength = 0;
    for (auto& [letter, root] : Drives()) {
        std::string roots[2] = { root, root };
        char resolved[PATH_MAX];
        if (root != "/" && realpath(root.c_str(), resolved))
            roots[1] = resolved;
        for (const std::string& r : roots) {
            bool holds = r == "/"
                || (host.compare(0, r.size(), r) == 0
                    && (host.size() == r.size() || host[r.size()] == '/'));
            std::size_t length = r == "/" ? 0 : r.size();
            if (holds && (!best || length > bestLength)) {
                best = letter;
                bestLength = length;
            }
        }
    }
    if (!best) {
        // Outside every drive: c:'s root.
        best = Drives().count(u'c') ? u'c' : Drives().begin()->first;
        return Text(1, best) + u":\\";
    }
    ParsedPath p;
    p.drive = best;
    AppendElements(p, FromUtf8(host.substr(bestLength)));
    return JoinWindows(p);
}

} // namespace

Text CurrentDirectoryPath()
{
    char buffer[PATH_MAX];
    return WindowsPathOfHost(getcwd(buffer, sizeof buffer) ? buffer : "");
}

Text ResolvedDirectoryPath(const Text& path)
{
    Text abs = AbsolutePath(path);
    if (!abs.empty() && abs.back() == u'\\')
        return abs; // a drive root stays what the table says
    std::string host = HostPathOf(abs);
    struct stat st { };
    char resolved[PATH_MAX];
    if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !realpath(host.c_str(), resolved))
        return abs;
    return WindowsPathOfHost(resolved);
}

Text AbsolutePath(const Text& path, const Text& base) { return JoinWindows(Resolve(path, base)); }

std::string HostPathOf(const Text& path) { return HostOf(Resolve(path, Text())); }

bool DirectoryExists(const Text& path)
{
    struct stat st { };
    return stat(HostPathOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Walk ---------------------------------------------------------------------

void BeginWalk(const Text& path)
{
    EndWalk();
    ParsedPath dir = Resolve(path, Text());
    gWalkRoot = HostOf(dir);
    gWalkRootThroughLink = dir.elements.empty();
}

void EndWalk()
{
    CloseWalkSteps(0);
    gWalkRoot.clear();
}

// ---- Listing ----------------------------------------------------------------

bool MatchesMask(TextView name, TextView mask)
{
    std::size_t start = 0;
    while (start <= mask.size()) {
        std::size_t end = mask.find(u';', start);
        if (end == TextView::npos)
            end = mask.size();
        TextView piece = mask.substr(start, end - start);
        while (!piece.empty() && piece.front() == u' ')
            piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == u' ')
            piece.remove_suffix(1);
        if (!piece.empty() && PieceMatches(name, piece))
            return true;
        start = end + 1;
    }
    return false;
}

Text ListFirst(const Text& pattern, std::int32_t attributes)
{
    gListing.clear();
    gUnlisted.clear();
    gListNext = 0;
    std::size_t sep = pattern.find_last_of(u"\\/");
    Text dirPart;
    Text mask;
    if (sep != Text::npos) {
        dirPart = pattern.substr(0, sep + 1);
        mask = pattern.substr(sep + 1);
    } else if (pattern.size() >= 2 && IsLetter(pattern[0]) && pattern[1] == u':') {
        dirPart = pattern.substr(0, 2);
        mask = pattern.substr(2);
    } else {
        mask = pattern;
    }
    ParsedPath dir = Resolve(dirPart, Text());
    Text shown = JoinWindows(dir);
    const std::int32_t special = Attr::Hidden | Attr::System | Attr::Directory;
    ReadDirectory(HostOf(dir), shown, dir.elements.empty(),
        [&](const std::string& hostName, const struct stat& st) {
            std::int32_t a = EntryAttributes(hostName, st);
            if ((a & special & ~attributes) != 0)
                return;
            Text name = FromUtf8(hostName);
            if (!mask.empty() && !MatchesMask(name, mask))
                return;
            if (hostName.find('\\') != std::string::npos)
                gUnlisted.push_back({ std::move(name), a });
            else
                gListing.push_back(std::move(name));
        });
    // A fixed order, so that the same tree always gives the same run:
    // without regard to case, then exactly.
    std::sort(gListing.begin(), gListing.end(), [](const Text& a, const Text& b) {
        std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i)
            if (char16_t fa = FoldChar(a[i]), fb = FoldChar(b[i]); fa != fb)
                return fa < fb;
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return ListNext();
}

std::vector<Text> ListFiles(const Text& directory, const Text& mask)
{
    std::vector<Text> names;
    gUnlisted.clear();
    // A mask names files of this directory only: one that holds a path
    // would list another directory's names as if they stood here.
    if (mask.empty() || mask.find_first_of(u"\\/") != Text::npos)
        return names;
    Text pattern = directory;
    if (pattern.empty() || pattern.back() != u'\\')
        pattern += u'\\';
    for (Text name = ListFirst(pattern + mask, Attr::Normal); !name.empty(); name = ListNext())
        names.push_back(std::move(name));
    return names;
}

const std::vector<UnlistedName>& UnlistedNames() { return gUnlisted; }

Text ListNext()
{
    if (gListNext >= gListing.size())
        return Text();
    return gListing[gListNext++];
}

std::int32_t AttributesOf(const Text& path)
{
    std::string host = HostPathOf(path);
    Place place = PlaceOf(host, path);
    struct stat st { };
    if (fstatat(place.dir.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        RaiseErrno(errno, path);
    std::string name = host.substr(host.find_last_of('/') + 1);
    if (S_ISLNK(st.st_mode))
        st.st_mode = S_IFLNK | S_IWUSR; // neither directory nor read-only file
    return EntryAttributes(name, st);
}

// ---- Files and directories --------------------------------------------------

void DeleteFiles(const Text& pattern)
{
    std::size_t sep = pattern.find_last_of(u"\\/");
    Text dirPart = sep == Text::npos ? Text() : pattern.substr(0, sep + 1);
    std::vector<Text> victims;
    // A listing of its own, so that an open listing of the caller stays intact.
    std::vector<Text> saved;
    std::swap(saved, gListing);
    std::size_t savedNext = gListNext;
    try {
        for (Text name = ListFirst(pattern, Attr::Normal); !name.empty(); name = ListNext())
            victims.push_back(dirPart + name);
    } catch (...) {
        gListing = std::move(saved);
        gListNext = savedNext;
        throw;
    }
    gListing = std::move(saved);
    gListNext = savedNext;
    if (victims.empty())
        RaiseError(ErrNo::FileNotFound, u"File not found: " + pattern);
    for (const Text& v : victims)
        if (AttributesOf(v) & Attr::ReadOnly)
            RaiseError(ErrNo::PathFileAccess, u"Path/File access error: " + v + u" is read-only");
    for (const Text& v : victims)
        if (unlink(HostPathOf(v).c_str()) != 0)
            RaiseErrno(errno, v);
}

void MakeDirectory(const Text& path)
{
    if (mkdir(HostPathOf(path).c_str(), 0777) != 0)
        RaiseErrno(errno, path);
}

void DeleteDirectory(const Text& path)
{
    if (rmdir(HostPathOf(path).c_str()) != 0)
        RaiseErrno(errno, path);
}

void CopyFileOver(const Text& source, const Text& target)
{
    std::string hostSource = HostPathOf(source);
    std::string hostTarget = HostPathOf(target);
    Fd in(OpenOrRaise(hostSource, O_RDONLY, source));
    Fd out(OpenOrRaise(hostTarget, O_WRONLY | O_CREAT | O_TRUNC, target));
    CopyContents(in.fd, out.fd, hostTarget, target);
    out.Close(hostTarget, target);
}

void MoveFileOver(const Text& source, const Text& target)
{
    std::string hostSource = HostPathOf(source);
    std::string hostTarget = HostPathOf(target);
    Place to = PlaceOf(hostTarget, target);
    // The old file itself, never through a link: what it has besides its
    // content goes onto the new one.
    Fd old(openat(to.dir.fd, to.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.fd < 0 && errno == ELOOP)
        RaiseError(
            ErrNo::PathFileAccess, u"Path/File access error: " + target + u" is a symbolic link");
    if (old.fd < 0)
        RaiseErrno(errno, target);
    struct stat was { };
    if (fstat(old.fd, &was) != 0)
        RaiseErrno(errno, target);
    if (!S_ISREG(was.st_mode))
        RaiseError(
            ErrNo::PathFileAccess, u"Path/File access error: " + target + u" is not a plain file");
    if (!(was.st_mode & S_IWUSR))
        RaiseError(ErrNo::PathFileAccess, u"Path/File access error: " + target + u" is read-only");

    Place from = PlaceOf(hostSource, source);
    {
        Fd work(openat(from.dir.fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (work.fd < 0)
            RaiseErrno(errno, source);
        TakeOverMetadata(old.fd, was, work.fd, hostSource, target);
    }
    CheckFault("rename", hostTarget);
    if (renameat(from.dir.fd, from.name.c_str(), to.dir.fd, to.name.c_str()) == 0)
        return;
    if (errno != EXDEV)
        RaiseErrno(errno, target);

    // Another file system: a complete copy beside the target, then one rename.
    // The copy is made unnamed where the file system allows, and gets its
    // name only just before the rename; that name is noted beside the source
    // first, so that a start after a kill removes it (UndoInterruptedMove).
    Fd src(openat(from.dir.fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.fd < 0)
        RaiseErrno(errno, source);
    const std::string note = MoveNoteOf(hostSource);
    const std::string dir = HostParentOf(hostTarget);
    std::string temp; // its name in the target's directory
    // Naming an unnamed file goes through /proc, which a chroot may lack.
    static const bool canName = access("/proc/self/fd", X_OK) == 0;
    Fd tmp(canName && !Faulted("tmpfile", dir)
            ? openat(to.dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
            : -1);
    const bool unnamed = tmp.fd >= 0;
    // Picks a free name for `temp`, noted before `make` creates the entry
    // (false with EEXIST when the name is taken). On failure no name is kept,
    // so that nothing of that name is removed.
    auto nameTemp = [&](auto make) {
        for (int attempt = 0;; ++attempt) {
            temp = TemporaryName();
            WriteNote(note, dir + "/" + temp, source);
            if (make())
                return;
            int e = errno;
            unlink(note.c_str());
            temp.clear();
            if (e != EEXIST || attempt == 100)
                RaiseErrno(e, target);
        }
    };
    try {
        if (!unnamed)
            nameTemp([&] {
                tmp.fd = openat(
                    to.dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return tmp.fd >= 0;
            });
        const std::string shownTemp = temp.empty() ? dir : dir + "/" + temp;
        MakePrivate(tmp.fd, target);
        CopyContents(src.fd, tmp.fd, shownTemp, target);
        TakeOverMetadata(old.fd, was, tmp.fd, shownTemp, target);
        if (unnamed)
            nameTemp([&] {
                std::string self = "/proc/self/fd/" + std::to_string(tmp.fd);
                return linkat(AT_FDCWD, self.c_str(), to.dir.fd, temp.c_str(), AT_SYMLINK_FOLLOW)
                    == 0;
            });
        tmp.Close(dir + "/" + temp, target);
        CheckFault("rename", hostTarget);
        if (renameat(to.dir.fd, temp.c_str(), to.dir.fd, to.name.c_str()) != 0)
            RaiseErrno(errno, target);
    } catch (...) {
        if (!temp.empty()) {
            unlinkat(to.dir.fd, temp.c_str(), 0);
            unlink(note.c_str());
        }
        throw;
    }
    unlink(note.c_str());
    src.Close(hostSource, source);
    unlinkat(from.dir.fd, from.name.c_str(), 0);
}

void UndoInterruptedMove(const Text& source)
{
    const std::string note = MoveNoteOf(HostPathOf(source));
    int fd = open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    // The whole note, for a path may be longer than the system's limit.
    std::string temp;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        temp.append(buffer, std::size_t(got));
    close(fd);
    // Only a name of our own making, and only a plain file.
    std::size_t slash = temp.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : temp.substr(slash + 1);
    if (name.size() == TemporaryNameLength && name.rfind(TemporaryPrefix, 0) == 0) {
        Fd dir(OpenPathInSteps(temp.substr(0, slash)));
        struct stat st { };
        if (dir.fd >= 0 && fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(st.st_mode))
            unlinkat(dir.fd, name.c_str(), 0);
    }
    unlink(note.c_str());
}

// ---- Text files ---------------------------------------------------------------

TextHandle OpenTextRead(const Text& path)
{
    std::string host = HostPathOf(path);
    // Neither through a link nor waiting on a FIFO that has taken a listed
    // file's place; what opens is then refused unless it is a plain file.
    Place place = PlaceOf(host, path);
    int opened
        = openat(place.dir.fd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0 && errno == ELOOP)
        RaiseError(
            ErrNo::PathFileAccess, u"Path/File access error: " + path + u" is a symbolic link");
    if (opened < 0)
        RaiseErrno(errno, path);
    Fd fd(opened);
    struct stat st { };
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        RaiseError(
            ErrNo::PathFileAccess, u"Path/File access error: " + path + u" is not a plain file");
    if (st.st_size > off_t(4 * BufferSize))
        posix_fadvise(fd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    TextHandle handle;
    TextFile& f = FreeSlot(handle);
    if (!f.buffer)
        f.buffer.reset(new char[BufferSize]);
    f.host = std::move(host);
    f.shown = path;
    f.writing = false;
    f.fd = std::exchange(fd.fd, -1);
    f.open = true;
    return handle;
}

TextHandle OpenTextWrite(const Text& path)
{
    std::string host = HostPathOf(path);
    int fd = OpenOrRaise(host, O_WRONLY | O_CREAT | O_TRUNC, path, 0600);
    try {
        MakePrivate(fd, path);
    } catch (...) {
        close(fd);
        throw;
    }
    TextHandle handle;
    TextFile& f = FreeSlot(handle);
    f.out.reserve(BufferSize + 4096);
    f.host = std::move(host);
    f.shown = path;
    f.writing = true;
    f.fd = fd;
    f.open = true;
    return handle;
}

namespace {

// How many of the bytes form whole characters: all but a last UTF-8
// sequence that has not got all its bytes yet.
std::size_t WholeCharactersIn(const std::string& bytes)
{
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[n - back]);
        if (c < 0x80)
            return n;
        if (c >= 0xC0) {
            const std::size_t needs = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return needs > back ? n - back : n;
        }
    }
    return n;
}

// The buffer position of the next `byte` at or after f.pos, f.len if none.
std::size_t NextInBuffer(const TextFile& f, char byte, std::size_t& at)
{
    if (at == TextFile::NotSearched || at < f.pos) {
        const char* start = f.buffer.get() + f.pos;
        const void* hit = std::memchr(start, byte, f.len - f.pos);
        at = hit ? f.pos + std::size_t(static_cast<const char*>(hit) - start) : f.len;
    }
    return at;
}

} // namespace

void ReadTextLine(TextHandle handle, Text& line, LineEnd& end)
{
    TextFile& f = FileOf(handle);
    line.clear();
    end = LineEnd::None;
    if (f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    f.lineBytes.clear();
    bool spans = false;
    for (;;) {
        if (f.pos == f.len && !Refill(f)) {
            if (!spans && f.lineBytes.empty())
                RaiseError(ErrNo::InputPastEnd, u"Input past end of file: " + f.shown);
            break;
        }
        const std::size_t stop
            = std::min(NextInBuffer(f, '\n', f.lfAt), NextInBuffer(f, '\r', f.crAt));
        const char* start = f.buffer.get() + f.pos;
        const std::size_t count = stop - f.pos;
        if (stop == f.len) {
            // The line goes on past the buffer: decode what is whole now, so
            // that a long line is not also held as bytes, and keep a
            // character that may straddle the refill.
            f.lineBytes.append(start, count);
            f.pos = f.len;
            spans = true;
            const std::size_t whole = WholeCharactersIn(f.lineBytes);
            DecodeUtf8(f.lineBytes.data(), whole, line);
            f.lineBytes.erase(0, whole);
            continue;
        }
        if (f.lineBytes.empty()) {
            DecodeUtf8(start, count, line);
        } else {
            f.lineBytes.append(start, count);
        }
        f.pos = stop + 1;
        if (f.buffer[stop] == '\n') {
            end = LineEnd::Lf;
            break;
        }
        // A CR: its LF, if any, may come with the next read.
        end = LineEnd::Cr;
        if (f.pos == f.len)
            Refill(f);
        if (f.pos < f.len && f.buffer[f.pos] == '\n') {
            ++f.pos;
            end = LineEnd::CrLf;
        }
        break;
    }
    if (!f.lineBytes.empty()) {
        DecodeUtf8(f.lineBytes.data(), f.lineBytes.size(), line);
        f.lineBytes.clear();
    }
}

void ReadTextLine(TextHandle handle, Text& line)
{
    LineEnd end;
    ReadTextLine(handle, line, end);
}

Text ReadTextLine(TextHandle handle)
{
    Text line;
    ReadTextLine(handle, line);
    return line;
}

void WriteTextLine(TextHandle handle, TextView text, LineEnd end)
{
    TextFile& f = FileOf(handle);
    if (!f.writing)
        RaiseError(ErrNo::BadFileMode, u"Bad file mode: " + f.shown);
    // A long line goes out a buffer at a time, never whole as bytes too.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = std::min(BufferSize, text.size() - at);
        if (at + n < text.size() && IsHighSurrogate(text[at + n - 1]))
            --n; // its pair comes with the next piece
        EncodeUtf8(text.data() + at, n, f.out);
        at += n;
        if (f.out.size() >= BufferSize)
            Flush(f);
    }
    switch (end) {
    case LineEnd::None:
        break;
    case LineEnd::Lf:
        f.out += '\n';
        break;
    case LineEnd::Cr:
        f.out += '\r';
        break;
    case LineEnd::CrLf:
        f.out += "\r\n";
        break;
    }
    if (f.out.size() >= BufferSize)
        Flush(f);
}

bool AtEndOfText(TextHandle handle)
{
    TextFile& f = FileOf(handle);
    if (f.writing)
        return true;
    return f.pos == f.len && !Refill(f);
}

void CloseText(TextHandle handle)
{
    TextFile& f = FileOf(handle);
    f.open = false;
    Fd fd(f.fd); // closed whatever happens to the flush
    if (f.writing)
        Flush(f);
    f.fd = -1;
    if (f.lineBytes.capacity() > 4 * BufferSize)
        std::string().swap(f.lineBytes);
    if (f.out.capacity() > 4 * BufferSize)
        std::string().swap(f.out);
    fd.Close(f.host, f.shown);
}

std::int64_t LongestLineMegabytes(const Text& path)
{
    Fd fd(-1);
    try {
        Place place = PlaceOf(HostPathOf(path), path);
        fd.fd = openat(
            place.dir.fd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } catch (const TessError&) {
        return 0;
    }
    if (fd.fd < 0)
        return 0;
    // A line ends where ReadTextLine ends it: at a CR or an LF (CR LF gives
    // an empty line between, which changes no length).
    std::int64_t longest = 0, current = 0;
    char buffer[64 * 1024];
    for (ssize_t got; (got = read(fd.fd, buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\r' || buffer[i] == '\n') {
                longest = std::max(longest, current);
                current = 0;
            } else {
                ++current;
            }
        }
    longest = std::max(longest, current);
    return (longest + (1 << 20) - 1) >> 20;
}

void SetFaultHook(FaultHook hook) { gFaultHook = std::move(hook); }

bool LockProgramInstance()
{
    // Held on the directory that holds the work directory, and released by
    // the system when the program ends, however it ends.
    static int held = -1;
    if (held >= 0)
        return true;
    int fd = open(HostPathOf(u"c:\\").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true; // no home to share: nothing to guard
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held = fd;
    return true;
}
