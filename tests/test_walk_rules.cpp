// What the walk leaves out of a tree: version-control folders, the files the
// tree's ignore files name (git itself says which), and excluded patterns.
#include "batch/run.h"
#include "batch/run_observer.h"
#include "batch/walk_rules.h"
#include "controls/form_controls.h"
#include "settings/carica_default.h"
#include "settings/settings_file.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/btn_go.h"
#include "ui/pair_list.h"
#include "undo/undo_store.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>

using namespace Modulo1;
using Strings = std::vector<std::string>;

namespace {

// git in `dir`, without the machine's or the user's settings; its output,
// and its exit status in `status`.
std::string Git(const std::string& dir, const std::string& args, int* status = nullptr)
{
    const std::string command = "cd '" + dir
        + "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=T "
          "-c user.email=t@example.invalid -c init.defaultBranch=main "
        + args + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int code = pclose(pipe);
    if (status)
        *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return out;
}

// A window over the tree with one pair, "old" -> "new".
struct WalkFixture : WindowFixture {
    WalkFixture()
        : WindowFixture(true)
    {
        Form1::ForgetLastRun();
        strFind = Text(u"old");
        strRepl = Text(u"new");
        Form1::ListBox1->AddItem(JoinedPairEntry());
    }

    // A Go over `dir` with `mask`: the summary, and the boxes it showed.
    std::string Go(const std::string& dir, const std::string& mask = "*.*")
    {
        ChooseDirectory(dir);
        Form1::XExtention->SetText(T(mask.c_str()));
        before_ = boxes.size();
        Form1::BtnGo_Click();
        FinishEmptying();
        return U8(Form1::XMessage->GetText());
    }
    Strings BoxesOfLastGo() const
    {
        Strings texts;
        for (std::size_t i = before_; i < boxes.size(); ++i)
            texts.push_back(boxes[i].text);
        return texts;
    }

    // A preview of the run's engine over `dir`, every file taken: the
    // paths below it of the files that would change.
    std::set<std::string> Taken(const std::string& dir, bool skipIgnored,
        const std::vector<Text>& excluded = {}, bool hidden = true)
    {
        RunRequest request;
        request.directory = T(dir.c_str());
        request.mask = u"*.*";
        request.hidden = hidden;
        request.skipIgnored = skipIgnored;
        request.excluded = excluded;
        PairCount = float(Form1::ListBox1->ListCount());
        request.pairs = PairsInUse();
        request.preview = true;
        RunTree(request, Form1::WindowRun());
        std::set<std::string> taken;
        for (const FileChange& change : Form1::LastRun()->changes) {
            std::string path = U8(change.path).substr(dir.size() + 1);
            for (char& c : path)
                if (c == '\\')
                    c = '/';
            taken.insert(path);
        }
        return taken;
    }

private:
    std::size_t before_ = 0;
};

} // namespace

