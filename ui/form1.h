// The main window's events. Its controls are in controls/form_controls.h;
// the window layer points them at its controls when it builds the window.
#pragma once

#include "controls/form_controls.h"
#include "text/text.h"

#include <string>
#include <vector>

namespace Form1 {

extern const Text Caption;

void Form_Load();
void ClearForm();
void Drive1_Change();
void Dir1_Change();
void XExtention_Change();
void BtnClear_Click();
void BtnExit_Click();
void btnHelp_Click();
void ListBox1_DblClick();

// Loads the pairs, drive, directory and omit fragments of the settings file
// into the window; every failure is told and loading goes on.
void Carica_Default();

// The host path of the settings file in use, set by Carica_Default: the one
// read, or the one a save creates.
extern std::string strSettingsFile;

// The pair list's keys: Insert opens the pair editor on a new pair, added
// at the end unless its find text is empty; Delete takes out the selected
// pair; Ctrl+Up and Ctrl+Down move it by one; Ctrl+S saves the list and
// the matching options into the settings file. A failure is told.
void PairInsert();
void PairDelete();
void PairMove(int by);
void PairsSave();

// Sets the drive and directory lists to a folder typed as a host path
// ("/srv/www", "~/site") or as a drive path ("c:\site"); what is no folder,
// or lies under no drive, is told. False when the lists did not move.
bool GoToFolder(const Text& typed);

// The folders gone to last, newest first, as host paths: read from their
// file at each call. A damaged file is told once a window and then taken
// as none, so that the next folder gone to starts the list anew.
std::vector<std::string> RecentFolders();
// A window's Load: what was told of the file is told again.
void ResetRecentFolders();
// Puts the host path `host` first in that list; a failure to keep it is
// told in the message area, once a window.
void RememberFolder(const std::string& host);
// The folder the lists show as a host path; empty where its drive is gone.
std::string ShownFolder();

// The file list's selection changed: while a file is selected the message
// area says that Go takes that file alone.
void File1_Click();

// Wires the events above to the controls.
void WireEvents();

} // namespace Form1
