// Putting a file in place: over an existing one so that it is always whole,
// undoing what a kill in the midst of that left, and copying.
#pragma once

#include "platform/text.h"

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
// The target gets the source's content, created or replaced.
void CopyFileOver(const Text& source, const Text& target);
