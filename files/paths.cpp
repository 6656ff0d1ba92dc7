/*
 * Translates between Windows paths and host paths through a table that gives each drive letter a
 * host directory as its root. Resolve turns a text into a drive and elements, using a base or the
 * current directory for what is missing; JoinWindows and HostOf then write the result in either
 * form. WindowsPathOfHost goes the other way and picks the drive whose root lies closest. The
 * table is shared by the whole process and fills itself at first use, so a change of it affects
 * every later translation.
 */
#include "files/paths.h"

#include "files/path_parts.h"
#include "text/errors.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// filled is set before ResetDriveTable runs, because that function calls back here; set
// afterwards, the two would call each other without end.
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
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// Works on the text alone and never asks the host: "a\.\b/..\c" adds "a" and "c". Runs of
// separators count as one, and ".." at the root stays at the root, so no path climbs out of its
// drive.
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

// The Windows path of an absolute host path, on the drive whose root holds it
// most closely; a root that is itself a link holds what lies under its target.
Text WindowsPathOfHost(const std::string& host)
{
    char16_t best = 0;
    std::size_t bestLength = 0;
    for (auto& [letter, root] : Drives()) {
        std::string roots[2] = { root, root };
        char resolved[PATH_MAX];
        // The current directory as getcwd gives it has its links resolved, so a root that is a
        // link would never match by its own spelling.
        if (root != "/" && realpath(root.c_str(), resolved))
            roots[1] = resolved;
        for (const std::string& r : roots) {
            // The character behind the root must be a slash or the end: "/home/u" holds
            // "/home/u/a" but not "/home/user".
            bool holds = r == "/"
                || (host.compare(0, r.size(), r) == 0
                    && (host.size() == r.size() || host[r.size()] == '/'));
            std::size_t length = r == "/" ? 0 : r.size();
            // The longest root wins: with c: at "/home/u" and z: at "/", "/home/u/work" matches c:
            // with length 7 and z: with 0, and becomes "c:\work". On a tie the first letter stays.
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

// ---- Drive table ------------------------------------------------------------

void SetDriveRoot(char16_t letter, const std::string& hostRoot)
{
    // An empty root removes the drive. Letters are kept in lower case, which every lookup relies
    // on. Slashes at the end are cut, since WindowsPathOfHost expects the slash right behind the
    // root; "/" itself stays.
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
    // The password database is asked only when HOME is unset or empty; if that gives nothing
    // either, c: is the host's root, like z:.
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

// ---- Parsed paths -------------------------------------------------------------

ParsedPath Resolve(const Text& path, const Text& base)
{
    // Host calls end a path at its first NUL, so they would act on a shorter path than the one
    // given.
    if (path.find(u'\0') != Text::npos)
        RaiseError(ErrNo::BadFileNameOrNumber, u"Bad file name or number: " + path);
    TextView rest = path;
    ParsedPath result;
    bool haveDrive = StartsWithDrive(rest);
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
            // Reached by a path such as "d:x" while the base is on another drive. If the current
            // directory is not on d: either, the elements stay empty and the path starts at the
            // root.
            ParsedPath cwd = ParseAbsolute(CurrentDirectoryPath());
            if (cwd.drive == result.drive)
                result.elements = cwd.elements;
        }
    }
    AppendElements(result, rest);
    return result;
}

// Only a drive root ends in a backslash; ResolvedDirectoryPath recognizes a root by that.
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

std::string HostOf(const ParsedPath& p)
{
    // at throws for a letter missing from the table; Resolve has tested the drive, so its results
    // pass as long as the table is not changed in between.
    std::string host = Drives().at(p.drive);
    for (const Text& e : p.elements) {
        // The root "/" already ends in a slash, so z: with "etc" gives "/etc" and not "//etc".
        if (host.empty() || host.back() != '/')
            host += '/';
        host += ToUtf8(e);
    }
    if (host.empty())
        host = "/";
    return host;
}

// Cuts the text only and follows no links: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives
// ".".
std::string HostParentOf(const std::string& host)
{
    std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return host.substr(0, slash);
}

// ---- Paths --------------------------------------------------------------------

Text CurrentDirectoryPath()
{
    char buffer[PATH_MAX];
    // If getcwd fails, the empty path matches only a drive whose root is "/", and its root is the
    // answer; without such a drive it is the root that WindowsPathOfHost falls back to.
    return WindowsPathOfHost(getcwd(buffer, sizeof buffer) ? buffer : "");
}

Text AbsolutePath(const Text& path, const Text& base) { return JoinWindows(Resolve(path, base)); }

std::string HostPathOf(const Text& path) { return HostOf(Resolve(path, Text())); }

Text ResolvedDirectoryPath(const Text& path)
{
    Text abs = AbsolutePath(path);
    if (!abs.empty() && abs.back() == u'\\')
        return abs; // a drive root stays what the table says
    std::string host = HostPathOf(abs);
    struct stat st { };
    char resolved[PATH_MAX];
    // Only a link as the last element is resolved; a path with links further up comes back as it
    // was. So does a link that leads nowhere, since realpath fails on it.
    if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !realpath(host.c_str(), resolved))
        return abs;
    return WindowsPathOfHost(resolved);
}

// Links are followed, and any failure to look counts as false. A drive that is not in the table is
// still raised by Resolve.
bool DirectoryExists(const Text& path)
{
    struct stat st { };
    return stat(HostPathOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
