#include "platform/errors.h"
#include "platform/files.h"
#include "tests/test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Listed(const Text& pattern, std::int32_t attributes)
{
    std::vector<std::string> names;
    for (Text name = ListFirst(pattern, attributes); !name.empty(); name = ListNext())
        names.push_back(U8(name));
    return names;
}

using Names = std::vector<std::string>;

} // namespace

// ---- Paths over the drive table -------------------------------------------------

TEST(FilesPaths, WindowsPathsNameHostPaths)
{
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
    EXPECT_EQ(FailureOf([] { OpenTextRead(u"q:\\a.txt"); }), ErrNo::DeviceUnavailable);
    SetDriveRoot(u'q', t.root);
    EXPECT_EQ(FailureOf([] { HostPathOf(u"Q:\\work"); }), 0);
}

TEST(FilesPaths, MissingPathIsPathNotFound)
{
    TempTree t;
    EXPECT_EQ(FailureOf([] { ListFirst(u"c:\\nowhere\\*.*", 0); }), ErrNo::PathNotFound);
    t.Write("home/plain", "x");
    EXPECT_EQ(FailureOf([] { ListFirst(u"c:\\plain\\*.*", 0); }), ErrNo::PathNotFound);
    EXPECT_EQ(FailureOf([] { OpenTextRead(u"c:\\nowhere\\a.txt"); }), ErrNo::FileNotFound);
}

TEST(FilesPaths, CurrentDirectoryShowsTheClosestDrive)
{
    TempTree t;
    t.MkDir("home/site");
    t.MkDir("srv/www");
    fs::path before = fs::current_path();
    fs::current_path(t.At("home/site"));
    EXPECT_EQ(U8(CurrentDirectoryPath()), "c:\\site");
    fs::current_path(t.At("srv/www"));
    EXPECT_EQ(U8(CurrentDirectoryPath()), "z:\\srv\\www");
    fs::current_path(t.home);
    EXPECT_EQ(U8(CurrentDirectoryPath()), "c:\\");
    // A home that is a link still holds what lies where it leads.
    fs::create_directory_symlink(t.home, t.At("homelink"));
    SetDriveRoot(u'c', t.At("homelink"));
    fs::current_path(t.At("home/site"));
    EXPECT_EQ(U8(CurrentDirectoryPath()), "c:\\site");
    fs::current_path(before);
}

TEST(FilesPaths, ADirectoryNamedThroughALinkResolvesToWhereItLies)
{
    TempTree t;
    t.MkDir("home/real/sub");
    t.MkDir("srv/www");
    fs::create_directory_symlink("real", t.At("home/site"));
    fs::create_directory_symlink(t.At("srv/www"), t.At("home/www"));
    fs::create_directory_symlink(t.home, t.At("homelink"));
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\site")), "c:\\real");
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\www")), "z:\\srv\\www");
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\real\\sub")), "c:\\real\\sub");
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\site\\sub")), "c:\\site\\sub");
    // A drive root stays itself, link or not.
    SetDriveRoot(u'c', t.At("homelink"));
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\")), "c:\\");
    EXPECT_EQ(U8(ResolvedDirectoryPath(u"c:\\site")), "c:\\real");
}

TEST(FilesPaths, AbsolutePathResolvesAgainstBase)
{
    TempTree t;
    SetDriveRoot(u'd', t.root);
    EXPECT_EQ(U8(AbsolutePath(u"\\work", u"d:\\a\\b")), "d:\\work");
    EXPECT_EQ(U8(AbsolutePath(u"sub", u"d:\\a")), "d:\\a\\sub");
    EXPECT_EQ(U8(AbsolutePath(u"D:", u"d:\\a")), "d:\\a");
    EXPECT_EQ(U8(AbsolutePath(u"c:", u"d:\\a")), "c:\\");
    EXPECT_EQ(U8(AbsolutePath(u"d:d:\\work", u"c:\\")), "d:\\d:\\work");
    EXPECT_EQ(U8(AbsolutePath(u"d:\\..\\..", u"c:\\")), "d:\\");
}

