// The main window over a temporary tree: drive c: is its home and the
// current directory; every message box is recorded, answered OK.
// WindowFixture builds it of plain controls, without Qt; QtWindowFixture
// (qt_window_fixture.h) builds the real one, offscreen.
#pragma once

#include "tests/test_support.h"
#include "ui/plain_form1.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct Box {
    std::string text;
    std::string title;
    bool windowShown; // whether the main window was on the screen then
};

// What both fixtures share; the window is built by each.
struct FormFixture {
    TempTree tree;
    std::filesystem::path before;
    std::vector<Box> boxes;
    bool ended = false;

    std::vector<std::string> BoxTexts() const;
    // The same with the tree's root shown as ROOT, so that runs over two
    // temporary trees compare.
    std::vector<std::string> BoxTextsFromRoot() const;
    // Every plain file below `relative` (to the tree's root), by its path
    // relative to the root, with its bytes.
    std::map<std::string, std::string> FilesBelow(const std::string& relative) const;
    std::vector<std::string> Pairs() const;
    // Sets the directory shown, as the user would by walking to it.
    void ChooseDirectory(const std::string& windowsPath);

protected:
    // `windowShown` tells whether the window is on the screen.
    FormFixture(const std::string& settings, bool writeSettings, std::function<bool()> windowShown);
    ~FormFixture();
};

// The summary a run shows in the message area.
std::string Summary(int files, int dirs, int changed, int skipped);
// How often `piece` stands in `text`, without overlap.
std::size_t Count(const std::string& text, const std::string& piece);

struct WindowFixture : FormFixture {
    std::unique_ptr<PlainForm1> form;

    // Builds the window; Load runs only when `load` is true.
    explicit WindowFixture(
        bool load = true, const std::string& settings = std::string(), bool writeSettings = false);
};
