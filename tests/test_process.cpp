// The program as a process: killed at any moment of a run, or run on a disk
// that fills up, every file of the tree stays whole, old or new.
#include "tests/test_support.h"
#include "undo/store_layout.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALINE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSALINE_ADDRESS_SANITIZER 1
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of every file of a tree, by path relative to its root; directories
// map to "<dir>".
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const std::string& root)
{
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink())
            s[rel] = "<link>";
        else if (e.is_directory())
            s[rel] = "<dir>";
        else {
            std::ifstream in(e.path(), std::ios::binary);
            s[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return s;
}

void Restore(const std::string& root, const Snapshot& s)
{
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [rel, bytes] : s) {
        fs::path p = fs::path(root) / rel;
        if (bytes == "<dir>") {
            fs::create_directories(p);
            continue;
        }
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
}

// A tree of `dirs` x `files` pages of CR LF, CR and lone-LF lines; each line
// holds each find text at most once, so a second run changes nothing more.
Snapshot MakeTree(int dirs, int files, int lines, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const char* words[] = { "lorem", "ipsum", "Widget", "colour", "dolor", "WIDGET", "amet",
        "Colour", "\xC3\xA9t\xC3\xA9", "\xFF\xFE", "tab\there", "a\nb" };
    Snapshot s;
    for (int d = 0; d < dirs; ++d) {
        std::string dir = "d" + std::to_string(d) + (d % 2 ? "/inner" : "");
        s["d" + std::to_string(d)] = "<dir>";
        s[dir] = "<dir>";
        for (int f = 0; f < files; ++f) {
            std::string bytes;
            // A lone LF ends no line, so a line may span several of these.
            bool widget = false, colour = false;
            for (int l = 0, n = lines / 2 + int(rng() % lines); l < n; ++l) {
                for (int w = 0, m = 3 + int(rng() % 12); w < m; ++w) {
                    std::string word = words[rng() % std::size(words)];
                    bool isWidget = word == "Widget" || word == "WIDGET";
                    bool isColour = word == "colour" || word == "Colour";
                    if ((isWidget && widget) || (isColour && colour))
                        continue;
                    widget |= isWidget;
                    colour |= isColour;
                    bytes += word + " ";
                }
                const char* end = rng() % 4 ? "\r\n" : (rng() % 2 ? "\r" : "\n");
                if (end[0] == '\r')
                    widget = colour = false;
                bytes += end;
            }
            s[dir + "/page" + std::to_string(f) + ".htm"] = bytes;
        }
    }
    return s;
}

std::string SettingsFor(const std::string& windowsDir)
{
    return "Find     :Widget\r\nRepl     :Gadget\r\nFind     :colour\r\nRepl     :color\r\n"
           "Directory:"
        + windowsDir + "\r\n";
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string stdoutText;
    std::string stderrText;
    int status = 0;
};

// Starts the self-running program in `cwd` with `home` as its home; with
// `addressSpace`, limited to that many bytes of it; with `as`, as that user
// (its copy that the user can run: see SecondUser::Runnable); with
// `processes`, limited to that many processes and threads of its user; with
// `workers`, as many workers asked (TESSALINE_WORKERS).
Child Start(const std::string& cwd, const std::string& home, rlim_t addressSpace = 0,
    SecondUser* as = nullptr, const std::vector<std::string>& args = {}, rlim_t processes = 0,
    const char* workers = "4")
{
    const std::string program = as ? as->Runnable(TESSALINE_GO_CHILD) : TESSALINE_GO_CHILD;
    if (program.empty())
        throw std::runtime_error(as->why);
    std::vector<char*> argv { const_cast<char*>(program.c_str()) };
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
            _exit(122);
        if (chdir(cwd.c_str()) != 0)
            _exit(120);
        setenv("HOME", home.c_str(), 1);
        // The undo store where it lies by default: in that home.
        unsetenv("XDG_STATE_HOME");
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Several workers, killed or starved wherever they are.
        setenv("TESSALINE_WORKERS", workers, 1);
        std::string runtime = as ? home + "/.run" : home + "/../run";
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        if (addressSpace) {
            rlimit limit { addressSpace, addressSpace };
            setrlimit(RLIMIT_AS, &limit);
        }
        if (processes) {
            rlimit limit { processes, processes };
            setrlimit(RLIMIT_NPROC, &limit);
        }
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

std::string Drain(int fd)
{
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, std::size_t(n));
    return s;
}

// Blocks until the child's output ends in `said`; false if it ended first.
bool WaitFor(Child& c, const std::string& said)
{
    char ch;
    while (read(c.out, &ch, 1) == 1) {
        c.stdoutText += ch;
        if (c.stdoutText.size() >= said.size()
            && c.stdoutText.compare(c.stdoutText.size() - said.size(), said.size(), said) == 0)
            return true;
    }
    return false;
}

bool WaitForGo(Child& c) { return WaitFor(c, "go\n"); }

void Finish(Child& c)
{
    c.stdoutText += Drain(c.out);
    c.stderrText = Drain(c.err);
    close(c.out);
    close(c.err);
    waitpid(c.pid, &c.status, 0);
}

Child RunToEnd(const std::string& cwd, const std::string& home, rlim_t addressSpace = 0)
{
    Child c = Start(cwd, home, addressSpace);
    Finish(c);
    return c;
}

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Where the tree lies: on the home's own file system, or on another one,
// so that every file is put in place through a copy beside it.
struct Layout {
    const char* name;
    bool treeOnOtherFileSystem;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class KilledRun : public ::testing::TestWithParam<Layout> { };

// Every name a move gives a new file beside its target for an instant.
std::vector<std::string> TemporaryNamesIn(const std::string& root)
{
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().rfind(".tessaline-", 0) == 0)
            found.push_back(e.path().string());
    return found;
}

TEST_P(KilledRun, LeavesEveryFileWholeAndTheNextStartFinishes)
{
    TempTree t;
    std::string treeParent = t.root;
    std::string windowsDir = "c:\\tree";
    std::string shm;
    if (GetParam().treeOnOtherFileSystem) {
        struct stat a {
        }, b {};
        if (stat("/dev/shm", &b) != 0 || stat(t.root.c_str(), &a) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "/dev/shm is not a file system of its own here";
        shm = "/dev/shm/tessaline-kill-XXXXXX";
        ASSERT_NE(mkdtemp(shm.data()), nullptr);
        treeParent = shm;
        windowsDir = "z:\\dev\\shm\\" + fs::path(shm).filename().string() + "\\tree";
    } else {
        treeParent = t.home;
    }
    const std::string tree = treeParent + "/tree";
    // Killed runs start in the home, the runs after them in another
    // directory: what a killed run notes must name its place whatever the
    // next start's current directory.
    const std::string killedIn = t.home, nextIn = t.root + "/elsewhere";
    const std::string killedHome = t.home, nextHome = t.home;
    t.Write("home/default.txt", SettingsFor(windowsDir));
    t.Write("elsewhere/default.txt", SettingsFor(windowsDir));
    const Snapshot old = MakeTree(6, 50, 40, 7);
    Restore(tree, old);

    // An uninterrupted run gives the new content and how long a run takes;
    // every later run adds to that measure, so the kills follow the machine.
    std::vector<double> runSeconds;
    auto runToEnd = [&]() {
        Child c = Start(nextIn, nextHome);
        // From Go to the summary: what follows is the program ending.
        bool went = WaitForGo(c);
        Clock::time_point go = Clock::now();
        if (went && WaitFor(c, "Inspected "))
            runSeconds.push_back(std::chrono::duration<double>(Clock::now() - go).count());
        Finish(c);
        return c;
    };
    Child first = runToEnd();
    ASSERT_EQ(first.status, 0) << first.stderrText;
    ASSERT_NE(first.stdoutText.find("Inspected 300 files"), std::string::npos) << first.stdoutText;
    EXPECT_EQ(first.stderrText, "");
    const Snapshot fresh = Take(tree);
    int differing = 0;
    for (const auto& [rel, bytes] : old)
        differing += fresh.at(rel) != bytes;
    ASSERT_GT(differing, 250);

    // Kills until enough have landed inside the run, at moments spread by
    // the golden ratio over the run's usual length.
    constexpr int MostKills = 100, MidwayWanted = 30;
    int kills = 0, beforeAny = 0, midway = 0, afterAll = 0, copiesLeft = 0;
    double share = 0;
    for (; kills < MostKills && midway < MidwayWanted; ++kills) {
        SCOPED_TRACE("kill " + std::to_string(kills));
        Restore(tree, old);
        Child c = Start(killedIn, killedHome);
        // The first few die while the program starts.
        if (kills >= 3 && WaitForGo(c)) {
            std::vector<double> sorted = runSeconds;
            std::sort(sorted.begin(), sorted.end());
            share = std::fmod(share + 0.6180339887, 1.0);
            std::this_thread::sleep_for(
                std::chrono::duration<double>(share * 1.05 * sorted[sorted.size() / 2]));
        }
        kill(c.pid, SIGKILL);
        Finish(c);

        Snapshot now = Take(tree);
        int renewed = 0;
        for (const auto& [rel, bytes] : old)
            ASSERT_TRUE(now.count(rel)) << rel << " vanished";
        for (const auto& [rel, bytes] : now) {
            // A new file gets its name beside the old one just before its
            // rename (a copy across file systems, a link where workers move
            // files at once); a kill in between leaves it for the next start.
            std::string name = fs::path(rel).filename().string();
            if (!old.count(rel) && name.size() == 17 && name.rfind(".tessaline-", 0) == 0) {
                ++copiesLeft;
                continue;
            }
            ASSERT_TRUE(old.count(rel)) << rel << " appeared in the tree";
            if (bytes == fresh.at(rel) && bytes != old.at(rel))
                ++renewed;
            else
                ASSERT_EQ(bytes, old.at(rel)) << rel << " is neither its old nor its new self";
        }
        (renewed == 0 ? beforeAny : renewed == differing ? afterAll : midway)++;

        Child next = runToEnd();
        ASSERT_EQ(next.status, 0) << next.stderrText;
        EXPECT_EQ(next.stderrText, "");
        Snapshot after = Take(tree);
        for (const auto& [rel, bytes] : fresh)
            ASSERT_EQ(after[rel], bytes) << rel << ": the next start did not finish the rewrite";
        for (const auto& [rel, bytes] : after)
            ASSERT_TRUE(fresh.count(rel)) << rel << ": the next start left it in the tree";
        EXPECT_EQ(TemporaryNamesIn(t.root), std::vector<std::string>());
        EXPECT_EQ(FilesIn(t.home + "/@QUORVAN.TMP"), std::vector<std::string>());
    }
    // Killed just before a rename, as many times as it takes: the names left
    // beside their targets are all removed by the next start.
    int leftByDeaths = 0;
    for (int dieAt : { 1, 5, 20, 60 }) {
        SCOPED_TRACE("died at rename " + std::to_string(dieAt));
        Restore(tree, old);
        Child c
            = Start(killedIn, killedHome, 0, nullptr, { "die-at-rename", std::to_string(dieAt) });
        Finish(c);
        ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 9) << c.status;
        const std::vector<std::string> left = TemporaryNamesIn(tree);
        EXPECT_GE(left.size(), 1u) << "the run died before a rename, its new file named";
        leftByDeaths += int(left.size());
        Child next = runToEnd();
        ASSERT_EQ(next.status, 0) << next.stderrText;
        EXPECT_EQ(next.stderrText, "");
        EXPECT_EQ(Take(tree), fresh);
        EXPECT_EQ(TemporaryNamesIn(t.root), std::vector<std::string>());
        if (!shm.empty())
            EXPECT_EQ(TemporaryNamesIn(shm), std::vector<std::string>());
        EXPECT_EQ(FilesIn(t.home + "/@QUORVAN.TMP"), std::vector<std::string>());
    }
    std::printf("%d names left by runs that died before a rename\n", leftByDeaths);
    std::printf("%d kills: %d before any file was replaced, %d midway, %d after the last; "
                "%d left a named copy for the next start\n",
        kills, beforeAny, midway, afterAll, copiesLeft);
    EXPECT_GE(midway, MidwayWanted / 2) << "too few kills landed inside the run";
    if (!shm.empty())
        fs::remove_all(shm);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KilledRun,
    ::testing::Values(Layout { "TreeBesideHome", false }, Layout { "TreeOnOtherFileSystem", true }),
    [](const auto& info) { return std::string(info.param.name); });

struct DiskLayout {
    const char* name;
    bool homeOnSmallDisk; // the work file fills the same disk as the tree
};

void PrintTo(const DiskLayout& l, std::ostream* os) { *os << l.name; }

class FullDisk : public ::testing::TestWithParam<DiskLayout> { };

TEST_P(FullDisk, FilesThatDoNotFitStayOldAreReportedAndTheRunEnds)
{
    TempTree t;
    SmallDisk disk(t.root + "/small", "1m");
    if (!disk.why.empty())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why
                     << "); a full disk is tested only where that works, as root";
    const std::string home = GetParam().homeOnSmallDisk ? disk.path + "/home" : t.home;
    fs::create_directories(home);
    const std::string tree = (GetParam().homeOnSmallDisk ? home : disk.path) + "/tree";
    std::string windowsDir = "z:" + tree;
    std::replace(windowsDir.begin(), windowsDir.end(), '/', '\\');
    std::ofstream(home + "/default.txt", std::ios::binary)
        << "Find     :Widget\r\nRepl     :Gadget with a much longer name!!\r\n"
           "Directory:"
        << windowsDir << "\r\n";

    // 60 files of one page each that grow to two; room for about 20 more pages.
    Snapshot old;
    for (int d = 0; d < 3; ++d) {
        old["d" + std::to_string(d)] = "<dir>";
        for (int f = 0; f < 20; ++f) {
            std::string bytes;
            for (int l = 0; l < 80; ++l)
                bytes += "line " + std::to_string(l) + " of a Widget page, file "
                    + std::to_string(f) + "\r\n";
            old["d" + std::to_string(d) + "/page" + std::to_string(f) + ".htm"] = bytes;
        }
    }
    Restore(tree, old);
    {
        std::ofstream filler(disk.path + "/filler", std::ios::binary);
        filler << std::string(disk.Free() - 20 * 4096, 'f');
    }

    Child run = RunToEnd(home, home);
    ASSERT_EQ(run.status, 0) << run.stderrText;
    Snapshot now = Take(tree);
    ASSERT_EQ(now.size(), old.size()) << "an entry appeared in or vanished from the tree";
    int renewed = 0;
    for (const auto& [rel, bytes] : old) {
        if (bytes == "<dir>")
            continue;
        std::string expected = bytes;
        for (std::size_t p; (p = expected.find("Widget")) != std::string::npos;)
            expected.replace(p, 6, "Gadget with a much longer name!!");
        if (now[rel] == expected)
            ++renewed;
        else
            ASSERT_EQ(now[rel], bytes) << rel << " is neither its old nor its new self";
    }
    std::printf("%d of 60 files fitted\n", renewed);
    EXPECT_GT(renewed, 5);
    EXPECT_LT(renewed, 40);
    EXPECT_NE(run.stdoutText.find("Inspected 60 files, over 3 directory \r\n  "
                  + std::to_string(renewed) + " files changed, 0 files skipped due to rules."),
        std::string::npos)
        << run.stdoutText;

    // One box, after the summary, with the files left as they were and why.
    ASSERT_EQ(run.stderrText.rfind("box: These were left unchanged:", 0), 0u) << run.stderrText;
    EXPECT_EQ(run.stderrText.find("box: ", 1), std::string::npos) << run.stderrText;
    int told = 0;
    for (std::size_t p = 0; (p = run.stderrText.find("Disk full", p)) != std::string::npos; ++p)
        ++told;
    EXPECT_EQ(told, std::min(20, 60 - renewed));
    if (60 - renewed > 20)
        EXPECT_NE(run.stderrText.find("... and " + std::to_string(60 - renewed - 20) + " more."),
            std::string::npos)
            << run.stderrText;
    EXPECT_EQ(FilesIn(home + "/@QUORVAN.TMP"), std::vector<std::string>());

    // With room again, the next run finishes the job.
    fs::remove(disk.path + "/filler");
    Child again = RunToEnd(home, home);
    ASSERT_EQ(again.status, 0) << again.stderrText;
    EXPECT_EQ(again.stderrText, "");
    EXPECT_NE(
        again.stdoutText.find(std::to_string(60 - renewed) + " files changed"), std::string::npos)
        << again.stdoutText;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FullDisk,
    ::testing::Values(
        DiskLayout { "HomeOnTheFullDisk", true }, DiskLayout { "TreeAloneOnTheFullDisk", false }),
    [](const auto& info) { return std::string(info.param.name); });

// Run by an ordinary user, another than root who set the tree up: what that
// user cannot keep or examine is told, not lost or passed over.
TEST(AnotherUser, WhatCannotBeKeptOrExaminedIsTold)
{
    SecondUser user;
    if (user.Runnable(TESSALINE_GO_CHILD).empty())
        GTEST_SKIP() << user.why;
    TempTree t;
    chmod(t.root.c_str(), 0755);
    t.Write("home/default.txt", SettingsFor("c:\\tree"));
    t.Write("home/tree/a.htm", "a Widget\r\n");
    t.Write("home/tree/labelled.htm", "a Widget\r\n");
    t.Write("home/tree/roots.htm", "a Widget\r\n");
    t.Write("home/tree/locked/sub/b.htm", "a Widget\r\n");
    for (const auto& e : fs::recursive_directory_iterator(t.home))
        ASSERT_EQ(chown(e.path().c_str(), user.uid, user.gid), 0) << e.path();
    ASSERT_EQ(chown(t.home.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(setxattr(t.At("home/tree/labelled.htm").c_str(), "security.tessaline", "x", 1, 0), 0);
    ASSERT_EQ(chown(t.At("home/tree/roots.htm").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(t.At("home/tree/roots.htm").c_str(), 0666), 0);
    ASSERT_EQ(chmod(t.At("home/tree/locked").c_str(), 0600), 0); // cannot be entered

    Child run = Start(t.home, t.home, 0, &user);
    Finish(run);
    chmod(t.At("home/tree/locked").c_str(), 0755);
    ASSERT_EQ(run.status, 0) << run.stderrText;
    EXPECT_NE(run.stdoutText.find("Inspected 3 files, over 1 directory \r\n  1 files changed"),
        std::string::npos)
        << run.stdoutText;
    EXPECT_EQ(t.Read("home/tree/a.htm"), "a Gadget\r\n");
    for (const char* kept : { "labelled.htm", "roots.htm", "locked/sub/b.htm" })
        EXPECT_EQ(t.Read(std::string("home/tree/") + kept), "a Widget\r\n") << kept;
    // What could not be kept says what the user can do; a refusal is told once.
    for (const char* told : { "c:\\tree\\labelled.htm - ",
             "c:\\tree\\roots.htm was left as it was, as its new self could not keep its owner "
             "(Operation not permitted): to rewrite it, run Tessaline as the file's owner or as "
             "root",
             "c:\\tree\\locked - Permission denied (c:\\tree\\locked)\r\n" })
        EXPECT_NE(run.stderrText.find(told), std::string::npos) << told << " in " << run.stderrText;
    EXPECT_EQ(FilesIn(t.home + "/@QUORVAN.TMP"), std::vector<std::string>());
}

// A tree of `dirs` directories of `files` files, each a line with a find
// text, owned by `user`, and the settings that rewrite it.
std::vector<std::string> WriteOwnedTree(
    const TempTree& t, const SecondUser& user, int dirs, int files)
{
    chmod(t.root.c_str(), 0755);
    t.Write("home/default.txt", SettingsFor("c:\\tree"));
    std::vector<std::string> written;
    for (int d = 0; d < dirs; ++d)
        for (int f = 0; f < files; ++f) {
            written.push_back(
                "home/tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".htm");
            t.Write(written.back(), "a Widget\r\n");
        }
    for (const auto& e : fs::recursive_directory_iterator(t.home))
        EXPECT_EQ(chown(e.path().c_str(), user.uid, user.gid), 0) << e.path();
    EXPECT_EQ(chown(t.home.c_str(), user.uid, user.gid), 0);
    return written;
}

// Sixteen workers asked of a system that gives fewer threads, or none: the
// run goes on with those it could start, down to the window thread alone,
// changes every file and tells nothing. The user is an ordinary one, since
// no limit on processes binds root. Without the store only the workers ask
// for threads; with it, the removal of the run before asks too.
TEST(ScarceThreads, SixteenWorkersAskedChangeEveryFileWithWhatThereIs)
{
    // With the store, over a store that holds a run before: the run before
    // is put aside and removed, on a thread where there is one and else by
    // the run itself, and the new run can be undone.
    struct Case {
        const char* name;
        rlim_t processes;
        rlim_t addressSpace;
        bool store;
    };
    const Case cases[] = {
        { "ulimit -u 1", 1, 0, false },
        { "ulimit -u 4", 4, 0, false },
        { "ulimit -u 16", 16, 0, false },
        { "ulimit -v 150000", 0, rlim_t(150000) * 1024, false },
        { "ulimit -v 400000", 0, rlim_t(400000) * 1024, false },
        { "ulimit -v 900000", 0, rlim_t(900000) * 1024, false },
        { "ulimit -u 1, with the store", 1, 0, true },
        { "ulimit -u 4, with the store", 4, 0, true },
        { "ulimit -v 150000, with the store", 0, rlim_t(150000) * 1024, true },
    };
#if TESSALINE_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    SecondUser user;
    if (user.Runnable(TESSALINE_GO_CHILD).empty())
        GTEST_SKIP() << user.why;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        std::vector<std::string> files = WriteOwnedTree(t, user, 6, 20);
        const std::vector<std::string> mode
            = c.store ? std::vector<std::string>() : std::vector<std::string> { "go-unkept" };
        if (c.store) {
            Child before = Start(t.home, t.home, 0, &user, mode, 0, "16");
            Finish(before);
            ASSERT_EQ(before.status, 0) << before.stderrText;
            files = WriteOwnedTree(t, user, 6, 20);
        }
        Child run = Start(t.home, t.home, c.addressSpace, &user, mode, c.processes, "16");
        Finish(run);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "status " << run.status << ": " << run.stderrText;
        EXPECT_NE(run.stdoutText.find("Inspected 120 files, over 6 directory \r\n  120 files "
                                      "changed, 0 files skipped due to rules."),
            std::string::npos)
            << run.stdoutText;
        EXPECT_EQ(run.stderrText, "");
        for (const std::string& f : files)
            EXPECT_EQ(t.Read(f), "a Gadget\r\n") << f;
        EXPECT_EQ(FilesIn(t.home + "/@QUORVAN.TMP"), std::vector<std::string>());
        if (!c.store)
            continue;
        Child undo = Start(t.home, t.home, 0, &user, { "undo" });
        Finish(undo);
        ASSERT_EQ(undo.status, 0) << undo.stderrText;
        EXPECT_NE(undo.stdoutText.find("Undo: 120 files restored"), std::string::npos)
            << undo.stdoutText;
        for (const std::string& f : files)
            EXPECT_EQ(t.Read(f), "a Widget\r\n") << f;
    }
}

// A number of workers that is none is refused, once, on standard error; the
// run has one worker per core and changes every file all the same.
TEST(ScarceThreads, ABadNumberOfWorkersIsRefusedAndTold)
{
    const std::string cores
        = std::to_string(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16));
    for (const char* workers : { "0", "-1", "abc", "4x", "17", "", " 4", "99999999999999999999" }) {
        SCOPED_TRACE(std::string("TESSALINE_WORKERS=\"") + workers + "\"");
        TempTree t;
        t.Write("home/default.txt", SettingsFor("c:\\tree"));
        for (int f = 0; f < 30; ++f)
            t.Write("home/tree/f" + std::to_string(f) + ".htm", "a Widget\r\n");
        Child run = Start(t.home, t.home, 0, nullptr, {}, 0, workers);
        Finish(run);
        ASSERT_EQ(run.status, 0) << run.stderrText;
        EXPECT_EQ(run.stderrText,
            std::string("tessaline: TESSALINE_WORKERS \"") + workers
                + "\" is refused (a whole number from 1 to 16 is meant); one worker per core is "
                  "used: "
                + cores + "\n");
        EXPECT_NE(
            run.stdoutText.find("Inspected 30 files, over 0 directory \r\n  30 files changed"),
            std::string::npos)
            << run.stdoutText;
        for (int f = 0; f < 30; ++f)
            EXPECT_EQ(t.Read("home/tree/f" + std::to_string(f) + ".htm"), "a Gadget\r\n");
    }
}

// Undo in a program started anew, after a run that ended and after runs
// that died at chosen renames (each file's old self kept and recorded, its
// rename not yet made): every file changed is put back, the one whose rename
// never happened counts neither as restored nor as left alone, and the
// summary's count is the number of files that were new.
TEST(UndoProcess, AfterARestartAndAfterARunKilledPartWay)
{
    TempTree t;
    const std::string tree = t.home + "/tree";
    t.Write("home/default.txt", SettingsFor("c:\\tree"));
    const Snapshot old = MakeTree(4, 25, 20, 11);
    Restore(tree, old);
    Child first = RunToEnd(t.home, t.home);
    ASSERT_EQ(first.status, 0) << first.stderrText;
    const Snapshot fresh = Take(tree);
    int differing = 0;
    for (const auto& [rel, bytes] : old)
        differing += fresh.at(rel) != bytes;
    ASSERT_GT(differing, 50);
    // The store lies in the home's state directory, its owner's alone.
    struct stat store { };
    ASSERT_EQ(stat((t.home + "/.local/state/tessaline").c_str(), &store), 0);
    EXPECT_EQ(store.st_mode & 07777, 0700u);

    auto undo = [&](int restored) {
        Child c = Start(t.home, t.home, 0, nullptr, { "undo" });
        Finish(c);
        ASSERT_EQ(c.status, 0) << c.stderrText;
        EXPECT_EQ(c.stderrText, "");
        EXPECT_NE(c.stdoutText.find("Undo: " + std::to_string(restored)
                      + " files restored as they were before the last run.\n"),
            std::string::npos)
            << c.stdoutText;
        Snapshot now = Take(tree);
        EXPECT_EQ(now, old) << "Undo did not give back the tree as it was";
    };
    undo(differing);

    for (int dieAt : { 1, 7, 40 }) {
        SCOPED_TRACE("died at rename " + std::to_string(dieAt));
        Restore(tree, old);
        Child c = Start(t.home, t.home, 0, nullptr, { "die-at-rename", std::to_string(dieAt) });
        Finish(c);
        ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 9) << c.status;
        Snapshot now = Take(tree);
        int renewed = 0;
        for (const auto& [rel, bytes] : old) {
            if (now.at(rel) != bytes) {
                ASSERT_EQ(now.at(rel), fresh.at(rel)) << rel << " is neither old nor new";
                ++renewed;
            }
        }
        EXPECT_LT(renewed, dieAt) << "more files were replaced than renames were made";
        undo(renewed);
    }
}

// Programs that each end right after their Go, on a disk that frees the old
// files more slowly than they live: the run each puts aside is removed at its
// end or by the next, never left to pile up, and Undo still gives back the
// last run.
TEST(UndoProcess, RunsPutAsideNeverPileUp)
{
    TempTree t;
    const std::string tree = t.home + "/tree";
    t.Write("home/default.txt", SettingsFor("c:\\tree"));
    const Snapshot old = MakeTree(2, 10, 6, 5);
    const std::string store = t.home + "/.local/state/tessaline";
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("program " + std::to_string(run));
        Restore(tree, old);
        Child c = Start(t.home, t.home, 0, nullptr, { "go-removal-held" });
        Finish(c);
        ASSERT_EQ(c.status, 0) << c.stderrText;
        std::vector<std::string> aside;
        for (const std::string& name : FilesIn(store))
            if (name.rfind(UndoStore::OldPrefix, 0) == 0)
                aside.push_back(name);
        EXPECT_LE(aside.size(), 1u) << ::testing::PrintToString(aside);
    }
    const Snapshot fresh = Take(tree);
    Child undo = Start(t.home, t.home, 0, nullptr, { "undo" });
    Finish(undo);
    ASSERT_EQ(undo.status, 0) << undo.stderrText;
    EXPECT_EQ(Take(tree), old);
    EXPECT_NE(fresh, old);
}

// A file whose one line needs more memory than is left: it stays as it was
// and is told, the work directory is left empty, the files after it are
// rewritten and the run ends with its summary.
TEST(OutOfMemory, ALineTooLongForTheMemoryLeftIsToldAndTheRunGoesOn)
{
#if TESSALINE_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    TempTree t;
    const std::string tree = t.home + "/tree";
    t.Write("home/default.txt", SettingsFor("c:\\tree"));
    t.Write("home/tree/a.htm", "a Widget\r\n");
    t.Write("home/tree/b.htm", "Widget\r\n");
    t.Write("home/tree/c.htm", "a Widget\r\n");
    // What the run takes without the long line, then a limit that leaves
    // less than the long line's 16-bit text alone would need. Measured under
    // a limit too (one that binds nothing here), since the workers share
    // their memory pool under one.
    Child small = RunToEnd(t.home, t.home, rlim_t(4) << 30);
    ASSERT_EQ(small.status, 0) << small.stderrText;
    std::size_t at = small.stdoutText.find("vm peak: ");
    ASSERT_NE(at, std::string::npos) << small.stdoutText;
    const rlim_t peak = rlim_t(std::atol(small.stdoutText.c_str() + at + 9)) * 1024;
    t.Write("home/tree/a.htm", "a Widget\r\n");
    t.Write("home/tree/c.htm", "a Widget\r\n");
    const std::string line = std::string(100u << 20, 'x') + " Widget";
    t.Write("home/tree/b.htm", "Widget\r\n" + line + "\r\n");

    Child run = RunToEnd(t.home, t.home, peak + (150u << 20));
    ASSERT_EQ(run.status, 0) << run.stderrText;
    EXPECT_NE(run.stdoutText.find("Inspected 3 files, over 0 directory \r\n  2 files changed"),
        std::string::npos)
        << run.stdoutText;
    EXPECT_EQ(run.stderrText,
        "box: These were left unchanged:\r\nc:\\tree\\b.htm - not enough memory for a line of 101 "
        "MB\n");
    EXPECT_EQ(t.Read("home/tree/a.htm"), "a Gadget\r\n");
    EXPECT_EQ(t.Read("home/tree/c.htm"), "a Gadget\r\n");
    EXPECT_TRUE(t.Read("home/tree/b.htm") == "Widget\r\n" + line + "\r\n") << "b.htm changed";
    EXPECT_EQ(FilesIn(t.home + "/@QUORVAN.TMP"), std::vector<std::string>());
}

// A long line is held once, as 16-bit text (two bytes a byte at most), and
// neither copied for the changes kept nor grown by doubling: with three
// times its length in address space left, its file is rewritten, whether
// its line is ASCII or not, kept for Changes or past the lines kept.
// (AddressSanitizer cannot work under such a limit.)
TEST(OutOfMemory, ALongLineTakesAtMostThreeTimesItsLength)
{
#if TESSALINE_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    struct Case {
        const char* name;
        const char* filler; // what the line is made of
        int linesBefore; // changed lines before it
    };
    const Case cases[] = {
        { "ASCII, kept for Changes", "xxxxxxxxxx", 1 },
        { "ASCII, past the lines kept", "xxxxxxxxxx", 3 },
        { "beyond ASCII, kept for Changes",
            "ab\xC3\xA9"
            "cd\xE2\x82\xAC"
            "x",
            1 },
        { "beyond ASCII, past the lines kept",
            "ab\xC3\xA9"
            "cd\xE2\x82\xAC"
            "x",
            3 },
    };
    const std::size_t length = 48u << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.Write("home/default.txt", SettingsFor("c:\\tree"));
        t.Write("home/tree/a.htm", "a Widget\r\n");
        // What the run takes without the long line, on the window thread;
        // nothing kept for Undo, whose threads would take address space.
        Child small = Start(t.home, t.home, rlim_t(4) << 30, nullptr, { "go-unkept" }, 0, "1");
        Finish(small);
        ASSERT_EQ(small.status, 0) << small.stderrText;
        std::size_t at = small.stdoutText.find("vm peak: ");
        ASSERT_NE(at, std::string::npos) << small.stdoutText;
        const rlim_t peak = rlim_t(std::atol(small.stdoutText.c_str() + at + 9)) * 1024;
        std::string line;
        line.reserve(length + 64);
        while (line.size() < length / 2)
            line += c.filler;
        line += " colour ";
        while (line.size() < length)
            line += c.filler;
        std::string before, after;
        for (int l = 0; l < c.linesBefore; ++l) {
            before += "Widget " + std::to_string(l) + "\r\n";
            after += "Gadget " + std::to_string(l) + "\r\n";
        }
        t.Write("home/tree/a.htm", "a Widget\r\n");
        t.Write("home/tree/b.htm", before + line + "\r\nend\n");

        Child run = Start(t.home, t.home, peak + 3 * length, nullptr, { "go-unkept" }, 0, "1");
        Finish(run);
        ASSERT_EQ(run.status, 0) << run.stderrText;
        EXPECT_EQ(run.stderrText, "");
        EXPECT_NE(run.stdoutText.find("Inspected 2 files, over 0 directory \r\n  2 files changed"),
            std::string::npos)
            << run.stdoutText;
        line.replace(line.find(" colour "), 8, " color ");
        EXPECT_TRUE(t.Read("home/tree/b.htm") == after + line + "\r\nend\n")
            << "b.htm not rewritten";
        EXPECT_EQ(FilesIn(t.home + "/@QUORVAN.TMP"), std::vector<std::string>());
    }
}