// ---- Listing ------------------------------------------------------------------------

TEST(FilesListing, MasksMatchWithoutCase)
{
    TempTree t;
    for (const char* name : { "a.htm", "B.HTM", "c.html", "noext", "d.txt", "e.Htm" })
        t.Write(std::string("home/site/") + name, "x");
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
    EXPECT_EQ(Listed(u"c:\\d\\*.*", 0), Names { "file.txt" });
    EXPECT_EQ(Listed(u"c:\\d\\*.*", Attr::Directory), (Names { "file.txt", "sub" }));
    EXPECT_EQ(Listed(u"c:\\d\\", Attr::Directory | Attr::Hidden),
        Listed(u"c:\\d\\*", Attr::Directory | Attr::Hidden));
    EXPECT_EQ(ListFiles(u"c:\\d", u""), std::vector<Text> {});
    EXPECT_EQ(ListFiles(u"c:\\d\\sub", u"..\\*.txt"), std::vector<Text> {});
    EXPECT_EQ(ListFiles(u"c:\\d\\sub", u"../*.txt"), std::vector<Text> {});
    EXPECT_EQ(ListFiles(u"c:\\d", u"*.txt"), std::vector<Text> { u"file.txt" });
    EXPECT_EQ(Listed(u"c:\\d\\*", Attr::Directory | Attr::Hidden),
        (Names { ".", "..", ".hidden.txt", ".hsub", "file.txt", "sub" }));
    EXPECT_EQ(AttributesOf(u"c:\\d\\sub"), Attr::Directory);
    EXPECT_EQ(AttributesOf(u"c:\\d\\.hsub"), Attr::Directory | Attr::Hidden);
    EXPECT_EQ(AttributesOf(u"c:\\d\\file.txt"), Attr::Normal);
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
    t.Write("home/d/back\\slash.htm", "x");
    EXPECT_EQ(
        Listed(u"c:\\d\\*", Attr::Directory | Attr::Hidden), (Names { ".", "..", "real.htm" }));
}

TEST(FilesListing, ListingIsASnapshotThatOtherOperationsLeaveIntact)
{
    TempTree t;
    for (const char* name : { "a.txt", "b.txt", "c.txt" })
        t.Write(std::string("home/d/") + name, "x");
    t.MkDir("home/w");
    Names seen;
    for (Text name = ListFirst(u"c:\\d\\*.txt", 0); !name.empty(); name = ListNext()) {
        seen.push_back(U8(name));
        // Operations between the names: a rewrite's own steps.
        TextHandle h = OpenTextWrite(u"c:\\w\\work.txt");
        WriteTextLine(h, u"new", LineEnd::Lf);
        CloseText(h);
        MoveFileOver(u"c:\\w\\work.txt", u"c:\\d\\" + name);
        t.Write("home/w/junk.txt", "j");
        DeleteFiles(u"c:\\w\\*.*");
    }
    EXPECT_EQ(seen, (Names { "a.txt", "b.txt", "c.txt" }));
}

// ---- Files and directories ------------------------------------------------------------

TEST(FilesOperations, DeleteFilesFailsOnNoneOrReadOnly)
{
    TempTree t;
    t.Write("home/w/a.txt", "a");
    t.Write("home/w/b.txt", "b");
    chmod(t.At("home/w/b.txt").c_str(), 0444);
    EXPECT_EQ(FailureOf([] { DeleteFiles(u"c:\\w\\*.txt"); }), ErrNo::PathFileAccess);
    EXPECT_TRUE(t.Exists("home/w/a.txt")); // nothing deleted before the refusal
    EXPECT_EQ(FailureOf([] { DeleteFiles(u"c:\\w\\*.log"); }), ErrNo::FileNotFound);
    chmod(t.At("home/w/b.txt").c_str(), 0644);
    DeleteFiles(u"c:\\w\\*.*");
    EXPECT_FALSE(t.Exists("home/w/a.txt"));
    EXPECT_FALSE(t.Exists("home/w/b.txt"));
}

