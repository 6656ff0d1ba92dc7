#include "batch/run.h"

#include "batch/collection.h"
#include "batch/file_pass.h"
#include "batch/run_observer.h"
#include "batch/run_record.h"
#include "files/walk.h"
#include "text/errors.h"
#include "undo/undo_store.h"

#include <new>

void RunTree(const RunRequest& request, RunObserver& observer)
{
    // Nothing of the run reaches outside the chosen directory.
    struct Walk {
        explicit Walk(const Text& directory) { BeginWalk(directory); }
        ~Walk() { EndWalk(); }
    } walk(request.directory);

    // The old self of each file replaced is kept for Undo.
    struct Keeping {
        bool on;
        Keeping(bool writes, const Text& tree)
            : on(writes)
        {
            if (on)
                BeginKeeping(tree);
        }
        ~Keeping()
        {
            if (on)
                EndKeeping();
        }
    } keeping(!request.preview, request.directory);
    ClearStop();

    std::vector<Text> upperOmit = Form1::UpperOmitFragments();
    RunRecord run;
    run.preview = request.preview;
    run.directory = request.directory;
    run.fileChosen = request.fileChosen;
    run.file = request.file;
    run.mask = request.mask;
    run.pairs = request.pairs;
    run.review = request.preview ? nullptr : request.review;
    run.reviewed = run.review != nullptr;
    // Memory that runs out on this thread ends the run there, as Stop would,
    // once the files in hand are finished; a worker's is its file's failure.
    bool outOfMemory = false;
    try {
        if (request.fileChosen) {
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
    observer.Finished(run);
}
