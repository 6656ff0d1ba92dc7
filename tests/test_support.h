// A temporary directory for one test, with the drive table pointed into it.
#pragma once

#include "batch/rewrite_pool.h"
#include "batch/run_record.h"
#include "engine/file_change.h"
#include "engine/line_pairs.h"
#include "engine/replace.h"
#include "text/text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

struct TempTree {
    std::string root; // host path of the temporary directory
    std::string home; // root + "/home", drive c:
    // root + "/state", the XDG state directory while the tree lives, so that
    // the undo store is the tree's: root + "/state/tessaline".
    std::string state;
    // root + "/config", the XDG configuration directory while the tree lives,
    // so that no test reads or writes the user's own settings file.
    std::string config;
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // Host path of a path relative to root.
    std::string At(const std::string& relative) const;
    void Write(const std::string& relative, const std::string& bytes) const;
    std::string Read(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    void MkDir(const std::string& relative) const;

private:
    std::string stateBefore_;
    bool hadState_ = false;
    std::string configBefore_;
    bool hadConfig_ = false;
};

Text T(const char* utf8);
std::string U8(const Text& text);

// The failure number that `step` raises; 0 when it succeeds.
std::int32_t FailureOf(const std::function<void()>& step);

// A user of its own for one test, made with useradd where the test runs as
// root and removed afterwards; elsewhere `why` says why there is none.
struct SecondUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string why; // empty when the user exists
    SecondUser();
    ~SecondUser();
    SecondUser(const SecondUser&) = delete;
    SecondUser& operator=(const SecondUser&) = delete;
    // Runs `step` in a child process as this user; its result is the child's
    // exit status (-1 when the child did not end normally).
    int Run(const std::function<int()>& step) const;
    // A copy of the program `path` that this user can run: the build lies
    // wherever it was checked out, maybe in a folder only its owner enters.
    // In a directory of its own (0755) among the temporary directories,
    // removed with the user; empty, with `why` set, where the user cannot
    // run even that.
    std::string Runnable(const std::string& path);

private:
    std::string copies_; // the directory of the copies, once made
};

// While it lives, the calling thread lacks the capabilities by which root
// reads and enters a folder whose mode refuses it, so that a folder of mode
// 0 refuses root too; for anyone else its mode does so already. `why` says
// why not, where they could not be dropped.
struct ModesBindRoot {
    std::string why; // empty while they bind
    ModesBindRoot();
    ~ModesBindRoot();
    ModesBindRoot(const ModesBindRoot&) = delete;
    ModesBindRoot& operator=(const ModesBindRoot&) = delete;

private:
    bool dropped_ = false;
};

// The POSIX ACL of a path in short text form ("user::rw-,user:4242:rw-,...",
// ids as numbers); empty when it has no entries beyond its mode. With
// `defaults`, the default ACL of a directory.
std::string AclOf(const std::string& host, bool defaults = false);
// Sets a path's ACL, or a directory's default ACL, from that form; false on failure.
bool SetAcl(const std::string& host, const std::string& text, bool defaults = false);

// Bytes as hex pairs ("41 0D 0A "), and a text's units as four hex digits
// each ("0041 00E9 "), for failures that show what differs.
std::string Hex(const std::string& bytes);
std::string Hex(const Text& text);
// A text's UTF-16 bytes, unit by unit, without a BOM and without the codec
// under test.
std::string Utf16Bytes(const Text& text, bool bigEndian);

// All that a file has besides its content, as text: owner, group, mode with
// its special bits, ACL, and every other extended attribute with its value.
std::string MetadataOf(const std::string& host);

// A small tmpfs of its own, mounted where a test wants a disk that fills
// up, and unmounted with it; mounting needs root, and `why` says why not.
struct SmallDisk {
    std::string path;
    std::string why; // empty once mounted
    explicit SmallDisk(const std::string& at, const std::string& size = "1m");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Fills the disk to its last byte with the file `name`.
    void FillUp(const std::string& name) const;
    // The bytes an ordinary write may still take.
    std::uint64_t Free() const;
};

// A folder mounted again at `at` (a bind mount), for a tree that meets one
// of its folders twice; unmounted with it. Needs root, as SmallDisk does.
struct BindMount {
    std::string path;
    std::string why; // empty once mounted
    BindMount(const std::string& folder, const std::string& at);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
};

// A directory on another file system than the temporary tree's, where the
// machine has one at /dev/shm, removed with it; `path` is empty where there
// is none.
struct OtherFileSystem {
    std::string path;
    explicit OtherFileSystem(const TempTree& t);
    ~OtherFileSystem();
    OtherFileSystem(const OtherFileSystem&) = delete;
    OtherFileSystem& operator=(const OtherFileSystem&) = delete;
};

// The changed lines of a preview's file, marked, as Changes shows them: read
// from the file at `path` (a Windows path), which must be as it was read.
std::vector<LineChange> MarkedLinesOf(
    const FileChange& change, const Text& path, const std::vector<ReplacePair>& pairs);
// The same for a change of a run's record, read as the record says.
std::vector<LineChange> MarkedLinesOf(const RunRecord& run, const FileChange& change);

// The file at `path` as a Go over that one file takes it: its directory
// opened by its path; raises where that fails.
RunFile RunFileAt(const Text& path);
// `path` rewritten, or with `preview` only read, as a Go over that one file
// rewrites it: through a worker of its own, with the work file `workFile`
// (the run's first, by default); `shared` as where other workers put files
// in place at the same time. True when it changed (or would).
bool RewriteAt(const Text& path, const std::vector<ReplacePair>& pairs, bool preview,
    FileChange& change, const std::string& codePage = std::string(),
    const FileReview* review = nullptr, const Text& workFile = Text(), bool shared = false);
