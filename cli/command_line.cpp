/*
 * Turns a command line into one run, preview, undo, redo or history listing, and gives its outcome
 * as text, diff or JSON Lines and an exit status. RunCommandLine parses into Options and passes
 * them to Main, which builds the pairs and paths into a RunRequest, hands it to Run and reports
 * from the RunRecord that comes back. PathsGiven turns host paths into the run's Windows paths and
 * back again for display. Mistakes in usage are thrown as UsageError and caught in RunCommandLine.
 * The stop token, the omit list and the file's exclude patterns are global, so the order of steps
 * in Main matters.
 */
#include "cli/command_line.h"

#include "batch/run.h"
#include "batch/run_observer.h"
#include "batch/run_record.h"
#include "batch/time_left.h"
#include "batch/walk_rules.h"
#include "batch/worker_policy.h"
#include "cli/unified_diff.h"
#include "engine/work_directory.h"
#include "files/instance_lock.h"
#include "files/paths.h"
#include "review/changes_list.h"
#include "review/run_history_text.h"
#include "settings/carica_default.h"
#include "settings/settings_file.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "text/errors.h"
#include "undo/run_history.h"
#include "undo/undo_store.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

const char Program[] = "tessaline-cli";

// Filled by RunCommandLine and passed on by reference, because PairsOf may still replace the mask
// with the one from the settings file.
struct Options {
    std::vector<std::string> operands;
    // When this is set, the operands are all paths; when it is empty, the first two are FIND and
    // REPLACE.
    std::string pairsFile;
    bool ignoreCase = false;
    bool wholeWord = false;
    bool first = false;
    bool regex = false;
    bool keepCase = false;
    std::string mask = "*.*";
    bool maskGiven = false; // -m given, over a settings file's FileMask
    std::vector<std::string> omit;
    bool hidden = false;
    std::vector<std::string> exclude;
    bool noIgnore = false;
    bool preview = false;
    bool filesWithChanges = false;
    bool json = false;
    bool interactive = false;
    // A single "-" stands for standard input.
    std::string filesFrom;
    bool null = false;
    // 0 means -j was not given, since the option's range begins at 1; the worker count is then
    // left alone.
    std::int32_t jobs = 0;
    bool noUndo = false;
    bool undo = false; // --undo, with or without its number
    std::uint64_t undoRun = 0; // 0: the newest run not undone
    bool redo = false;
    // Read only with --redo, and then never 0: RunNumberOf refuses a missing or zero number.
    std::uint64_t redoRun = 0;
    bool history = false;
    bool quiet = false;
    bool verbose = false;
    std::string color = "auto";
};

// The ways of calling it, instead of one line made from the options.
class Usages : public CLI::Formatter {
public:
    // Both arguments are ignored: the operands are declared as one list, so a generated line could
    // not show that --pairs, --undo and --history change what is expected.
    std::string make_usage(const CLI::App*, std::string) const override
    {
        return std::string("Usage: ") + Program + " [OPTION]... FIND REPLACE [PATH]...\n"
            + "       " + Program + " [OPTION]... --pairs FILE [PATH]...\n" + "       " + Program
            + " --undo [N] | --redo N\n" + "       " + Program + " --history [--json]\n\n";
    }
};

// A usage error: told with the way to the help, exit 64.
struct UsageError {
    std::string what;
};

// The text goes in as an argument and not as the format, so a percent sign in a path or message
// prints as it stands. It goes to standard error, which keeps standard output for the diff, the
// paths or the JSON.
void Tell(const std::string& what) { std::fprintf(stderr, "%s: %s\n", Program, what.c_str()); }

void TellOf(const std::string& path, const std::string& why)
{
    std::fprintf(stderr, "%s: %s: %s\n", Program, path.c_str(), why.c_str());
}

// Stop, pressed by an interrupt: the files in hand are finished.
StopToken gStop;

// A signal handler gets nothing but the signal's number, so the token has to be global. The
// handler just presses it; the run and the undo look at it themselves.
extern "C" void OnInterrupt(int) { gStop.Press(); }

// ---- Paths ----------------------------------------------------------------

// The elements of an absolute host path, ".." and "." taken out by their
// names: nothing is followed.
std::vector<std::string> ElementsOf(const std::string& given)
{
    // With the current folder at /home/u, "../x/./y" becomes home, x, y. As names alone are used,
    // "link/.." is the folder that holds the link, not the parent of what it points to.
    std::string path = given;
    if (path.empty() || path[0] != '/') {
        char buffer[4096];
        path = std::string(getcwd(buffer, sizeof buffer) ? buffer : "/") + "/" + path;
    }
    std::vector<std::string> elements;
    std::size_t from = 0;
    // The last element ends at path.size(), and from then becomes size + 1, which ends the loop.
    // Doubled and trailing slashes give empty elements, which are dropped below.
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string e = path.substr(from, slash - from);
        // A ".." at the root has nothing to take away and is dropped, as the system does with
        // "/..".
        if (e == "..") {
            if (!elements.empty())
                elements.pop_back();
        } else if (!e.empty() && e != ".")
            elements.push_back(e);
        from = slash + 1;
    }
    return elements;
}

// Joins the first count elements into an absolute path. A count of 0 gives "/", so the result is
// never empty.
std::string HostOf(const std::vector<std::string>& elements, std::size_t count)
{
    std::string host;
    for (std::size_t i = 0; i < count; ++i)
        host += "/" + elements[i];
    return host.empty() ? "/" : host;
}

// A path given, as the run names it and as it is shown.
struct GivenPath {
    std::string shown; // as given; empty for the current folder by default
    std::vector<std::string> elements;
    bool folder = false;
    // Empty until PathsGiven::Into fills it.
    Text windows;
};

