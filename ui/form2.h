// The pair editor: its events. The window layer builds it on each opening.
#pragma once

namespace Form2 {

// Cuts strEditEntry into the two boxes.
void Form_Load();
// Joins the boxes back into strEditEntry.
void Form_Unload();

} // namespace Form2
