// A real main window, offscreen, over a temporary tree: drive c: is its
// home and the current directory; every message box is recorded, answered OK.
#pragma once

#include "tests/test_support.h"
#include "ui/form1_window.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct Box {
    std::string text;
    std::string title;
    bool windowShown; // whether the main window was on the screen then
};

struct WindowFixture {
    TempTree tree;
    std::filesystem::path before;
    std::vector<Box> boxes;
    std::unique_ptr<Form1Window> form;
    bool ended = false;

    // Builds the window; Load runs only when `load` is true.
    explicit WindowFixture(
        bool load = true, const std::string& settings = std::string(), bool writeSettings = false);
    ~WindowFixture();

    std::vector<std::string> BoxTexts() const;
    std::vector<std::string> Pairs() const;
    // Sets the directory shown, as the user would by walking to it.
    void ChooseDirectory(const std::string& windowsPath);
};
