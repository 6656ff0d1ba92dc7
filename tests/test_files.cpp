#include "engine/file_change.h"
#include "engine/replace.h"
#include "engine/work_directory.h"
#include "files/fault_hook.h"
#include "files/file_moves.h"
#include "files/listing.h"
#include "files/paths.h"
#include "files/posix_support.h"
#include "files/replacement.h"
#include "files/text_files.h"
#include "tests/test_support.h"
#include "text/content_hash.h"
#include "text/errors.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The text files the tests open, on the one thread they run on.
TextFiles gTexts;

std::vector<std::string> Listed(const Text& pattern, std::int32_t attributes)
{
    // Names are kept in the order the listing gives them, so a comparison with an expected vector
    // checks the order as well as the set.
    std::vector<std::string> names;
    // ListNext takes no argument: it goes on with the listing that ListFirst began, and an empty
    // name ends it. Another ListFirst inside this loop would replace the listing being walked.
    for (Text name = ListFirst(pattern, attributes); !name.empty(); name = ListNext())
        names.push_back(U8(name));
    return names;
}

using Names = std::vector<std::string>;

// The content "old" of `target` made "new" as a run's worker makes it:
// its new self written in the work directory where that shares the target's
// file system, else beside the target, and put in its place by one rename.
bool OldToNew(const Text& target, RewriteWorker& worker)
{
    const RunFile file = RunFileAt(target);
    MatchOptions how;
    how.matchCase = true;
    FileChange change;
    return RewriteFileAt(
        { *file.dir, file.name, file.path }, { { u"old", u"new", how } }, worker, false, change);
}
// The same through a worker of its own, the run's first; `shared` as where
// other workers put files in place at the same time.
bool OldToNew(const Text& target, bool shared = false)
{
    RewriteWorker worker(WorkFile, shared);
    return OldToNew(target, worker);
}

// `name` made new in the directory `dir` (a host path) for writing, as a
// file's new self is made.
TextHandle CreateIn(const std::string& dir, const std::string& name, TextFiles& files = gTexts)
{
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return CreateTextIn(files, d.fd, name, dir + "/" + name, FromUtf8(name));
}

} // namespace

// ---- Paths over the drive table -------------------------------------------------

