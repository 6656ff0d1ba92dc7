/*
 * Reads directories and reports on, makes and removes their entries, mostly through open directory
 * handles rather than repeated path lookups. A listing opens the directory, ReadEntries hands
 * plain files and directories to a visitor, and the visitor filters them and sets names holding
 * '\' apart before the rest are sorted. A DirectoryListing fills the entry lists that
 * FilesOfListing later filters by mask; that second step opens the directory again and compares
 * its identity with the one noted while listing. ListFirst and ListNext share one cursor in
 * file-level variables, so ListFirst must run first and a new listing replaces the old.
 */
#include "files/listing.h"

#include "files/path_parts.h"
#include "files/path_text.h"
#include "files/paths.h"
#include "files/places.h"
#include "files/posix_support.h"
#include "text/errors.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace {

bool HasWildcards(TextView piece) { return piece.find_first_of(u"*?") != TextView::npos; }

// Walks both texts once and goes back only to the latest '*'. Name "abcb" with pattern "*b": the
// star first takes nothing, then "a"; 'b' matches at index 1 but the pattern is used up with "cb"
// left, so the star grows to "ab" and then "abc", and the last 'b' ends both texts: true.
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
            // The star takes no character at first. A later star overwrites this point, since
            // whatever an earlier one could take longer, the later one can take as well.
            starP = p++;
            starN = n;
        } else if (starP != TextView::npos) {
            // Mismatch after a star: let it take one more character and try the rest of the
            // pattern again from there.
            p = starP + 1;
            n = ++starN;
        } else {
            // No star to widen, so no other way to match is left.
            return false;
        }
    }
    // The name is used up; stars left over match nothing, any other character left over fails the
    // match.
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// The second try is for names without a dot: "read" fails against "read.*" but matches "read" once
// ".*" is cut off. Name "a.b" with "a.b.*" stays unmatched: the shortened pattern fits, but the
// name holds a dot.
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

// Derives Windows attributes from the mode and the name. The owner's write bit decides read-only,
// and for directories it is not looked at; a leading dot means hidden. A directory ".cache" gives
// 16 | 2 = 18. System is never set here. Callers may pass a made-up mode, so only the kind and the
// write bit may be relied on.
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

bool IsExt4(int fd)
{
    // A file system that cannot be asked counts as not ext4.
    struct statfs fs { };
    return fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}

// A directory that could not be opened to be listed: one gone is not found,
// one that is no directory now (a link, a file) is a path not found.
[[noreturn]] void RaiseUnlistable(int e, const Text& shownDir)
{
    if (e == ENOENT)
        RaiseError(ErrNo::PathNotFound, ErrorKind::NotFound, u"Path not found: " + shownDir);
    if (e == ENOTDIR || e == ELOOP)
        RaiseError(ErrNo::PathNotFound, u"Path not found: " + shownDir);
    RaiseErrno(e, shownDir);
}

// closedir also closes the descriptor that fdopendir took over, so the holder of the DIR must not
// close it again.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The entries of an open directory that are plain files or directories,
// with their attributes; links and special files left out. Read straight
// from the kernel's records, in the order the system gives them.
template <typename Visit> void ReadEntries(int fd, const Text& shownDir, Visit visit)
{
    constexpr std::size_t Size = 32 * 1024;
    // An array from new char[] is aligned well enough for the kernel's records to be read in place
    // through the cast below.
    const std::unique_ptr<char[]> buffer(new char[Size]);
    for (;;) {
        // A read that fails partway fails the listing: what follows is not
        // left out unsaid.
        const ssize_t got = getdents64(fd, buffer.get(), Size);
        if (got < 0)
            RaiseErrno(errno, shownDir);
        // Zero bytes mark the end of the directory.
        if (got == 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
            // Records differ in length, so each tells where the next begins. The step comes before
            // the skips below, so that a continue goes on to the next record and not to the same
            // one again.
            at += entry->d_reclen;
            std::string name = entry->d_name;
            bool isDir;
            bool isFile;
            struct stat st { };
            if (entry->d_type == DT_DIR || entry->d_type == DT_REG) {
                // The listing needs only the kind of entry, which the directory gives.
                isDir = entry->d_type == DT_DIR;
                isFile = !isDir;
                // A made-up mode spares a stat for each entry. The write bit is set so that
                // EntryAttributes does not call every plain file read-only; the other fields of
                // `st` stay zero and mean nothing to the visitor.
                st.st_mode = isDir ? S_IFDIR : (S_IFREG | S_IWUSR);
            } else if (entry->d_type == DT_UNKNOWN) {
                // Some file systems do not tell the kind, so the entry itself is asked, a link not
                // followed. One that cannot be looked at, for instance since it was just removed,
                // is skipped.
                if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                isDir = S_ISDIR(st.st_mode);
                isFile = S_ISREG(st.st_mode);
            } else {
                // The directory itself says that this is a link, a device, a FIFO or a socket.
                continue;
            }
            if (!isDir && !isFile)
                continue;
            visit(name, st);
        }
    }
}