TEST(FilesOperations, DirectoriesAndCopy)
{
    TempTree t;
    MakeDirectory(u"c:\\w");
    EXPECT_EQ(FailureOf([] { MakeDirectory(u"c:\\w"); }), ErrNo::PathFileAccess);
    t.Write("home/w/a.txt", "content\r\n");
    EXPECT_EQ(FailureOf([] { DeleteDirectory(u"c:\\w"); }), ErrNo::PathFileAccess);
    CopyFileOver(u"c:\\w\\a.txt", u"c:\\b.txt");
    EXPECT_EQ(t.Read("home/b.txt"), "content\r\n");
    t.Write("home/w/a.txt", "shorter");
    CopyFileOver(u"c:\\w\\a.txt", u"c:\\b.txt");
    EXPECT_EQ(t.Read("home/b.txt"), "shorter");
    DeleteFiles(u"c:\\w\\a.txt");
    DeleteDirectory(u"c:\\w");
    EXPECT_FALSE(t.Exists("home/w"));
}

// ---- Replacing a file -------------------------------------------------------------------

TEST(FilesMoveOver, KeepsModeAndReplacesInOneStep)
{
    TempTree t;
    t.Write("home/w/new.txt", "new");
    t.Write("home/site/a.txt", "old");
    chmod(t.At("home/site/a.txt").c_str(), 0600);
    MoveFileOver(u"c:\\w\\new.txt", u"c:\\site\\a.txt");
    EXPECT_EQ(t.Read("home/site/a.txt"), "new");
    EXPECT_FALSE(t.Exists("home/w/new.txt"));
    struct stat st { };
    stat(t.At("home/site/a.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FilesMoveOver, RefusesWhatItCannotReplaceSafely)
{
    TempTree t;
    t.Write("home/w/new.txt", "new");
    t.Write("home/site/ro.txt", "old");
    chmod(t.At("home/site/ro.txt").c_str(), 0444);
    t.Write("home/site/target.txt", "target");
    fs::create_symlink(t.At("home/site/target.txt"), t.At("home/site/link.txt"));
    EXPECT_EQ(FailureOf([] { MoveFileOver(u"c:\\w\\new.txt", u"c:\\site\\ro.txt"); }),
        ErrNo::PathFileAccess);
    EXPECT_EQ(FailureOf([] { MoveFileOver(u"c:\\w\\new.txt", u"c:\\site\\link.txt"); }),
        ErrNo::PathFileAccess);
    EXPECT_EQ(FailureOf([] { MoveFileOver(u"c:\\w\\new.txt", u"c:\\site\\gone.txt"); }),
        ErrNo::FileNotFound);
    EXPECT_EQ(t.Read("home/site/ro.txt"), "old");
    EXPECT_TRUE(fs::is_symlink(t.At("home/site/link.txt")));
    EXPECT_EQ(t.Read("home/site/target.txt"), "target");
    EXPECT_FALSE(t.Exists("home/site/gone.txt"));
}

TEST(FilesMoveOver, InjectedFailureLeavesTargetAndNothingBeside)
{
    for (const char* step : { "chmod", "rename" }) {
        TempTree t;
        t.Write("home/w/new.txt", "new");
        t.Write("home/site/a.txt", "old");
        SetFaultHook([step](const char* s, const std::string&) { return std::string(s) == step; });
        EXPECT_EQ(FailureOf([] { MoveFileOver(u"c:\\w\\new.txt", u"c:\\site\\a.txt"); }),
            ErrNo::DeviceIOError)
            << step;
        SetFaultHook(nullptr);
        EXPECT_EQ(t.Read("home/site/a.txt"), "old") << step;
        EXPECT_EQ(Listed(u"c:\\site\\*", Attr::Hidden), Names { "a.txt" }) << step;
    }
}

// Across file systems the copy beside the target has a name only for the
// instant before its rename (or, where no unnamed file can be made, from the
// copy on); a kill then leaves it, noted, and the undo removes exactly that
// copy.
TEST(FilesMoveOver, KillBeforeTheLastRenameLeavesACopyThatUndoRemoves)
{
    struct Row {
        const char* name;
        bool unnamedRefused;
        const char* killAt;
        int onCall;
    } rows[] = {
        { "unnamed copy, killed at the rename", false, "rename", 2 },
        { "named copy, killed while copying", true, "copy", 1 },
        { "named copy, killed at the rename", true, "rename", 2 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        struct stat home {
        }, shm {};
        if (stat(t.home.c_str(), &home) != 0 || stat("/dev/shm", &shm) != 0
            || home.st_dev == shm.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
        std::string other = "/dev/shm/tessaline-test-XXXXXX";
        ASSERT_NE(mkdtemp(other.data()), nullptr);
        SetDriveRoot(u's', other);
        std::ofstream(other + "/a.txt") << "old";
        std::ofstream(other + "/.tessaline-user") << "not ours";
        t.Write("home/w/new.txt", "new");

        pid_t child = fork();
        if (child == 0) {
            int calls = 0;
            SetFaultHook([&](const char* step, const std::string&) {
                if (std::string(step) == "tmpfile")
                    return row.unnamedRefused;
                if (std::string(step) == row.killAt && ++calls == row.onCall)
                    _exit(9);
                return false;
            });
            MoveFileOver(u"c:\\w\\new.txt", u"s:\\a.txt");
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;

        auto beside = [&] {
            Names names;
            for (auto& e : fs::directory_iterator(other))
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
        EXPECT_TRUE(t.Exists("home/w/new.txt.move"));

        UndoInterruptedMove(u"c:\\w\\new.txt");
        EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
        std::ifstream in(other + "/a.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
        EXPECT_FALSE(t.Exists("home/w/new.txt.move"));
        UndoInterruptedMove(u"c:\\w\\new.txt"); // nothing noted: nothing done
        EXPECT_EQ(beside(), (Names { ".tessaline-user", "a.txt" }));
        fs::remove_all(other);
    }
}

// ---- Text files ----------------------------------------------------------------------------

namespace {

// Each line read, followed by its end as the reader tells it: "a|CRLF".
std::vector<std::string> LinesOf(TempTree& t, const std::string& bytes)
{
    t.Write("home/in.txt", bytes);
    TextHandle h = OpenTextRead(u"c:\\in.txt");
    std::vector<std::string> lines;
    Text line;
    LineEnd end;
    while (!AtEndOfText(h)) {
        ReadTextLine(h, line, end);
        const char* names[] = { "", "|LF", "|CR", "|CRLF" };
        lines.push_back(U8(line) + names[int(end)]);
    }
    CloseText(h);
    return lines;
}

} // namespace

TEST(FilesText, LineEnds)
{
    TempTree t;
    using L = std::vector<std::string>;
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
}

TEST(FilesText, LineEndsAtTheBufferEdge)
{
    TempTree t;
    const std::string x(256 * 1024 - 1, 'x'); // one byte short of the reader's buffer
    using L = std::vector<std::string>;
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

TEST(FilesText, WriteEndsEachLineAsToldAndReportsAFullDisk)
{
    TempTree t;
    TextHandle h = OpenTextWrite(u"c:\\out.txt");
    WriteTextLine(h, u"one", LineEnd::CrLf);
    WriteTextLine(h, u"", LineEnd::Lf);
    WriteTextLine(h, T("caf\xC3\xA9"), LineEnd::Cr);
    WriteTextLine(h, u"", LineEnd::None);
    WriteTextLine(h, u"last", LineEnd::None);
    CloseText(h);
    EXPECT_EQ(t.Read("home/out.txt"), "one\r\n\ncaf\xC3\xA9\rlast");
    if (fs::exists("/dev/full")) {
        SetDriveRoot(u'f', "/dev");
        TextHandle full = OpenTextWrite(u"f:\\full");
        WriteTextLine(full, u"x", LineEnd::Lf);
        EXPECT_EQ(FailureOf([&] { CloseText(full); }), ErrNo::DiskFull);
    }
}
