// Where a file lies, as the walk reaches it: for the file services and the
// undo store alone.
#pragma once

#include "files/posix_support.h"
#include "text/text.h"

#include <string>

// A file's directory, as a handle, and its name there.
struct Place {
    Fd dir;
    std::string name;
};

// The directory of a host path, opened through the current walk where it
// lies below the walk's directory; fails as "path not found" where a
// directory on the way has turned into a link.
Place PlaceOf(const std::string& host, const Text& shown);
// The same handle as PlaceOf takes, -1 with errno on failure (ELOOP where
// a directory on the way is a link).
int TryOpenWalkDirectory(const std::string& hostDir);
// A directory opened for listing, -1 with errno on failure: a drive root
// through a link, another only if it is none.
int TryOpenListing(const std::string& hostDir, bool isRoot);
// A directory of the user's own that no one else can write to, opened
// without following a link in its last element; else refused, as "is a
// symbolic link", "belongs to another user" or "can be written by other
// users" after `shownDir`.
Fd OpenOwnDirectory(const std::string& hostDir, const Text& shownDir);
