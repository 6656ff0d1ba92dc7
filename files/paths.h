// Paths over the drive table: Windows paths ("c:\site\index.htm") name host
// files, c: being the home directory and z: the file-system root.
#pragma once

#include "text/text.h"

#include <string>

// ---- Drive table -------------------------------------------------------

// Sets the host directory that a drive letter stands for; an empty host path
// removes the drive. At start c: is $HOME and z: is "/".
void SetDriveRoot(char16_t letter, const std::string& hostRoot);
void ResetDriveTable();
// The letters of the table, lower case, in alphabetical order ("cz").
Text DriveLetters();
bool DriveAvailable(char16_t letter);

// ---- Paths ---------------------------------------------------------------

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
