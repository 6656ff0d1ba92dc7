/*
 * Answers the main window's plain events: loading, clearing, help, exit, editing a pair, and
 * choosing a drive, directory, mask or file. A choice passes downwards: the drive's handler sets
 * the directory list's path, and the directory's handler sets the file list's. They share the
 * control pointers of Form1, which must be set before WireEvents or Form_Load runs.
 */
#include "ui/form1.h"
#include "ui/window_front.h"

#include "engine/work_directory.h"
#include "state/modulo1.h"
#include "text/errors.h"
#include "undo/undo_store.h"

using namespace Modulo1;

namespace Form1 {

const Text Caption = u"Tessaline - Version " TESSALINE_VERSION;
WindowFront* Front = nullptr;

void Form_Load()
{
    if (Front)
        Front->SetCaption(Caption);
    // Must come before Carica_Default: it empties the pair list and sets the mask to *.htm, which
    // would wipe the pairs and mask just loaded.
    ClearForm();
    XDirDone->SetText(u"0");
    XFileDone->SetText(u"0");
    XMessage->SetText(Text());
    XMessage->SetVisible(false);
    Carica_Default();
    RemoveRunsLeftAside();
}

// The check boxes and the chosen folder stay as they are; only the pairs and the mask are reset.
void ClearForm()
{
    ListBox1->Clear();
    XExtention->SetText(u"*.htm");
    File1->SetPattern(XExtention->GetText());
    File1->Refresh();
    try {
        PrepareWorkDirectory();
    } catch (const TessError& e) {
        // Runs then report every file as left unchanged; the window still opens.
        ShowFailure(e);
    }
}

void Drive1_Change()
{
    // Set while the drive goes back to the one whose directory is shown.
    static bool goingBack = false;
    if (goingBack)
        return;
    try {
        Dir1->SetPath(Drive1->Drive());
        Dir1->Refresh();
    } catch (const TessError& e) {
        MsgBox(e.Description);
        goingBack = true;
        try {
            // The first two characters are the drive: "c:" from "c:\site". A second failure is
            // swallowed, so that the flag below is still reset.
            Drive1->SetDrive(Dir1->Path().substr(0, 2));
        } catch (const TessError&) {
        }
        goingBack = false;
        return;
    }
    XMessage->SetVisible(false);
}

void Dir1_Change()
{
    File1->SetPath(Dir1->Path());
    File1->Refresh();
    XMessage->SetVisible(false);
}

void XExtention_Change()
{
    File1->SetPattern(XExtention->GetText());
    File1->Refresh();
    // The refreshed list has no selection.
    File1_Click();
}

// A negative index means no selection. The message is then taken down only if it is still the one
// put up here; a later message from elsewhere stays.
void File1_Click()
{
    // The text shown for the selection, so that its going takes no other.
    static Text shown;
    if (File1->ListIndex() >= 0) {
        shown = u"Go will process only " + File1->FileName();
        XMessage->SetText(shown);
        XMessage->SetVisible(true);
        XMessage->Refresh();
    } else if (!shown.empty() && XMessage->GetText() == shown) {
        XMessage->SetText(Text());
        XMessage->SetVisible(false);
    }
}

void BtnClear_Click() { ClearForm(); }

void BtnExit_Click()
{
    try {
        RemoveWorkDirectory();
    } catch (const TessError& e) {
        // A work directory that can't be removed is told, but the program still ends.
        ShowFailure(e);
    }
    EndProgram();
}

void btnHelp_Click()
{
    const Text CrLf = u"\r\n";
    MsgBox(Text(u"This program will search and replace ") + u"a text in any Text file." + CrLf
            + u"You can choose either a single file, or a directory "
            + u"(for the directory you can use the file mask). " + CrLf
            + u"If you change always the same strings you can use "
            + u"the file default.txt to put your startup " + u"choices." + CrLf
            + u"If you find this program useful, please send 15$" + u" thank's a lot !!!! " + CrLf
            + CrLf + u"The Tessaline project, Tessaline - Version " TESSALINE_VERSION + CrLf
            + u"Free software, no postal address" + CrLf + u"Email : " + u"tessaline@example.org",
        u"Help window");
}

void ListBox1_DblClick()
{
    std::int16_t chosen = ListBox1->ListIndex();
    if (chosen < 0)
        return;
    // strEditEntry carries the entry to the editor and back; if the editor leaves it untouched,
    // the same text is written back.
    strEditEntry = ListBox1->List(chosen);
    Form2->ShowModal();
    ListBox1->SetList(chosen, strEditEntry);
}

void WireEvents()
{
    Drive1->Change = Drive1_Change;
    Dir1->Change = Dir1_Change;
    XExtention->Change = XExtention_Change;
    ListBox1->DblClick = ListBox1_DblClick;
}

} // namespace Form1
