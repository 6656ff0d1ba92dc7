/*
 * Keeps a short list of folders in a per-user state file, one absolute host path a line. Reading
 * takes the file whole or not at all: the bytes are loaded, checked line by line, and a failure
 * comes back as a damage text beside an empty list. Changing the list touches no file, and saving
 * writes a temporary file that then takes the old one's place. The functions share no state, so
 * the path and the list pass through the caller.
 */
#include "settings/recent_folders.h"

#include "files/posix_support.h"
#include "files/replacement.h"
#include "settings/settings_file.h"
#include "text/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Text Number(std::size_t n) { return FromUtf8(std::to_string(n)); }

// Where the bytes are not a list this program wrote: why; else empty.
Text DamageOf(const std::string& bytes, std::vector<std::string>& folders)
{
    // An empty file is a good, empty list; this also has to come before back(), which needs at
    // least one byte.
    if (bytes.empty())
        return Text();
    if (bytes.back() != '\n')
        return u"its last line has no end";
    std::size_t at = 0;
    for (std::size_t line = 1; at < bytes.size(); ++line) {
        // The bytes are known to end in a line feed, so find always meets one here and stop + 1
        // cannot overflow.
        const std::size_t stop = bytes.find('\n', at);
        const std::string path = bytes.substr(at, stop - at);
        at = stop + 1;
        // Tested before the path is looked at: with 10 kept, an eleventh line condemns the file
        // whatever it holds.
        if (line > RecentFoldersKept)
            return u"it holds more than " + Number(RecentFoldersKept) + u" lines";
        if (path.empty() || path[0] != '/')
            return u"line " + Number(line) + u" is not an absolute path";
        if (path.find('\0') != std::string::npos)
            return u"line " + Number(line) + u" holds a NUL byte";
        folders.push_back(path);
    }
    return Text();
}

} // namespace

std::string RecentFoldersFile()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/state";
    }
    return base + "/tessaline/recent-folders";
}

RecentFolders ReadRecentFolders(const std::string& host)
{
    RecentFolders recent;
    struct stat st { };
    // lstat sees a link as the link itself, so the check below turns it down as not a plain file.
    if (lstat(host.c_str(), &st) != 0) {
        if (errno != ENOENT)
            recent.damage = u"cannot be read (" + FromUtf8(SystemErrorText(errno)) + u")";
        return recent;
    }
    if (!S_ISREG(st.st_mode)) {
        recent.damage = u"is not a plain file";
        return recent;
    }
    std::string bytes;
    try {
        // O_NOFOLLOW covers a link put there since the lstat: the open fails and is told as
        // damage.
        Fd in(OpenOrRaise(host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, FromUtf8(host)));
        ReadToEnd(in.fd, bytes, FromUtf8(host));
    } catch (const TessError& e) {
        recent.damage = u"cannot be read (" + e.Description + u")";
        return recent;
    }
    recent.damage = DamageOf(bytes, recent.folders);
    // Lines before the bad one are already in the list, so it is emptied.
    if (!recent.damage.empty())
        recent.folders.clear();
    return recent;
}

std::vector<std::string> WithRecentFolder(
    std::vector<std::string> folders, const std::string& folder)
{
    // Taking the folder out first keeps it from standing twice: a, b, c with b added becomes b, a,
    // c.
    folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
    folders.insert(folders.begin(), folder);
    if (folders.size() > RecentFoldersKept)
        folders.resize(RecentFoldersKept);
    return folders;
}

void SaveRecentFolders(const std::string& host, const std::vector<std::string>& folders)
{
    const Text shown = FromUtf8(host);
    const std::size_t slash = host.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : host.substr(0, slash);
    const std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    MakeUserDirectories(dir);
    std::string bytes;
    for (const std::string& folder : folders)
        bytes += folder + "\n";
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0)
        RaiseErrno(errno, shown);
    {
        Replacement out(d.fd, true);
        out.MakeTemporary(dir, shown, [&](const std::string& temp) {
            return openat(
                d.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        out.CommitBytes(bytes, dir, name, shown);
    }
    // Synced after the replacement is done, so that the new directory entry lasts too.
    fsync(d.fd);
}
