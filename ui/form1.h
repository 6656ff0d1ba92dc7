// The main window's events. Its controls are in controls/form_controls.h;
// the window layer points them at its controls when it builds the window.
#pragma once

#include "controls/form_controls.h"
#include "text/text.h"

namespace Form1 {

extern const Text Caption;
// Sets the window's caption; installed by the window layer.
extern void (*SetCaption)(const Text& caption);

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

// Wires the events above to the controls.
void WireEvents();

} // namespace Form1