TEST(FilesPaths, WindowsPathsNameHostPaths)
{
    // None of the named files is created, so the mapping has to work on names alone. In
    // "c:\site\..\other\.\b" the ".." takes back "site" and the "." adds nothing, which leaves
    // home/other/b; runs of backslashes count as one, and a forward slash separates too.
    TempTree t;
    struct Row {
        const char* path;
        std::string host;
    } rows[] = {
        { "c:\\site\\index.htm", t.home + "/site/index.htm" },
        { "C:\\site\\index.htm", t.home + "/site/index.htm" },
        { "c:\\\\site\\\\\\a.htm", t.home + "/site/a.htm" },
        { "c:\\site\\..\\other\\.\\b", t.home + "/other/b" },
        { "c:\\", t.home },
        { "z:\\home", t.root + "/home" },
        { "z:/home/x", t.root + "/home/x" },
        { "c:\\caf\xC3\xA9", t.home + "/caf\xC3\xA9" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(HostPathOf(T(row.path)), row.host) << row.path;
}

TEST(FilesPaths, UnmappedDriveIsDeviceUnavailable)
{
    TempTree t;
    EXPECT_EQ(FailureOf([] { HostPathOf(u"q:\\work"); }), ErrNo::DeviceUnavailable);
    EXPECT_EQ(FailureOf([] { ListFirst(u"q:\\*.*", 0); }), ErrNo::DeviceUnavailable);
    EXPECT_EQ(FailureOf([] { OpenTextRead(gTexts, u"q:\\a.txt"); }), ErrNo::DeviceUnavailable);
    SetDriveRoot(u'q', t.root);
    EXPECT_EQ(FailureOf([] { HostPathOf(u"Q:\\work"); }), 0);
}

TEST(FilesPaths, MissingPathIsPathNotFound)
{
    TempTree t;
    EXPECT_EQ(FailureOf([] { ListFirst(u"c:\\nowhere\\*.*", 0); }), ErrNo::PathNotFound);
    t.Write("home/plain", "x");
    EXPECT_EQ(FailureOf([] { ListFirst(u"c:\\plain\\*.*", 0); }), ErrNo::PathNotFound);
    EXPECT_EQ(FailureOf([] { OpenTextRead(gTexts, u"c:\\nowhere\\a.txt"); }), ErrNo::FileNotFound);
}

TEST(FilesPaths, CurrentDirectoryShowsTheClosestDrive)
{
    TempTree t;
    t.MkDir("home/site");
    t.MkDir("srv/www");
    // The current directory belongs to the whole process, so it is saved here and restored at the
    // end; otherwise later tests would start inside this test's tree.
    fs::path before = fs::current_path();
    fs::current_path(t.At("home/site"));
    // home/site lies under both drive roots, since home is itself below the tree's root. The
    // deeper root wins, which gives c:\site and not z:\home\site; srv/www below is under z: alone.
    EXPECT_EQ(U8(CurrentDirectoryPath()), "c:\\site");
    fs::current_path(t.At("srv/www"));
    EXPECT_EQ(U8(CurrentDirectoryPath()), "z:\\srv\\www");
    fs::current_path(t.home);
    EXPECT_EQ(U8(CurrentDirectoryPath()), "c:\\");
    // A home that is a link still holds what lies where it leads.
    fs::create_directory_symlink(t.home, t.At("homelink"));
    SetDriveRoot(u'c', t.At("homelink"));
    // The system reports the current directory with links resolved, as home/site and not
    // homelink/site. A plain prefix comparison with the drive root as it was set would therefore
    // miss c: and fall back to z:.
    fs::current_path(t.At("home/site"));
    EXPECT_EQ(U8(CurrentDirectoryPath()), "c:\\site");
    fs::current_path(before);
}

TEST(FilesPaths, ADirectoryNamedThroughALinkResolvesToWhereItLies)
{
    TempTree t;
    t.MkDir("home/real/sub");
    t.MkDir("srv/www");
    // The target "real" is relative, so it counts from the directory holding the link, home, and
    // not from the current directory. The next link is absolute and leads out of c:, which is why
    // its answer below is on z:.
    fs::create_directory_symlink("real", t.At("home/site"));
    fs::create_directory_symlink(t.At("srv/www"), t.At("home/www"));
    fs::create_directory_symlink(t.home, t.At("homelink"));
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\site")), "c:\\real");
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\www")), "z:\\srv\\www");
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\real\\sub")), "c:\\real\\sub");
    // Only a link in the last place is followed. Here "site" is a link but "sub" is a real
    // directory, so the path comes back as it was given, not as c:\real\sub.
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\site\\sub")), "c:\\site\\sub");
    // A drive root stays itself, link or not.
    SetDriveRoot(u'c', t.At("homelink"));
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\")), "c:\\");
    // The link leads to home/real while c: is now set to homelink. The answer is on c: only if the
    // root is compared by where it leads.
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\site")), "c:\\real");
}

TEST(FilesPaths, AbsolutePathResolvesAgainstBase)
{
    TempTree t;
    SetDriveRoot(u'd', t.root);
    // A path that starts with a backslash takes just the drive from the base, so the base's "a\b"
    // is dropped; a plain name is added below the base.
    EXPECT_EQ(U8(AbsolutePath(u"\\work", u"d:\\a\\b")), "d:\\work");
    EXPECT_EQ(U8(AbsolutePath(u"sub", u"d:\\a")), "d:\\a\\sub");
    // A bare drive means the base itself when the base is on that drive, whatever the letter's
    // case, and the drive's root when it is not, as the next line shows for c:.
    EXPECT_EQ(U8(AbsolutePath(u"D:", u"d:\\a")), "d:\\a");
    EXPECT_EQ(U8(AbsolutePath(u"c:", u"d:\\a")), "c:\\");
    // Only the first two characters are read as a drive. The second "d:" stays in the path as an
    // ordinary name.
    EXPECT_EQ(U8(AbsolutePath(u"d:d:\\work", u"c:\\")), "d:\\d:\\work");
    EXPECT_EQ(U8(AbsolutePath(u"d:\\..\\..", u"c:\\")), "d:\\");
}

// ---- Listing ------------------------------------------------------------------------

TEST(FilesListing, MasksMatchWithoutCase)
{
    TempTree t;
    for (const char* name : { "a.htm", "B.HTM", "c.html", "noext", "d.txt", "e.Htm" })
        t.Write(std::string("home/site/") + name, "x");
    // The expected order ignores case: "B.HTM" stands between "a.htm" and "c.html", where byte
    // order would put it first. "*.*" also takes "noext", which has no dot, and "*.htm" does not
    // take "c.html". Masks are joined by semicolons, a space after one is ignored, and a file is
    // listed once.
    struct Row {
        const char* mask;
        Names names;
    } rows[] = {
        { "*.htm", { "a.htm", "B.HTM", "e.Htm" } },
        { "*.*", { "a.htm", "B.HTM", "c.html", "d.txt", "e.Htm", "noext" } },
        { "*", { "a.htm", "B.HTM", "c.html", "d.txt", "e.Htm", "noext" } },
        { "*.htm;*.html", { "a.htm", "B.HTM", "c.html", "e.Htm" } },
        { "*.txt; noext", { "d.txt", "noext" } },
        { "?.htm", { "a.htm", "B.HTM", "e.Htm" } },
        { "*.HTML", { "c.html" } },
        { "zzz*", {} },
    };
    for (const Row& row : rows)
        EXPECT_EQ(Listed(T((std::string("c:\\site\\") + row.mask).c_str()), 0), row.names)
            << row.mask;
}

TEST(FilesListing, PatternWithoutWildcardsTestsOneEntry)
{
    TempTree t;
    t.Write("home/default.txt", "x");
    t.MkDir("home/adir");
    EXPECT_EQ(Listed(u"c:\\default.txt", 0), Names { "default.txt" });
    EXPECT_EQ(Listed(u"c:\\DEFAULT.TXT", 0), Names {}); // host names compare exactly
    // A directory is left out unless it is asked for, even when the pattern names it exactly.
    EXPECT_EQ(Listed(u"c:\\adir", 0), Names {});
    EXPECT_EQ(Listed(u"c:\\adir", Attr::Directory), Names { "adir" });
}

TEST(FilesListing, AttributeMasksAndHiddenEntries)
{
    TempTree t;
    t.Write("home/d/file.txt", "x");
    t.Write("home/d/.hidden.txt", "x");
    t.MkDir("home/d/sub");
    t.MkDir("home/d/.hsub");
    // An entry counts as hidden when its name begins with a dot. The attributes add kinds of
    // entries to the ordinary files and do not narrow the list: with Directory, file.txt is still
    // there.
    EXPECT_EQ(Listed(u"c:\\d\\*.*", 0), Names { "file.txt" });
    EXPECT_EQ(Listed(u"c:\\d\\*.*", Attr::Directory), (Names { "file.txt", "sub" }));
    // A pattern that ends in a backslash has an empty mask, and ListFirst takes that as "*".
    EXPECT_EQ(Listed(u"c:\\d\\", Attr::Directory | Attr::Hidden),
        Listed(u"c:\\d\\*", Attr::Directory | Attr::Hidden));
    // ListFiles treats an empty mask the other way round: it matches nothing.
    EXPECT_EQ(ListFiles(u"c:\\d", u""), std::vector<Text> {});
    // The mask for ListFiles may not lead to another directory. "..\*.txt" would reach file.txt
    // one level up, so a mask with either kind of separator yields an empty list.
    EXPECT_EQ(ListFiles(u"c:\\d\\sub", u"..\\*.txt"), std::vector<Text> {});
    EXPECT_EQ(ListFiles(u"c:\\d\\sub", u"../*.txt"), std::vector<Text> {});
    EXPECT_EQ(ListFiles(u"c:\\d", u"*.txt"), std::vector<Text> { u"file.txt" });
    // "." and ".." are directories whose names begin with a dot, so both attributes are needed to
    // see them. With Directory alone, above, they are missing.
    EXPECT_EQ(Listed(u"c:\\d\\*", Attr::Directory | Attr::Hidden),
        (Names { ".", "..", ".hidden.txt", ".hsub", "file.txt", "sub" }));
    EXPECT_EQ(AttributesOf(u"c:\\d\\sub"), Attr::Directory);
    EXPECT_EQ(AttributesOf(u"c:\\d\\.hsub"), Attr::Directory | Attr::Hidden);
    EXPECT_EQ(AttributesOf(u"c:\\d\\file.txt"), Attr::Normal);
    // With mode 0444 the file has no write bit for anyone, and that makes it read-only.
    chmod(t.At("home/d/file.txt").c_str(), 0444);
    EXPECT_EQ(AttributesOf(u"c:\\d\\file.txt"), Attr::ReadOnly);
}

TEST(FilesListing, SymbolicLinksAndNamesWithBackslashAreNeverListed)
{
    TempTree t;
    t.Write("home/d/real.htm", "x");
    t.MkDir("outside");
    fs::create_symlink(t.At("home/d/real.htm"), t.At("home/d/link.htm"));
    fs::create_directory_symlink(t.At("outside"), t.At("home/d/linkdir"));
    // A backslash is a legal character in a host name but a separator in a drive path. Given out
    // as a name, "back\slash.htm" would lead to a file slash.htm in a directory back.
    t.Write("home/d/back\\slash.htm", "x");
    EXPECT_EQ(
        Listed(u"c:\\d\\*", Attr::Directory | Attr::Hidden), (Names { ".", "..", "real.htm" }));
    // They are given apart, by the same mask and attributes, so that the caller can tell them.
    t.MkDir("home/d/back\\dir");
    // This call is made for its side effect: UnlistedNames tells what the latest listing left out,
    // so each listing replaces the earlier answer.
    Listed(u"c:\\d\\*", Attr::Directory);
    std::vector<std::pair<std::string, std::int32_t>> left;
    for (const UnlistedName& u : UnlistedNames())
        left.emplace_back(U8(u.name), u.attributes);
    // Sorted here so that the check does not depend on the order in which the names are given. The
    // two links match the mask as well but are absent, so a link shows up in neither list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(
        left, (decltype(left) { { "back\\dir", Attr::Directory }, { "back\\slash.htm", 0 } }));
    // "*dir" fits both "back\dir" and "linkdir"; the count of one again leaves the link out.
    Listed(u"c:\\d\\*dir", Attr::Directory);
    EXPECT_EQ(UnlistedNames().size(), 1u); // the mask holds for them too
    Listed(u"c:\\d\\*.htm", Attr::Normal);
    ASSERT_EQ(UnlistedNames().size(), 1u);
    EXPECT_EQ(U8(UnlistedNames()[0].name), "back\\slash.htm");
    // An empty mask lists nothing, yet it must still clear what the listing before it left out, or
    // the caller would see names that belong to another mask.
    EXPECT_EQ(ListFiles(u"c:\\d", u""), std::vector<Text> {});
    EXPECT_TRUE(UnlistedNames().empty());
}

TEST(FilesListing, ListingIsASnapshotThatOtherOperationsLeaveIntact)
{
    TempTree t;
    for (const char* name : { "a.txt", "b.txt", "c.txt" })
        t.Write(std::string("home/d/") + name, "old");
    t.MkDir("home/w");
    PrepareWorkDirectory();
    Names seen;
    for (Text name = ListFirst(u"c:\\d\\*.txt", 0); !name.empty(); name = ListNext()) {
        seen.push_back(U8(name));
        // Operations between the names: a rewrite, and a folder emptied.
        EXPECT_TRUE(OldToNew(u"c:\\d\\" + name));
        t.Write("home/w/junk.txt", "j");
        DeleteFiles(u"c:\\w\\*.*");
    }
    EXPECT_EQ(seen, (Names { "a.txt", "b.txt", "c.txt" }));
    EXPECT_EQ(t.Read("home/d/c.txt"), "new");
}

// ---- Files and directories ------------------------------------------------------------

TEST(FilesOperations, DeleteFilesFailsOnNoneOrReadOnly)
{
    TempTree t;
    t.Write("home/w/a.txt", "a");
    t.Write("home/w/b.txt", "b");
    chmod(t.At("home/w/b.txt").c_str(), 0444);
    // One read-only file refuses the whole set. The matches have to be examined before the first
    // deletion, since a.txt, which could be deleted, must still be there.
    EXPECT_EQ(FailureOf([] { DeleteFiles(u"c:\\w\\*.txt"); }), ErrNo::PathFileAccess);
    EXPECT_TRUE(t.Exists("home/w/a.txt")); // nothing deleted before the refusal
    EXPECT_EQ(FailureOf([] { DeleteFiles(u"c:\\w\\*.log"); }), ErrNo::FileNotFound);
    chmod(t.At("home/w/b.txt").c_str(), 0644);
    DeleteFiles(u"c:\\w\\*.*");
    EXPECT_FALSE(t.Exists("home/w/a.txt"));
    EXPECT_FALSE(t.Exists("home/w/b.txt"));
}

TEST(FilesOperations, Directories)
{
    TempTree t;
    MakeDirectory(u"c:\\w");
    EXPECT_EQ(FailureOf([] { MakeDirectory(u"c:\\w"); }), ErrNo::PathFileAccess);
    t.Write("home/w/a.txt", "content\r\n");
    EXPECT_EQ(FailureOf([] { DeleteDirectory(u"c:\\w"); }), ErrNo::PathFileAccess);
    DeleteFiles(u"c:\\w\\a.txt");
    DeleteDirectory(u"c:\\w");
    EXPECT_FALSE(t.Exists("home/w"));
}

// ---- Replacing a file -------------------------------------------------------------------

// A new self given up before its commit leaves nothing beside its target,
// however it was made, and one committed is the target's content.
TEST(FilesReplacement, UnfinishedGoesWithItsNameCommittedReplacesInOneStep)
{
    TempTree t;
    t.Write("home/site/a.txt", "old");
    const std::string dir = t.At("home/site");
    const std::string host = dir + "/a.txt";
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(d.fd, 0);
    MoveNote note(t.At("home/w.move"));
    const std::vector<std::pair<const char*, std::function<void(Replacement&)>>> ways {
        { "unnamed",
            [&](Replacement& r) { ASSERT_TRUE(r.MakeUnnamedText(gTexts, host, u"a", true)); } },
        { "named", [&](Replacement& r) { r.MakeNamedText(gTexts, "work.txt", host, u"a"); } },
        { "temporary, noted",
            [&](Replacement& r) { r.MakeTemporaryText(gTexts, dir, host, u"a"); } },
    };
    for (const auto& [name, make] : ways) {
        {
            Replacement r(d.fd, true, &note);
            make(r);
            WriteBytes(r.Output(), "new");
            r.FinishOutput();
        }
        EXPECT_EQ(Listed(u"c:\\site\\*", Attr::Hidden), Names { "a.txt" }) << name;
        EXPECT_EQ(t.Read("home/site/a.txt"), "old") << name;
    }
    {
        Replacement r(d.fd, true, &note);
        r.MakeTemporaryText(gTexts, dir, host, u"a");
        WriteBytes(r.Output(), "new");
        r.FinishOutput();
        EXPECT_TRUE(r.Commit("a.txt"));
    }
    EXPECT_EQ(Listed(u"c:\\site\\*", Attr::Hidden), Names { "a.txt" });
    EXPECT_EQ(t.Read("home/site/a.txt"), "new");
}

namespace {

// Where a replaced file lies: beside the work file's directory, or on a file
// system of its own so that it is put in place through a copy beside it.
struct SiteLayout {
    const char* name;
    bool otherFileSystem;
};
const SiteLayout SiteLayouts[] = { { "same file system", false }, { "other file system", true } };

// Drive s: on a fresh directory of that layout, removed at the end; `why`
// says why there is none.
struct Site {
    std::string host;
    // Empty when the site can be used. A constructor cannot skip a test, so the caller reads this
    // and skips there.
    std::string why;
    // True just for a directory made under /dev/shm. The other kind lies inside the TempTree and
    // is not removed here.
    bool own = false;
    Site(const TempTree& t, bool otherFileSystem)
    {
        host = t.home + "/site";
        if (otherFileSystem) {
            struct stat home {
            }, shm {};
            // Equal device numbers mean that both places are on one file system. A rename would
            // then work directly, and the path through a copy would go untested while seeming to
            // pass.
            if (stat(t.home.c_str(), &home) != 0 || stat("/dev/shm", &shm) != 0
                || home.st_dev == shm.st_dev) {
                why = "no second file system at /dev/shm";
                return;
            }
            host = "/dev/shm/tessaline-test-XXXXXX";
            // mkdtemp writes the chosen name over the X's in this very string, so host then holds
            // the real path.
            if (!mkdtemp(host.data())) {
                why = "mkdtemp failed";
                return;
            }
            // Set after mkdtemp has succeeded, so the destructor does not remove a path that this
            // object did not create.
            own = true;
        }
        fs::create_directories(host);
        SetDriveRoot(u's', host);
    }
    ~Site()
    {
        if (own)
            fs::remove_all(host);
    }
};

std::string ReadAll(const std::string& host)
{
    // The file is read by its host path, because s: may lie outside the tree that TempTree's own
    // Read works in. A file that cannot be opened gives an empty string.
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// The new file has all that the old one had besides its content, though the
// directory's default ACL would grant another user more.
TEST(FilesPutInPlace, KeepsEverythingButTheContent)
{
    const bool root = geteuid() == 0;
    struct Row {
        const char* name;
        bool rootOnly;
        std::function<bool(const std::string& host)> give;
    } rows[] = {
        { "setuid, setgid and sticky on another user's file", true,
            [](const std::string& host) {
                return chown(host.c_str(), 4243, 4243) == 0 && chmod(host.c_str(), 07754) == 0;
            } },
        { "setgid on one's own file", false,
            [](const std::string& host) { return chmod(host.c_str(), 02750) == 0; } },
        { "an ACL for another user", false,
            [](const std::string& host) {
                return SetAcl(host, "u::rw-,u:4242:r--,g::r--,m::r--,o::---");
            } },
        { "no ACL where the directory's default has one", false,
            [](const std::string& host) { return chmod(host.c_str(), 0640) == 0; } },
        { "user attributes", false,
            [](const std::string& host) {
                return setxattr(host.c_str(), "user.tessaline.note", "kept", 4, 0) == 0
                    && setxattr(host.c_str(), "user.empty", "", 0, 0) == 0;
            } },
        { "a security attribute", true,
            [](const std::string& host) {
                return setxattr(host.c_str(), "security.tessaline", "label", 5, 0) == 0;
            } },
        { "all at once", true,
            [](const std::string& host) {
                return chown(host.c_str(), 4243, 4243) == 0
                    && SetAcl(host, "u::rwx,u:4242:rw-,g::r-x,m::rwx,o::r--")
                    && setxattr(host.c_str(), "user.tessaline.note", "kept", 4, 0) == 0
                    && setxattr(host.c_str(), "security.tessaline", "label", 5, 0) == 0
                    && chmod(host.c_str(), 06775) == 0;
            } },
    };
    for (const SiteLayout& layout : SiteLayouts)
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(layout.name) + ": " + row.name);
            if (row.rootOnly && !root)
                continue;
            TempTree t;
            Site site(t, layout.otherFileSystem);
            if (!site.why.empty())
                GTEST_SKIP() << site.why;
            const std::string file = site.host + "/a.txt";
            std::ofstream(file) << "old";
            chmod(file.c_str(), 0644);
            ASSERT_TRUE(row.give(file)) << std::strerror(errno);
            ASSERT_TRUE(SetAcl(site.host, "u::rwx,g::rwx,o::rwx,u:4242:rwx,m::rwx", true));
            const std::string before = MetadataOf(file);
            PrepareWorkDirectory();
            EXPECT_TRUE(OldToNew(u"s:\\a.txt"));
            EXPECT_EQ(ReadAll(file), "new");
            EXPECT_EQ(MetadataOf(file), before);
            EXPECT_EQ(Listed(u"s:\\*", Attr::Hidden), Names { "a.txt" });
        }
    if (!root)
        std::printf("owners, special bits of others' files and security attributes not "
                    "checked: not run as root\n");
}

// What the new file cannot be given leaves the old one in place, told.
TEST(FilesPutInPlace, WhatCannotBeKeptLeavesTheFileAsItWas)
{
    SecondUser other;
    struct Row {
        const char* name;
        bool asOtherUser;
        std::function<bool(const std::string& host)> give;
    } rows[] = {
        { "attributes that fail to copy", false, [](const std::string&) { return true; } },
        { "a security attribute that the user may not set", true,
            [](const std::string& host) {
                return setxattr(host.c_str(), "security.tessaline", "label", 5, 0) == 0;
            } },
        { "an owner that the user cannot give", true,
            [](const std::string& host) {
                return chown(host.c_str(), 0, 0) == 0 && chmod(host.c_str(), 0666) == 0;
            } },
    };
    for (const SiteLayout& layout : SiteLayouts)
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(layout.name) + ": " + row.name);
            if (row.asOtherUser && !other.why.empty())
                continue;
            TempTree t;
            Site site(t, layout.otherFileSystem);
            if (!site.why.empty())
                GTEST_SKIP() << site.why;
            const std::string file = site.host + "/a.txt";
            std::ofstream(file) << "old";
            PrepareWorkDirectory();
            if (row.asOtherUser) {
                chmod(t.root.c_str(), 0755);
                for (const std::string& own : { site.host, file, t.home + "/@QUORVAN.TMP" })
                    ASSERT_EQ(chown(own.c_str(), other.uid, other.gid), 0) << own;
            }
            ASSERT_TRUE(row.give(file)) << std::strerror(errno);
            const std::string before = MetadataOf(file);
            int failure = 0;
            if (row.asOtherUser) {
                failure = other.Run([] { return FailureOf([] { OldToNew(u"s:\\a.txt"); }); });
            } else {
                SetFaultHook([](FaultStep step, const std::string&) {
                    return step == FaultStep::Attributes;
                });
                failure = FailureOf([] { OldToNew(u"s:\\a.txt"); });
                SetFaultHook(nullptr);
            }
            EXPECT_EQ(failure, ErrNo::PathFileAccess);
            EXPECT_EQ(ReadAll(file), "old");
            EXPECT_EQ(MetadataOf(file), before);
            EXPECT_EQ(Listed(u"s:\\*", Attr::Hidden), Names { "a.txt" });
        }
    if (!other.why.empty())
        std::printf("refusals as another user not checked: %s\n", other.why.c_str());
}

