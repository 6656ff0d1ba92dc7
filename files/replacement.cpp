#include "files/replacement.h"

#include "files/posix_support.h"
#include "text/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

Replacement::Replacement(int dirFd, bool beside, TemporaryNote* note)
    : dirFd_(dirFd)
    , beside_(beside)
    , note_(note)
{
}

Replacement::~Replacement()
{
    if (out_) {
        try {
            CloseText(out_);
        } catch (const TessError&) {
        }
    }
    if (fd_ >= 0)
        close(fd_);
    if (!name_.empty())
        unlinkat(dirFd_, name_.c_str(), 0);
    if (noted_)
        note_->Clear();
}

bool Replacement::MakeUnnamedText(
    TextFiles& files, const std::string& host, const Text& shown, bool makePrivate, unsigned mode)
{
    out_ = CreateUnnamedTextIn(files, dirFd_, host, shown, makePrivate, mode);
    return out_ != nullptr;
}

void Replacement::MakeNamedText(
    TextFiles& files, const std::string& name, const std::string& host, const Text& shown)
{
    // Named once it is made: what stood in its place stays.
    out_ = CreateTextIn(files, dirFd_, name, host, shown);
    name_ = name;
}

void Replacement::MakeTemporaryText(
    TextFiles& files, const std::string& notedDir, const std::string& host, const Text& shown)
{
    for (int attempt = 0; !out_; ++attempt) {
        // Its name is noted before it is made, so that a start after a
        // kill removes it.
        const std::string temp = TemporaryName();
        note_->Name(notedDir + "/" + temp, nullptr, shown);
        noted_ = true;
        try {
            // Its directory may hand on to others what the unnamed one
            // is kept from, and the old file's metadata is all it keeps.
            out_ = CreateTextIn(files, dirFd_, temp, host, shown, true);
            name_ = temp;
        } catch (const TessError&) {
            note_->Clear();
            noted_ = false;
            if (attempt == 100)
                throw;
        }
    }
}

void Replacement::MakeTemporary(const std::string& host, const Text& shown,
    const std::function<int(const std::string& temp)>& make)
{
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100)
            RaiseErrno(EEXIST, shown);
        const std::string temp = TemporaryName();
        if (note_) {
            note_->Name(host + "/" + temp, nullptr, shown);
            noted_ = true;
        }
        // The name is ours to remove from before it is made: whatever
        // `make` leaves there on failure goes with it.
        name_ = temp;
        const int made = make(temp);
        if (made >= 0)
            fd_ = made;
        if (made >= 0 || made == Linked)
            return;
        const int err = errno;
        name_.clear();
        if (err != EEXIST)
            RaiseErrno(err, shown);
    }
}

bool Replacement::MakeNamed(const std::string& name, mode_t mode)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd_ = openat(dirFd_, name.c_str(), flags, mode);
    if (fd_ < 0 && errno == EEXIST) {
        // One left by a run cut short, or a link: it goes (nothing followed).
        try {
            RemoveForNewFile(dirFd_, name, Text());
        } catch (const TessError&) {
            errno = EEXIST;
            return false;
        }
        fd_ = openat(dirFd_, name.c_str(), flags, mode);
    }
    if (fd_ < 0)
        return false;
    name_ = name;
    return true;
}

std::uint64_t Replacement::FinishOutput()
{
    return FinishWritten(std::exchange(out_, nullptr), fd_);
}

void Replacement::CloseOutput(const std::string& host, const Text& shown)
{
    ::Fd(std::exchange(fd_, -1)).Close(host, shown);
}

void Replacement::Commit(
    const OldFile& old, OldFileKeeper* keeper, TemporaryNote& note, bool shared, bool writeOutFirst)
{
    // On failure the name PutInPlace leaves is what goes.
    NewFile made { fd_, dirFd_, name_, beside_ };
    PutInPlace(old, made, keeper, note, shared, writeOutFirst);
    name_.clear();
    // The note is left naming a name that is gone: a start after a kill
    // finds nothing of it to remove, and the next move writes over it.
    noted_ = false;
}

void Replacement::CommitBytes(
    const std::string& bytes, const std::string& host, const std::string& target, const Text& shown)
{
    const std::string named = host + "/" + name_;
    WriteAll(fd_, bytes.data(), bytes.size(), named, shown);
    if (fsync(fd_) != 0)
        RaiseErrno(errno, shown);
    CloseOutput(named, shown);
    if (!Commit(target))
        RaiseErrno(errno, shown);
}

bool Replacement::Commit(const std::string& target)
{
    if (renameat(dirFd_, name_.c_str(), dirFd_, target.c_str()) != 0)
        return false;
    name_.clear();
    if (noted_)
        note_->Clear();
    noted_ = false;
    return true;
}
