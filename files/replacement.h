// A file's new self, made beside it or in the work directory, written
// whole and then put in its place by one rename, so that the name holds
// either its old or its new self at every moment. Until it is committed,
// nothing of it outlives the object: its name and its note go with it.
#pragma once

#include "files/file_moves.h"
#include "files/text_files.h"
#include "text/text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

class Replacement {
public:
    // Made in the directory `dirFd` (kept open by the caller): the work
    // directory, or the target's own (`beside`). `note`, where given, notes
    // a temporary name beside the target before anything bears it, and is
    // cleared again when the name goes unused.
    Replacement(int dirFd, bool beside, TemporaryNote* note = nullptr);
    // An unfinished file goes: its output closed, its name removed, its
    // note cleared.
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Its output as a text file of the table `files`, unnamed: false where
    // the file system cannot make one. `makePrivate` and `mode` as
    // CreateUnnamedTextIn.
    bool MakeUnnamedText(TextFiles& files, const std::string& host, const Text& shown,
        bool makePrivate, unsigned mode = 0600);
    // Its output as a text file under `name`, made new in the directory.
    void MakeNamedText(
        TextFiles& files, const std::string& name, const std::string& host, const Text& shown);
    // Its output as a text file under a temporary name beside the target,
    // of the directory noted as `notedDir`, noted before it is made; the
    // user's alone whatever the directory hands on.
    void MakeTemporaryText(
        TextFiles& files, const std::string& notedDir, const std::string& host, const Text& shown);
    // A temporary name beside the target, noted first where there is a
    // note, that `make(temp)`
    // gives a file: a descriptor of it, Linked where it linked one there, or
    // -1 with errno (EEXIST: another name is tried). `host` (the
    // directory's host path) and `shown` name it in what is told.
    static constexpr int Linked = -2;
    void MakeTemporary(const std::string& host, const Text& shown,
        const std::function<int(const std::string& temp)>& make);
    // A file of the program's own under `name`, made new (an old entry of
    // that name, a link included, goes first) with the mode `mode`: false
    // with errno where it cannot be (EEXIST where what is there stays).
    bool MakeNamed(const std::string& name, mode_t mode);

    TextHandle Output() const { return out_; }
    int Fd() const { return fd_; }
    const std::string& Name() const { return name_; }
    bool Beside() const { return beside_; }
    // Flushes the text output and closes it, the descriptor kept for the
    // commit: the ContentHash of every byte written.
    std::uint64_t FinishOutput();
    // Closes the output that Fd gives: whether that failed is told.
    void CloseOutput(const std::string& host, const Text& shown);

    // Puts it in the place of `old`: it takes all the old file has besides
    // its content, `keeper` keeps the old one, the name is confirmed still
    // to be the old file, and one rename puts the new one there (PutInPlace,
    // with `shared` and `writeOutFirst`). On failure the old file stays.
    void Commit(const OldFile& old, OldFileKeeper* keeper, TemporaryNote& note, bool shared,
        bool writeOutFirst);
    // A file named beside its target, whose metadata is the caller's:
    // renamed over `target` in the same directory; false with errno where
    // that failed, the file then still to go.
    bool Commit(const std::string& target);
    // A file of the program's own, named beside `target` in the directory
    // whose host path is `host`: `bytes` written whole, flushed to the disk,
    // closed and renamed over `target`; raises where any of it fails.
    void CommitBytes(const std::string& bytes, const std::string& host, const std::string& target,
        const Text& shown);

private:
    const int dirFd_;
    const bool beside_;
    TemporaryNote* const note_;
    bool noted_ = false; // the note names name_
    std::string name_; // empty while unnamed, and once committed
    int fd_ = -1;
    TextHandle out_ = nullptr;
};
