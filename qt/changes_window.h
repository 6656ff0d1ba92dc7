// The changes window on Qt Widgets: the changes of the latest run as a
// list of files and their changed lines, non-modal, to check, filter, open
// in the editor, copy and save.
#pragma once

#include "batch/run_record.h"

#include <QString>
#include <memory>

class QWidget;

// Opens the window over `parent` on the run, or brings the one already
// open to the front with it; `title`, where given, instead of the run's own.
void ShowChangesWindow(
    QWidget* parent, const std::shared_ptr<RunRecord>& run, const QString& title = QString());

// Asks for the file that Save writes; empty when the user cancels. Tests
// put their own in its place.
extern QString (*ChooseReportFile)(QWidget* parent);