// Whether Undo can go is told without the record of the run before held
// whole: with a record of 40,000 kept files (32 MB) in the store, a start and
// a Go take less than half the record's size again on top of what they take
// with the record of one file.
TEST(OutOfMemory, ALargeRecordIsNotHeldWholeToTellUndo)
{
#if TESSALINE_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    TempTree t;
    t.Write("home/default.txt", SettingsFor("c:\\tree"));
    // Measured on the window thread alone, keeping nothing: no thread of
    // the workers or of the store takes address space beside the start's.
    auto peakOfGo = [&](const std::vector<std::string>& mode) {
        t.Write("home/tree/a.htm", "a Widget\r\n");
        Child c = Start(t.home, t.home, rlim_t(4) << 30, nullptr, mode, 0, "1");
        Finish(c);
        EXPECT_EQ(c.status, 0) << c.stderrText;
        const std::size_t at = c.stdoutText.find("vm peak: ");
        EXPECT_NE(at, std::string::npos) << c.stdoutText;
        return at == std::string::npos ? 0 : std::atol(c.stdoutText.c_str() + at + 9) * 1024L;
    };
    peakOfGo({});
    const long without = peakOfGo({ "go-unkept" });
    const std::string tree = t.home + "/tree";
    std::string record = UndoStore::RecordHeader + UndoRecordFrame("T 0 " + tree);
    for (int n = 1; n <= 40000; ++n) {
        const std::string host = tree + "/" + std::string(380, 'x') + std::to_string(n) + ".htm";
        const std::string shown = "c:\\tree\\" + std::string(380, 'x') + std::to_string(n) + ".htm";
        record += UndoRecordFrame("K " + std::to_string(n) + " 1 " + std::to_string(n) + " 1 "
            + std::to_string(n) + " 9 0 0 - " + std::to_string(host.size()) + "\n" + host + shown);
    }
    ASSERT_GT(record.size(), 32u << 20);
    t.Write("home/.local/state/tessaline/.run/.record", record);
    const long with = peakOfGo({ "go-unkept" });
    EXPECT_LT(with - without, long(record.size() / 2))
        << "without the record " << without << " bytes, with it " << with;
}