namespace {

// The content of s:\\a.txt made new, as a run's worker makes it, in a child
// process that dies where `killHere` says so (for TmpFile: refuses an
// unnamed file); true when it did.
bool KilledWhileReplacing(
    const std::function<bool(FaultStep, const std::string&)>& killHere, bool shared = false)
{
    pid_t child = fork();
    if (child == 0) {
        SetFaultHook([&](FaultStep step, const std::string& host) {
            bool hit = killHere(step, host);
            if (hit && step != FaultStep::TmpFile)
                _exit(9);
            return hit;
        });
        OldToNew(u"s:\\a.txt", shared);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 9;
}

// The note of the first worker's names beside a target.
const char* const WorkNote = "home/@QUORVAN.TMP/dummy.txt.move";

} // namespace

// Across file systems the new file is written beside the target, and has a
// name only for the instant before its rename (or, where no unnamed file
// can be made, from the start); a kill then leaves it, noted, and the undo
// removes exactly that file.
TEST(FilesPutInPlace, KillBeforeTheLastRenameLeavesAFileBesideThatUndoRemoves)
{
    struct Row {
        const char* name;
        bool unnamedRefused;
        FaultStep killAt;
    } rows[] = {
        { "unnamed, killed at the rename", false, FaultStep::Rename },
        { "named, killed while written", true, FaultStep::Write },
        { "named, killed at the rename", true, FaultStep::Rename },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        OtherFileSystem other(t);
        if (other.path.empty())
            GTEST_SKIP() << "no second file system at /dev/shm";
        SetDriveRoot(u's', other.path);
        std::ofstream(other.path + "/a.txt") << "old";
        std::ofstream(other.path + "/.tessaline-user") << "not ours";
        PrepareWorkDirectory();

        ASSERT_TRUE(KilledWhileReplacing([&](FaultStep step, const std::string& host) {
            if (step == FaultStep::TmpFile)
                return row.unnamedRefused;
            // The new file's own content, not the note of its name.
            return step == row.killAt && host.rfind(other.path, 0) == 0;
        }));

        auto beside = [&] {
            Names names;
            for (auto& e : fs::directory_iterator(other.path))
                names.push_back(e.path().filename());
            std::sort(names.begin(), names.end());
            return names;
        };
        Names left = beside();
        ASSERT_EQ(left.size(), 3u);
        left.erase(std::remove(left.begin(), left.end(), ".tessaline-user"), left.end());
        left.erase(std::remove(left.begin(), left.end(), "a.txt"), left.end());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind(".tessaline-", 0), 0u);
        EXPECT_EQ(left[0].size(), 17u);
        EXPECT_TRUE(t.Exists(WorkNote));

        UndoInterruptedMove(WorkFile);
        EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
        std::ifstream in(other.path + "/a.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
        EXPECT_FALSE(t.Exists(WorkNote));
        UndoInterruptedMove(WorkFile); // nothing noted: nothing done
        EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
    }
}

// What a shared put killed before its rename notes names the link's place
// absolutely and as it really lies, so that a start from any current
// directory removes it; and the removal follows no link and removes no
// other file that has taken the noted name since.
TEST(FilesPutInPlace, AKilledSharedPutIsUndoneFromAnywhereAndNothingElseIsRemoved)
{
    struct Row {
        const char* name;
        bool relative; // the drive given relative to the current directory
        // After the kill, given the link's name; returns the file that must stay.
        std::function<std::string(const TempTree&, const std::string&)> meanwhile;
    };
    const Row rows[] = {
        { "undone from another current directory", true, nullptr },
        { "its directory swapped for a link to one holding the same name", false,
            [](const TempTree& t, const std::string& link) {
                fs::rename(t.At("s"), t.At("s-away"));
                t.Write("decoy/" + link, "the decoy's");
                fs::create_directory_symlink(t.At("decoy"), t.At("s"));
                return t.At("decoy/" + link);
            } },
        { "its name taken by another file", false,
            [](const TempTree& t, const std::string& link) {
                // Made while the link still stands, so that it is not given
                // the inode the link's file leaves free.
                t.Write("another", "another file");
                fs::rename(t.At("another"), t.At("s/" + link));
                return t.At("s/" + link);
            } },
    };
    const fs::path cwdBefore = fs::current_path();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        t.Write("s/a.txt", "old");
        t.MkDir("elsewhere");
        fs::current_path(t.root);
        SetDriveRoot(u's', row.relative ? "s" : t.At("s"));
        PrepareWorkDirectory();
        ASSERT_TRUE(KilledWhileReplacing(
            [](FaultStep step, const std::string&) { return step == FaultStep::Rename; },
            /*shared=*/true));
        std::string link;
        for (auto& e : fs::directory_iterator(t.At("s")))
            if (e.path().filename() != "a.txt")
                link = e.path().filename();
        ASSERT_EQ(link.rfind(".tessaline-", 0), 0u);
        const std::string stays = row.meanwhile ? row.meanwhile(t, link) : std::string();
        const std::string staysBytes
            = stays.empty() ? std::string() : t.Read(stays.substr(t.root.size() + 1));
        fs::current_path(t.At("elsewhere"));
        UndoInterruptedMove(WorkFile);
        fs::current_path(cwdBefore);
        EXPECT_FALSE(t.Exists(WorkNote));
        if (stays.empty()) {
            EXPECT_FALSE(t.Exists("s/" + link));
            EXPECT_EQ(t.Read("s/a.txt"), "old");
        } else {
            EXPECT_TRUE(fs::exists(stays));
            EXPECT_EQ(t.Read(stays.substr(t.root.size() + 1)), staysBytes);
        }
    }
}

