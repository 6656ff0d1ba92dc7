// The run: the chosen file, or every file under the chosen directory.
#pragma once

#include "engine/replace.h"
#include "text/text.h"

#include <vector>

class RunObserver;
class StopToken;
struct RunReview;

struct RunRequest {
    Text directory; // the chosen directory
    bool fileChosen = false; // the chosen file alone, else every file under it
    Text file; // the chosen file's name in the directory
    Text mask; // of the files taken from each directory
    // Hidden files are taken too, where the window leaves them.
    bool hidden = false;
    // The files and folders that the tree's ignore files name are left out;
    // so are those the patterns exclude. Version-control folders always are.
    bool skipIgnored = false;
    std::vector<Text> excluded;
    // Instead of the whole directory: these files and folders beneath it,
    // in order, each folder walked as the directory is and each file taken
    // as the chosen file is, where its name matches the mask.
    std::vector<Text> given;
    std::vector<ReplacePair> pairs;
    bool preview = false; // reads what the run would, and writes nothing
    // Of a Go after a review: writes only what it left checked.
    const RunReview* review = nullptr;
    // The Stop it asks, which it clears as it begins (the window's); none:
    // one of the run's own.
    StopToken* stop = nullptr;
};

// Collects the directories, then passes over their files, telling the
// observer the counts as they go and handing it the record at the end;
// nothing of the run reaches outside the chosen directory, and the old self
// of each file replaced is kept for Undo.
void RunTree(const RunRequest& request, RunObserver& observer);
