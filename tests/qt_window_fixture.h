// The real main window, offscreen, over a temporary tree (see window_fixture.h).
#pragma once

#include "qt/form1_window.h"
#include "tests/window_fixture.h"

struct QtWindowFixture : FormFixture {
    std::unique_ptr<Form1Window> form;

    // Builds the window; Load runs only when `load` is true.
    explicit QtWindowFixture(
        bool load = true, const std::string& settings = std::string(), bool writeSettings = false);
};
