// The main window: its controls, as the logic sees them, and its procedures.
// The window layer sets the control pointers when it builds the window.
#pragma once

#include "platform/controls.h"
#include "platform/text.h"

namespace Form1 {

extern DriveListBox* Drive1;
extern DirListBox* Dir1;
extern FileListBox* File1;
extern ListBoxCtl* ListBox1;
extern TextBoxCtl* XExtention;
extern TextBoxCtl* XMessage;
extern TextBoxCtl* XDirDone;
extern TextBoxCtl* XFileDone;
// The pair editor, shown modally on a double-click in the pair list.
extern ModalForm* Form2;

extern const Text Caption;
// Sets the window's caption; installed by the window layer.
extern void (*SetCaption)(const Text& caption);

// Pair entries
Text fncGetFind(float j);
Text fncGetReplace(float j);

// Settings file
void Carica_Default();

// File rewriter
Text FncReplaceNew(const Text& strFilename);

// Run
Text fncPutSlash(const Text& strToCheck);
void BtnGo_Click();

// Window events
void Form_Load();
void ClearForm();
void Drive1_Change();
void Dir1_Change();
void XExtention_Change();
void BtnClear_Click();
void BtnExit_Click();
void btnHelp_Click();
void ListBox1_DblClick();

// Wires the events above to the controls.
void WireEvents();

} // namespace Form1

namespace Form2 {

extern TextBoxCtl* TxtSearch;
extern TextBoxCtl* TxtReplace;

void Form_Load();
void Form_Unload();

} // namespace Form2