TEST(WalkRules, GlobsMatchAsIgnoreFilesDo)
{
    struct Row {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Row rows[] = {
        { "*.o", "a.o", true },
        { "*.o", "dir/a.o", false }, // one folder's name at a time
        { "a?c", "abc", true },
        { "a?c", "a/c", false },
        { "**/foo", "foo", true },
        { "**/foo", "a/b/foo", true },
        { "a/**/b", "a/b", true },
        { "a/**/b", "a/x/y/b", true },
        { "a/**", "a/x/y", true },
        { "a/**", "a", false },
        { "a**b", "axb", true },
        { "a**b", "a/b", false }, // not between slashes: one name only
        { "[a-c]x", "bx", true },
        { "[!a-c]x", "bx", false },
        { "[^a-c]x", "dx", true },
        { "[]]", "]", true },
        { "[[:digit:]]z", "7z", true },
        { "[abc", "a", false }, // never closed: matches nothing
        { "\\*", "*", true },
        { "\\*", "a", false },
        { "vendor/**", "vendor/x.js", true },
    };
    for (const Row& row : rows)
        EXPECT_EQ(GlobMatches(T(row.pattern), T(row.text)), row.matches)
            << row.pattern << " against " << row.text;
}

// A repository's own files come out of a *.* run byte for byte, git finds
// nothing wrong with it, and the run tells once what it did not search.
TEST(WalkRules, VersionControlFoldersAreNeverEntered)
{
    WalkFixture w;
    w.tree.Write("home/repo/a.txt", "old text\n");
    w.tree.Write("home/repo/src/b.txt", "old text\n");
    const std::string repo = w.tree.At("home/repo");
    int status = -1;
    Git(repo, "init -q && git add -A && git commit -q -m 'old message'", &status);
    ASSERT_EQ(status, 0);
    w.tree.Write("home/repo/.hg/store.txt", "old text\n");
    w.tree.Write("home/repo/src/CVS/Entries", "old text\n");
    w.tree.Write("home/repo/sub/.git", "gitdir: ../.git/modules/old\n");
    const auto git = w.FilesBelow("home/repo/.git");
    ASSERT_GT(git.size(), 5u);
    const auto hg = w.FilesBelow("home/repo/.hg");
    const auto cvs = w.FilesBelow("home/repo/src/CVS");

    const std::string summary = w.Go("c:\\repo");
    // a.txt and b.txt, over src and sub: the folders left out are not counted.
    EXPECT_EQ(summary, Summary(2, 2, 2, 0) + "\r\n  4 version-control folders were not searched");
    EXPECT_TRUE(w.BoxesOfLastGo().empty()); // never a box of its own
    EXPECT_EQ(w.tree.Read("home/repo/a.txt"), "new text\n");
    EXPECT_EQ(w.FilesBelow("home/repo/.git"), git);
    EXPECT_EQ(w.FilesBelow("home/repo/.hg"), hg);
    EXPECT_EQ(w.FilesBelow("home/repo/src/CVS"), cvs);
    EXPECT_EQ(Git(repo, "fsck --strict", &status), "");
    EXPECT_EQ(status, 0);

    // Where a box is shown anyway, the note goes in it, after the rest.
    w.tree.Write("home/repo/c.bin", std::string("old\0binary", 10));
    w.Go("c:\\repo");
    const Strings shown = w.BoxesOfLastGo();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(Count(shown[0], "4 version-control folders were not searched"), 1u) << shown[0];
    EXPECT_EQ(Count(U8(Form1::XMessage->GetText()), "version-control"), 0u);
}

// Taken with the hidden files, a `.git` file (a submodule's link) is still
// never rewritten; nor is a file named inside a repository's folder.
TEST(WalkRules, AGitFileInASubmoduleFolderIsNeverRewritten)
{
    WalkFixture w;
    w.tree.Write("home/top/sub/.git", "gitdir: ../.git/modules/old\n");
    w.tree.Write("home/top/sub/.hidden", "old text\n");
    w.tree.Write("home/top/.git/config", "old\n");
    EXPECT_EQ(w.Taken("c:\\top", false), (std::set<std::string> { "sub/.hidden" }));
    EXPECT_EQ(Form1::LastRun()->leftOut.versionControl, 2);
    EXPECT_EQ(w.tree.Read("home/top/sub/.git"), "gitdir: ../.git/modules/old\n");
    // Chosen inside the repository's folder: not entered either.
    EXPECT_TRUE(w.Taken("c:\\top\\.git", false).empty());
    EXPECT_EQ(Form1::LastRun()->leftOut.versionControl, 1);
}

// The files a run takes with the ignore files honoured are those git itself
// does not ignore: each rule a row, `git check-ignore` the oracle.
TEST(WalkRules, IgnoreFilesAreReadAsGitReadsThem)
{
    WalkFixture w;
    const std::string repo = w.tree.At("home/repo");
    w.tree.MkDir("home/repo");
    int status = -1;
    Git(repo, "init -q", &status);
    ASSERT_EQ(status, 0);
    w.tree.Write("home/repo/.gitignore",
        "# a comment\n"
        "*.log\n"
        "!keep.log\n"
        "build/\n"
        "/anchored.txt\n"
        "doc/*.tmp\n"
        "**/deep/x.txt\n"
        "cache\n"
        "\\#hash\n"
        "trail\\ \n"
        "spaced.txt   \n"
        "a/**/z.txt\n"
        "lib/**\n"
        "!lib/kept.txt\n"
        "[0-9]*.dat\n"
        "*.sw[op]\n"
        "x*y*x.txt\n"
        "page*.htm.rej\n"
        "src/*-[ab].c\n"
        "n*e/*.q\n");
    w.tree.Write("home/repo/sub/.gitignore", "!again.log\nlocal/\n/only.txt\n");
    w.tree.Write("home/repo/.git/info/exclude", "secret.txt\n");
    const Strings files = { "a.log", "keep.log", "b.txt", "build/o.txt", "src/build/o.txt",
        "build.txt", "anchored.txt", "src/anchored.txt", "doc/a.tmp", "doc/x/a.tmp", "a/deep/x.txt",
        "deep/x.txt", "cache", "src/cache/f.txt", "#hash", "trail ", "trail", "spaced.txt",
        "a/z.txt", "a/b/c/z.txt", "lib/f.txt", "lib/kept.txt", "1.dat", "x1.dat", "sub/s.log",
        "sub/again.log", "sub/local/f.txt", "sub/only.txt", "only.txt", "secret.txt",
        "sub/secret.txt", "a.swp", "a.swx", "xyx.txt", "xyyx.txt", "x.txt", "xx.txt",
        "page1.htm.rej", "page.htm.rej.x", "src/m-a.c", "src/-b.c", "src/m-c.c", "nine/a.q",
        "ne/b.q", "n/e/c.q" };
    std::string args;
    for (const std::string& f : files) {
        w.tree.Write("home/repo/" + f, "old text\n");
        args += " '" + f + "'";
    }
    const std::string ignored = Git(repo, "check-ignore" + args, &status);
    std::set<std::string> expected(files.begin(), files.end());
    for (std::size_t from = 0; from < ignored.size();) {
        const std::size_t end = ignored.find('\n', from);
        expected.erase(ignored.substr(from, end - from));
        from = end + 1;
    }
    ASSERT_LT(expected.size(), files.size() - 10); // the rows ignore something
    EXPECT_EQ(w.Taken("c:\\repo", true), expected);
    EXPECT_EQ(Form1::LastRun()->leftOut.versionControl, 1);
    // Without them every file is taken; the repository's folder still is not.
    EXPECT_EQ(w.Taken("c:\\repo", false), std::set<std::string>(files.begin(), files.end()));

    // Chosen below the top, the rules above still hold; `.ignore` too.
    w.tree.Write("home/repo/sub/.ignore", "s.log\n!again.log\n");
    std::set<std::string> inSub;
    for (const std::string& f : expected)
        if (f.rfind("sub/", 0) == 0 && f != "sub/s.log")
            inSub.insert(f.substr(4));
    EXPECT_EQ(w.Taken("c:\\repo\\sub", true), inSub);
}

// Patterns excluded: against the path below the chosen folder and the bare
// name, without regard to case; `dir/**` leaves the folder unentered, every
// folder of that name where nothing anchors it.
TEST(WalkRules, ExcludedPatterns)
{
    WalkFixture w;
    for (const char* f : { "a.js", "app.min.js", "lib/x.MIN.js", "vendor/v.txt", "src/vendor/w.txt",
             "node_modules/m.txt", "src/node_modules/n.txt", "keep.txt" })
        w.tree.Write(std::string("home/ex/") + f, "old text\n");
    EXPECT_EQ(w.Taken("c:\\ex", false, { u"vendor/**", u"node_modules", u"*.min.js" }),
        (std::set<std::string> { "a.js", "keep.txt" }));
    // Both vendor folders (by the name), both node_modules, both minified.
    EXPECT_EQ(Form1::LastRun()->leftOut.ignored, 6);
    EXPECT_EQ(Form1::LastRun()->FileDoneCount, 2);
    // Anchored by a leading '/': the chosen folder's own vendor alone.
    const auto anchored = w.Taken("c:\\ex", false, { u"/vendor/**" });
    EXPECT_EQ(anchored.count("src/vendor/w.txt"), 1u);
    EXPECT_EQ(anchored.count("vendor/v.txt"), 0u);
}

// ExcludeDir: and SkipIgnored: read, their bad forms told, and the check box
// that a Go takes.
TEST(WalkRules, SettingsKeysAndTheCheckBox)
{
    WalkFixture w;
    w.tree.Write("home/set.txt",
        "ExcludeDir: vendor/** \nExcludeDir:\nSkipIgnored:1\nSkipIgnored:2\nExtToOmit:.bak\n");
    const DefaultSettings read = ReadSettingsFile(w.tree.At("home/set.txt"));
    ASSERT_EQ(read.steps.size(), 5u);
    EXPECT_EQ(read.steps[0].kind, SettingsStep::Exclude);
    EXPECT_EQ(U8(read.steps[0].value), "vendor/**");
    EXPECT_EQ(read.steps[1].kind, SettingsStep::Told);
    EXPECT_EQ(read.steps[2].kind, SettingsStep::Option);
    EXPECT_EQ(read.steps[2].option, SettingsStep::SkipIgnored);
    EXPECT_TRUE(read.steps[2].on);
    EXPECT_EQ(read.steps[3].kind, SettingsStep::WrongValue);
    EXPECT_NE(U8(read.steps[3].value).find("SkipIgnored:2"), std::string::npos)
        << U8(read.steps[3].value);
    EXPECT_EQ(read.steps[4].kind, SettingsStep::Omit);

    // Saved whole: the longer key is found again, not written twice.
    EXPECT_EQ(SettingsWithPairs(
                  "SkipIgnored:0\nExcludeDir:vendor/**\n", {}, { { KeySkipIgnored, true } }),
        "SkipIgnored:1\nExcludeDir:vendor/**\n");

    w.tree.Write("home/r/.gitignore", "*.log\n");
    w.tree.Write("home/r/a.log", "old text\n");
    w.tree.Write("home/r/a.txt", "old text\n");
    w.Go("c:\\r");
    EXPECT_EQ(w.tree.Read("home/r/a.log"), "new text\n"); // unticked: every file
    w.tree.Write("home/r/a.log", "old text\n");
    w.tree.Write("home/r/a.txt", "old text\n");
    Form1::ChkSkipIgnored->SetValue(true);
    EXPECT_EQ(w.Go("c:\\r"),
        Summary(1, 0, 1, 0) + "\r\n  1 file or folder ignored or excluded was not searched");
    EXPECT_EQ(w.tree.Read("home/r/a.log"), "old text\n");
    EXPECT_EQ(w.tree.Read("home/r/a.txt"), "new text\n");
}
