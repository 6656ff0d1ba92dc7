// Times the changes window over a preview's record of many files, on the
// real window offscreen: its opening, and one key in its filter, once for a
// text that paths hold and once for one that only the files' lines hold.
// The files are written to a temporary directory, so that the filter reads
// real lines.
#include "bench/record_bytes.h"
#include "controls/controls.h"
#include "engine/file_change.h"
#include "files/paths.h"
#include "qt/changes_window.h"
#include "text/text.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const char* const UsageText = R"(usage: changes_window_bench [--files N] [--keep DIR]
  Writes N files (200000) of one changed line each, makes a preview's record
  of them (pair old -> new), opens the changes window on it offscreen and
  times: the opening (until the list is painted), a key in the filter that
  paths hold ("7"), and one that only the lines hold ("w", in "new"); each
  until the list is painted and until the filter has looked at every file.
  Prints the record's own bytes and what the window added to the RSS.
)";

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Matches the key with its colon at the start of a line; strtol then skips the blanks and stops
// before the unit. Gives -1 when no line has the key.
long StatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0)
            return std::strtol(line.c_str() + want.size(), nullptr, 10);
    return -1;
}

// Builds the record by hand instead of running a preview, so that only the window is timed later.
// Each file is written first and then described, and the record's c:\t paths lead to these files
// once Main has set drive c: to `home`.
std::shared_ptr<RunRecord> MakeRecord(const fs::path& home, long files)
{
    auto run = std::make_shared<RunRecord>();
    run->preview = true;
    run->directory = u"c:\\t";
    run->mask = u"*.htm";
    run->pairs.push_back({ FoldText(u"old"), u"new", {}, nullptr, u"old" });
    const std::string content = "an old line\nkeep\n";
    for (long i = 0; i < files; ++i) {
        char dir[24];
        char name[32];
        // A thousand files go to each directory: file 12345 becomes d012\f012345.htm.
        std::snprintf(dir, sizeof dir, "d%03ld", i / 1000);
        std::snprintf(name, sizeof name, "f%06ld.htm", i);
        const fs::path at = home / "t" / dir;
        // The first file of each thousand makes the directory for the rest, so the loop has to run
        // in order.
        if (i % 1000 == 0)
            fs::create_directories(at);
        const std::string host = (at / name).string();
        {
            // The inner block closes the stream, and so puts the bytes on disk, before stat takes
            // the size and times for the stamp.
            std::ofstream out(host, std::ios::binary);
            out << content;
            if (!out)
                throw std::runtime_error("cannot write " + host);
        }
        struct stat st { };
        if (stat(host.c_str(), &st) != 0)
            throw std::runtime_error("cannot stat " + host);
        FileChange change;
        change.path = u"c:\\t\\" + FromUtf8(dir) + u"\\" + FromUtf8(name);
        change.stamp = StampOf(st);
        // In "an old line" the find text covers offsets 3 to 6, the end excluded; "new" is just as
        // long, so the range is the same on both sides.
        AddMarks(change, LineMarks { 1, { { 3, 6 } }, { { 3, 6 } } });
        run->changes.push_back(std::move(change));
    }
    run->FileDoneCount = float(files);
    run->summary = u"Preview: " + NumberText(double(files)) + u" files would change";
    return run;
}

// The window is looked up among the visible top-level ones by its object name; null tells Main
// that none opened.
QWidget* ChangesTop()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("Changes") && top->isVisible())
            return top;
    return nullptr;
}

// Whether the window is still looking through files for its filter.
bool Looking(QWidget* window)
{
    // A missing label counts as not looking, so a loop waiting on this ends instead of running for
    // ever.
    const auto* label = window->findChild<QLabel*>(QStringLiteral("ChangesLooking"));
    return label && label->isVisible();
}

// Paints the list now, as the window would after the step timed: its
// layout first, with no other event taken.
void Painted(QTreeView* tree) { tree->viewport()->repaint(); }

