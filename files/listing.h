// The entries of a directory: listing them, their attributes, deleting
// files and making and removing directories.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Attr {
constexpr std::int32_t Normal = 0;
constexpr std::int32_t ReadOnly = 1;
constexpr std::int32_t Hidden = 2;
constexpr std::int32_t System = 4;
constexpr std::int32_t Directory = 16;
}

// An entry that a listing matched but could not give, since no Windows path
// can name it (its name holds '\'), with its attributes.
struct UnlistedName {
    Text name;
    std::int32_t attributes;
};

// An entry of a directory, as ListEntries gives it.
struct ListedEntry {
    Text name;
    std::int32_t attributes;
};
// Which entry a path is: its device and inode (both 0 for none).
struct EntryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const EntryIdentity& o) const
    {
        return inode != 0 && device == o.device && inode == o.inode;
    }
};
// A directory as its parent's listing found it, or a chosen one as it was
// chosen: which it is and where, so that a run opens it once, by its name
// in its parent, and knows it for the directory it listed.
struct FoundDirectory {
    EntryIdentity identity; // as its own listing confirmed it
    std::string host; // its host path
    std::string noted; // the same, absolute and without links, for notes; empty until listed
};

// A found directory opened once and listed, kept open while its entries
// are looked at by name.
class DirectoryListing {
public:
    // Lists `dir`, whose Windows path is `directory`, into `entries` and
    // `unlisted` as ListSorted lists every entry, hidden ones and
    // directories included, "." and ".." left out; it fails as ListSorted
    // does. `dir` takes the identity of what was listed, and its noted
    // path if it had none.
    DirectoryListing(FoundDirectory& dir, const Text& directory, std::vector<ListedEntry>& entries,
        std::vector<UnlistedName>& unlisted);
    // The entry `name` of the listing, looked at by its name in it, as it
    // is now, its last element not followed: AttributesOf's attributes,
    // and `found`, the directory it would be. Fails as AttributesOf fails
    // on `path`, its Windows path.
    std::int32_t Look(const Text& name, const Text& path, FoundDirectory& found) const;
    // The bytes of a small plain file below the listed directory (`relative`
    // holds '/' between folders), reached one name at a time without
    // following any link, up to `most` of them; false where it is none or
    // cannot be read.
    bool ReadSmall(const std::string& relative, std::string& bytes, std::size_t most) const;
    // The listed directory's host path.
    const std::string& Host() const { return dir_.host; }
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;
    ~DirectoryListing();

private:
    int fd_ = -1;
    const FoundDirectory& dir_;
};

// ReadSmall over a host path, its last element not followed: for the
// folders above a run's, which it only reads.
bool ReadSmallHostFile(const std::string& host, std::string& bytes, std::size_t most);

// Every plain file and directory of a directory, hidden ones included, in
// the order the system gives them; links and special files are left out,
// as ListNames leaves them. Names holding '\' are given too.
std::vector<ListedEntry> ListEntries(const Text& directory);

// The bare names matching `pattern` (a path whose last element may hold
// * and ?, and several patterns separated by ';'; a pattern ending in a
// backslash lists every entry of that directory), in a fixed order: without
// regard to case, then exactly. An entry with the hidden or directory bit
// qualifies only if the mask holds it. Symbolic links and special files are
// never listed. What matched but cannot be given goes to `unlisted`, if
// given. A directory that is not there fails as "path not found" of the
// kind not found (gone), one that is no directory or a link of the kind
// path not found.
std::vector<Text> ListNames(
    const Text& pattern, std::int32_t attributes, std::vector<UnlistedName>* unlisted = nullptr);
// ListNames with each name's attributes, as the listing tells them (a
// plain file is not told read-only here).
std::vector<ListedEntry> ListSorted(
    const Text& pattern, std::int32_t attributes, std::vector<UnlistedName>* unlisted);