// Where workers put files in place at once, the new file (unnamed, or the
// work file where no unnamed file can be made) is linked beside the old one
// and renamed over it within its directory: a kill in between leaves the
// link, noted, and the undo removes exactly that; a put that ends leaves
// nothing beside the target, and once the worker is done nothing in the
// work directory.
TEST(FilesPutInPlace, SharedPutsGoThroughALinkBesideTheTargetThatUndoRemoves)
{
    TempTree t;
    t.Write("s/.tessaline-user", "not ours");
    SetDriveRoot(u's', t.At("s"));
    auto beside = [&] {
        Names names;
        for (auto& e : fs::directory_iterator(t.At("s")))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::string workFile = t.At("home/@QUORVAN.TMP/dummy.txt");
    for (bool named : { false, true }) {
        SCOPED_TRACE(named ? "the work file named" : "the work file unnamed");
        t.Write("s/a.txt", "old");
        PrepareWorkDirectory();
        ASSERT_TRUE(KilledWhileReplacing(
            [named](FaultStep step, const std::string&) {
                return step == FaultStep::TmpFile ? named : step == FaultStep::Rename;
            },
            /*shared=*/true));
        Names left = beside();
        ASSERT_EQ(left.size(), 3u);
        EXPECT_EQ(t.Read("s/a.txt"), "old");
        EXPECT_TRUE(t.Exists(WorkNote));
        // Nothing but the rename follows the link: a work file's name goes
        // after it, and the next start empties the work directory of it.
        EXPECT_EQ(fs::exists(workFile), named) << "the work file's name goes after the rename";
        UndoInterruptedMove(WorkFile);
        EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
        EXPECT_FALSE(t.Exists(WorkNote));

        // Two files put in place by one worker: each is the file written,
        // linked, not a copy.
        PrepareWorkDirectory();
        ino_t written = 0;
        SetFaultHook([&](FaultStep step, const std::string&) {
            if (step == FaultStep::TmpFile)
                return named;
            struct stat work { };
            if (step == FaultStep::Rename && stat(workFile.c_str(), &work) == 0)
                written = work.st_ino;
            return false;
        });
        {
            RewriteWorker worker(WorkFile, true);
            EXPECT_TRUE(OldToNew(u"s:\\a.txt", worker));
            struct stat put { };
            ASSERT_EQ(stat(t.At("s/a.txt").c_str(), &put), 0);
            if (named)
                EXPECT_EQ(put.st_ino, written);
            EXPECT_EQ(put.st_nlink, 1u);
            EXPECT_EQ(t.Read("s/a.txt"), "new");
            EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
            UndoInterruptedMove(WorkFile); // a note that names nothing: nothing done
            EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
            t.Write("s/a.txt", "old again");
            EXPECT_TRUE(OldToNew(u"s:\\a.txt", worker));
        }
        SetFaultHook(nullptr);
        EXPECT_EQ(t.Read("s/a.txt"), "new again");
        EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
        EXPECT_FALSE(t.Exists(WorkNote));
        EXPECT_FALSE(fs::exists(workFile));
    }
}

// ---- Privacy while writing ------------------------------------------------------------------

namespace {

// Host paths under `dir` of the files this process has open there, an
// unnamed one as its /proc/self/fd entry.
std::vector<std::string> OpenFilesIn(const std::string& dir)
{
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        // Entries can vanish while they are read, so a link that cannot be read is passed over
        // rather than ending the search with an exception.
        std::error_code ec;
        std::string target = fs::read_symlink(e.path(), ec).native();
        // The slash after dir keeps a neighbour such as "w2" from counting as "w". For an unnamed
        // file the link reads as a path ending in " (deleted)" that leads nowhere, so its
        // descriptor entry is given, which stat can still use.
        if (!ec && target.rfind(dir + "/", 0) == 0)
            found.push_back(
                target.find(" (deleted)") == std::string::npos ? target : e.path().native());
    }
    return found;
}

} // namespace