// ReadEntries over a host directory, opened for it.
// Only a drive root may itself be a link: any other directory that has
// turned into one since it was collected is not listed through it.
template <typename Visit>
void ReadDirectory(const std::string& hostDir, const Text& shownDir, bool isRoot, Visit visit)
{
    CheckFault(FaultStep::List, hostDir);
    Fd fd(TryOpenListing(hostDir, isRoot));
    if (fd.fd < 0)
        RaiseUnlistable(errno, shownDir);
    ReadEntries(fd.fd, shownDir, visit);
}

// The fixed order of a listing, so that the same tree always gives the same
// run: without regard to case, then exactly.
void SortListing(std::vector<ListedEntry>& names)
{
    // Compares folded characters first, then length, then the exact text: "B", "ab", "a", "A" come
    // out as "A", "a", "ab", "B". The exact comparison at the end keeps names that differ only in
    // case from counting as equal, whose order std::sort would leave open.
    std::sort(names.begin(), names.end(), [](const ListedEntry& x, const ListedEntry& y) {
        const Text& a = x.name;
        const Text& b = y.name;
        std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i)
            if (char16_t fa = FoldChar(a[i]), fb = FoldChar(b[i]); fa != fb)
                return fa < fb;
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
}

// A host path of an entry of the host directory `dir`.
std::string HostEntryOf(const std::string& dir, const std::string& name)
{
    // A root "/" already ends in a slash and gives "/name", not "//name".
    return dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
}

// The listing that ListFirst started and ListNext goes on with, and what the
// last listing could not give.
std::vector<Text> gListing;
// Index in gListing of the name that ListNext gives next; equal to its size once all are given.
std::size_t gListNext = 0;
std::vector<UnlistedName> gUnlisted;

} // namespace

std::vector<ListedEntry> ListSorted(
    const Text& pattern, std::int32_t attributes, std::vector<UnlistedName>* unlisted)
{
    if (unlisted)
        unlisted->clear();
    // Splits the pattern into directory and mask. "c:\work\*.txt" gives "c:\work\" and "*.txt";
    // "c:*.txt", without a separator, gives "c:" and "*.txt"; "*.txt" leaves the directory part
    // empty.
    std::size_t sep = pattern.find_last_of(u"\\/");
    Text dirPart;
    Text mask;
    if (sep != Text::npos) {
        dirPart = pattern.substr(0, sep + 1);
        mask = pattern.substr(sep + 1);
    } else if (StartsWithDrive(pattern)) {
        dirPart = pattern.substr(0, 2);
        mask = pattern.substr(2);
    } else {
        mask = pattern;
    }
    ParsedPath dir = Resolve(dirPart, Text());
    Text shown = JoinWindows(dir);
    const std::int32_t special = Attr::Hidden | Attr::System | Attr::Directory;
    std::vector<ListedEntry> names;
    const std::string host = HostOf(dir);
    ReadDirectory(
        host, shown, dir.elements.empty(), [&](const std::string& hostName, const struct stat& st) {
            std::int32_t a = EntryAttributes(hostName, st);
            // Leaves out an entry with a special bit the caller did not ask for. With `attributes`
            // 16, a hidden directory has 18, and 18 & 22 & ~16 = 2, so it is dropped; a visible
            // one gives 0 and stays. Read-only is not among the special bits and never excludes.
            // "." and ".." carry both the hidden and the directory bit, so they appear when both
            // are asked for and the mask takes them.
            if ((a & special & ~attributes) != 0)
                return;
            Text name = FromUtf8(hostName);
            if (!mask.empty() && !MatchesMask(name, mask))
                return;
            // In a Windows path a '\' inside the name would read as a separator and lead
            // elsewhere, so such a name goes to the separate list.
            if (hostName.find('\\') == std::string::npos)
                names.push_back({ std::move(name), a });
            else if (unlisted)
                unlisted->push_back({ std::move(name), a });
        });
    // Only the names are sorted; `unlisted` keeps the order the system gave.
    SortListing(names);
    return names;
}

