#include "batch/run.h"

#include "batch/collection.h"
#include "batch/file_pass.h"
#include "batch/run_observer.h"
#include "batch/run_record.h"
#include "files/listing.h"
#include "files/walk.h"
#include "text/errors.h"
#include "undo/run_history.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <set>

namespace {

// A changed file with other hard links has a new inode now; its other
// names keep the old text, which is no failure but is told.
void NoteOtherNames(RunRecord& run)
{
    // Names in the undo store are none of the user's; looked for only where
    // a file has others. Counted as they are now: a run's own kept link, and
    // the links of runs killed before their rename, which go meanwhile.
    std::set<FileIdentity> linked;
    for (const FileChange& change : run.changes)
        if (change.otherNames > 0)
            linked.insert({ change.stamp.device, change.stamp.inode });
    if (linked.empty())
        return;
    const std::map<FileIdentity, StoreNames> inStore = StoreNamesOfTreeFiles(linked);
    for (const FileChange& change : run.changes) {
        std::uint64_t n = change.otherNames;
        if (n == 0)
            continue;
        const auto kept = inStore.find({ change.stamp.device, change.stamp.inode });
        if (kept != inStore.end()) {
            // A preview's file still has its own name too.
            const std::uint64_t own = kept->second.inStore + (run.preview ? 1 : 0);
            n = kept->second.inAll > own ? kept->second.inAll - own : 0;
        }
        if (n == 0)
            continue;
        const Text names = NumberText(double(n)) + (n == 1 ? u" other name, " : u" other names, ");
        run.notes.push_back({ change.path,
            run.preview
                ? u"has " + names + u"which would keep the old text"
                : u"had " + names + (n == 1 ? u"which keeps" : u"which keep") + u" the old text" });
    }
}

// The files and folders given instead of the whole directory: the files
// first, as they come, then the folders' files; a folder that one given
// before it already holds is not searched again.
void PassGiven(const RunRequest& request, const std::vector<Text>& upperOmit, RunRecord& run,
    RunObserver& observer)
{
    std::vector<Text> files;
    std::vector<Text> folders;
    for (const Text& path : request.given) {
        EntryKind kind = EntryKind::None;
        try {
            kind = EntryKindOf(path);
        } catch (const TessError& e) {
            run.failures.push_back({ path, e.Description, e.Kind });
            continue;
        }
        if (kind == EntryKind::PlainFile)
            files.push_back(path);
        else if (kind == EntryKind::Other)
            folders.push_back(path);
        else
            run.failures.push_back({ path,
                kind == EntryKind::None ? Text(u"not found")
                    : kind == EntryKind::Link
                    ? Text(u"is a link, not followed; left as it is")
                    : Text(u"a folder on its way is a link; left as it is"),
                kind == EntryKind::None ? ErrorKind::NotFound : ErrorKind::IsLink });
    }
    Form1::PassGivenFiles(files, request.mask, upperOmit, request.pairs, run, observer);
    std::vector<Form1::CollectedDirectory> directories;
    std::set<std::pair<std::uint64_t, std::uint64_t>> searched;
    for (const Text& folder : folders) {
        if (run.stopped)
            break;
        for (Form1::CollectedDirectory& dir : Form1::CollectDirectories(folder, run, observer)) {
            const EntryIdentity& id = dir.dir.identity;
            if (id.inode == 0 || searched.insert({ id.device, id.inode }).second)
                directories.push_back(std::move(dir));
        }
    }
    Form1::PassDirectories(
        std::move(directories), request.mask, upperOmit, request.pairs, run, observer);
}

// What the history keeps of the run: its folder (with the file chosen),
// mask, pairs and the options of its first pair, alike for all.
RunAbout AboutRun(const RunRequest& request)
{
    RunAbout about;
    about.folder = request.fileChosen ? Form1::fncPutSlash(request.directory) + request.file
                                      : request.directory;
    about.mask = request.fileChosen ? Text() : request.mask;
    for (const ReplacePair& pair : request.pairs)
        about.pairs.emplace_back(pair.foldedFind, pair.replace);
    if (!request.pairs.empty()) {
        const ReplacePair& first = request.pairs.front();
        if (first.how.matchCase)
            about.options.push_back(u"match case");
        if (first.how.wholeWord)
            about.options.push_back(u"whole word");
        if (first.how.allInLine)
            about.options.push_back(u"all in line");
        if (first.pattern)
            about.options.push_back(u"pattern");
        if (first.how.keepCase)
            about.options.push_back(u"keep case");
    }
    return about;
}

} // namespace

void RunTree(const RunRequest& request, RunObserver& observer)
{
    // Nothing of the run reaches outside the chosen directory: the window
    // thread goes through its walk, and the workers through their own steps
    // in it.
    const TreeWalk walk(request.directory);
    WalkSteps steps;
    const WalkGoing going(walk, steps);

    // The old self of each file replaced is kept for Undo, in a run of the
    // history that the run describes before its first file changes.
    std::optional<UndoKeeping> keeping;
    if (!request.preview) {
        keeping.emplace(request.directory);
        DescribeRun(*keeping, AboutRun(request));
    }
    StopToken own;
    StopToken& stop = request.stop != nullptr ? *request.stop : own;
    stop.Clear();

    std::vector<Text> upperOmit = Form1::UpperOmitFragments();
    RunRecord run;
    run.preview = request.preview;
    run.directory = request.directory;
    run.fileChosen = request.fileChosen;
    run.file = request.file;
    run.mask = request.mask;
    run.hidden = request.hidden;
    run.pairs = request.pairs;
    run.walkRules = { request.skipIgnored, request.excluded };
    run.review = request.preview ? nullptr : request.review;
    run.reviewed = run.review != nullptr;
    run.stop = &stop;
    run.walk = &walk;
    run.keeping = keeping ? &*keeping : nullptr;
    // Memory that runs out on this thread ends the run there, as Stop would,
    // once the files in hand are finished; a worker's is its file's failure.
    bool outOfMemory = false;
    try {
        if (walk.RootIsLink()) {
            // Put in the folder's place since it was chosen: not followed.
            run.failures.push_back(
                { Text(), request.directory + u" is a link, not a folder; nothing was written." });
            observer.ShowMessage();
        } else if (!request.given.empty()) {
            observer.ShowMessage();
            PassGiven(request, upperOmit, run, observer);
        } else if (request.fileChosen) {
            Form1::PassChosenFile(
                request.directory, request.file, upperOmit, request.pairs, run, observer);
            observer.ShowMessage();
        } else {
            observer.ShowMessage();
            Form1::PassDirectories(Form1::CollectDirectories(request.directory, run, observer),
                request.mask, upperOmit, request.pairs, run, observer);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (const TessError& e) {
        if (e.Kind != ErrorKind::OutOfMemory)
            throw;
        outOfMemory = true;
    }
    if (outOfMemory) {
        run.stopped = true;
        observer.ShowMessage();
        run.failures.push_back({ Text(),
            u"Out of memory: the run stopped here; the files it had not reached are as they "
            u"were" });
    }
    run.review = nullptr;
    run.stop = nullptr;
    run.walk = nullptr;
    run.keeping = nullptr;
    if (keeping) {
        EndKeeping(*keeping);
        run.runsDropped = DroppedRuns(*keeping);
    }
    NoteOtherNames(run);
    observer.Finished(run);
}