// The work file and a new file beside a target on another file system are
// their owner's alone from the first byte written, though the default ACL
// of the directory (or of the work directory's parent) would hand them to
// another user; the new file then has the old one's permissions, not the
// directory's.
TEST(FilesPrivacy, AFileBeingWrittenIsItsOwnersAlone)
{
    SecondUser other;
    struct Row {
        const char* name;
        bool otherFileSystem;
        bool unnamedRefused;
    } rows[] = {
        { "the work file", false, false },
        { "an unnamed file beside the target", true, false },
        { "a named file beside the target", true, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        chmod(t.root.c_str(), 0755); // only the files' own modes keep others out
        std::string site = t.home + "/site";
        std::string other_fs;
        if (row.otherFileSystem) {
            struct stat home {
            }, shm {};
            if (stat(t.home.c_str(), &home) != 0 || stat("/dev/shm", &shm) != 0
                || home.st_dev == shm.st_dev)
                GTEST_SKIP() << "no second file system at /dev/shm";
            other_fs = "/dev/shm/tessaline-test-XXXXXX";
            ASSERT_NE(mkdtemp(other_fs.data()), nullptr);
            chmod(other_fs.c_str(), 0755);
            site = other_fs;
        }
        SetDriveRoot(u's', site);
        fs::create_directories(site);
        std::ofstream(site + "/a.txt") << "old";
        chmod((site + "/a.txt").c_str(), 0644);
        const std::string uid = std::to_string(other.why.empty() ? other.uid : 4242);
        const std::string open = "u::rwx,g::rwx,o::rwx,u:" + uid + ":rwx,m::rwx";
        for (const std::string& dir : { t.home, site })
            ASSERT_TRUE(SetAcl(dir, open, true)) << dir << ": " << std::strerror(errno);
        PrepareWorkDirectory();
        const std::string watched = row.otherFileSystem ? site : t.home + "/@QUORVAN.TMP";

        int seen = 0;
        SetFaultHook([&](FaultStep step, const std::string& host) {
            if (step == FaultStep::TmpFile)
                return row.unnamedRefused;
            // Content being written there, not the note of a copy's name.
            if (step != FaultStep::Write || host.rfind(watched, 0) != 0)
                return false;
            for (const std::string& file : OpenFilesIn(watched)) {
                if (file == site + "/a.txt")
                    continue; // the old file, open for what it keeps
                ++seen;
                struct stat st { };
                EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
                EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
                EXPECT_EQ(getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), -1)
                    << file << " has an ACL";
                if (other.why.empty() && file.rfind("/proc/", 0) != 0)
                    EXPECT_EQ(other.Run([&] { return ::open(file.c_str(), O_RDONLY) >= 0; }), 0)
                        << file << " is readable by another user";
            }
            return false;
        });
        EXPECT_TRUE(OldToNew(u"s:\\a.txt"));
        SetFaultHook(nullptr);
        EXPECT_GE(seen, 1) << "no file was seen being written";
        std::ifstream in(site + "/a.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
        struct stat st { };
        stat((site + "/a.txt").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(AclOf(site + "/a.txt"), "") << "took the directory's default ACL";
        if (other.why.empty()) {
            // The check above can see a readable file: the old one was readable.
            std::string old = site + "/a.txt";
            EXPECT_EQ(other.Run([&] { return ::open(old.c_str(), O_RDONLY) >= 0; }), 1);
        }
        if (!other_fs.empty())
            fs::remove_all(other_fs);
    }
    if (!other.why.empty())
        std::printf("another user's view not checked: %s\n", other.why.c_str());
}

// ---- Text files ----------------------------------------------------------------------------

namespace {

// Each line read, followed by its end as the reader tells it: "a|CRLF".
// Read again taking lines by their bytes where they lie whole in the
// buffer, the lines must be the same.
std::vector<std::string> LinesOf(TempTree& t, const std::string& bytes)
{
    t.Write("home/in.txt", bytes);
    const char* names[] = { "", "|LF", "|CR", "|CRLF" };
    TextHandle h = OpenTextRead(gTexts, u"c:\\in.txt");
    std::vector<std::string> lines;
    Text line;
    LineEnd end;
    while (!AtEndOfText(h)) {
        ReadTextLine(h, line, end);
        lines.push_back(U8(line) + names[int(end)]);
    }
    CloseText(h);
    h = OpenTextRead(gTexts, u"c:\\in.txt");
    std::vector<std::string> byBytes;
    std::string_view taken;
    while (!AtEndOfText(h)) {
        if (TakeLineBytes(h, taken, end))
            byBytes.push_back(std::string(taken) + names[int(end)]);
        else {
            ReadTextLine(h, line, end);
            byBytes.push_back(U8(line) + names[int(end)]);
        }
    }
    CloseText(h);
    EXPECT_EQ(byBytes, lines) << "taken by bytes";
    return lines;
}

} // namespace

TEST(FilesText, LineEnds)
{
    TempTree t;
    using L = std::vector<std::string>;
    // A CR takes the LF right after it as one end and otherwise stands alone. In "a\r\r\nb" the
    // first CR ends "a" and the second, with the LF, ends an empty line. A line end at the end of
    // the file opens no further line, so an empty file has none.
    struct Row {
        const char* name;
        std::string bytes;
        L lines;
    } rows[] = {
        { "empty file", "", {} },
        { "CR LF", "a\r\nb\r\n", { "a|CRLF", "b|CRLF" } },
        { "CR alone", "a\rb\r", { "a|CR", "b|CR" } },
        { "LF alone", "a\nb\n", { "a|LF", "b|LF" } },
        { "no final end", "a\nb", { "a|LF", "b" } },
        { "final empty line", "a\r\n\r\n", { "a|CRLF", "|CRLF" } },
        { "CR CR LF", "a\r\r\nb", { "a|CR", "|CRLF", "b" } },
        { "LF CR is two ends", "a\n\rb", { "a|LF", "|CR", "b" } },
        { "mixed", "x\ny\rz\r\n", { "x|LF", "y|CR", "z|CRLF" } },
        { "only line ends", "\n\n\r\r\n\r", { "|LF", "|LF", "|CR", "|CRLF", "|CR" } },
        { "only CR LF", "\r\n", { "|CRLF" } },
        { "a line without an end", "abc", { "abc" } },
    };
    for (const Row& row : rows)
        EXPECT_EQ(LinesOf(t, row.bytes), row.lines) << row.name;
}

TEST(FilesText, LinesLongerThanTheBufferKeepEveryByte)
{
    TempTree t;
    // Multi-byte characters across every refill boundary, and a CR LF split by one.
    std::string line;
    while (line.size() < 3 * 256 * 1024 + 7)
        line += "\xE2\x82\xAC"
                "ab\xF0\x9F\x98\x80\xC3";
    std::string bytes = line + "\r\n" + line;
    std::vector<std::string> lines = LinesOf(t, bytes);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], line + "|CRLF");
    EXPECT_EQ(lines[1], line);

    // Decoded as one piece would be: no character cut into byte escapes at a refill.
    TextHandle h = OpenTextRead(gTexts, u"c:\\in.txt");
    Text read;
    ReadTextLine(h, read);
    CloseText(h);
    EXPECT_TRUE(read == FromUtf8(line)) << "a character was cut at a refill";
}

