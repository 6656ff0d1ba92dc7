/*
 * Gives tests a controlled environment: a private directory tree with its own drive mapping, a
 * second account, reduced root rights, extra mounts, readable dumps of bytes and metadata, and
 * short routes into the rewrite and changes code. The fixtures acquire their resource in the
 * constructor and give it back in the destructor, so scope decides how long it lasts. SecondUser,
 * ModesBindRoot and the mount types do not throw when the system refuses a request; they leave a
 * reason in why. Environment variables, the drive table and capabilities are shared beyond one
 * object, so the lifetimes of these fixtures must not be interleaved.
 */
#include "tests/test_support.h"

#include <cerrno>

#include <fcntl.h>

#include <sys/statvfs.h>

#include <sys/mount.h>

#include "engine/work_directory.h"
#include "files/fault_hook.h"
#include "files/listing.h"
#include "files/paths.h"
#include "review/changes_list.h"
#include "text/errors.h"
#include "undo/undo_store.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Saves both XDG variables before replacing them, so the destructor can tell an unset variable
// from one to be restored. Drive c is home and drive z the whole root: a file written as
// "home/a.txt" is a.txt on c and home/a.txt on z.
TempTree::TempTree()
{
    std::string templ = (fs::temp_directory_path() / "tessaline-test-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so templ holds the real path only
    // after this call.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    root = templ;
    home = root + "/home";
    fs::create_directories(home);
    state = root + "/state";
    if (const char* was = std::getenv("XDG_STATE_HOME")) {
        hadState_ = true;
        stateBefore_ = was;
    }
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    config = root + "/config";
    if (const char* was = std::getenv("XDG_CONFIG_HOME")) {
        hadConfig_ = true;
        configBefore_ = was;
    }
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ResetDriveTable();
    SetDriveRoot(u'c', home);
    SetDriveRoot(u'z', root);
}

TempTree::~TempTree()
{
    // Cleared before anything else here, so a hook set by a test is not left in place for the
    // clean-up or for a later test.
    SetFaultHook(nullptr);
    // The undo store of the tree's runs is the tree's, removed with it.
    FinishEmptying();
    std::error_code ec;
    // Read-only files and directories must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
    ResetDriveTable();
    if (hadState_)
        setenv("XDG_STATE_HOME", stateBefore_.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    if (hadConfig_)
        setenv("XDG_CONFIG_HOME", configBefore_.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

std::string TempTree::At(const std::string& relative) const { return root + "/" + relative; }

// Creates missing parent directories and replaces earlier content. Binary mode keeps line endings
// and zero bytes exactly as given.
void TempTree::Write(const std::string& relative, const std::string& bytes) const
{
    fs::path p = At(relative);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; use Exists to
// tell them apart.
std::string TempTree::Read(const std::string& relative) const
{
    std::ifstream in(At(relative), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempTree::Exists(const std::string& relative) const
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(At(relative), ec));
}

void TempTree::MkDir(const std::string& relative) const { fs::create_directories(At(relative)); }

Text T(const char* utf8) { return FromUtf8(utf8); }
std::string U8(const Text& text) { return ToUtf8(text); }

// Turns a thrown TessError into its number and a normal return into 0. Other exception types pass
// through to the caller.
std::int32_t FailureOf(const std::function<void()>& step)
{
    try {
        step();
    } catch (const TessError& e) {
        return e.Number;
    }
    return 0;
}

// Leaves why empty only when the account is usable. The name joins process id and a counter, so
// the second user made by process 4321 is "tessaline4321x1" and parallel test processes do not
// collide.
SecondUser::SecondUser()
{
    if (geteuid() != 0) {
        why = "not run as root, so no second user can be made";
        return;
    }
    static int made = 0;
    name = "tessaline" + std::to_string(getpid()) + "x" + std::to_string(made++);
    std::string command = "useradd --no-create-home --no-user-group --shell /usr/sbin/nologin "
        + name + " >/dev/null 2>&1";
    passwd* pw = nullptr;
    if (std::system(command.c_str()) != 0 || !(pw = getpwnam(name.c_str()))) {
        why = "useradd failed";
        // An empty name tells the destructor that there is no account to delete.
        name.clear();
        return;
    }
    // Copied at once because getpwnam returns static storage that a later lookup may overwrite.
    uid = pw->pw_uid;
    gid = pw->pw_gid;
}

SecondUser::~SecondUser()
{
    if (!copies_.empty()) {
        std::error_code ec;
        fs::remove_all(copies_, ec);
    }
    if (!name.empty() && std::system(("userdel " + name + " >/dev/null 2>&1").c_str()) != 0)
        std::fprintf(stderr, "could not remove the test user %s\n", name.c_str());
}

// Runs step in a forked child under the test user's ids. Only the exit code comes back, cut to its
// low 8 bits; changes the step makes in memory stay in the child. The result is -1 if the fork or
// wait fails or a signal ends the child, and 125 if the ids cannot be switched.
int SecondUser::Run(const std::function<int()>& step) const
{
    pid_t child = fork();
    if (child == 0) {
        // The order matters: setuid gives up root, after which the groups could no longer be
        // changed.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(125);
        // _exit skips the parent's inherited exit handlers, stdio buffers and fixture destructors,
        // which would otherwise remove the tree or the user while the parent still needs them.
        _exit(step());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Returns the path of a copy the test user can execute, or an empty string with the reason in why.
// Once why is set, later calls return empty immediately. The directory is made on first use and
// shared by later copies, and a copy already present under the same file name is reused.
std::string SecondUser::Runnable(const std::string& path)
{
    if (!why.empty())
        return std::string();
    std::error_code ec;
    if (copies_.empty()) {
        std::string templ = (fs::temp_directory_path() / "tessaline-run-XXXXXX").string();
        // mkdtemp creates the directory with mode 0700, which would keep the other user out.
        if (!mkdtemp(templ.data()) || chmod(templ.c_str(), 0755) != 0) {
            why = "no directory for a copy of " + path + " could be made";
            return std::string();
        }
        copies_ = templ;
    }
    const std::string copy = copies_ + "/" + fs::path(path).filename().string();
    if (!fs::exists(copy, ec)
        && (!fs::copy_file(path, copy, ec) || chmod(copy.c_str(), 0755) != 0)) {
        why = "could not copy " + path + " to " + copy + ": " + ec.message();
        return std::string();
    }
    // Asked as the test user itself, since root's answer would say nothing about the directories
    // above the copy.
    if (Run([&] { return access(copy.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
        why = "the test user cannot run " + copy + " (a temporary directory it cannot enter?)";
        return std::string();
    }
    return copy;
}

namespace {

// The effective set of the calling thread with the overrides of a mode taken
// out, or put back from the permitted set.
bool SetModeOverrides(bool on)
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    // Version 3 of the capability interface splits the sets into two 32-bit words, hence cap / 32
    // for the word and cap % 32 for the bit. CAP_DAC_OVERRIDE is 1, so it is bit value 2 in word
    // 0.
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH }) {
        const std::uint32_t bit = 1u << (cap % 32);
        if (on)
            data[cap / 32].effective |= data[cap / 32].permitted & bit;
        else
            data[cap / 32].effective &= ~bit;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

// Makes file modes apply to root as they do to ordinary users. Without root there is nothing to
// drop, and why stays empty. Only the effective set is reduced; the permitted set keeps the bits,
// which is what lets the destructor raise them again.
ModesBindRoot::ModesBindRoot()
{
    if (geteuid() != 0)
        return;
    dropped_ = SetModeOverrides(false);
    if (!dropped_)
        why = std::string("the capabilities could not be dropped: ") + std::strerror(errno);
}

ModesBindRoot::~ModesBindRoot()
{
    if (dropped_ && !SetModeOverrides(true))
        std::fprintf(stderr, "could not take back the capabilities: %s\n", std::strerror(errno));
}

// Returns an ACL as comma-separated text with numeric ids, a form SetAcl can parse. The result is
// empty when the ACL cannot be read, and also when it adds nothing to the plain mode.
std::string AclOf(const std::string& host, bool defaults)
{
    acl_t acl = acl_get_file(host.c_str(), defaults ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS);
    if (!acl)
        return std::string();
    std::string text;
    // acl_equiv_mode returns 1 when the entries say more than the mode bits can. A directory
    // without a default ACL yields one with no entries.
    if (defaults ? acl_entries(acl) > 0 : acl_equiv_mode(acl, nullptr) == 1) {
        char* made = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS | TEXT_ABBREVIATE);
        if (made)
            text = made;
        acl_free(made);
    }
    acl_free(acl);
    return text;
}

bool SetAcl(const std::string& host, const std::string& text, bool defaults)
{
    acl_t acl = acl_from_text(text.c_str());
    if (!acl)
        return false;
    bool set = acl_set_file(host.c_str(), defaults ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return set;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // unsigned char keeps bytes from 0x80 up from becoming negative indexes. The bytes "A\n" give
    // "41 0A " with a trailing space.
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
        s += ' ';
    }
    return s;
}

std::string Hex(const Text& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (char16_t c : text) {
        // Takes the four hex digits from the highest down, so U+20AC becomes "20AC ".
        for (int shift = 12; shift >= 0; shift -= 4)
            s += digits[(c >> shift) & 15];
        s += ' ';
    }
    return s;
}

// Writes code units in the chosen byte order without adding a byte order mark: "A" is 00 41
// big-endian and 41 00 little-endian.
std::string Utf16Bytes(const Text& text, bool bigEndian)
{
    std::string s;
    for (char16_t c : text) {
        const char hi = char(c >> 8), lo = char(c & 0xFF);
        s += bigEndian ? std::string { hi, lo } : std::string { lo, hi };
    }
    return s;
}

// Builds one comparable string from owner, group, mode, ACL and extended attributes, so a test can
// compare a file before and after an operation.
std::string MetadataOf(const std::string& host)
{
    struct stat st { };
    if (lstat(host.c_str(), &st) != 0)
        return "gone";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    std::string text = "owner " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid)
        + ", mode " + mode + ", acl [" + AclOf(host) + "]";
    char names[4096];
    ssize_t size = llistxattr(host.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    // llistxattr returns names separated by zero bytes, so each step skips one name and its
    // terminator. A failed listing gives -1 and the loop does not run.
    for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1) {
        std::string name = names + at;
        // The ACL is already part of the text above, in readable form.
        if (name.rfind("system.posix_acl_", 0) == 0)
            continue;
        char value[1024];
        ssize_t got = lgetxattr(host.c_str(), name.c_str(), value, sizeof value);
        attributes.push_back(
            name + "=" + std::string(value, std::size_t(std::max<ssize_t>(got, 0))));
    }
    // The listing order is not guaranteed, and equal attributes must give equal text.
    std::sort(attributes.begin(), attributes.end());
    for (const std::string& a : attributes)
        text += ", " + a;
    return text;
}

// Offers a directory on a different device than the tree, for operations that cross file systems.
// path stays empty when /dev/shm is missing or on the same device, so callers must check it.
OtherFileSystem::OtherFileSystem(const TempTree& t)
{
    struct stat home {
    }, shm {};
    if (stat(t.root.c_str(), &home) != 0 || stat("/dev/shm", &shm) != 0
        || home.st_dev == shm.st_dev)
        return;
    path = "/dev/shm/tessaline-other-XXXXXX";
    if (!mkdtemp(path.data()))
        path.clear();
}

OtherFileSystem::~OtherFileSystem()
{
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

// Mounts a tmpfs of limited size, which needs mount rights. An empty why means mounted, and the
// destructor unmounts only then.
SmallDisk::SmallDisk(const std::string& at, const std::string& size)
    : path(at)
{
    std::filesystem::create_directories(at);
    const std::string options = "size=" + size + ",mode=0755";
    if (mount("tessaline-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        why = std::strerror(errno);
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH takes the mount out of the tree even while files on it are still open.
    if (why.empty())
        umount2(path.c_str(), MNT_DETACH);
}

// Makes folder visible a second time at another path. As with SmallDisk, an empty why marks a
// mount that the destructor must undo.
BindMount::BindMount(const std::string& folder, const std::string& at)
    : path(at)
{
    std::filesystem::create_directories(at);
    if (mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        why = std::strerror(errno);
}

BindMount::~BindMount()
{
    if (why.empty())
        umount2(path.c_str(), MNT_DETACH);
}

void SmallDisk::FillUp(const std::string& name) const
{
    int fd = open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string chunk(64 * 1024, 'f');
    // A short write still counts as progress; the loop ends when a write fails, normally because
    // no space is left.
    while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) { }
    if (fd >= 0)
        close(fd);
}

std::uint64_t SmallDisk::Free() const
{
    struct statvfs v { };
    statvfs(path.c_str(), &v);
    return std::uint64_t(v.f_bavail) * v.f_bsize;
}

std::vector<LineChange> MarkedLinesOf(const RunRecord& run, const FileChange& change)
{
    std::vector<LineChange> out;
    for (const ShownChange& line : ReadChanges(run, change).lines)
        out.push_back(line.marked);
    return out;
}

// Wraps the change in a preview record carrying the given pairs, for tests that have no stored
// run. The path is set on a copy, leaving the caller's change untouched.
std::vector<LineChange> MarkedLinesOf(
    const FileChange& change, const Text& path, const std::vector<ReplacePair>& pairs)
{
    RunRecord run;
    run.preview = true;
    run.pairs = pairs;
    FileChange at = change;
    at.path = path;
    return MarkedLinesOf(run, at);
}

RunFile RunFileAt(const Text& path)
{
    RunFile file { path, nullptr, std::string() };
    file.dir = OpenDirectoryOf(path, file.name);
    return file;
}

// Rewrites a single file with a worker made just for this call; an empty workFile selects the
// default WorkFile. file has to outlive the call because its directory is passed on by
// dereferencing file.dir.
bool RewriteAt(const Text& path, const std::vector<ReplacePair>& pairs, bool preview,
    FileChange& change, const std::string& codePage, const FileReview* review, const Text& workFile,
    bool shared)
{
    const RunFile file = RunFileAt(path);
    RewriteWorker worker(workFile.empty() ? WorkFile : workFile, shared, codePage);
    return RewriteFileAt(
        { *file.dir, file.name, file.path }, pairs, worker, preview, change, review);
}