// The run's paths: beneath one folder that holds them all, each a Windows
// path; and every path the run tells of, shown as it was given.
class PathsGiven {
public:
    // False where a name cannot be a path of the run, told.
    bool Add(const std::string& shown, bool byDefault)
    {
        GivenPath g;
        g.shown = byDefault ? std::string() : shown;
        g.elements = ElementsOf(shown);
        // The run's paths are Windows paths, where a backslash separates folders: a file named
        // "a\b" would be taken for b inside a.
        for (const std::string& e : g.elements)
            if (e.find('\\') != std::string::npos) {
                TellOf(shown, "a name holding a backslash is no path a run can take; left");
                return false;
            }
        struct stat st { };
        // lstat does not follow a link, so a link to a folder counts as no folder here, and so
        // does a path that does not exist. Neither is refused; both go to the run as single given
        // paths.
        g.folder
            = lstat(HostOf(g.elements, g.elements.size()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        given_.push_back(std::move(g));
        return true;
    }

    bool Empty() const { return given_.empty(); }

    // The request's directory and what it takes beneath it.
    void Into(RunRequest& request)
    {
        // Finds the longest run of leading elements that all given paths share. A folder may
        // itself be that base; anything else offers just the folder it lies in. For the files
        // /home/u/a/x.txt and /home/u/a/b/y.txt, own is 3 and then 4, and common ends at 3: home,
        // u, a. There must be at least one path, as base is dereferenced below; Main checks Empty
        // first.
        std::size_t common = std::size_t(-1);
        const std::vector<std::string>* base = nullptr;
        for (const GivenPath& g : given_) {
            const std::size_t own = g.folder ? g.elements.size() : g.elements.size() - 1;
            if (!base) {
                base = &g.elements;
                common = own;
                continue;
            }
            // The first path serves as the yardstick throughout. Since common can only shrink,
            // comparing each later path with the first is enough.
            std::size_t i = 0;
            while (i < common && i < own && (*base)[i] == g.elements[i])
                ++i;
            common = i;
        }
        Text root;
        if (!DrivePathOfHost(HostOf(*base, common), root))
            root = u"z:\\";
        // A drive's root already ends in a backslash, and other folders get one here, so that no
        // path is built with two in a row.
        const Text prefix = root.back() == u'\\' ? root : root + u"\\";
        for (GivenPath& g : given_) {
            Text w = prefix;
            // The prefix brings its own separator, so a backslash goes only before the second and
            // later elements. In the example above, common is 3 and the second path adds "b", then
            // "\y.txt".
            for (std::size_t i = common; i < g.elements.size(); ++i)
                w += (i > common ? Text(u"\\") : Text()) + FromUtf8(g.elements[i]);
            // A folder that is itself the common base is named by the root alone, without the
            // trailing separator, so that Shown can compare for equality.
            g.windows = g.elements.size() == common ? root : w;
        }
        request.directory = root;
        // With given left empty, the run walks the directory itself. Two or more paths, or a
        // single file, are listed below instead.
        if (given_.size() == 1 && given_[0].folder)
            return; // the window's own walk
        for (const GivenPath& g : given_)
            request.given.push_back(g.windows);
    }

    // A path the run told of, as its given path shows it.
    std::string Shown(const Text& windows) const
    {
        // Needs Into to have run, as it compares with the windows paths filled there and reads
        // their last character. An exact match wins at once; otherwise the deepest given folder
        // holding the path does. With "src" and "src/lib" both given, a file in src/lib is shown
        // beneath "src/lib".
        const GivenPath* best = nullptr;
        std::size_t bestLength = 0;
        for (const GivenPath& g : given_) {
            if (windows == g.windows)
                return g.shown.empty() ? std::string(".") : g.shown;
            // The separator belongs to the comparison: without it, a given folder "ab" would also
            // claim files of a folder "abc".
            const Text inside = g.windows.back() == u'\\' ? g.windows : g.windows + u"\\";
            if (g.folder && windows.compare(0, inside.size(), inside) == 0
                && inside.size() > bestLength) {
                best = &g;
                bestLength = inside.size();
            }
        }
        // Beneath none of the given paths: shown as a full host path, or as nothing when the run
        // named no path.
        if (!best)
            return windows.empty() ? std::string() : HostPathOf(windows);
        std::string rest = ToUtf8(TextView(windows).substr(bestLength));
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        // The current folder taken by default has no text of its own, so its files are shown as
        // plain relative names, without "./".
        if (best->shown.empty())
            return rest;
        std::string head = best->shown;
        // "src//" and "src" both give "src/a.c". A lone "/" is kept by the size test and handled
        // below, so that it does not turn into "//a.c".
        while (head.size() > 1 && head.back() == '/')
            head.pop_back();
        return head == "/" ? head + rest : head + "/" + rest;
    }

private:
    std::vector<GivenPath> given_;
};

// ---- The run --------------------------------------------------------------

// What the run tells as it goes: nothing but what cannot wait, and a
// progress line on a terminal.
class CliObserver final : public RunObserver {
public:
    explicit CliObserver(bool progress)
        : progress_(progress)
        , start_(std::chrono::steady_clock::now())
    {
    }
    void DirCollected(std::int64_t dirDone, const Text&) override
    {
        dirs_ = dirDone;
        Progress(false);
    }
    void CollectionDone() override { }
    // The total is known from here on, and Progress changes from counting folders to counting
    // files.
    void FilesFound(std::int64_t found) override { found_ = found; }
    void FileDone(std::int64_t fileDone) override
    {
        files_ = fileDone;
        Progress(false);
    }
    void Doing(const Text&) override { }
    void ShowMessage() override { }
    // The leading :: is needed: inside the class, the plain name finds this member, which takes a
    // Text and not a std::string.
    void Tell(const Text& prompt) override { ::Tell(ToUtf8(prompt)); }
    void TakeStopInput() override { }
    // The progress line is cleared first, so that whatever is told after the run starts on a clean
    // line. The record is moved out of the run's hands into the observer, where Run picks it up.
    void Finished(RunRecord& run) override
    {
        Progress(true);
        record = std::move(run);
    }
    RunRecord record;

private:
    // Shown once the run has lasted half a second, about ten times a second,
    // and cleared at its end.
    void Progress(bool end)
    {
        if (!progress_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (end) {
            // The clearing sequence is written only if a line was ever shown, so a short run
            // leaves nothing on the terminal.
            if (shown_)
                std::fputs("\r\x1b[K", stderr);
            return;
        }
        // Apart from sparing the terminal, the first test makes seconds at least 0.5 further down,
        // so the rate is never divided by zero.
        if (now - start_ < std::chrono::milliseconds(500)
            || now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // Still negative while the folders are being collected: there is no total yet to measure
        // against or to estimate the time left from.
        if (found_ < 0) {
            std::fprintf(stderr, "\r\x1b[K%lld folders found", static_cast<long long>(dirs_));
            return;
        }
        const std::string left = ToUtf8(TimeLeftText(files_, found_, seconds));
        std::fprintf(stderr, "\r\x1b[K%lld of %lld files, %.1f MB/s%s%s",
            static_cast<long long>(files_), static_cast<long long>(found_),
            double(BytesRead()) / 1e6 / seconds, left.empty() ? "" : ", ", left.c_str());
    }
    // What the process has read so far, from the kernel's own count: the
    // run tells files, not their sizes.
    static std::uint64_t BytesRead()
    {
        // The rchar entry stands first in this file, so one fscanf from its start finds it. If the
        // file cannot be opened or read that way, the count is 0 and the line shows 0.0 MB/s.
        std::FILE* io = std::fopen("/proc/self/io", "r");
        if (!io)
            return 0;
        unsigned long long bytes = 0;
        if (std::fscanf(io, "rchar: %llu", &bytes) != 1)
            bytes = 0;
        std::fclose(io);
        return bytes;
    }
    const bool progress_;
    const std::chrono::steady_clock::time_point start_;
    // Starts at the clock's zero point, so that the first line is held back by the half second
    // alone.
    std::chrono::steady_clock::time_point last_;
    bool shown_ = false;
    std::int64_t dirs_ = 0;
    // -1 means not yet known; 0 is a real total.
    std::int64_t found_ = -1;
    std::int64_t files_ = 0;
};

// Hands the request to RunTree and returns the record its observer was given in Finished. Main and
// NewSelves both start their runs here.
RunRecord Run(const RunRequest& request, bool progress)
{
    CliObserver observer(progress);
    RunTree(request, observer);
    // A member of a local object is not moved by a plain return, so std::move spares copying the
    // whole record.
    return std::move(observer.record);
}

// ---- Reading files whole --------------------------------------------------

bool ReadWhole(int fd, std::string& bytes)
{
    // Appends to bytes without clearing it first, so callers pass an empty string. After a
    // failure, bytes holds whatever was read up to then.
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal such as the interrupt caught by OnInterrupt can break off a read before it has
        // data. That is no failure, and the read is made again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        bytes.append(buffer, std::size_t(n));
    }
}

bool ReadHostFile(const std::string& host, std::string& bytes)
{
    // O_NOFOLLOW refuses a path whose last element is a symbolic link; links among the folders
    // above it are still followed.
    const int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool good = ReadWhole(fd, bytes);
    close(fd);
    return good;
}

bool WriteHostFile(const std::string& host, const std::string& bytes)
{
    // O_EXCL makes this fail if the name exists, so nothing is ever overwritten, and mode 0600
    // keeps the contents to the user, whatever the original file allowed.
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered, so the loop goes on from where the last one
        // ended.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(fd) == 0;
}

// ---- The preview's new bytes ----------------------------------------------

// What a run would write of each file a preview found would change: the
// run itself, over a private copy of each, keeping nothing for Undo. The
// copies go with it.
class NewSelves {
public:
    // Copies each changed file into a scratch folder, runs the same pairs over the copies, and
    // notes which of them were changed and why others were left. Failing to set up the scratch
    // folder is not thrown: Made is then false for every index, and Main reports those files as
    // not made.
    NewSelves(const RunRecord& preview, const RunRequest& asked, bool keepForUndo)
    {
        char pattern[] = "/tmp/tessaline-cli.XXXXXX";
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only if it is an absolute path, since the copies are later looked up by
        // absolute host path.
        std::string base = tmp && tmp[0] == '/' ? std::string(tmp) + "/tessaline-cli.XXXXXX"
                                                : std::string(pattern);
        // mkdtemp writes the chosen name over the X characters in base itself, so after this line
        // base is the folder's real name.
        if (!mkdtemp(base.data()))
            return;
        scratch_ = base;
        // size_t(-1) marks a change that has no copy. Both lists run parallel to preview.changes.
        copyOf_.assign(preview.changes.size(), std::size_t(-1));
        made_.assign(preview.changes.size(), false);
        Text root;
        if (!DrivePathOfHost(scratch_, root))
            return;
        // Only the pairs are carried over from what was asked: the mask, the exclusions and the
        // ignore rules already had their say when the preview chose these files.
        RunRequest request;
        request.directory = root;
        request.mask = u"*.*";
        // A copy keeps its file's own name, which may be a hidden one if the preview was made with
        // --hidden.
        request.hidden = true;
        request.pairs = asked.pairs;
        for (std::size_t i = 0; i < preview.changes.size(); ++i) {
            const FileChange& change = preview.changes[i];
            std::string name = HostPathOf(change.path);
            std::string bytes;
            // A file that has gone or cannot be read since the preview is passed over here; it
            // stays not made.
            if (!ReadHostFile(name, bytes))
                continue;
            name = name.substr(name.rfind('/') + 1);
            // A folder of its own, named by the change's index, keeps two files with the same name
            // from different folders apart.
            const std::string dir = scratch_ + "/" + std::to_string(i);
            if (mkdir(dir.c_str(), 0700) != 0 || !WriteHostFile(dir + "/" + OldName, bytes)
                || !WriteHostFile(dir + "/" + name, bytes))
                continue;
            // The two tables point both ways. With three changes of which the second could not be
            // copied, copyOf_ is 0, -1, 1 and index_ is 0, 2.
            copyOf_[i] = copies_.size();
            copies_.push_back(dir + "/" + name);
            request.given.push_back(
                root + u"\\" + FromUtf8(std::to_string(i)) + u"\\" + FromUtf8(name));
            index_.push_back(i);
        }
        // Undo keeping is a setting of the whole process, not of the request. It is off for this
        // one run, so that the scratch copies do not enter the history, and is then set back to
        // what the caller asked for.
        SetUndoKeeping(false);
        const RunRecord written = Run(request, false);
        SetUndoKeeping(keepForUndo);
        // The run reports by path, not by position, so its results are matched to the copies by
        // host path. This relies on HostPathOf giving back the same string as was kept in copies_.
        std::unordered_map<std::string, std::size_t> copyOf;
        for (std::size_t c = 0; c < copies_.size(); ++c) {
            copyOf[copies_[c]] = c;
        }
        for (const FileChange& change : written.changes) {
            const auto c = copyOf.find(HostPathOf(change.path));
            if (c == copyOf.end())
                continue;
            // c->second counts copies, while callers ask by the index of the change; index_ turns
            // one into the other.
            made_[index_[c->second]] = true;
        }
        for (const RunFailure& failure : written.failures) {
            // A failure without a path belongs to no single copy and is not passed on.
            const auto c
                = failure.path.empty() ? copyOf.end() : copyOf.find(HostPathOf(failure.path));
            if (c != copyOf.end())
                why_.push_back({ index_[c->second], ToUtf8(failure.why) });
        }
    }
    ~NewSelves()
    {
        // rmdir takes only an empty folder, so the order is fixed: the two files, their numbered
        // folder, and the scratch folder last. The numbered folder goes by index_[c], as c falls
        // behind wherever a change was not copied.
        for (std::size_t c = 0; c < copies_.size(); ++c) {
            unlink(copies_[c].c_str());
            unlink((scratch_ + "/" + std::to_string(index_[c]) + "/" + OldName).c_str());
            rmdir((scratch_ + "/" + std::to_string(index_[c])).c_str());
        }
        // Empty when mkdtemp failed; there is nothing to remove then.
        if (!scratch_.empty())
            rmdir(scratch_.c_str());
    }
    // The bounds test also covers a constructor that returned before sizing the list.
    bool Made(std::size_t i) const { return i < made_.size() && made_[i]; }
    // The file's bytes as the preview's copy took them, and as the run wrote them.
    bool Bytes(std::size_t i, std::string& before, std::string& after) const
    {
        // To be asked only where Made(i) is true: otherwise the entry may be size_t(-1), which is
        // no index into copies_.
        const std::size_t c = copyOf_[i];
        return ReadHostFile(scratch_ + "/" + std::to_string(i) + "/" + OldName, before)
            && ReadHostFile(copies_[c], after);
    }
    // The index of a change in the preview, and the reason its copy was left.
    std::vector<std::pair<std::size_t, std::string>> why_;

private:
    std::string scratch_;
    std::vector<std::string> copies_;
    std::vector<std::size_t> index_;
    std::vector<std::size_t> copyOf_;
    std::vector<bool> made_;
    // Beside each copy, its bytes as they were: a hidden name, which the run
    // is not given.
    static constexpr const char* OldName = ".old";
};

// ---- Options --------------------------------------------------------------

// The ExcludeDir: patterns of the settings file given with --pairs, before
// those of --exclude.
std::vector<Text> excludedByFile;

// True if a line end stands anywhere in the text, not just if the text is one.
bool IsLineEnd(const Text& text) { return text.find_first_of(u"\r\n") != Text::npos; }

// The list is global and of fixed size, so the limit is tested before the write. Fragments from
// the command line and from the settings file share it: Main adds the first kind, then PairsOf the
// second, and the limit is on their sum.
void AddOmit(const Text& fragment)
{
    if (Modulo1::OmitCount >= Modulo1::MaxOmit)
        throw UsageError { "more than " + std::to_string(Modulo1::MaxOmit) + " --omit fragments" };
    Modulo1::strOmit[Modulo1::OmitCount++] = fragment;
}

// The pairs of the command line, or of the settings file given, with their
// options: the file's keys where the command line gives none.
std::vector<ReplacePair> PairsOf(Options& o, std::vector<std::string>& paths)
{
    std::vector<std::pair<Text, Text>> texts;
    // Options are settled in three layers: these defaults, then the file's steps, then the flags
    // of the command line.
    MatchOptions how { true, false, true };
    bool regex = false;
    if (o.pairsFile.empty()) {
        // Either none or just one was given, and the message names what is missing.
        if (o.operands.size() < 2)
            throw UsageError { o.operands.empty() ? "missing operands FIND and REPLACE"
                                                  : "missing operand REPLACE" };
        texts.push_back({ FromUtf8(o.operands[0]), FromUtf8(o.operands[1]) });
        // With nothing after REPLACE, this leaves paths empty, and Main then takes the current
        // folder.
        paths.assign(o.operands.begin() + 2, o.operands.end());
    } else {
        paths = o.operands;
        const std::string host = o.pairsFile[0] == '/'
            ? o.pairsFile
            : HostOf(ElementsOf(o.pairsFile), ElementsOf(o.pairsFile).size());
        // stat follows links, so a link to a settings file will do, but a folder or a device will
        // not.
        struct stat st { };
        if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw UsageError { "--pairs " + o.pairsFile + ": no such settings file" };
        const DefaultSettings settings = ReadSettingsFile(host);
        Modulo1::strCodePage = settings.codePage;
        ApplyUndoBudget(settings);
        // The steps are taken in the order of the file, so where a key that holds a single value
        // is repeated, the last one counts.
        for (const SettingsStep& step : settings.steps) {
            switch (step.kind) {
            case SettingsStep::Pair: {
                const PairTexts pair = CutPairEntry(step.value, u" | ");
                texts.push_back({ TrimBlanks(pair.find), TrimBlanks(pair.replace) });
                break;
            }
            // The chain of conditions below picks the variable itself, and step.on is then
            // assigned to it. Whatever is not named in the chain ends at allInLine, so a new kind
            // of option needs an arm of its own there.
            case SettingsStep::Option:
                if (step.option == SettingsStep::SkipIgnored)
                    break; // the window's: the command line has --no-ignore
                (step.option == SettingsStep::MatchCase          ? how.matchCase
                        : step.option == SettingsStep::WholeWord ? how.wholeWord
                        : step.option == SettingsStep::Regex     ? regex
                        : step.option == SettingsStep::KeepCase  ? how.keepCase
                                                                 : how.allInLine)
                    = step.on;
                break;
            case SettingsStep::Omit:
                AddOmit(step.value);
                break;
            case SettingsStep::Mask:
                // A mask given with -m wins over the file's, even if it is the same as the
                // default.
                if (!o.maskGiven)
                    o.mask = ToUtf8(step.value);
                break;
            case SettingsStep::Exclude:
                excludedByFile.push_back(step.value);
                break;
            case SettingsStep::Drive:
            case SettingsStep::Directory:
                break; // the paths come from the command line
            // A step that failed ends everything as a usage error, before any file is touched. The
            // kinds below are only told, and the reading goes on.
            case SettingsStep::Failed:
                throw UsageError { "--pairs " + o.pairsFile + ": " + ToUtf8(step.value) };
            case SettingsStep::WrongCode:
                TellOf(o.pairsFile, ToUtf8(WrongCodeText(step.value)));
                break;
            case SettingsStep::WrongValue:
            case SettingsStep::Told:
                TellOf(o.pairsFile, ToUtf8(step.value));
                break;
            }
        }
    }
    // Each flag moves its option one way only. A file that asks for whole words cannot be
    // overruled from the command line, as there is no flag for the opposite.
    if (o.ignoreCase)
        how.matchCase = false;
    if (o.wholeWord)
        how.wholeWord = true;
    if (o.first)
        how.allInLine = false;
    if (o.regex)
        regex = true;
    if (o.keepCase)
        how.keepCase = true;
    std::vector<ReplacePair> pairs;
    for (const auto& [find, replace] : texts) {
        if (IsLineEnd(find) || IsLineEnd(replace))
            throw UsageError { "a find or replace text cannot hold a line end" };
        // An empty find text is a mistake on the command line, but in a settings file the entry is
        // just skipped.
        if (find.empty()) {
            if (o.pairsFile.empty())
                throw UsageError { "the find text is empty" };
            continue;
        }
        // A pattern that does not compile: nothing is touched.
        Text error;
        std::optional<ReplacePair> pair = PairOf(find, replace, how, regex, error);
        if (!pair)
            throw UsageError { ToUtf8(error) };
        pairs.push_back(std::move(*pair));
    }
    // Reached only with --pairs: the two operands of the command line have either given a pair by
    // now or thrown.
    if (pairs.empty())
        throw UsageError { "--pairs " + o.pairsFile + " holds no pairs" };
    return pairs;
}

// The paths of --files-from, one a line or NUL-separated.
void ReadFilesFrom(const Options& o, std::vector<std::string>& paths)
{
    std::string bytes;
    if (o.filesFrom == "-") {
        if (!ReadWhole(0, bytes))
            throw UsageError { "--files-from -: standard input cannot be read" };
    } else if (!ReadHostFile(o.filesFrom, bytes)) {
        throw UsageError { "--files-from " + o.filesFrom + ": " + std::strerror(errno) };
    }
    // Names that hold a line feed need -0, as otherwise they are cut in two at it.
    const char cut = o.null ? '\0' : '\n';
    std::size_t from = 0;
    while (from < bytes.size()) {
        std::size_t end = bytes.find(cut, from);
        if (end == std::string::npos)
            end = bytes.size();
        // Empty entries are skipped and the last one needs no separator: "a", two line feeds and
        // "b" give the paths a and b.
        if (end > from)
            paths.push_back(bytes.substr(from, end - from));
        from = end + 1;
    }
}

// ---- Telling the outcome --------------------------------------------------

// What a run passes over by its rules, told with -v and never a failure.
bool IsPassedOver(const RunFailure& failure)
{
    // Main uses this twice: such a failure is told only with -v, and it does not count towards the
    // exit status.
    return failure.kind == ErrorKind::Binary || failure.kind == ErrorKind::OwnFolder;
}

std::string JsonOf(const nlohmann::ordered_json& value)
{
    // An indent of -1 keeps the object on one line, as JSON Lines needs. Host paths may hold bytes
    // that are not UTF-8; these are replaced, where the library's default would be to throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// How many stretches each changed line had replaced, as the marks keep them;
// a line whose marks are not kept counts one.
std::int64_t ReplacementsOf(const FileChange& change)
{
    // With one line of two marks, one line of none and three lines not kept, the count is 2 + 1 +
    // 3 = 6.
    std::int64_t n = 0;
    for (const LineMarks& line : MarksOf(change))
        n += std::int64_t(std::max<std::size_t>(line.after.size(), 1));
    return n + LinesNotKept(change);
}

// --interactive: each changed line asked on the terminal; what was not
// accepted is left out of the review that the Go takes.
bool AskOnTerminal(RunRecord& preview, const PathsGiven& paths, bool colour)
{
    // The terminal is opened by name, so the questions work even with standard input or output
    // redirected. Without one this returns false, which Main turns into a usage error.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        return false;
    // The answers are kept as checks made through this list on the preview's own record, from
    // which Main then takes the review.
    ChangesList list(preview);
    bool quit = false;
    for (std::size_t f = 0; f < list.FileCount(); ++f) {
        // After q the files not yet reached are unchecked, but what was accepted before it stays
        // accepted and is replaced.
        if (quit) {
            if (list.FileChecked(f))
                list.ToggleFile(f);
            continue;
        }
        const std::string path = paths.Shown(list.File(f).path);
        const ShownFile shown = list.LinesShown(f);
        // These three hold for one file and start afresh with the next: all accepts its remaining
        // lines unasked, none refuses them, and refused notes that at least one line was turned
        // down.
        bool all = false;
        bool none = false;
        bool refused = false;
        for (const ShownChange& line : shown.lines) {
            if (all)
                continue;
            if (none || quit) {
                // Toggling flips the check, so the state is asked first; a line already unchecked
                // would otherwise be switched on.
                if (list.LineChecked(f, line.number))
                    list.ToggleLine(f, line.number);
                continue;
            }
            std::fprintf(tty, "%s%s:%lld%s\n", colour ? "\x1b[1m" : "", path.c_str(),
                static_cast<long long>(line.number), colour ? "\x1b[0m" : "");
            std::fprintf(tty, "%s-%s%s\n", colour ? "\x1b[31m" : "",
                ToUtf8(line.marked.before).c_str(), colour ? "\x1b[0m" : "");
            std::fprintf(tty, "%s+%s%s\n", colour ? "\x1b[32m" : "",
                ToUtf8(line.marked.after).c_str(), colour ? "\x1b[0m" : "");
            char answer = 0;
            for (;;) {
                std::fputs("Replace? [y,n,a,d,q] ", tty);
                std::fflush(tty);
                char buffer[64];
                // The end of input counts as q, so a terminal that goes away accepts nothing more
                // and the loop cannot run forever.
                if (!std::fgets(buffer, sizeof buffer, tty)) {
                    answer = 'q';
                    break;
                }
                // Only the first character counts, so "yes" is y. A bare Enter gives a line feed,
                // which is not among the answers, and the question is put again.
                answer = buffer[0];
                // strchr also finds the string's closing zero, hence the separate test for 0.
                if (std::strchr("ynadq", answer) && answer != 0)
                    break;
            }
            switch (answer) {
            case 'y':
                break;
            case 'a':
                all = true;
                break;
            case 'n':
            case 'd':
            case 'q':
                if (list.LinesCheckable(f) && list.LineChecked(f, line.number))
                    list.ToggleLine(f, line.number);
                // All three answers refuse this line. With n the next line is asked again, d also
                // refuses the rest of the file, and q everything after it.
                none = answer == 'd';
                quit = answer == 'q';
                refused = true;
                break;
            }
        }
        // Lines beyond those kept go with the file as a whole: a file left
        // with none of its own lines checked is left out.
        if (refused && !list.LinesCheckable(f) && list.FileChecked(f))
            list.ToggleFile(f);
    }
    std::fclose(tty);
    return true;
}

// ---- The history ----------------------------------------------------------

// A run's number, as --undo and --redo take it: 1 upward.
std::uint64_t RunNumberOf(const std::string& option, const std::string& given)
{
    std::uint64_t number = 0;
    // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so the
    // conversion cannot overflow.
    bool good = !given.empty() && given.size() <= 19;
    // Checked digit by digit because std::stoull would accept leading blanks, a sign, or other
    // text after the number.
    for (char c : given)
        good = good && c >= '0' && c <= '9';
    if (good)
        number = std::stoull(given);
    if (!good || number == 0)
        throw UsageError { option + " " + given
            + ": not the number of a run (--history lists them)" };
    return number;
}

// One line a run, newest first, each beginning with its number; with
// --json, one object a run. Nothing kept: nothing printed, exit 1.
int History(const Options& o)
{
    const std::vector<RunAbout> runs = ListRuns();
    // Numbers are set flush right in at least three columns: 9 and 12 are shown as "  9" and "
    // 12".
    std::size_t width = 3;
    for (const RunAbout& run : runs)
        width = std::max(width, std::to_string(run.number).size());
    for (const RunAbout& run : runs) {
        if (o.json) {
            nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
            for (const auto& [find, replace] : run.pairs)
                pairs.push_back({ { "find", ToUtf8(find) }, { "replace", ToUtf8(replace) } });
            nlohmann::ordered_json options = nlohmann::ordered_json::array();
            for (const Text& option : run.options)
                options.push_back(ToUtf8(option));
            // A damaged run has no time to show, so "when" is null; "why" is null where there is
            // no reason to give. The keys are there in either case.
            std::cout << JsonOf({ { "number", run.number },
                { "when",
                    run.damaged ? nullptr
                                : nlohmann::ordered_json(ToUtf8(RunTimeText(run.madeAt))) },
                { "folder", ToUtf8(RunFolderText(run)) }, { "mask", ToUtf8(run.mask) },
                { "files", run.filesChanged }, { "bytes", run.bytesKept }, { "pairs", pairs },
                { "options", options }, { "undone", run.undone }, { "damaged", run.damaged },
                { "why", run.why.empty() ? nullptr : nlohmann::ordered_json(ToUtf8(run.why)) } })
                      << '\n';
            continue;
        }
        std::string number = std::to_string(run.number);
        std::string line = std::string(width - number.size(), ' ') + number + "  ";
        if (run.damaged)
            line += "damaged: " + ToUtf8(run.why);
        else
            line += ToUtf8(RunTimeText(run.madeAt)) + "  " + ToUtf8(RunFolderText(run)) + "  "
                + ToUtf8(RunFilesText(run)) + "  " + ToUtf8(RunPairsText(run))
                + (run.undone ? "  undone" : "");
        std::cout << line << '\n';
    }
    std::cout.flush();
    // Listing at least one run gives the same status as a changed file, although nothing is
    // changed here.
    return runs.empty() ? ExitStatus::NothingMatched : ExitStatus::Changed;
}

// What an undo step names: a file's host path, else what the store named
// ("run 9").
std::string StepShown(const UndoStep& step, const std::string& what)
{
    if (step.path.empty())
        return what;
    // Tells a drive path such as c:\a from any other text. The size is tested first, so that the
    // two characters can be read.
    if (step.path.size() >= 3 && step.path[1] == u':' && step.path[2] == u'\\') {
        try {
            return HostPathOf(step.path);
        } catch (const TessError&) {
            // A drive gone from the table: the path as the run showed it.
        }
    }
    return ToUtf8(step.path);
}

// Undo or Redo of a run of the history, whichever front made it; --undo
// without a number takes the newest run not undone, as ever the last.
int UndoOrRedo(const Options& o)
{
    const std::uint64_t number = o.redo ? o.redoRun : o.undoRun;
    // 0 can stand for "no number given" because RunNumberOf refuses a 0 that was typed.
    const bool last = !o.redo && number == 0;
    if (last && !UndoAvailable()) {
        Tell("nothing to undo");
        return ExitStatus::NothingMatched;
    }
    const std::string what = o.redo ? "redo" : "undo";
    std::int64_t restored = 0;
    bool left = false;
    // Called for each step of the undo or redo. It counts the files put back and notes whether
    // anything was left, and these two decide the exit status below.
    auto told = [&](const UndoStep& step) {
        switch (step.kind) {
        case UndoStep::Restored:
            ++restored;
            if (o.verbose)
                TellOf(StepShown(step, what), o.redo ? "put back" : "restored");
            break;
        // Neither counted nor told, so a run made of nothing but such steps ends as nothing
        // matched.
        case UndoStep::NeverReplaced:
            break;
        // Told even without -v, but it does not make the outcome a failure, unlike the default
        // case.
        case UndoStep::Noted:
            TellOf(StepShown(step, what), ToUtf8(step.why));
            break;
        default:
            left = true;
            TellOf(StepShown(step, what), ToUtf8(step.why));
            break;
        }
    };
    const auto stop = [] { return gStop.Pressed(); };
    const bool whole = last ? UndoLastRun(stop, told)
        : o.redo            ? RedoRun(number, stop, told)
                            : UndoRun(number, stop, told);
    // A stop gets its own message, saying that the same command will finish the job. Both ways of
    // being incomplete set left.
    if (!whole && gStop.Pressed()) {
        Tell(o.redo ? "redo stopped; redo again puts back the others"
                    : "undo stopped; undo again restores the others");
        left = true;
    } else if (!whole) {
        left = true;
    }
    if (o.verbose)
        Tell(std::to_string(restored)
            + (o.redo      ? " files put back as run " + std::to_string(number) + " left them"
                    : last ? std::string(" files restored as they were before the last run")
                           : " files restored as they were before run " + std::to_string(number)));
    // Anything left outranks what was restored: nine files put back and one left still give the
    // status for left.
    if (left)
        return ExitStatus::Left;
    return restored > 0 ? ExitStatus::Changed : ExitStatus::NothingMatched;
}

// Checks how the options go together, reads the pairs and paths, and only then takes the lock, so
// a usage error among these is told even while another copy runs. Undo and redo leave after the
// lock; a normal run goes on to prepare the work directory, run and report.
int Main(Options& o)
{
    const bool ofHistory = o.undo || o.redo || o.history;
    if (int(o.undo) + int(o.redo) + int(o.history) > 1)
        throw UsageError { "--undo, --redo and --history cannot be given together" };
    if (ofHistory) {
        const char* option = o.undo ? "--undo" : o.redo ? "--redo" : "--history";
        if (!o.operands.empty() || !o.pairsFile.empty() || !o.filesFrom.empty())
            throw UsageError { std::string(option) + " takes no operands" };
    } else {
        if (o.json && o.filesWithChanges)
            throw UsageError { "--json and -l cannot be given together" };
        if (o.interactive && (o.preview || o.json))
            throw UsageError { "--interactive cannot be given with -n or --json" };
        if (o.mask.empty() || o.mask.find_first_of("\\/") != std::string::npos)
            throw UsageError { "--mask " + o.mask + ": a mask names no folder" };
        // Before PairsOf, so the command line's fragments take their places in the shared list
        // ahead of the file's.
        for (const std::string& fragment : o.omit)
            AddOmit(FromUtf8(fragment));
        if (o.null && o.filesFrom.empty())
            throw UsageError { "-0 goes with --files-from" };
    }
    std::vector<std::string> operands;
    std::vector<ReplacePair> pairs;
    // The history's budget: the settings file's, where --pairs gives one.
    SetUndoBudget(0, 0);
    if (!ofHistory)
        pairs = PairsOf(o, operands);
    if (!o.filesFrom.empty())
        ReadFilesFrom(o, operands);

    // The history only reads the store: told while another copy runs.
    if (o.history)
        return History(o);
    // Two copies would share the work file.
    if (!LockProgramInstance()) {
        Tell("Tessaline is already running. Only one copy can run at a time.");
        return ExitStatus::Left;
    }
    // Set before both the undo and the run, as both watch gStop.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    if (o.undo || o.redo)
        return UndoOrRedo(o);
    try {
        PrepareWorkDirectory();
    } catch (const TessError& e) {
        Tell(ToUtf8(e.Description));
        return ExitStatus::Left;
    }
    RemoveRunsLeftAside();
    // The range check on -j refuses 0, so 0 here means not given, and the worker count is not
    // touched.
    if (o.jobs > 0)
        SetWorkerCount(o.jobs);
    SetUndoKeeping(!o.noUndo);

    PathsGiven paths;
    bool badPath = false;
    // An empty --files-from list must not fall back to the current folder: a search that found no
    // files would then change everything beneath it.
    if (operands.empty() && o.filesFrom.empty())
        paths.Add(".", true);
    // Add stands first in the condition on purpose: with badPath in front, the first bad path
    // would stop all later ones from being added.
    for (const std::string& p : operands)
        badPath = !paths.Add(p, false) || badPath;
    // An empty list of names is nothing matched; names that were all refused count as left.
    if (paths.Empty()) {
        if (!o.filesFrom.empty() && !badPath)
            return ExitStatus::NothingMatched;
        return ExitStatus::Left;
    }
    RunRequest request;
    // Also fills the Windows paths that Shown needs, so it comes before anything is reported.
    paths.Into(request);
    request.mask = FromUtf8(o.mask);
    request.hidden = o.hidden;
    request.skipIgnored = !o.noIgnore;
    // The file's patterns go in first and those of --exclude after them.
    request.excluded = excludedByFile;
    for (const std::string& glob : o.exclude)
        request.excluded.push_back(FromUtf8(glob));
    request.pairs = pairs;
    request.stop = &gStop;
    // Colour depends on standard output, where the diff goes, and progress on standard error. With
    // the diff piped to a file, the progress line is still shown.
    const bool colour = o.color == "always" || (o.color == "auto" && isatty(1));
    const bool progress = !o.quiet && isatty(2);
    const auto start = std::chrono::steady_clock::now();

    // Asking needs to know the changes first, so --interactive makes a preview and then a second,
    // writing run.
    request.preview = o.preview || o.interactive;
    RunRecord run = Run(request, progress);
    // Declared out here because request keeps a pointer to it, and request is used beyond the
    // block below.
    std::optional<RunReview> review;
    if (o.interactive && !run.changes.empty()) {
        if (!AskOnTerminal(run, paths, colour))
            throw UsageError { "--interactive needs a terminal" };
        review.emplace(ReviewOf(run));
        request.preview = false;
        request.review = &*review;
        // The second run's record replaces the preview's, so everything reported below is what was
        // really written.
        run = Run(request, progress);
    }

    // A copy, because the preview may add failures of its own to those the run reported.
    std::vector<RunFailure> failures = run.failures;
    std::int64_t left = 0;
    if (run.preview && !o.json && !o.filesWithChanges && !run.changes.empty()) {
        // Made once for all the changes; its scratch files last until the end of this block, and
        // the diffs are read from them one by one.
        const NewSelves selves(run, request, !o.noUndo);
        for (std::size_t i = 0; i < run.changes.size(); ++i) {
            const std::string shown = paths.Shown(run.changes[i].path);
            // The preview found a change, but the run over the copy did not make it. Any reason
            // the run gave is passed on; otherwise a general one is told, so the file never goes
            // missing silently.
            if (!selves.Made(i)) {
                bool told = false;
                for (const auto& [at, why] : selves.why_)
                    if (at == i) {
                        failures.push_back({ run.changes[i].path, FromUtf8(why) });
                        told = true;
                    }
                if (!told)
                    failures.push_back(
                        { run.changes[i].path, u"what a run would write of it could not be made" });
                continue;
            }
            std::string before;
            std::string after;
            if (!selves.Bytes(i, before, after)) {
                failures.push_back(
                    { run.changes[i].path, u"what a run would write of it could not be read" });
                continue;
            }
            // Each file's diff as it is made: the files are not held at once.
            std::cout << UnifiedDiff(shown, before, after, { colour });
        }
    }

    // Standard output: the diff, the paths, or the JSON lines.
    if (o.json) {
        for (const FileChange& change : run.changes)
            std::cout << JsonOf({ { "path", paths.Shown(change.path) }, { "status", "changed" },
                { "lines", change.linesChanged }, { "replacements", ReplacementsOf(change) },
                { "encoding", change.encoding.empty() ? "UTF-8" : ToUtf8(change.encoding) },
                { "why", nullptr } })
                      << '\n';
    }
    for (const RunFailure& failure : failures) {
        // A failure without a path has no place among the objects for files; it is told on
        // standard error below.
        if (failure.path.empty())
            continue;
        if (o.json)
            std::cout << JsonOf({ { "path", paths.Shown(failure.path) }, { "status", "left" },
                { "lines", 0 }, { "replacements", 0 }, { "encoding", nullptr },
                { "why", ToUtf8(failure.why) } })
                      << '\n';
    }
    if (o.filesWithChanges)
        for (const FileChange& change : run.changes)
            std::cout << paths.Shown(change.path) << '\n';

    // Standard error: what was left, and with -v what was passed over.
    for (const RunFailure& failure : failures) {
        if (IsPassedOver(failure) && !o.verbose)
            continue;
        // Only what should have changed counts here and so decides the exit status. Files passed
        // over by the rules do not, even when -v tells of them.
        if (!IsPassedOver(failure))
            ++left;
        if (failure.path.empty())
            Tell(ToUtf8(failure.why));
        else
            TellOf(paths.Shown(failure.path), ToUtf8(failure.why));
    }
    if (o.verbose) {
        for (const Text& dropped : run.runsDropped)
            Tell(ToUtf8(dropped));
        for (const RunNote& note : run.notes)
            TellOf(paths.Shown(note.path), ToUtf8(note.what));
        if (Modulo1::SkippedCount > 0)
            Tell(std::to_string(Modulo1::SkippedCount) + " files skipped due to the omit rules");
        const Text leftOut = WalkLeftOutText(run.leftOut);
        // The text is told line by line, so that each line starts with the program's name. The
        // step of 2 passes over the CR and LF; after the last line it puts from beyond the end,
        // which ends the loop.
        for (std::size_t from = 0; from < leftOut.size();) {
            std::size_t end = leftOut.find(u"\r\n", from);
            if (end == Text::npos)
                end = leftOut.size();
            Tell(ToUtf8(TextView(leftOut).substr(from, end - from)));
            from = end + 2;
        }
    }
    const std::int64_t changed = std::int64_t(run.changes.size());
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (o.json) {
        // Counts the "left" objects printed above, so the summary agrees with them. Files passed
        // over by the rules are among them, which left does not count.
        std::int64_t leftFiles = 0;
        for (const RunFailure& failure : failures)
            leftFiles += failure.path.empty() ? 0 : 1;
        std::cout << JsonOf({ { "type", "summary" },
            { "inspected", std::int64_t(run.FileDoneCount) }, { "changed", changed },
            { "left", leftFiles }, { "ignored", run.leftOut.versionControl + run.leftOut.ignored },
            { "seconds", seconds } })
                  << '\n';
    }
    if (o.verbose)
        Tell((run.stopped ? std::string("stopped: inspected ") : std::string("inspected "))
            + std::to_string(std::int64_t(run.FileDoneCount)) + " files; " + std::to_string(changed)
            + (run.preview ? " would change" : " changed"));
    // The results are sent out before the notes are written, so they are not held up behind that
    // step.
    std::cout.flush();

    // Kept with the undo store's record, for the window's Changes.
    if (!run.preview && changed > 0 && !o.noUndo) {
        // Stays empty if the store gave no reason of its own, and errno's text is told instead.
        // Failing to keep the notes does not change the exit status, as the files themselves are
        // written.
        Text refused;
        if (!KeepRunNotes(
                [&run](
                    const std::function<void(std::string_view)>& put) { WriteRunNotes(run, put); },
                &refused))
            Tell("the changes of this run were not kept for the window's Changes: "
                + (refused.empty() ? std::string(std::strerror(errno)) : ToUtf8(refused)));
    }
    // One file left, one bad path or a stop outranks any number of changed files, so a script can
    // rely on the status for a change to mean that nothing was left behind.
    if (left > 0 || badPath || run.stopped)
        return ExitStatus::Left;
    return changed > 0 ? ExitStatus::Changed : ExitStatus::NothingMatched;
}

} // namespace

int RunCommandLine(int argc, char** argv)
{
    // The options below are bound to this object by reference, so it has to outlive the parsing.
    Options o;
    CLI::App app { "Replaces FIND by REPLACE in the text files under each PATH (default: the "
                   "current folder), each file in its own encoding and line ends; binary files "
                   "are left. What a run changed can be put back with --undo.",
        Program };
    app.footer("Exit status: 0 a file changed (or would, with -n); 1 nothing matched; 2 a file "
               "that should have changed was left, or another copy runs; 64 a usage error.");
    app.formatter(std::make_shared<Usages>());
    app.get_formatter()->column_width(32);
    // All operands go into one list without a required number, because --pairs, --undo and
    // --history change what is expected; PairsOf and Main check them.
    app.add_option(
        "FIND REPLACE PATH", o.operands, "FIND REPLACE [PATH]...; with --pairs, PATH...");
    app.add_option(
           "--pairs", o.pairsFile, "the pairs and keys of a settings file in default.txt form")
        ->type_name("FILE");
    app.add_flag("-i,--ignore-case", o.ignoreCase, "case-blind matching");
    app.add_flag("-w,--whole-word", o.wholeWord, "whole words only");
    app.add_flag("--first", o.first, "only the first occurrence in a line");
    app.add_flag("-r,--regex", o.regex,
        "FIND is a regular expression; REPLACE takes $1..$9, ${name} and $$");
    app.add_flag(
        "--keep-case", o.keepCase, "the replacement takes the case shape of what it replaces");
    app.add_option("-m,--mask", o.mask, "the file mask, as the window's (default *.*)")
        ->type_name("MASK");
    // Without allow_extra_args(false), an option that fills a list goes on taking the words after
    // it, and "--omit x FIND REPLACE" would swallow the operands. The same goes for --exclude.
    app.add_option("--omit", o.omit, "leave files whose name holds FRAGMENT (repeatable)")
        ->type_name("FRAGMENT")
        ->allow_extra_args(false);
    app.add_flag("--hidden", o.hidden, "take hidden files too");
    app.add_option("--exclude", o.exclude,
           "leave out files and folders whose path or name matches GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    app.add_flag("--no-ignore", o.noIgnore,
        "take the files that .gitignore, .ignore and .git/info/exclude name too");
    app.add_flag("-n,--preview,--dry-run", o.preview,
        "write nothing; print a unified diff of what a run would write");
    app.add_option("--color", o.color, "colour the diff: auto, always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({ "auto", "always", "never" }));
    app.add_flag("-l,--files-with-changes", o.filesWithChanges,
        "print only the paths of the files changed (or that would change)");
    app.add_flag(
        "--json", o.json, "JSON Lines: one object per file changed or left, a summary last");
    app.add_flag("--interactive", o.interactive, "ask for each changed line on the terminal");
    app.add_option(
           "--files-from", o.filesFrom, "the files to consider, one a line (- for standard input)")
        ->type_name("FILE");
    app.add_flag("-0,--null", o.null, "--files-from names are NUL-separated");
    app.add_option("-j,--jobs", o.jobs, "workers")
        ->type_name("N")
        ->check(CLI::Range(1, MostWorkers));
    app.add_flag("--no-undo", o.noUndo, "keep nothing for Undo");
    // Taken as text, with no or one value: a bare --undo is allowed, and a wrong number gets
    // RunNumberOf's message, which points to --history.
    std::vector<std::string> undoGiven;
    app.add_option("--undo", undoGiven,
           "put back what run N changed (default: the newest run not undone), of either front")
        ->expected(0, 1)
        ->type_name("[N]");
    std::string redoGiven;
    app.add_option("--redo", redoGiven, "put back what undone run N had written")->type_name("N");
    app.add_flag("--history", o.history,
        "list the runs kept for Undo, newest first (with --json, as JSON Lines)");
    app.add_flag("-q,--quiet", o.quiet, "no progress");
    app.add_flag(
        "-v,--verbose", o.verbose, "tell binary files, files the rules leave, and a summary");
    try {
        app.parse(argc, argv);
        // Whether an option was given cannot be seen from its value: -m may repeat the default,
        // and --undo may have no number. The parser's count tells it, but only after parse.
        o.maskGiven = app.count("--mask") > 0;
        o.undo = app.count("--undo") > 0;
        o.redo = app.count("--redo") > 0;
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a kind of ParseError, so its handler has to stand before the
        // general one, or --help would end as a usage error.
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        Tell(e.what());
        std::fprintf(stderr, "Try '%s --help' for more information.\n", Program);
        return ExitStatus::Usage;
    }
    try {
        // A bare --undo may leave the list empty or holding an empty text. Either way undoRun
        // stays 0, which means the newest run not undone.
        if (!undoGiven.empty() && !undoGiven[0].empty())
            o.undoRun = RunNumberOf("--undo", undoGiven[0]);
        if (o.redo)
            o.redoRun = RunNumberOf("--redo", redoGiven);
        return Main(o);
    } catch (const UsageError& e) {
        // Mistakes the parser cannot see, thrown by Main and what it calls, end here the same way
        // as its own: the message, the pointer to the help, and the usage status.
        Tell(e.what);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", Program);
        return ExitStatus::Usage;
    } catch (const TessError& e) {
        // An error of the program's own that nothing nearer caught is told as one line, and the
        // outcome counts as left.
        Tell(ToUtf8(e.Description));
        return ExitStatus::Left;
    }
}
