/*
 * Rewrites the settings file while leaving alone the lines it has no new value for, and turns host
 * paths into drive paths. SaveSettingsFile checks and reads the old file, has SettingsWithPairs
 * build the new bytes in memory, then writes them to a temporary file in the same directory and
 * commits that under the old name. SettingsWithPairs works on text alone, splitting it with
 * LinesOf and recognising each line by KeyOf. DrivePathOfHost stands apart from the saving and
 * reads the drive table.
 */
#include "settings/settings_file.h"

#include "files/paths.h"
#include "files/posix_support.h"
#include "files/replacement.h"
#include "text/errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string_view KeyFind = "Find     :";
const std::string_view KeyRepl = "Repl     :";
constexpr std::size_t KeyWidth = 10;

// Both parts are views into the bytes given to LinesOf, so those must outlive the lines. Body and
// end put together give the line back byte for byte.
struct Line {
    std::string_view body;
    std::string_view end; // "\r\n", "\n", "\r" or nothing
};

// Lines end as the loader ends them: CR LF, LF, or a CR alone.
std::vector<Line> LinesOf(std::string_view bytes)
{
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t stop = bytes.find_first_of("\r\n", at);
        if (stop == std::string_view::npos) {
            lines.push_back({ bytes.substr(at), {} });
            break;
        }
        // Only a CR directly before an LF makes a two-byte end: "a\r\nb" gives "a" with CR LF,
        // then "b" with no end.
        std::size_t length
            = bytes[stop] == '\r' && stop + 1 < bytes.size() && bytes[stop + 1] == '\n' ? 2 : 1;
        lines.push_back({ bytes.substr(at, stop - at), bytes.substr(stop, length) });
        at = stop + length;
    }
    return lines;
}

// The key a line starts with, or nothing for a comment line. The listed keys are tried before the
// cut at ten characters, which would make "SkipIgnore" of "SkipIgnored:" and would take the value
// of "Regex:1" into the key.
std::string_view KeyOf(std::string_view body)
{
    if (!body.empty() && body[0] == '#')
        return {};
    for (std::string_view longer : { "SkipIgnored:", "ExcludeDir:", "Regex:", "KeepCase:" })
        if (body.substr(0, longer.size()) == longer)
            return longer;
    return body.substr(0, KeyWidth);
}

} // namespace

