// A walk over a directory tree that nothing renamed or swapped meanwhile can
// lead outside of.
#pragma once

#include "text/text.h"

#include <string>

// Starts a walk over the directory `path`, opened as ListFirst opens it.
// Until EndWalk, whatever lies below it is listed, read, created and renamed
// relative to a handle of its own directory, reached from the walk's
// directory one name at a time without following any link: whatever is
// renamed or swapped meanwhile, nothing outside it is read or written, and
// no limit holds on the length of a path. A directory on the way that is
// gone or has turned into a link fails as "path not found".
void BeginWalk(const Text& path);
// The same over a host directory as BeginWalk left it, for Undo over the
// directory of a run that a record names; `throughLink` where the
// directory itself may be a link (a drive's root).
void BeginWalkAt(const std::string& hostRoot, bool throughLink);
void EndWalk();
// Whether the walk's directory is now a symbolic link, where it may not be
// one (any directory but a drive's root): put in its place since it was
// chosen, and never followed.
bool WalkRootIsLink();
