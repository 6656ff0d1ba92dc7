// The undo store's own files: what they are called and hold, the record's
// frames, and how the store's directories are opened; shared by the keeping
// of a run and its Undo.
#pragma once

#include "text/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace UndoStore {

// The store holds the last run in its directory ".run", of hidden files so
// that a run over the home never rewrites them: ".record", which lists what
// was kept, and ".kN", the old self of the Nth file kept, a hard link where
// the store shares the file's file system, else a copy with its metadata;
// or, for a small file that has no extended attributes, its bytes in ".pW",
// the pack of the Wth worker that kept such a file, where the record gives
// their place and the file's mode, owner and times.
// A new run renames the one before to ".old-XXXXXX", which a thread of its
// own then removes: freeing the old files' blocks is what takes the time,
// and the run need not wait for it. Those an earlier program left go at the
// next start, on the same thread.
//
// The record is a header line, then frames, each appended in one write and
// standing on its own:
//   E <length> <check>\n<payload of length bytes>\n
// the check being ContentHash of the payload in 16 hex digits, so that a frame
// damaged or cut short is skipped and the reading goes on at the next good
// one. Where the record's room is reserved ahead, the workers write their
// frames at once; else one at a time, and a write cut short (a full disk) is
// cut back off the record. The
// payloads: first "T <0|1> <host path of the run's directory>" (1 where it
// is a drive's root, which may be a link), then one a file kept, written
// before the file's rename:
//   K N oldDev oldIno newDev newIno newSize mtimeSec mtimeNsec hash hostLength\n
//   <host path><path as shown>
// or, for a packed file, the same after
//   P W offset length mode uid gid atimeSec atimeNsec mtimeSec mtimeNsec<space>
// hash being ContentHash of the content the run left ("-" where it could not be
// read back), and marks: "X N" (its rename failed), "R N" (restored, or
// found never replaced), "L N" (left alone for good), "U" (an Undo went
// through the whole record). A file with neither mark is still to be put
// back: one whose restore failed stays so.

inline constexpr char RecordName[] = ".record";
inline constexpr char RecordHeader[] = "tessaline undo record 3\n";
// The headers of the records before: without frames, and with frames checked
// by the hash before XXH3. Such a record is told once as not readable and
// kept as it is.
inline constexpr char OldRecordHeader[] = "tessaline undo record 1\n";
inline constexpr char OldHashRecordHeader[] = "tessaline undo record 2\n";
// What a record may ask for: far above any real run, far below what would
// starve the machine.
inline constexpr std::size_t MaxRecordBytes = std::size_t(1) << 30;
inline constexpr std::uint64_t MaxNumber = std::uint64_t(1) << 40;
// What goes into a worker's pack rather than into a file of its own: below
// this, making the file costs more than copying its bytes.
inline constexpr std::int64_t PackedAtMost = std::int64_t(1) << 20;
inline constexpr std::uint32_t MaxPacks = 4096;
// Names the temporary file of a restore, for the next look at the store.
inline constexpr char RestoreNoteName[] = ".restoring";

// The store's run, and the runs before it, put aside to be removed.
inline constexpr char RunName[] = ".run";
inline constexpr char OldPrefix[] = ".old-";
// The kept files of a run are spread over subdirectories of its directory,
// by number, so that workers keeping files at once seldom wait on one
// directory's lock. A run kept before there were any has them all at its top.
inline constexpr std::uint64_t StoreShards = 16;

// A number in 16 hex digits.
std::string HexOf(std::uint64_t value);

// A payload framed with its length and check, as the record holds it.
std::string Frame(const std::string& payload);

// The hash of an open file's whole content, read through `buffer` (made
// large enough, and kept by the caller: a fresh one for every file costs
// more than its reading from the page cache); false with errno when it
// cannot be read.
bool HashOfContent(int fd, std::string& hash, std::vector<char>& buffer);

// The names of the Nth file kept, of the subdirectory it is kept in, and
// of a worker's pack.
std::string KeptName(std::uint64_t number);
std::string ShardName(std::uint64_t number);
std::string PackName(std::uint32_t slot);

// The slot of a pack's name; false for any other name.
bool IsPackName(const std::string& name, std::uint32_t& slot);

// A path of the store, as it is told.
Text StoreText(const std::string& host);

// Makes the directory and those above it that are missing, each 0700.
bool MakeDirectories(const std::string& path);

// A directory of the store, opened and made its owner's alone; -1 with errno.
int OpenPrivate(int at, const char* name, bool create);

// The store's own directory; -1 with errno.
int OpenStore(const std::string& directory, bool create);

// The directory of the store's run.
std::string RunDirectoryOf(const std::string& store);

// The names of a directory's entries, "." and ".." left out: its
// directories, or its other entries less any device, FIFO or socket, which
// is none of the store's and is never removed.
std::vector<std::string> EntriesOf(int dirFd, bool directories);
// The first device, FIFO or socket among the entries of the store's run
// (`runFd`) and of its subdirectories, as its path from there, with its
// mode; empty where there is none.
std::string SpecialEntryOf(int runFd, mode_t& mode);

// The directory of the store's run, as it is; -1 when there is none.
int OpenRun(const std::string& store);

// What a restore cut short by a kill left beside its file goes; a note that
// is a link or a directory is none of ours and goes itself. False where a
// device, FIFO or socket stands in the note's place: it stays as it is.
bool RemoveRestoreLeftover(int storeFd, const std::string& directory);

} // namespace UndoStore
