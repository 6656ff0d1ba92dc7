// Putting a file in place: over an existing one so that it is always whole,
// and undoing what a kill in the midst of that left.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <string>
#include <utility>

struct stat;

// What keeps the old self of a file that a move replaces: asked just before
// the rename, with both files open, and told when the rename then failed.
class OldFileKeeper {
public:
    // Keeps the old file (`oldFd`, `old`) whose new self (`made`) is about to
    // be renamed over `target`, and records both; raises when it cannot, so
    // that the file stays as it is. `plain`: the old file has nothing besides
    // its mode, owner and times. A number for Drop, 0 when nothing was kept.
    virtual std::uint64_t Keep(int oldFd, const struct stat& old, bool plain,
        const struct stat& made, const std::string& hostTarget, const Text& target)
        = 0;
    // The rename failed: what Keep kept goes.
    virtual void Drop(std::uint64_t kept) = 0;

protected:
    ~OldFileKeeper() = default;
};

// The file `name` of the directory `dirFd`, opened to be replaced: never
// through a link, nor waiting on a FIFO that has taken a listed file's place,
// and refused ("is a directory", "is read-only", "is not a plain file")
// before anything is written for it. `st` as it was opened.
int OpenToReplace(int dirFd, const std::string& name, const std::string& host, const Text& shown,
    struct stat& st);
// The note beside a worker's work file that names its temporary file.
std::string MoveNoteOf(const std::string& hostSource);
// What names a temporary file beside a target before it is named, so that
// a start after a kill removes it.
class TemporaryNote {
public:
    // Notes `temp` (a host path) before it is named, with the device and
    // inode of the file that will bear it where that file is made already.
    virtual void Name(const std::string& temp, const struct stat* file, const Text& shown) = 0;
    // The name is gone again, or is the target's now.
    virtual void Clear() const = 0;

protected:
    ~TemporaryNote() = default;
};
// The note of one worker's moves: the name its new file has beside the
// target until the rename, rewritten in place for each file, so that a
// start after a kill removes what a move left (UndoInterruptedMove over the
// work file the note belongs to).
class MoveNote final : public TemporaryNote {
public:
    // `note`: the note's host path, beside the worker's work file.
    explicit MoveNote(std::string note)
        : path_(std::move(note))
    {
    }
    ~MoveNote();
    MoveNote(const MoveNote&) = delete;
    MoveNote& operator=(const MoveNote&) = delete;
    // `temp` is absolute and without links.
    void Name(const std::string& temp, const struct stat* file, const Text& shown) override;
    void Clear() const override;
    // The note itself, once the worker moves no more.
    void Remove();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// A file about to be replaced, open as the rewrite read it.
struct OldFile {
    int dirFd; // its directory
    const std::string& name; // its name there
    const std::string& notedDir; // that directory, absolute and without links
    int fd;
    const struct stat& st; // as it was opened
    const std::string& host; // its host path, for the record
    const Text& shown;
    // Where given, what holds `fd`: closed just before the rename, so that
    // an old file whose last name the rename takes is freed by the rename
    // itself, not held until a close after it.
    int* closeFirst = nullptr;
};

// Its new self, written and open: in the work directory, or beside the
// target (`beside`); unnamed where `name` is empty, and then linked beside
// the target under a temporary name just before the rename.
struct NewFile {
    int fd;
    int dirFd;
    std::string name;
    bool beside = false;
};

// Puts `made` in the place of `old` so that the name always holds either
// its old or its new self: the new file takes all the old one has besides
// its content, `keeper` keeps the old file, the name is confirmed still to
// be the old file, and one rename puts the new one there. Where workers move
// at once (`shared`) a file from the work directory is linked beside its
// target first and renamed within that directory: renames from one
// directory into another wait for each other on a file system. `note`
// names what stands beside the target meanwhile. On failure the old file
// stays, and nothing of the new one is left beside it; the work file's name,
// if any, is the caller's to remove.
void PutInPlace(const OldFile& old, NewFile& made, OldFileKeeper* keeper, TemporaryNote& note,
    bool shared, bool writeOutFirst);

// After a kill in the midst of a worker's move (PutInPlace through the
// MoveNote of the work file `source`): removes the temporary file that it
// left beside the target, if any.
void UndoInterruptedMove(const Text& source);
