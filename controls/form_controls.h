// The controls of the main window and of the pair editor, as the windows'
// events and procedures see them. Whoever builds a window (on Qt, or of plain controls) points
// these at its controls, and clears them when the window goes.
#pragma once

#include "controls/controls.h"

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
// The matching options; none where a window has no boxes for them.
extern CheckBoxCtl* ChkMatchCase;
extern CheckBoxCtl* ChkWholeWord;
extern CheckBoxCtl* ChkAllInLine;
// A run leaves out what the tree's ignore files name.
extern CheckBoxCtl* ChkSkipIgnored;
// The find texts are patterns; a replacement keeps the case shape of what
// it replaces.
extern CheckBoxCtl* ChkRegex;
extern CheckBoxCtl* ChkKeepCase;

// Points every handle above at nothing, for a window that goes.
void ClearControls();

} // namespace Form1

namespace Form2 {

extern TextBoxCtl* TxtSearch;
extern TextBoxCtl* TxtReplace;

} // namespace Form2
