// The run: the chosen file, or every file under the chosen directory.
#pragma once

#include "platform/text.h"

namespace Form1 {

// The path with one backslash at its end.
Text fncPutSlash(const Text& strToCheck);
void BtnGo_Click();

} // namespace Form1
