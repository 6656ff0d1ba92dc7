/*
 * Builds the main window from plain controls and points the shared Form1 pointers at them, so the
 * form's procedures run without a toolkit.
 */
#include "ui/plain_form1.h"

#include "controls/form_controls.h"
#include "ui/form1.h"
#include "ui/form2.h"

void PlainForm2::ShowModal()
{
    PlainTextBox TxtSearch;
    PlainTextBox TxtReplace;
    // The boxes live on this call's stack, so the pointers must be null again before it returns.
    Form2::TxtSearch = &TxtSearch;
    Form2::TxtReplace = &TxtReplace;
    Form2::Form_Load();
    Form2::Form_Unload();
    Form2::TxtSearch = nullptr;
    Form2::TxtReplace = nullptr;
}

PlainForm1::~PlainForm1()
{
    // Another window may have taken Front since; only a Front that is still this window is
    // cleared.
    if (Form1::Front == this)
        Form1::Front = nullptr;
    Form1::ClearControls();
}

std::unique_ptr<PlainForm1> CreatePlainForm1()
{
    auto f = std::make_unique<PlainForm1>();
    f->File1.SetPath(f->Dir1.Path());
    Form1::Drive1 = &f->Drive1;
    Form1::Dir1 = &f->Dir1;
    Form1::File1 = &f->File1;
    Form1::ListBox1 = &f->ListBox1;
    Form1::XExtention = &f->XExtention;
    Form1::XMessage = &f->XMessage;
    Form1::XDirDone = &f->XDirDone;
    Form1::XFileDone = &f->XFileDone;
    Form1::Form2 = &f->Form2;
    Form1::ChkMatchCase = &f->ChkMatchCase;
    Form1::ChkWholeWord = &f->ChkWholeWord;
    Form1::ChkAllInLine = &f->ChkAllInLine;
    Form1::ChkSkipIgnored = &f->ChkSkipIgnored;
    Form1::ChkRegex = &f->ChkRegex;
    Form1::ChkKeepCase = &f->ChkKeepCase;
    Form1::Front = f.get();
    Form1::WireEvents();
    return f;
}