// Times one key from an idle, empty filter: whatever the key before left running is waited for and
// painted before the clock starts. Two times come out, the first paint after the key and the paint
// once all files were looked at.
void TimeKey(QWidget* window, QTreeView* tree, char key)
{
    auto* filter = window->findChild<QLineEdit*>(QStringLiteral("ChangesFilter"));
    filter->clear();
    while (Looking(window))
        QApplication::processEvents();
    Painted(tree);
    filter->setFocus();
    const auto t0 = std::chrono::steady_clock::now();
    // For letters and digits the key code is the upper-case character, while the text carries the
    // character typed: 'w' is sent as Qt::Key_W with the text "w".
    QKeyEvent press(
        QEvent::KeyPress, int(QChar(key).toUpper().unicode()), Qt::NoModifier, QString(QChar(key)));
    // sendEvent returns only after the filter has handled the key, so that work lies inside the
    // first time.
    QApplication::sendEvent(filter, &press);
    Painted(tree);
    const double shown = Since(t0);
    // The rest between the window's events: the longest step is how long
    // the window does not answer.
    double longest = 0;
    while (Looking(window)) {
        const auto s0 = std::chrono::steady_clock::now();
        QApplication::processEvents(QEventLoop::AllEvents);
        // Each round of events is timed by itself and the largest kept: rounds of 0.01, 0.20 and
        // 0.05 s report 0.20 s.
        longest = std::max(longest, Since(s0));
    }
    // Painted once more, so that the whole time includes showing the final rows.
    Painted(tree);
    const double whole = Since(t0);
    std::printf("filter key \"%c\": list painted after %.3f s; every file looked at after %.3f "
                "s, the window answering within %.3f s meanwhile; %d rows\n",
        key, shown, whole, longest, tree->model()->rowCount());
}

int Main(int argc, char** argv)
{
    long files = 200000;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files" && i + 1 < argc)
            files = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else {
            // An option without its value also lands here, since the tests above need a following
            // argument. Only --help counts as success.
            std::fputs(UsageText, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    // strtol gives 0 for text without leading digits, so this refuses such a value too.
    if (files < 1) {
        std::fputs(UsageText, stderr);
        return 2;
    }
    // Has to be set before the QApplication is made, which picks its platform then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaline-changes-XXXXXX";
    if (!keep.empty())
        root = keep;
    else if (!mkdtemp(root.data()))
        throw std::runtime_error("mkdtemp " + root + ": " + std::strerror(errno));
    const fs::path home = fs::path(root) / "home";
    fs::create_directories(home);
    // Both variables are set before any window is made, so that lookups through them end in the
    // benchmark's directory and not in the user's home.
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    SetDriveRoot(u'c', home.string());
    SetMessageSink(
        [](const Text& prompt, const Text&) { std::printf("box: %s\n", ToUtf8(prompt).c_str()); });

    auto t0 = std::chrono::steady_clock::now();
    const std::shared_ptr<RunRecord> run = MakeRecord(home, files);
    std::printf("%ld files written and recorded in %.1f s; the record's own bytes: %.1f MB\n",
        files, Since(t0), double(RecordBytes(*run)) / 1e6);

    // QApplication keeps a reference to this count, so it must live as long as `app`. A count of 1
    // hides the benchmark's own options from Qt.
    int qargc = 1;
    QApplication app(qargc, argv);
    QWidget main;
    main.resize(640, 480);
    main.show();
    QApplication::processEvents();
    // Read once a plain window is up, so that Qt's start-up memory stays out of the increases
    // printed below.
    const long rssBefore = StatusKb("VmRSS");
    t0 = std::chrono::steady_clock::now();
    ShowChangesWindow(&main, run);
    QApplication::processEvents();
    QWidget* window = ChangesTop();
    if (!window)
        throw std::runtime_error("no changes window came");
    auto* tree = window->findChild<QTreeView*>(QStringLiteral("ChangesTree"));
    // Forces the paint, so that the opening time ends with a visible list and not merely a made
    // window.
    Painted(tree);
    const double open = Since(t0);
    const long rssOpen = StatusKb("VmRSS");
    std::printf("open: list of %d rows painted after %.3f s; RSS +%.1f MB\n",
        tree->model()->rowCount(), open, double(rssOpen - rssBefore) / 1024);
    TimeKey(window, tree, '7');
    TimeKey(window, tree, 'w');
    // VmHWM is the peak since the process began, the writing of the files included, whereas the
    // RSS figure is relative to the reading before the opening.
    std::printf("RSS +%.1f MB after the filters, peak %.1f MB\n",
        double(StatusKb("VmRSS") - rssBefore) / 1024, double(StatusKb("VmHWM")) / 1024);
    // The window is closed and its events are handled while the files still exist; the removal
    // comes after.
    window->close();
    QApplication::processEvents();
    if (keep.empty()) {
        // With an error code a failed removal throws nothing, so it does not turn a finished
        // measurement into an error.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "changes_window_bench: %s\n", e.what());
        return 1;
    }
}
