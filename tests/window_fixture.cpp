/*
 * Sets up a test's process-wide state and turns results into plain strings to compare. The
 * FormFixture constructor enters the test tree's home directory, resets the shared state and
 * routes message boxes and program end into its own fields; the destructor undoes the hooks,
 * worker count and directory. WindowFixture builds on that by creating the form, so the form
 * starts from the reset state.
 */
#include "tests/window_fixture.h"

#include "batch/rewrite_pool.h"
#include "controls/controls.h"
#include "controls/form_controls.h"
#include "state/modulo1.h"
#include "ui/form1.h"
#include "undo/undo_store.h"

FormFixture::FormFixture(
    const std::string& settings, bool writeSettings, std::function<bool()> windowShown)
{
    before = std::filesystem::current_path();
    std::filesystem::current_path(tree.home);
    if (writeSettings)
        tree.Write("home/default.txt", settings);
    Modulo1::ResetSharedState();
    // One worker unless a test asks for more: the order of reads is then fixed.
    SetWorkerCount(1);
    // windowShown runs as each message arrives, so a box records the window's state at that
    // moment. The sink holds this, so it must be cleared before the fixture goes.
    SetMessageSink([this, windowShown](const Text& text, const Text& title) {
        boxes.push_back({ U8(text), U8(title), windowShown() });
    });
    SetEndProgram([this] { ended = true; });
}

FormFixture::~FormFixture()
{
    SetMessageSink(nullptr);
    SetEndProgram(nullptr);
    SetWorkerCount(0);
    std::filesystem::current_path(before);
}

std::vector<std::string> FormFixture::BoxTexts() const
{
    std::vector<std::string> texts;
    for (const Box& b : boxes)
        texts.push_back(b.text);
    return texts;
}

std::vector<std::string> FormFixture::BoxTextsFromRoot() const
{
    std::vector<std::string> texts;
    // Works on a copy, so boxes keeps the real paths. Each pass replaces the first match left,
    // until none remains.
    for (Box b : boxes) {
        for (std::size_t at; (at = b.text.find(tree.root)) != std::string::npos;)
            b.text.replace(at, tree.root.size(), "ROOT");
        texts.push_back(b.text);
    }
    return texts;
}

std::map<std::string, std::string> FormFixture::FilesBelow(const std::string& relative) const
{
    FinishEmptying(); // a run before in the store goes after its next run
    std::map<std::string, std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(tree.At(relative)))
        if (e.is_regular_file()) {
            // The extra 1 drops the separator: with root /tmp/x, /tmp/x/home/a.txt becomes
            // home/a.txt.
            const std::string below = e.path().native().substr(tree.root.size() + 1);
            files[below] = tree.Read(below);
        }
    return files;
}

std::string Summary(int files, int dirs, int changed, int skipped)
{
    return "Inspected " + std::to_string(files) + " files, over " + std::to_string(dirs)
        + " directory \r\n  " + std::to_string(changed) + " files changed, "
        + std::to_string(skipped) + " files skipped due to rules.";
}

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". The piece must not be empty, or
// the search would not advance.
std::size_t Count(const std::string& text, const std::string& piece)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

std::vector<std::string> FormFixture::Pairs() const
{
    std::vector<std::string> items;
    for (std::int16_t i = 0; i < Form1::ListBox1->ListCount(); ++i)
        items.push_back(U8(Form1::ListBox1->List(i)));
    return items;
}

void FormFixture::ChooseDirectory(const std::string& windowsPath)
{
    Form1::Dir1->SetPath(T(windowsPath.c_str()));
}

// Plain controls have no screen to be on.
WindowFixture::WindowFixture(bool load, const std::string& settings, bool writeSettings)
    : FormFixture(settings, writeSettings, [] { return false; })
{
    form = CreatePlainForm1();
    // Without load, a test can arrange files or controls before calling Form_Load itself.
    if (load)
        Form1::Form_Load();
}
