/*
 * Defines the pointers through which the windows' events reach their controls, all null until they
 * are set from elsewhere.
 */
#include "controls/form_controls.h"

namespace Form1 {

DriveListBox* Drive1 = nullptr;
DirListBox* Dir1 = nullptr;
FileListBox* File1 = nullptr;
ListBoxCtl* ListBox1 = nullptr;
TextBoxCtl* XExtention = nullptr;
TextBoxCtl* XMessage = nullptr;
TextBoxCtl* XDirDone = nullptr;
TextBoxCtl* XFileDone = nullptr;
ModalForm* Form2 = nullptr;
CheckBoxCtl* ChkMatchCase = nullptr;
CheckBoxCtl* ChkWholeWord = nullptr;
CheckBoxCtl* ChkAllInLine = nullptr;
CheckBoxCtl* ChkSkipIgnored = nullptr;
CheckBoxCtl* ChkRegex = nullptr;
CheckBoxCtl* ChkKeepCase = nullptr;

// Only the pointers are reset; no control is deleted here, so each stays with its owner. The two
// of the pair editor below are not touched.
void ClearControls()
{
    Drive1 = nullptr;
    Dir1 = nullptr;
    File1 = nullptr;
    ListBox1 = nullptr;
    XExtention = nullptr;
    XMessage = nullptr;
    XDirDone = nullptr;
    XFileDone = nullptr;
    Form2 = nullptr;
    ChkMatchCase = nullptr;
    ChkWholeWord = nullptr;
    ChkAllInLine = nullptr;
    ChkSkipIgnored = nullptr;
    ChkRegex = nullptr;
    ChkKeepCase = nullptr;
}

} // namespace Form1

namespace Form2 {

TextBoxCtl* TxtSearch = nullptr;
TextBoxCtl* TxtReplace = nullptr;

} // namespace Form2
