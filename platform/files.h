// File services over the drive table: Windows paths ("c:\site\index.htm")
// name host files, c: being the home directory and z: the file-system root.
#pragma once

#include "platform/text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- Drive table -------------------------------------------------------

// Sets the host directory that a drive letter stands for; an empty host path
// removes the drive. At start c: is $HOME and z: is "/".
void SetDriveRoot(char16_t letter, const std::string& hostRoot);
void ResetDriveTable();
// The letters of the table, lower case, in alphabetical order ("cz").
Text DriveLetters();
bool DriveAvailable(char16_t letter);

// The Windows path of the process's current directory, on the drive whose
// root holds it most closely ("c:\site", "z:\srv\www", "c:\").
Text CurrentDirectoryPath();

// A Windows path made absolute against `base` (an absolute Windows path;
// empty: the current directory): drive in lower case, one backslash between
// elements, "." and ".." resolved, a backslash at the end only for a root.
// Fails with 68 for a drive that the table lacks, 52 for a malformed path.
Text AbsolutePath(const Text& path, const Text& base = Text());
// The host path that a Windows path names (made absolute first).
std::string HostPathOf(const Text& path);
// A path made absolute whose last element, if a link, is replaced by where
// the link leads: a directory chosen through a link is listed where it lies,
// since listings never pass through links.
Text ResolvedDirectoryPath(const Text& path);
// True when the path names an existing directory (links followed).
bool DirectoryExists(const Text& path);

// ---- Walk ----------------------------------------------------------------

// Starts a walk over the directory `path`, opened as ListFirst opens it.
// Until EndWalk, whatever lies below it is listed, read, created and renamed
// relative to a handle of its own directory, reached from the walk's
// directory one name at a time without following any link: whatever is
// renamed or swapped meanwhile, nothing outside it is read or written, and
// no limit holds on the length of a path. A directory on the way that is
// gone or has turned into a link fails as "path not found".
void BeginWalk(const Text& path);
void EndWalk();

// ---- Listing -----------------------------------------------------------

namespace Attr {
constexpr std::int32_t Normal = 0;
constexpr std::int32_t ReadOnly = 1;
constexpr std::int32_t Hidden = 2;
constexpr std::int32_t System = 4;
constexpr std::int32_t Directory = 16;
}

// First bare name matching `pattern` (a path whose last element may hold
// * and ?, and several patterns separated by ';'; a pattern ending in a
// backslash lists every entry of that directory), or the empty text. An
// entry with the hidden or directory bit qualifies only if the mask holds
// it. Symbolic links and special files are never listed. The names are read
// when the listing starts, so rewriting files does not disturb it.
Text ListFirst(const Text& pattern, std::int32_t attributes);
// Next bare name of the current listing; the empty text at its end.
Text ListNext();
// The entries that the last listing matched but could not give, since no
// Windows path can name them (their names hold '\'), with their attributes.
struct UnlistedName {
    Text name;
    std::int32_t attributes;
};
const std::vector<UnlistedName>& UnlistedNames();
// The plain files of a directory that match a mask, read whole before the
// caller touches any of them. An empty mask matches no file, so that an
// emptied mask box never means "every file"; nor does a mask holding a
// path separator.
std::vector<Text> ListFiles(const Text& directory, const Text& mask);
// True when `name` matches the ';'-separated wildcard mask, ignoring case.
bool MatchesMask(TextView name, TextView mask);

std::int32_t AttributesOf(const Text& path);

// ---- Files and directories ---------------------------------------------

// Deletes every plain file matching the pattern; fails (53) if none does,
// and (75) before deleting anything if one of them is read-only.
void DeleteFiles(const Text& pattern);
void MakeDirectory(const Text& path);
// Removes an empty directory.
void DeleteDirectory(const Text& path);
// The target gets the source's content, created or replaced.
void CopyFileOver(const Text& source, const Text& target);
// Puts `source` in the place of the existing file `target` so that `target`
// always holds either its old or its new content: the new file takes the
// old one's permission bits (and owner, as root), then one rename; across
// file systems through a hidden temporary file beside the target. Afterwards
// `source` no longer exists. On failure `target` is as it was and nothing
// is left beside it.
void MoveFileOver(const Text& source, const Text& target);
// After a kill in the midst of MoveFileOver across file systems: removes the
// temporary file that it left beside the target, if any.
void UndoInterruptedMove(const Text& source);

// ---- Text files ----------------------------------------------------------

using TextHandle = std::int32_t;

// How a line ended when it was read; writing it back with the same end
// gives the file's own bytes again. `None` only for a last line that runs to
// the end of the file.
enum class LineEnd : std::uint8_t { None, Lf, Cr, CrLf };

TextHandle OpenTextRead(const Text& path);
// Creates the file or empties it.
TextHandle OpenTextWrite(const Text& path);
// The characters up to the next line end, which is consumed and not kept:
// CR LF, LF, or a CR not followed by LF (also when the two lie in different
// reads of the file). The last line may end at the end of the file.
Text ReadTextLine(TextHandle handle);
// The same into `line`, reusing its storage.
void ReadTextLine(TextHandle handle, Text& line);
// The same, telling how the line ended.
void ReadTextLine(TextHandle handle, Text& line, LineEnd& end);
// The text, then the line end `end` (nothing for `None`).
void WriteTextLine(TextHandle handle, TextView text, LineEnd end);
bool AtEndOfText(TextHandle handle);
// Flushes what is written; fails if that fails (disk full), closing anyway.
void CloseText(TextHandle handle);
// The length of a file's longest line in MB (2^20 bytes), rounded up, as
// ReadTextLine divides it; 0 when it cannot be read. Reads with no more
// memory than a small buffer, so that it can tell what did not fit.
std::int64_t LongestLineMegabytes(const Text& path);

// ---- Test seam -------------------------------------------------------------

// When set, every named step ("read", "write", "close", "rename", "copy",
// "chmod", "list") asks the hook first; true makes that step fail as a
// device I/O error. Tests use it to make a step fail midway. True for
// "tmpfile" makes a copy across file systems start with a name, as where
// the file system cannot make an unnamed one.
using FaultHook = std::function<bool(const char* step, const std::string& hostPath)>;
void SetFaultHook(FaultHook hook);

// ---- One copy at a time -------------------------------------------------------

// Takes the lock that one running copy holds on drive c: (its home) for as
// long as it runs; false when another copy holds it.
bool LockProgramInstance();
