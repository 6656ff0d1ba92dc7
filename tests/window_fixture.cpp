#include "tests/window_fixture.h"

#include "platform/controls.h"
#include "state/modulo1.h"
#include "ui/form1.h"

WindowFixture::WindowFixture(bool load, const std::string& settings, bool writeSettings)
{
    before = std::filesystem::current_path();
    std::filesystem::current_path(tree.home);
    if (writeSettings)
        tree.Write("home/default.txt", settings);
    Modulo1::ResetSharedState();
    SetMessageSink([this](const Text& text, const Text& title) {
        boxes.push_back({ U8(text), U8(title), form && form->window->isVisible() });
    });
    SetEndProgram([this] { ended = true; });
    form = CreateForm1();
    if (load)
        Form1::Form_Load();
}

WindowFixture::~WindowFixture()
{
    form.reset();
    SetMessageSink(nullptr);
    SetEndProgram(nullptr);
    std::filesystem::current_path(before);
}

std::vector<std::string> WindowFixture::BoxTexts() const
{
    std::vector<std::string> texts;
    for (const Box& b : boxes)
        texts.push_back(b.text);
    return texts;
}

std::vector<std::string> WindowFixture::Pairs() const
{
    std::vector<std::string> items;
    for (std::int16_t i = 0; i < Form1::ListBox1->ListCount(); ++i)
        items.push_back(U8(Form1::ListBox1->List(i)));
    return items;
}

void WindowFixture::ChooseDirectory(const std::string& windowsPath)
{
    Form1::Dir1->SetPath(T(windowsPath.c_str()));
}
