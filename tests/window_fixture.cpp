#include "tests/window_fixture.h"

#include "batch/rewrite_pool.h"
#include "controls/controls.h"
#include "controls/form_controls.h"
#include "state/modulo1.h"
#include "ui/form1.h"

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
    if (load)
        Form1::Form_Load();
}