// A text file is its table's, not its thread's: opened on one thread, it is
// read on, written on and closed on another, one at a time.
TEST(FilesText, AFileOpenedOnOneThreadIsReadAndClosedOnAnother)
{
    TempTree t;
    t.Write("home/in.txt", "one\ntwo\n");
    TextFiles files;
    TextHandle in = OpenTextRead(files, u"c:\\in.txt");
    TextHandle out = CreateIn(t.home, "out.txt", files);
    EXPECT_EQ(ToUtf8(ReadTextLine(in)), "one");
    std::string second;
    std::thread other([&] {
        try {
            second = ToUtf8(ReadTextLine(in));
            WriteTextLine(out, FromUtf8(second), LineEnd::Lf);
            CloseText(in);
            CloseText(out);
        } catch (const TessError& e) {
            second = ToUtf8(e.Description);
        }
    });
    other.join();
    EXPECT_EQ(second, "two");
    EXPECT_EQ(t.Read("home/out.txt"), "two\n");
    EXPECT_EQ(FailureOf([&] { ReadTextLine(in); }), ErrNo::BadFileNameOrNumber);
}

TEST(FilesText, LongLinesAreWrittenWhole)
{
    TempTree t;
    // Characters beyond 16 bits at every offset, so that some pair straddles
    // each piece the writer encodes.
    std::string bytes;
    while (bytes.size() < 3 * 256 * 1024 + 5)
        bytes += "\xF0\x9F\x98\x80x\xF0\x9F\x98\x81";
    TextHandle h = CreateIn(t.home, "out.txt");
    WriteTextLine(h, FromUtf8(bytes), LineEnd::Lf);
    WriteTextLine(h, FromUtf8(bytes), LineEnd::None);
    CloseText(h);
    EXPECT_TRUE(t.Read("home/out.txt") == bytes + "\n" + bytes);
}

