// The main window of plain controls, without a toolkit: for the tests, the
// fuzz targets and the benchmark. Its pair editor closes as soon as it has
// opened, keeping what its boxes hold.
#pragma once

#include "controls/plain_controls.h"
#include "ui/window_front.h"

#include <memory>

class PlainForm2 : public ModalForm {
public:
    void ShowModal() override;
};

struct PlainForm1 final : WindowFront {
    PlainDriveList Drive1;
    PlainDirList Dir1;
    PlainFileList File1;
    PlainListBox ListBox1;
    PlainTextBox XExtention;
    PlainTextBox XMessage;
    PlainTextBox XDirDone;
    PlainTextBox XFileDone;
    PlainForm2 Form2;
    PlainCheckBox ChkMatchCase;
    PlainCheckBox ChkWholeWord;
    PlainCheckBox ChkAllInLine;
    PlainCheckBox ChkSkipIgnored;
    PlainCheckBox ChkRegex;
    PlainCheckBox ChkKeepCase;
    // What Load set the caption to.
    Text caption;
    ~PlainForm1();

    void SetCaption(const Text& text) override { caption = text; }
    // No changes window, and no input to take.
    void ShowChanges(const std::shared_ptr<RunRecord>&) override { }
    void TakeStopInput() override { }
};

// Builds the window and points the form's controls at it; Load has not run.
std::unique_ptr<PlainForm1> CreatePlainForm1();
