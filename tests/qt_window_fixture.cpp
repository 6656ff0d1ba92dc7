/*
 * Creates the window once the base fixture is set up, then optionally runs Load.
 */
#include "tests/qt_window_fixture.h"

#include "ui/form1.h"

// The lambda tests form first because it stays null until CreateForm1 returns.
QtWindowFixture::QtWindowFixture(bool load, const std::string& settings, bool writeSettings)
    : FormFixture(settings, writeSettings, [this] { return form && form->window->isVisible(); })
{
    form = CreateForm1();
    if (load)
        Form1::Form_Load();
}
