// The file rewriter: every pair of a run applied to one file.
#pragma once

#include "engine/file_change.h"
#include "engine/line_pairs.h"
#include "text/text.h"

#include <vector>

// Rewrites the file through `workFile`: true when the new content is in
// place, false when there was nothing to replace; a failure leaves the file
// as it was and raises. It touches nothing shared besides the two files, so
// that workers rewrite at once, each through a work file of its own. `change`
// counts the lines changed and keeps the first few. With `writeNothing` the
// file is only read, to its end, and nothing of it or of the work directory
// changes: true when it would change.
bool RewriteFile(const Text& path, const std::vector<ReplacePair>& pairs, const Text& workFile,
    bool writeNothing, FileChange& change);