// Millions of changed lines in one file take no more memory than a few:
// the lines beyond those kept are counted only. Under a limit of what a run
// of one changed line takes and 24 MiB more (the marks of every line would
// take more than that), the file is rewritten, the record of its changes
// kept, and the next start shows it in Changes, counted whole.
TEST(OutOfMemory, MillionsOfChangedLinesTakeNoMoreThanAFew)
{
#if TESSALINE_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    rlim_t peak = 0;
    {
        TempTree small;
        small.Write("home/default.txt", SettingsFor("c:\\tree"));
        small.Write("home/tree/big.htm", "Widget\n");
        Child c = Start(small.home, small.home, rlim_t(4) << 30, nullptr, {}, 0, "1");
        Finish(c);
        ASSERT_EQ(c.status, 0) << c.stderrText;
        const std::size_t at = c.stdoutText.find("vm peak: ");
        ASSERT_NE(at, std::string::npos) << c.stdoutText;
        peak = rlim_t(std::atol(c.stdoutText.c_str() + at + 9)) * 1024;
    }
    constexpr std::size_t Lines = 4000000;
    TempTree t;
    t.Write("home/default.txt", SettingsFor("c:\\tree"));
    std::string bytes;
    bytes.reserve(Lines * 7);
    for (std::size_t n = 0; n < Lines; ++n)
        bytes += "Widget\n";
    t.Write("home/tree/big.htm", bytes);
    Child run = Start(t.home, t.home, peak + (24u << 20), nullptr, {}, 0, "1");
    Finish(run);
    ASSERT_EQ(run.status, 0) << run.stderrText;
    EXPECT_EQ(run.stderrText, "");
    EXPECT_NE(run.stdoutText.find("Inspected 1 files, over 0 directory \r\n  1 files changed"),
        std::string::npos)
        << run.stdoutText;
    bytes.clear();
    for (std::size_t n = 0; n < Lines; ++n)
        bytes += "Gadget\n";
    EXPECT_TRUE(t.Read("home/tree/big.htm") == bytes) << "big.htm not rewritten";
    EXPECT_TRUE(t.Exists("home/.local/state/tessaline/.run/.changes"));

    Child changes = Start(t.home, t.home, peak + (24u << 20), nullptr, { "changes" }, 0, "1");
    Finish(changes);
    ASSERT_EQ(changes.status, 0) << changes.stderrText;
    // No box; the offscreen display may say what it cannot do.
    EXPECT_EQ(changes.stderrText.find("box:"), std::string::npos) << changes.stderrText;
    EXPECT_NE(changes.stdoutText.find("changes: c:\\tree\\big.htm, 4000000 lines, 10000 kept\n"),
        std::string::npos)
        << changes.stdoutText;
}

} // namespace