// Goes through the old lines once, either copying a line or putting new text in its place; the
// flags record what has been written, so that what is left over can be added at the end.
std::string SettingsWithPairs(const std::string& old, const std::vector<SavedPair>& pairs,
    const std::vector<SavedOption>& options, const std::vector<SavedLine>& saved)
{
    // A byte order mark stays at the start, and is no part of the first key.
    const std::string_view bom = "\xEF\xBB\xBF";
    const bool marked = std::string_view(old).substr(0, bom.size()) == bom;
    const std::vector<Line> lines = LinesOf(std::string_view(old).substr(marked ? bom.size() : 0));
    std::string_view eol = "\n";
    // The first line that has an end decides for new lines only; lines kept or reset in place keep
    // their own.
    for (const Line& line : lines)
        if (!line.end.empty()) {
            eol = line.end;
            break;
        }
    std::string out;
    auto endLine = [&] {
        // A last line without an end gets one before more lines follow it.
        if (!out.empty() && out.back() != '\n' && out.back() != '\r')
            out += eol;
    };
    auto putPairs = [&] {
        for (const SavedPair& pair : pairs) {
            out.append(KeyFind).append(ToUtf8(pair.find)).append(eol);
            out.append(KeyRepl).append(ToUtf8(pair.replace)).append(eol);
        }
    };
    bool pairsPut = false;
    std::vector<bool> optionPut(options.size(), false);
    std::vector<bool> linePut(saved.size(), false);
    // The end is passed in because a line set in place keeps its own, which is empty for an
    // unended last line; endLine then mends that before anything follows.
    auto putLine = [&](std::size_t i, std::string_view end) {
        endLine();
        out.append(ToUtf8(saved[i].key)).append(ToUtf8(saved[i].value)).append(end);
        linePut[i] = true;
    };
    // Only where the file lacks a key that comes before one it has.
    std::vector<bool> inFile(saved.size(), false);
    for (const Line& line : lines)
        for (std::size_t i = 0; i < saved.size(); ++i)
            if (KeyOf(line.body) == ToUtf8(saved[i].key))
                inFile[i] = true;
    for (const Line& line : lines) {
        const std::string_view key = KeyOf(line.body);
        bool isSaved = false;
        for (std::size_t i = 0; i < saved.size(); ++i)
            if (key == ToUtf8(saved[i].key)) {
                // With Drive and Directory saved and only Directory in the file, Drive is written
                // just before it. The inFile test leaves a key that stands further down to its own
                // line.
                for (std::size_t before = 0; before < i; ++before)
                    if (!inFile[before] && !linePut[before])
                        putLine(before, eol);
                putLine(i, line.end);
                // Those it lacks that follow this one, right after it.
                for (std::size_t after = i + 1;
                     after < saved.size() && !inFile[after] && !linePut[after]; ++after)
                    putLine(after, eol);
                isSaved = true;
            }
        if (isSaved)
            continue;
        // The first Find or Repl line gives way to the whole pair list and the later ones are
        // dropped; with no pairs they all vanish.
        if (key == KeyFind || key == KeyRepl) {
            if (!pairsPut) {
                endLine();
                putPairs();
                pairsPut = true;
            }
            continue;
        }
        bool isOption = false;
        // An option the file names is written even when off, as 0, and a key that stands twice
        // gets the same value both times.
        for (std::size_t i = 0; i < options.size(); ++i)
            if (key == ToUtf8(options[i].key)) {
                endLine();
                out.append(key).append(options[i].on ? "1" : "0").append(line.end);
                optionPut[i] = isOption = true;
            }
        if (isOption)
            continue;
        endLine();
        out.append(line.body).append(line.end);
    }
    if (!pairsPut && !pairs.empty()) {
        endLine();
        putPairs();
    }
    for (std::size_t i = 0; i < options.size(); ++i)
        if (!optionPut[i] && options[i].on) {
            endLine();
            out.append(ToUtf8(options[i].key)).append("1").append(eol);
        }
    for (std::size_t i = 0; i < saved.size(); ++i)
        if (!linePut[i])
            putLine(i, eol);
    // The mark is put back last: inside `out`, endLine would take it for a line without an end and
    // add one after it.
    return marked ? std::string(bom) + out : out;
}

// Every check and the building of the new bytes come before the temporary file is made, so a
// refusal there leaves the old file untouched.
void SaveSettingsFile(const std::string& host, const std::vector<SavedPair>& pairs,
    const std::vector<SavedOption>& options, const std::vector<SavedLine>& lines)
{
    const Text shown = FromUtf8(host);
    const std::size_t slash = host.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : host.substr(0, slash);
    const std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    struct stat st { };
    const bool exists = lstat(host.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        RaiseErrno(errno, shown);
    std::string old;
    if (exists) {
        if (S_ISLNK(st.st_mode))
            RaiseAccessError(shown, u"is a link", ErrorKind::IsLink);
        if (!S_ISREG(st.st_mode))
            RaiseAccessError(shown, u"is not a plain file", ErrorKind::NotPlainFile);
        // The owner's bit is tested by itself because root passes the access check below even on a
        // read-only file.
        if (!(st.st_mode & S_IWUSR))
            RaiseAccessError(shown, u"is read-only", ErrorKind::ReadOnly);
        // Its directory may let the user replace what the user may not write.
        if (access(host.c_str(), W_OK) != 0)
            RaiseErrno(errno, shown);
        Fd in(OpenOrRaise(host, O_RDONLY | O_NOFOLLOW, shown));
        ReadToEnd(in.fd, old, shown);
    } else {
        MakeUserDirectories(dir);
    }
    const std::string bytes = SettingsWithPairs(old, pairs, options, lines);

    // Its directory, for the new self and, where it can be read, for the
    // new name to last once it is on the disk.
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool readable = d.fd >= 0;
    // A directory may allow writing and searching but not reading. An O_PATH handle still serves
    // openat there, but fsync does not take one, hence the test of `readable` at the end.
    if (!readable && errno == EACCES)
        d.fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0)
        RaiseErrno(errno, shown);
    {
        Replacement out(d.fd, true);
        // Over an existing file the temporary starts as 0600, so that others cannot read it before
        // the old mode is set; a new file gets 0666 less the umask.
        out.MakeTemporary(dir, shown, [&](const std::string& temp) {
            return openat(d.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                exists ? 0600 : 0666);
        });
        if (exists) {
            // fchmod is not cut by the umask, so the old mode comes back exactly. Only root may
            // give a file to another owner.
            if (fchmod(out.Fd(), st.st_mode & 07777) != 0)
                RaiseErrno(errno, shown);
            if (geteuid() == 0 && fchown(out.Fd(), st.st_uid, st.st_gid) != 0)
                RaiseErrno(errno, shown);
        }
        out.CommitBytes(bytes, dir, name, shown);
    }
    if (readable)
        fsync(d.fd);
}