TEST(FilesText, LineEndsAtTheBufferEdge)
{
    TempTree t;
    const std::string x(256 * 1024 - 1, 'x'); // one byte short of the reader's buffer
    using L = std::vector<std::string>;
    // x has 262143 bytes, so the character after it is the last in the buffer. A CR there cannot
    // be judged until the next bytes are read: an LF belongs to it, anything else does not, and
    // the end of the file must not produce another line. With "y" added the buffer is full and the
    // LF comes first in the next one.
    struct Row {
        const char* name;
        std::string bytes;
        L lines;
    } rows[] = {
        { "CR LF split by the edge", x + "\r\nnext", { x + "|CRLF", "next" } },
        { "CR at the edge, then no LF", x + "\rnext", { x + "|CR", "next" } },
        { "CR at the edge, then a CR", x + "\r\rnext", { x + "|CR", "|CR", "next" } },
        { "CR at the edge ends the file", x + "\r", { x + "|CR" } },
        { "LF at the edge", x + "\nnext", { x + "|LF", "next" } },
        { "LF after the edge", x + "y\nnext", { x + "y|LF", "next" } },
    };
    for (const Row& row : rows)
        EXPECT_EQ(LinesOf(t, row.bytes), row.lines) << row.name;
}

// Many short lines of one kind of end, then of another: each end is found
// wherever the other kind stands, or none does.
TEST(FilesText, ManyLinesOfEachKindOfEnd)
{
    TempTree t;
    std::string bytes;
    std::vector<std::string> expected;
    // Each stretch of 40000 lines takes over 400000 bytes, more than the buffer's 262144. So some
    // refills hold LFs and no CR, and others CRs and no LF, besides those where one kind gives way
    // to the next.
    const std::pair<const char*, const char*> ends[]
        = { { "\n", "|LF" }, { "\r", "|CR" }, { "\r\n", "|CRLF" }, { "\n", "|LF" } };
    for (const auto& [end, name] : ends)
        for (int i = 0; i < 40000; ++i) {
            const std::string line = "line " + std::to_string(i);
            bytes += line + end;
            expected.push_back(line + name);
        }
    EXPECT_EQ(LinesOf(t, bytes), expected);
}

