// The file rewriter: every pair of the pair list applied to one file.
#pragma once

#include "platform/text.h"

namespace Form1 {

// Rewrites the file through the work file: "replace done" or "no replace
// done"; a failure leaves the file as it was and raises.
Text FncReplaceNew(const Text& strFilename);

} // namespace Form1
