/*
 * Builds the undo store's file names and record frames, hashes content, and opens and lists the
 * store's directories. Paths are resolved once: OpenRun goes through OpenStore, both end in
 * OpenPrivate, and later lookups are made relative to the descriptor it gives. HexOf writes both
 * the frame's check and the content hash, so ReadFrame can compare checks as plain text. Nothing
 * is kept between calls but the user id OpenPrivate looks up once; descriptors returned are the
 * caller's to close.
 */
#include "undo/store_layout.h"

#include "files/posix_support.h"
#include "text/content_hash.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UndoStore {

std::string HexOf(std::uint64_t value)
{
    // Sixteen digits and the closing null; 255 becomes "00000000000000ff". The fixed width
    // matters, as ReadFrame looks for the line end exactly 16 characters after the check begins.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

std::string Frame(const std::string& payload)
{
    // The length counts the payload alone, without the line end after it: "U" gives "E 1 ", 16
    // digits, a line end, "U" and a line end, 23 bytes in all. ReadFrame refuses a frame that
    // lacks that last byte.
    return "E " + std::to_string(payload.size()) + " "
        + HexOf(ContentHash::Of(payload.data(), payload.size())) + "\n" + payload + "\n";
}

// The hash of an open file's whole content; false with errno when it cannot
// be read.
bool HashOfContent(int fd, std::string& hash, std::vector<char>& buffer)
{
    ContentHash h;
    if (buffer.size() < BufferSize)
        buffer.resize(BufferSize);
    // Reading by offset takes the content from its first byte wherever the descriptor's own
    // position stands, and leaves that position alone.
    for (off_t at = 0;;) {
        ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        h.Add(buffer.data(), std::size_t(got));
        at += got;
    }
    hash = HexOf(h.Done());
    return true;
}

std::string KeptName(std::uint64_t number) { return ".k" + std::to_string(number); }

// Numbers 1 and 17 both fall in ".s1"; their files stay apart because KeptName uses the whole
// number.
std::string ShardName(std::uint64_t number) { return ".s" + std::to_string(number % StoreShards); }

std::string PackName(std::uint32_t slot) { return ".p" + std::to_string(slot); }

// The slot of a pack's name; false for any other name.
bool IsPackName(const std::string& name, std::uint32_t& slot)
{
    // One to four digits after ".p", so the slot is at most 9999 and the sum below cannot
    // overflow.
    if (name.size() < 3 || name.size() > 6 || name.compare(0, 2, ".p") != 0)
        return false;
    // Written before the digits are checked: the slot means something only when true is returned.
    slot = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        slot = slot * 10 + std::uint32_t(name[i] - '0');
    }
    return true;
}

Text StoreText(const std::string& host) { return FromUtf8(host); }

// Makes the directory and those above it that are missing, each 0700.
bool MakeDirectories(const std::string& path)
{
    // Starting at 1 keeps a leading slash from being taken as an empty part: "/a/b" makes "/a",
    // then "/a/b".
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        // EEXIST also comes for a plain file of that name; OpenPrivate's O_DIRECTORY is what
        // refuses it afterwards.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// A directory of the store, opened and made its owner's alone; -1 with errno.
int OpenPrivate(int at, const char* name, bool create)
{
    if (create && mkdirat(at, name, 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    static const uid_t self = geteuid();
    struct stat st { };
    // Owner and mode are checked and set through the open descriptor, so they concern the very
    // directory returned, even if its name is changed meanwhile.
    if (fstat(fd, &st) != 0 || st.st_uid != self) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 too.
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        // close may overwrite errno, and the caller is to see why fchmod failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The store's own directory; -1 with errno.
int OpenStore(const std::string& directory, bool create)
{
    if (directory.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (create && !MakeDirectories(directory))
        return -1;
    return OpenPrivate(AT_FDCWD, directory.c_str(), false);
}

std::string RunDirectoryOf(const std::string& store) { return store + "/" + RunName; }

// The names of a directory's entries, "." and ".." left out.
std::vector<std::string> EntriesOf(int dirFd, bool directories)
{
    std::vector<std::string> names;
    // A fresh open has its own read position, which a duplicate of dirFd would share; closedir
    // closes it and dirFd stays open for the caller.
    int listing = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            close(listing);
        return names;
    }
    while (dirent* e = readdir(dir)) {
        if ((e->d_type == DT_DIR) != directories || std::strcmp(e->d_name, ".") == 0
            || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st { };
        st.st_mode = DTTOIF(e->d_type);
        // Some file systems give no type in the listing; only then is a stat needed to tell a
        // special file.
        if (!directories && e->d_type == DT_UNKNOWN
            && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!directories && IsSpecialFile(st.st_mode))
            continue;
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
}

std::string SpecialEntryOf(int runFd, mode_t& mode)
{
    auto firstIn = [&mode](int dirFd) {
        int listing = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0)
                close(listing);
            return std::string();
        }
        std::string found;
        while (dirent* e = readdir(dir)) {
            struct stat st { };
            st.st_mode = DTTOIF(e->d_type);
            if (e->d_type == DT_UNKNOWN
                && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (IsSpecialFile(st.st_mode)) {
                mode = st.st_mode;
                found = e->d_name;
                break;
            }
        }
        closedir(dir);
        return found;
    };
    std::string found = firstIn(runFd);
    // The run's top comes first, then the shards in order until one yields a find; a shard that
    // cannot be opened is passed over.
    for (std::uint64_t shard = 0; shard < StoreShards && found.empty(); ++shard) {
        Fd fd(openat(
            runFd, ShardName(shard).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd >= 0 && !(found = firstIn(fd.fd)).empty())
            found = ShardName(shard) + "/" + found;
    }
    return found;
}

// The directory of the store's run, as it is; -1 when there is none.
int OpenRun(const std::string& store)
{
    Fd root(OpenStore(store, false));
    return root.fd < 0 ? -1 : OpenPrivate(root.fd, RunName, false);
}

// What a restore cut short by a kill left beside its file goes; a note that
// is not a plain file is none of ours and goes itself.
bool RemoveRestoreLeftover(int storeFd, const std::string& directory)
{
    struct stat st { };
    if (fstatat(storeFd, RestoreNoteName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (IsSpecialFile(st.st_mode))
        return false;
    if (!S_ISREG(st.st_mode)) {
        unlinkat(storeFd, RestoreNoteName, 0);
        return true;
    }
    RemoveNotedTemporary(directory + "/" + RestoreNoteName);
    return true;
}

} // namespace UndoStore
