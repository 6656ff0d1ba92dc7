// Putting a file in place: over an existing one so that it is always whole,
// undoing what a kill in the midst of that left, and copying.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <string>

struct stat;

// What keeps the old self of a file that a move replaces: asked just before
// the rename, with both files open, and told when the rename then failed.
class OldFileKeeper {
public:
    // Keeps the old file (`oldFd`, `old`) whose new self `newFd` is about to
    // be renamed over `target`, and records both; raises when it cannot, so
    // that the file stays as it is. A number for Drop, 0 when nothing was kept.
    virtual std::uint64_t Keep(int oldFd, const struct stat& old, int newFd,
        const std::string& hostTarget, const Text& target)
        = 0;
    // The rename failed: what Keep kept goes.
    virtual void Drop(std::uint64_t kept) = 0;

protected:
    ~OldFileKeeper() = default;
};

// Puts `source` in the place of the existing file `target` so that `target`
// always holds either its old or its new content: the new file takes the
// old one's permission bits (and owner, as root), then one rename; across
// file systems through a hidden temporary file beside the target. Afterwards
// `source` no longer exists. On failure `target` is as it was and nothing
// is left beside it. `keeper`, where given, keeps the old file just before
// the rename.
void MoveFileOver(const Text& source, const Text& target, OldFileKeeper* keeper = nullptr);
// Moves made on this thread while other threads make theirs: each through a
// link beside the target and a rename within the target's directory, noted
// beside the source, since renames from one directory into another wait for
// each other on a file system. EndSharedMoves removes the thread's note.
void BeginSharedMoves();
void EndSharedMoves();
// After a kill in the midst of MoveFileOver across file systems, or of a
// shared move: removes the temporary file that it left beside the target,
// if any.
void UndoInterruptedMove(const Text& source);
// The target gets the source's content, created or replaced.
void CopyFileOver(const Text& source, const Text& target);
