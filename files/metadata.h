// What a file keeps when it is replaced, and the privacy of one being
// written: for the file services and the undo store alone.
#pragma once

#include "text/text.h"

#include <string>
#include <sys/stat.h>

// Leaves a file that is being written to its owner alone (mode 0600, no ACL
// entries), whatever its directory would hand on, until TakeOverMetadata
// gives it the permissions of the file it replaces (PutInPlace). Only a
// plain file of one's own.
void MakePrivate(int fd, const Text& shown);

// Gives the new file `to` all that the old one (`from`, `old`) has besides
// its content: owner and group, ACL, the other extended attributes, and last
// the mode with its setuid, setgid and sticky bits, since a change of owner
// clears the first two and an ACL may clear setgid. Whatever does not take is
// raised, so that the old file stays in place rather than lose it. True
// where the old file has nothing besides its mode, owner and times.
bool TakeOverMetadata(
    int from, const struct stat& old, int to, const std::string& host, const Text& shown);
// The same where the new file's stat (`made`) is at hand.
bool TakeOverMetadata(int from, const struct stat& old, int to, const struct stat& made,
    const std::string& host, const Text& shown);