// A cursor over ListNames: its first name, or the empty text. The names are
// read when the listing starts, so rewriting files does not disturb it.
Text ListFirst(const Text& pattern, std::int32_t attributes);
// Next bare name of the current listing; the empty text at its end.
Text ListNext();
// What the last ListFirst or ListFiles matched but could not give.
const std::vector<UnlistedName>& UnlistedNames();
// The plain files of a directory that match a mask, read whole before the
// caller touches any of them. An empty mask matches no file, so that an
// emptied mask box never means "every file"; nor does a mask holding a
// path separator.
std::vector<Text> ListFiles(const Text& directory, const Text& mask);
// A directory of a run, kept open while its files are rewritten: they are
// opened, written and replaced through its handle, never by a path again.
struct RunDirectory {
    int fd = -1; // opened for listing, as the walk reaches it
    std::string host; // its host path
    std::string noted; // the same, absolute and without links, for notes
    std::uint64_t device = 0; // of its file system
    // ext4, which writes a new file out inside a rename over an old one
    // unless that was started before.
    bool ext4 = false;
    Text shown; // its Windows path, ending in a backslash
    RunDirectory() = default;
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;
    ~RunDirectory();
};
// The files of a directory as ListFiles takes them, from a listing already
// made (a DirectoryListing of `dir`, whose Windows path is `directory`), and
// the directory opened (not listed again) and kept open for them; what
// matched but cannot be given. One that is no longer the directory listed
// fails as gone. With `hidden`, hidden files are taken too.
struct DirectoryFiles {
    std::shared_ptr<const RunDirectory> dir;
    std::vector<Text> names;
    std::vector<UnlistedName> unlisted;
};
DirectoryFiles FilesOfListing(const FoundDirectory& dir, const Text& directory,
    const std::vector<ListedEntry>& entries, const std::vector<UnlistedName>& unlisted,
    const Text& mask, bool hidden = false);
// The directory that holds `path`, opened as ListFilesKept opens it, and
// the file's name there.
std::shared_ptr<const RunDirectory> OpenDirectoryOf(const Text& path, std::string& name);

// True when `name` matches the ';'-separated wildcard mask, ignoring case.
bool MatchesMask(TextView name, TextView mask);
// Whether a run takes the listed entry as one of its files by `mask`: a
// plain file, neither hidden nor system, that the mask matches (a mask that
// is empty or holds a path separator takes none).
bool TakenByMask(const ListedEntry& entry, const Text& mask, bool hidden = false);

std::int32_t AttributesOf(const Text& path);

// AttributesOf, giving also which entry it is (a link itself, not where it
// leads).
std::int32_t AttributesOf(const Text& path, EntryIdentity& identity);
// What a path names now, as the walk reaches it, its last element not
// followed: nothing (gone, or a directory on its way is gone or none), a
// plain file, a link, anything else (a directory, a FIFO), or nothing
// reached since a directory on its way is a link.
enum class EntryKind : std::uint8_t { None, PlainFile, Link, Other, LinkOnTheWay };
EntryKind EntryKindOf(const Text& path);
// The directory a host path leads to, links followed; none if it is not one.
EntryIdentity DirectoryIdentityOf(const std::string& host);

// Deletes every plain file matching the pattern; fails (53) if none does,
// and (75) before deleting anything if one of them is read-only.
void DeleteFiles(const Text& pattern);
// Every device, FIFO and socket in the directory (links not followed), as
// what is told of each: "<path> is a device, not a plain file; left as it
// is"; none where the directory cannot be listed.
std::vector<Text> SpecialFilesIn(const Text& directory);
void MakeDirectory(const Text& path);
// Makes `path` a directory of the user's own, mode 0700 without any ACL,
// whatever the umask and the default ACL of its parent. One that exists is
// taken only if it is a directory of the user's own, never through a link,
// and is made so; else it is refused and left as it is. True when made.
bool MakePrivateDirectory(const Text& path);
// Removes an empty directory.
void DeleteDirectory(const Text& path);
