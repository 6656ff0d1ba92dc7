// The file rewriter: every pair of the pair list applied to one file.
#pragma once

#include "engine/file_change.h"
#include "platform/text.h"

namespace Form1 {

// Rewrites the file through the work file: "replace done" or "no replace
// done"; a failure leaves the file as it was and raises.
Text FncReplaceNew(const Text& strFilename);

// The same, counting in `change` the lines changed and keeping the first
// few. With `writeNothing` the file is only read, to its end: nothing of it
// or of the work directory changes, and `ChangedCount` stays.
Text FncReplaceNoted(const Text& strFilename, bool writeNothing, FileChange& change);

} // namespace Form1
