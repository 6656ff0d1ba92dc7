// The run: the chosen file, or every file under the chosen directory.
#pragma once

namespace Form1 {

// Collects the directories, then passes over their files; tells the counts
// and, once at the end, what was left unchanged.
void BtnGo_Click();

} // namespace Form1
