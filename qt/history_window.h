// The History window on Qt Widgets: the runs the undo store keeps, newest
// first, non-modal; Undo, Redo and Changes of the selected run.
#pragma once

#include <functional>

class QWidget;

// What the History window asks of the main window.
struct HistoryHooks {
    // Runs an Undo or a Redo as the main window runs its own: taking no
    // input but Stop.
    std::function<void(const std::function<void()>&)> takingOnlyStop;
    // After one: the main window's buttons follow the history.
    std::function<void()> changed;
};

// Opens the window over `parent`, or brings the one already open to the
// front, its list read anew.
void ShowHistoryWindow(QWidget* parent, const HistoryHooks& hooks);

// After a Go, an Undo or a Redo: the open window's list read anew, the run
// selected before selected still; nothing where none is open.
void RefreshHistoryWindow();
