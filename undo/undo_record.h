// The undo store's record, read back: what it holds of the run it kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace UndoStore {

struct Entry {
    std::uint64_t number = 0;
    std::uint64_t oldDev = 0, oldIno = 0, newDev = 0, newIno = 0;
    std::int64_t newSize = 0, mtimeSec = 0, mtimeNsec = 0;
    std::string hash; // empty where the run could not read it back
    // Where its old self is kept in a pack, and what it had besides.
    bool packed = false;
    std::uint32_t pack = 0, mode = 0, uid = 0, gid = 0;
    std::int64_t packAt = 0, packLength = 0;
    std::int64_t atimeSec = 0, atimeNsec = 0, oldMtimeSec = 0, oldMtimeNsec = 0;
    std::string host;
    std::string shown;
    bool settled = false; // restored, or its rename failed: its old self now
    bool neverReplaced = false; // its rename failed, or it was found never replaced
    bool left = false; // left alone for good
    // What an Undo put back, hashed before its rename: so that the next look
    // knows a file already put back (or, for Redo, still as the Undo left it).
    std::string oldHash;
    std::int64_t oldSize = -1;
    // A frame that could not be read, at this byte of the record.
    bool damaged = false;
    std::size_t at = 0;
};

struct Record {
    enum Status : std::uint8_t { None, Good, Link, NotPlain, TooLarge, Unreadable, OldFormat };
    Status status = None;
    int error = 0; // for Unreadable: the errno, 0 for what is no record
    std::uint64_t dev = 0, ino = 0; // of the record file
    bool haveTree = false;
    std::string tree;
    bool treeThroughLink = false;
    std::vector<Entry> entries; // in the record's order, the damaged too
    bool passDone = false;
};

// What the record holds. A frame that cannot be read is kept as a damaged
// entry, and the reading goes on at the next good frame.
Record ReadRecord(int storeFd);

// Whether some file of the record is still to be put back, or a damaged
// entry not yet told by an Undo that went through it.
bool HasPending(const Record& record);

// HasPending of the record ReadRecord would give, without its entries kept:
// `record` takes all else. Its entries are read only until one is found
// still to be put back.
bool RecordPending(int storeFd, Record& record);

// Whether the file (`now`) is still what the run left of it.
bool SameAsLeft(const struct stat& now, const Entry& e);

// Whether nothing changed the file between the two looks at it.
bool SameChange(const struct stat& a, const struct stat& b);

} // namespace UndoStore