namespace {

// Moves the texts out, so the entries passed in are spent afterwards.
std::vector<Text> NamesOf(std::vector<ListedEntry>&& entries)
{
    std::vector<Text> names;
    names.reserve(entries.size());
    for (ListedEntry& e : entries)
        names.push_back(std::move(e.name));
    return names;
}

} // namespace

std::vector<Text> ListNames(
    const Text& pattern, std::int32_t attributes, std::vector<UnlistedName>* unlisted)
{
    return NamesOf(ListSorted(pattern, attributes, unlisted));
}

// Runs when the last shared_ptr to the directory is let go, so the handle stays valid as long as
// anyone holds one. -1 means that none was opened.
RunDirectory::~RunDirectory()
{
    if (fd >= 0)
        close(fd);
}

// Keeps a reference to `dir`, not a copy: the FoundDirectory must outlive this object, since Look
// and Host read it later.
DirectoryListing::DirectoryListing(FoundDirectory& dir, const Text& directory,
    std::vector<ListedEntry>& entries, std::vector<UnlistedName>& unlisted)
    : dir_(dir)
{
    entries.clear();
    unlisted.clear();
    ParsedPath parsed = Resolve(WithSlash(directory), Text());
    const Text shown = JoinWindows(parsed);
    CheckFault(FaultStep::List, dir.host);
    fd_ = TryOpenListing(dir.host, parsed.elements.empty());
    if (fd_ < 0)
        RaiseUnlistable(errno, shown);
    struct stat st { };
    if (fstat(fd_, &st) != 0)
        RaiseErrno(errno, shown);
    // The identity comes from the open handle, not from the path, so it belongs to the very
    // directory whose entries are read next, whatever the path leads to by then.
    dir.identity = { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
    // Look already builds this path for a directory found through its parent; it is worked out
    // only where none was passed on.
    if (dir.noted.empty())
        dir.noted = NotedDirectoryOf(fd_, dir.host);
    ReadEntries(fd_, shown, [&](const std::string& hostName, const struct stat& entry) {
        // No mask or attribute filter is applied here; TakenByMask and FilesOfListing choose later
        // from the full lists.
        if (hostName == "." || hostName == "..")
            return;
        const std::int32_t a = EntryAttributes(hostName, entry);
        if (hostName.find('\\') == std::string::npos)
            entries.push_back({ FromUtf8(hostName), a });
        else
            unlisted.push_back({ FromUtf8(hostName), a });
    });
    SortListing(entries);
}

DirectoryListing::~DirectoryListing()
{
    if (fd_ >= 0)
        close(fd_);
}

// The name is looked up in the open handle, so it is found in the listed directory even if that
// was renamed since. `path` serves only the error message. `found` is written only after the entry
// was reached, and for a file as well as for a directory, so the caller must go by the attributes
// returned.
std::int32_t DirectoryListing::Look(const Text& name, const Text& path, FoundDirectory& found) const
{
    const std::string hostName = ToUtf8(name);
    struct stat st { };
    if (fstatat(fd_, hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        RaiseErrno(errno, path);
    found.identity = { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
    found.host = HostEntryOf(dir_.host, hostName);
    found.noted = HostEntryOf(dir_.noted, hostName);
    if (S_ISLNK(st.st_mode))
        st.st_mode = S_IFLNK | S_IWUSR; // neither directory nor read-only file
    return EntryAttributes(hostName, st);
}

namespace {

// A small plain file reached from `at` one name at a time, no link followed.
bool ReadSmallAt(int at, const std::string& relative, std::string& bytes, std::size_t most)
{
    bytes.clear();
    int fd = at;
    std::size_t from = 0;
    for (;;) {
        // For "a/b.txt" the first turn opens "a" and sets `from` to 2; the second finds no slash,
        // takes "b.txt" to the end, since substr cuts an overlong count, and is the last.
        const std::size_t slash = relative.find('/', from);
        const std::string name = relative.substr(from, slash - from);
        const bool last = slash == std::string::npos;
        // An empty name, from an empty path or a leading, doubled or trailing slash, fails here.
        // O_NOFOLLOW refuses a link at every step. O_NONBLOCK keeps the last open from waiting for
        // a writer if the name is a FIFO, which the check for a plain file then turns away.
        const int next = name.empty()
            ? -1
            : openat(fd, name.c_str(),
                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY));
        // Closes the folder just passed through, but never `at`, which belongs to the caller.
        if (fd != at)
            close(fd);
        if (next < 0)
            return false;
        fd = next;
        if (last)
            break;
        from = slash + 1;
    }
    struct stat st { };
    bool good = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    // Reading stops at `most` bytes, and a longer file still counts as read: the caller gets its
    // beginning and true. With `most` 10000, a full first read of 8192 leaves 1808 to ask for.
    while (good && bytes.size() < most) {
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, most - bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and a success; an error gives false, with the bytes read so
        // far left in `bytes`.
        if (n <= 0) {
            good = n == 0;
            break;
        }
        bytes.append(buffer, std::size_t(n));
    }
    close(fd);
    return good;
}

} // namespace

bool DirectoryListing::ReadSmall(
    const std::string& relative, std::string& bytes, std::size_t most) const
{
    return ReadSmallAt(fd_, relative, bytes, most);
}

bool ReadSmallHostFile(const std::string& host, std::string& bytes, std::size_t most)
{
    const std::size_t slash = host.rfind('/');
    if (slash == std::string::npos)
        return false;
    // Links on the way to the parent folder are followed here; only the last element, opened by
    // ReadSmallAt, may not be one. For "/x" the slash is at 0 and the parent is "/", not the empty
    // text.
    const int dir = open(
        slash == 0 ? "/" : host.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool good = ReadSmallAt(dir, host.substr(slash + 1), bytes, most);
    close(dir);
    return good;
}

bool TakenByMask(const ListedEntry& entry, const Text& mask, bool hidden)
{
    // The bits that rule an entry out; `hidden` only takes the hidden bit off that list.
    const std::int32_t special = (hidden ? 0 : Attr::Hidden) | Attr::System | Attr::Directory;
    return !mask.empty() && mask.find_first_of(u"\\/") == Text::npos
        && (entry.attributes & special) == 0 && MatchesMask(entry.name, mask);
}

DirectoryFiles FilesOfListing(const FoundDirectory& dir, const Text& directory,
    const std::vector<ListedEntry>& entries, const std::vector<UnlistedName>& unlisted,
    const Text& mask, bool hidden)
{
    DirectoryFiles files;
    if (mask.empty() || mask.find_first_of(u"\\/") != Text::npos)
        return files;
    // What ListFiles takes: plain files that are neither hidden nor system.
    const std::int32_t special = (hidden ? 0 : Attr::Hidden) | Attr::System | Attr::Directory;
    for (const ListedEntry& e : entries)
        if (TakenByMask(e, mask, hidden))
            files.names.push_back(e.name);
    for (const UnlistedName& u : unlisted)
        if ((u.attributes & special) == 0 && MatchesMask(u.name, mask))
            files.unlisted.push_back(u);
    // Without a name to work on, the directory is not opened and `files.dir` stays null, so
    // `names` must be checked before `dir` is used. `unlisted` may still hold entries.
    if (files.names.empty())
        return files;
    ParsedPath parsed = Resolve(WithSlash(directory), Text());
    const Text shown = JoinWindows(parsed);
    auto kept = std::make_shared<RunDirectory>();
    kept->host = dir.host;
    CheckFault(FaultStep::List, kept->host);
    // A handle of its own, which the RunDirectory owns and which lives on after the
    // DirectoryListing is closed.
    kept->fd = TryOpenListing(kept->host, parsed.elements.empty());
    if (kept->fd < 0)
        RaiseUnlistable(errno, shown);
    struct stat st { };
    if (fstat(kept->fd, &st) != 0)
        RaiseErrno(errno, shown);
    // Another directory put in its place since: its files were not listed,
    // and may have been rewritten already under the name they came from.
    if (dir.identity.inode != 0
        && !(dir.identity == EntryIdentity { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) }))
        RaiseUnlistable(ENOENT, shown);
    kept->device = std::uint64_t(st.st_dev);
    kept->noted = dir.noted.empty() ? NotedDirectoryOf(kept->fd, kept->host) : dir.noted;
    kept->ext4 = IsExt4(kept->fd);
    kept->shown = WithSlash(shown);
    files.dir = std::move(kept);
    return files;
}

std::shared_ptr<const RunDirectory> OpenDirectoryOf(const Text& path, std::string& name)
{
    const std::string host = HostPathOf(path);
    name = host.substr(host.find_last_of('/') + 1);
    Place place = PlaceOf(host, path);
    auto dir = std::make_shared<RunDirectory>();
    // Takes the handle over and leaves -1 in `place`, so that the RunDirectory is its only owner.
    dir->fd = std::exchange(place.dir.fd, -1);
    struct stat st { };
    if (fstat(dir->fd, &st) != 0)
        RaiseErrno(errno, path);
    dir->device = std::uint64_t(st.st_dev);
    dir->host = HostParentOf(host);
    dir->noted = NotedDirectoryOf(dir->fd, dir->host);
    dir->ext4 = IsExt4(dir->fd);
    const std::size_t cut = path.find_last_of(u"\\/");
    // Keeps the separator: "c:\a\b.txt" gives "c:\a\". A path without one gives the empty text.
    dir->shown = cut == Text::npos ? Text() : path.substr(0, cut + 1);
    return dir;
}

std::vector<ListedEntry> ListEntries(const Text& directory)
{
    ParsedPath dir = Resolve(WithSlash(directory), Text());
    std::vector<ListedEntry> entries;
    ReadDirectory(HostOf(dir), JoinWindows(dir), dir.elements.empty(),
        [&](const std::string& hostName, const struct stat& st) {
            if (hostName != "." && hostName != "..")
                entries.push_back({ FromUtf8(hostName), EntryAttributes(hostName, st) });
        });
    return entries;
}

Text ListFirst(const Text& pattern, std::int32_t attributes)
{
    // A listing that fails leaves none behind.
    gListing.clear();
    gListNext = 0;
    // ListSorted clears gUnlisted before it reads, so entries of an earlier listing do not linger.
    gListing = ListNames(pattern, attributes, &gUnlisted);
    return ListNext();
}

Text ListNext()
{
    // Past the end the cursor stays put, and each further call gives the empty text until
    // ListFirst starts anew.
    if (gListNext >= gListing.size())
        return Text();
    return gListing[gListNext++];
}

const std::vector<UnlistedName>& UnlistedNames() { return gUnlisted; }

std::vector<Text> ListFiles(const Text& directory, const Text& mask)
{
    // Cleared here too, since a refused mask returns before ListNames would do it.
    gUnlisted.clear();
    // A mask names files of this directory only: one that holds a path
    // would list another directory's names as if they stood here.
    if (mask.empty() || mask.find_first_of(u"\\/") != Text::npos)
        return {};
    return ListNames(WithSlash(directory) + mask, Attr::Normal, &gUnlisted);
}

bool MatchesMask(TextView name, TextView mask)
{
    std::size_t start = 0;
    // The mask "*.txt; *.log" has 12 characters: the first piece ends at 5, the second begins at
    // 6, loses its leading space and ends at 12, and `start` 13 stops the loop. An empty piece, as
    // after a trailing ';', matches nothing.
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

std::int32_t AttributesOf(const Text& path)
{
    EntryIdentity identity;
    return AttributesOf(path, identity);
}

// Reads the entry's real mode, so a file without the owner's write bit shows as read-only, which a
// listing that takes the kind from the directory cannot tell. DeleteFiles depends on this for its
// check.
std::int32_t AttributesOf(const Text& path, EntryIdentity& identity)
{
    std::string host = HostPathOf(path);
    Place place = PlaceOf(host, path);
    struct stat st { };
    if (fstatat(place.dir.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        RaiseErrno(errno, path);
    identity = { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
    std::string name = host.substr(host.find_last_of('/') + 1);
    if (S_ISLNK(st.st_mode))
        st.st_mode = S_IFLNK | S_IWUSR; // neither directory nor read-only file
    return EntryAttributes(name, st);
}

namespace {

// What the entry `host` is, reached as the walk reaches it. A directory on
// its way that cannot be entered as one is looked at in turn: a link there
// (the last step into it gives no ELOOP, only "not a directory") leaves
// the entry unreached, anything else leaves it gone.
EntryKind HostEntryKind(const std::string& host, const Text& shown)
{
    const std::string parent = HostParentOf(host);
    Fd dir(TryOpenWalkDirectory(parent));
    if (dir.fd < 0) {
        // Kept at once, since the calls that follow may change errno.
        const int e = errno;
        if (e == ENOENT)
            return EntryKind::None;
        // Asks what the parent itself is. For "/a/l/x" with "l" a link, the inner call gives Link
        // and the result is LinkOnTheWay; with "l" a plain file it gives PlainFile and the result
        // is None. The size check ends the recursion once the parent gets no shorter.
        if ((e == ENOTDIR || e == ELOOP) && parent.size() < host.size()) {
            const EntryKind way = HostEntryKind(parent, shown);
            return way == EntryKind::Link || way == EntryKind::LinkOnTheWay
                ? EntryKind::LinkOnTheWay
                : EntryKind::None;
        }
        RaiseErrno(e, shown);
    }
    struct stat st { };
    if (fstatat(dir.fd, host.substr(host.find_last_of('/') + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW)
        != 0) {
        if (errno == ENOENT)
            return EntryKind::None;
        RaiseErrno(errno, shown);
    }
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    return S_ISREG(st.st_mode) ? EntryKind::PlainFile : EntryKind::Other;
}

} // namespace

EntryKind EntryKindOf(const Text& path) { return HostEntryKind(HostPathOf(path), path); }

// Any failure gives the zero identity, which by its operator== equals nothing, not even another
// zero one.
EntryIdentity DirectoryIdentityOf(const std::string& host)
{
    struct stat st { };
    if (host.empty() || stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
}

void DeleteFiles(const Text& pattern)
{
    std::size_t sep = pattern.find_last_of(u"\\/");
    Text dirPart = sep == Text::npos ? Text() : pattern.substr(0, sep + 1);
    std::vector<Text> victims;
    for (Text& name : ListNames(pattern, Attr::Normal))
        victims.push_back(dirPart + name);
    if (victims.empty())
        RaiseError(ErrNo::FileNotFound, u"File not found: " + pattern);
    // A loop of its own, so that one read-only file stops the call while all are still there.
    for (const Text& v : victims)
        if (AttributesOf(v) & Attr::ReadOnly)
            RaiseAccessError(v, u"is read-only", ErrorKind::ReadOnly);
    // Only in a directory of the user's own, reached without a link: a work
    // directory that was refused is not emptied either.
    const Text shownDir = dirPart.empty() ? dirPart : dirPart.substr(0, dirPart.size() - 1);
    // The victims come from one listing and share one directory, so the parent of the first serves
    // for all. The text shown for it drops the trailing separator.
    Fd dir(OpenOwnDirectory(HostParentOf(HostPathOf(victims.front())), shownDir));
    for (const Text& v : victims) {
        const std::string host = HostPathOf(v);
        // Removes the name in the opened directory, and with flags 0 refuses to remove a
        // directory. A failure here leaves the files before it deleted.
        if (unlinkat(dir.fd, host.substr(host.find_last_of('/') + 1).c_str(), 0) != 0)
            RaiseErrno(errno, v);
    }
}

std::vector<Text> SpecialFilesIn(const Text& directory)
{
    std::vector<Text> told;
    const int fd
        = open(HostPathOf(directory).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success the DIR owns `fd` and closes it; if fdopendir fails, `fd` is still this
    // function's to close, as done below.
    std::unique_ptr<DIR, DirCloser> dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return told;
    }
    while (dirent* entry = readdir(dir.get())) {
        struct stat st { };
        if (entry->d_type == DT_UNKNOWN) {
            if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
        } else {
            // DTTOIF turns the entry type into the kind bits of a mode, without permissions, which
            // is enough to tell special files.
            st.st_mode = DTTOIF(entry->d_type);
        }
        if (IsSpecialFile(st.st_mode))
            told.push_back(WithSlash(directory) + FromUtf8(entry->d_name) + u" "
                + SpecialFileText(st.st_mode));
    }
    // The system gives entries in no fixed order; sorting makes the messages come out the same
    // each time.
    std::sort(told.begin(), told.end());
    return told;
}

void MakeDirectory(const Text& path)
{
    // The umask narrows 0777. An entry that already exists is an error here, unlike in
    // MakePrivateDirectory.
    if (mkdir(HostPathOf(path).c_str(), 0777) != 0)
        RaiseErrno(errno, path);
}

bool MakePrivateDirectory(const Text& path)
{
    std::string host = HostPathOf(path);
    Place place = PlaceOf(host, path);
    const char* name = place.name.c_str();
    // 0700 asked of mkdir is all the umask can take away; a default ACL of
    // the parent is removed below.
    const bool made = mkdirat(place.dir.fd, name, 0700) == 0;
    // An entry that exists is no failure yet; the checks below decide whether it can be taken.
    if (!made && errno != EEXIST)
        RaiseErrno(errno, path);
    struct stat st { };
    // Looked at before it is opened, so that a link and a plain file are each refused with their
    // own message.
    if (fstatat(place.dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        RaiseErrno(errno, path);
    if (S_ISLNK(st.st_mode))
        RaiseAccessError(path, u"is a symbolic link", ErrorKind::IsLink);
    if (!S_ISDIR(st.st_mode))
        RaiseAccessError(path, u"exists and is not a directory", ErrorKind::NotPlainFile);
    Fd dir(openat(place.dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The look above found a directory, so this error means that the entry was changed in between.
    if (dir.fd < 0 && (errno == ENOTDIR || errno == ELOOP))
        RaiseAccessError(path, u"is a symbolic link", ErrorKind::IsLink);
    if (dir.fd < 0)
        RaiseErrno(errno, path);
    // What was looked at is what was opened: it may have been swapped since.
    if (fstat(dir.fd, &st) != 0)
        RaiseErrno(errno, path);
    if (!S_ISDIR(st.st_mode))
        RaiseAccessError(path, u"exists and is not a directory", ErrorKind::NotPlainFile);
    // Must come before the ACLs and the mode are touched: a directory of another user is refused
    // unchanged, even where the process has the right to alter it.
    if (st.st_uid != geteuid())
        RaiseAccessError(path, u"belongs to another user", ErrorKind::AccessRefused);
    for (const char* acl : { "system.posix_acl_default", "system.posix_acl_access" })
        if (fremovexattr(dir.fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP)
            RaiseErrno(errno, path);
    // Needed for a directory that already existed with a wider mode, and for a new one that the
    // umask narrowed: 0200 in the umask turns 0700 into 0500.
    if (fchmod(dir.fd, 0700) != 0)
        RaiseErrno(errno, path);
    return made;
}

void DeleteDirectory(const Text& path)
{
    // rmdir itself refuses a directory that still holds entries, so no check is made before it.
    if (rmdir(HostPathOf(path).c_str()) != 0)
        RaiseErrno(errno, path);
}