// The directories above a settings file that is not there yet, the user's
// own (0700) as configuration directories are.
void MakeUserDirectories(const std::string& dir)
{
    if (dir.empty())
        return;
    struct stat st { };
    // stat follows links, so a link to a directory will do.
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            RaiseError(ErrNo::PathNotFound, ErrorKind::PathNotFound,
                u"Path not found: " + FromUtf8(dir) + u" is no directory");
        return;
    }
    const std::size_t slash = dir.rfind('/');
    // Parents come first: where only /home/u exists, /home/u/.config/tessaline makes .config and
    // then tessaline. The test for slash > 0 ends the climb below the root.
    if (slash != std::string::npos && slash > 0)
        MakeUserDirectories(dir.substr(0, slash));
    // EEXIST is no failure, as another process may have made the directory since the stat.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        RaiseErrno(errno, FromUtf8(dir));
}

// Picks the drive with the longest root that holds `host`, then writes the rest with backslashes.
// `path` is set only on success.
bool DrivePathOfHost(const std::string& host, Text& path)
{
    if (host.empty() || host[0] != '/')
        return false;
    char16_t best = 0;
    std::size_t bestLength = 0;
    for (char16_t letter : DriveLetters()) {
        // Each root is tried as the table gives it and with its links resolved, since `host` may
        // be spelled either way.
        std::string roots[2] = { HostPathOf(Text(1, letter) + u":\\"), {} };
        char resolved[PATH_MAX];
        if (realpath(roots[0].c_str(), resolved))
            roots[1] = resolved;
        for (std::string root : roots) {
            while (root.size() > 1 && root.back() == '/')
                root.pop_back();
            if (root.empty())
                continue;
            // The match must end at a slash or at the end of the path: /mnt/c holds /mnt/c/x but
            // not /mnt/cd.
            const bool holds = root == "/"
                || (host.compare(0, root.size(), root) == 0
                    && (host.size() == root.size() || host[root.size()] == '/'));
            // The root "/" counts as length 0, so any other root that holds the path beats it. Of
            // equal lengths, the first letter stays.
            const std::size_t length = root == "/" ? 0 : root.size();
            if (holds && (!best || length > bestLength)) {
                best = letter;
                bestLength = length;
            }
        }
    }
    if (!best)
        return false;
    Text out = Text(1, best) + u":\\";
    bool first = true;
    std::size_t at = bestLength;
    // Runs of slashes count as one: with /mnt/c as C, /mnt/c/a//b gives C:\a\b, and /mnt/c alone
    // gives C:\.
    while (at < host.size()) {
        while (at < host.size() && host[at] == '/')
            ++at;
        std::size_t stop = host.find('/', at);
        if (stop == std::string::npos)
            stop = host.size();
        if (stop > at) {
            const Text element = FromUtf8(std::string_view(host).substr(at, stop - at));
            if (element.find(u'\\') != Text::npos)
                return false; // no Windows path can name it
            if (!first)
                out += u'\\';
            out += element;
            first = false;
        }
        at = stop;
    }
    path = out;
    return true;
}
