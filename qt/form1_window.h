// The main window on Qt Widgets: builds the controls at their places and
// hands them to the window's events and procedures.
#pragma once

#include "qt/qt_controls.h"
#include "ui/window_front.h"

#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <memory>

class QProgressBar;

struct Form1Window final : WindowFront {
    QWidget* window = nullptr; // owned: deleted with this
    std::unique_ptr<QtDriveList> Drive1;
    std::unique_ptr<QtDirList> Dir1;
    std::unique_ptr<QtFileList> File1;
    std::unique_ptr<QtListBox> ListBox1;
    std::unique_ptr<QtTextBox> XExtention;
    std::unique_ptr<QtTextBox> XMessage;
    std::unique_ptr<QtTextBox> XDirDone;
    std::unique_ptr<QtTextBox> XFileDone;
    std::unique_ptr<ModalForm> Form2;
    std::unique_ptr<QtCheckBox> ChkMatchCase;
    std::unique_ptr<QtCheckBox> ChkWholeWord;
    std::unique_ptr<QtCheckBox> ChkAllInLine;
    std::unique_ptr<QtCheckBox> ChkSkipIgnored;
    std::unique_ptr<QtCheckBox> ChkRegex;
    std::unique_ptr<QtCheckBox> ChkKeepCase;
    QProgressBar* progress = nullptr; // a child of window
    ~Form1Window();

    void SetCaption(const Text& caption) override;
    // The changes window, over this one.
    void ShowChanges(const std::shared_ptr<RunRecord>& run) override;
    // The changes window on a run of the history, named after it.
    void ShowChangesOfRun(const std::shared_ptr<RunRecord>& run, std::uint64_t number) override;
    // Only within a run pressed in the window; Stop is taken there.
    void TakeStopInput() override;
    // In the free band between the message box and the buttons, while a
    // run's files are done.
    void ShowProgress(const RunProgress& progress) override;
};

// Builds the window and points the form's controls at it; Load has not run.
std::unique_ptr<Form1Window> CreateForm1();

// The application icon, 32 x 32 and 16 x 16.
QIcon AppIcon();

// Where Shift+F1 looks for the user guide, installed first, then beside a
// build; and what opens it in the desktop's viewer. Tests put their own in
// their place.
extern QStringList (*GuideFiles)();
extern bool (*OpenGuideUrl)(const QUrl& url);
// Opens the first of GuideFiles that is there; tells where none is.
void OpenUserGuide();

// Asks for the folder that Browse... goes to, from `start`; empty when the
// user cancels. Tests put their own in its place.
extern QString (*ChooseFolder)(QWidget* parent, const QString& start);