// Pending bytes are taken a stretch of whole lines at a time, and written
// out as they are; what lies across the buffer's edge is read as a line.
TEST(FilesText, PendingBytesSkippedAndWrittenAsTheyAre)
{
    TempTree t;
    const std::string x(256 * 1024 - 20, 'x');
    const std::string bytes = "one\r\ntwo\n" + x + "\nthree four five six seven\r\nlast";
    t.Write("home/in.txt", bytes);
    TextHandle in = OpenTextRead(gTexts, u"c:\\in.txt");
    TextHandle out = CreateIn(t.home, "out.txt");
    ASSERT_FALSE(AtEndOfText(in));
    std::string_view pending = PendingBytes(in);
    ASSERT_EQ(pending.size(), 256u * 1024);
    EXPECT_EQ(pending.substr(0, 9), "one\r\ntwo\n");
    WriteBytes(out, pending.substr(0, 5));
    SkipBytes(in, 5); // "one\r\n"
    std::string_view line;
    LineEnd end;
    ASSERT_TRUE(TakeLineBytes(in, line, end));
    EXPECT_EQ(line, "two");
    EXPECT_EQ(end, LineEnd::Lf);
    WriteLineBytes(out, line, end);
    pending = PendingBytes(in);
    EXPECT_EQ(pending.size(), 256u * 1024 - 9);
    WriteBytes(out, pending.substr(0, x.size() + 1));
    SkipBytes(in, x.size() + 1);
    // The next line runs past the buffer: not taken, and read as text.
    EXPECT_FALSE(TakeLineBytes(in, line, end));
    EXPECT_EQ(PendingBytes(in), "three four");
    Text text;
    ReadTextLine(in, text, end);
    EXPECT_EQ(U8(text), "three four five six seven");
    EXPECT_EQ(end, LineEnd::CrLf);
    WriteTextLine(out, text, end);
    EXPECT_FALSE(TakeLineBytes(in, line, end)); // no line end: the end of the file tells
    ReadTextLine(in, text, end);
    WriteTextLine(out, text, end);
    EXPECT_TRUE(AtEndOfText(in));
    EXPECT_TRUE(PendingBytes(in).empty());
    CloseText(in);
    CloseText(out);
    EXPECT_TRUE(t.Read("home/out.txt") == bytes);
    // Reading and writing calls on the wrong kind of handle are refused.
    in = OpenTextRead(gTexts, u"c:\\in.txt");
    out = CreateIn(t.home, "out.txt");
    EXPECT_EQ(FailureOf([&] { PendingBytes(out); }), ErrNo::BadFileMode);
    EXPECT_EQ(FailureOf([&] { TakeLineBytes(out, line, end); }), ErrNo::BadFileMode);
    EXPECT_EQ(FailureOf([&] { WriteBytes(in, "x"); }), ErrNo::BadFileMode);
    EXPECT_EQ(FailureOf([&] { WriteLineBytes(in, "x", LineEnd::Lf); }), ErrNo::BadFileMode);
    CloseText(in);
    CloseText(out);
}

// A large file is written whole and to its length, whatever was reserved
// for it on the way.
TEST(FilesText, ALargeFileIsWrittenToItsLength)
{
    TempTree t;
    std::string expected;
    TextHandle h = CreateIn(t.home, "big.txt");
    const std::string stretch(1 << 20, 'z');
    for (int i = 0; i < 90; ++i) {
        WriteBytes(h, stretch);
        WriteLineBytes(h, "line " + std::to_string(i), LineEnd::CrLf);
        WriteTextLine(h, T("caf\xC3\xA9"), LineEnd::Lf);
        expected += stretch + "line " + std::to_string(i) + "\r\ncaf\xC3\xA9\n";
    }
    CloseText(h);
    struct stat st { };
    ASSERT_EQ(stat(t.At("home/big.txt").c_str(), &st), 0);
    EXPECT_EQ(std::uint64_t(st.st_size), expected.size());
    // No more blocks than the length takes, give or take the last few.
    EXPECT_LE(std::uint64_t(st.st_blocks) * 512, expected.size() + (1u << 20));
    EXPECT_TRUE(t.Read("home/big.txt") == expected);
}

// What is written gives its hash and its bytes, whether the file is small
// or large enough to be written out beside its making; a disk that fills
// midway through a large one is told, and the table goes on.
TEST(FilesText, WrittenFilesOfAnySizeGiveTheirHashAndTellAFullDisk)
{
    TempTree t;
    TextFiles files;
    for (const std::size_t stretches : { 1, 3, 40 }) {
        SCOPED_TRACE(stretches);
        std::string expected;
        TextHandle h = CreateIn(t.home, "hashed.txt", files);
        const std::string stretch(100000, 'q');
        for (std::size_t i = 0; i < stretches; ++i) {
            WriteBytes(h, stretch);
            WriteLineBytes(h, std::to_string(i), LineEnd::Lf);
            WriteTextLine(h, T("caf\xC3\xA9"), LineEnd::CrLf);
            expected += stretch + std::to_string(i) + "\ncaf\xC3\xA9\r\n";
        }
        int fd = -1;
        const std::uint64_t hash = FinishWritten(h, fd);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(hash, ContentHash::Of(expected.data(), expected.size()));
        EXPECT_TRUE(t.Read("home/hashed.txt") == expected);
        std::filesystem::remove(t.At("home/hashed.txt"));
    }
    SmallDisk disk(t.At("small"), "2m");
    if (!disk.why.empty())
        GTEST_SKIP() << "no small disk: " << disk.why;
    TextHandle full = CreateIn(disk.path, "full.txt", files);
    const std::string stretch(64 * 1024, 'f');
    EXPECT_EQ(FailureOf([&] {
        try {
            for (int i = 0; i < 64; ++i)
                WriteBytes(full, stretch);
        } catch (const TessError&) {
            try {
                CloseText(full);
            } catch (const TessError&) {
            }
            throw;
        }
        CloseText(full);
    }),
        ErrNo::DiskFull);
    // The next file of the table is written as ever.
    std::filesystem::remove(disk.path + "/full.txt");
    TextHandle next = CreateIn(disk.path, "next.txt", files);
    WriteTextLine(next, u"next", LineEnd::Lf);
    CloseText(next);
    EXPECT_EQ(t.Read("small/next.txt"), "next\n");
}

TEST(FilesText, WriteEndsEachLineAsToldAndReportsAFullDisk)
{
    TempTree t;
    TextHandle h = CreateIn(t.home, "out.txt");
    WriteTextLine(h, u"one", LineEnd::CrLf);
    WriteTextLine(h, u"", LineEnd::Lf);
    WriteTextLine(h, T("caf\xC3\xA9"), LineEnd::Cr);
    WriteTextLine(h, u"", LineEnd::None);
    WriteTextLine(h, u"last", LineEnd::None);
    CloseText(h);
    EXPECT_EQ(t.Read("home/out.txt"), "one\r\n\ncaf\xC3\xA9\rlast");
    // A full disk is told by the close that writes out the last line.
    SmallDisk disk(t.At("small"), "64k");
    if (disk.why.empty()) {
        disk.FillUp("filler");
        TextHandle full = CreateIn(disk.path, "full.txt");
        WriteTextLine(full, u"x", LineEnd::Lf);
        EXPECT_EQ(FailureOf([&] { CloseText(full); }), ErrNo::DiskFull);
    }
}
