// The changes window on Qt Widgets: the changes report of the latest run,
// non-modal, to read, copy and save.
#pragma once

#include "text/text.h"

#include <QString>

class QWidget;

// Opens the window over `parent` with that title and text, or brings the one
// already open to the front with them.
void ShowChangesWindow(QWidget* parent, const Text& title, const Text& report);

// Asks for the file that Save writes; empty when the user cancels. Tests
// put their own in its place.
extern QString (*ChooseReportFile)(QWidget* parent);
