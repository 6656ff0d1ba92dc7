#include "batch/file_pass.h"

#include "batch/mask_hint.h"
#include "batch/rewrite_pool.h"
#include "batch/run_observer.h"
#include "batch/walk_rules.h"
#include "engine/replace.h"
#include "engine/work_directory.h"
#include "files/listing.h"
#include "state/modulo1.h"
#include "text/errors.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>

using namespace Modulo1;

namespace {

// The omit test on a bare file name, against fragments already upper-cased.
bool PassesOmitRules(const Text& name, const std::vector<Text>& upperOmit)
{
    ExpectWindowThread("the omit rules");
    ProcessFlag = True;
    Text upperName = UpperText(name);
    for (const Text& fragment : upperOmit)
        if (PositionOf(upperName, fragment, false) > 0)
            ProcessFlag = False;
    return ProcessFlag == True;
}

// The files of a pass that passed the omit rules, rewritten on the window
// thread where the run has one worker, else handed to the workers; either
// way each result is taken here, in the order of the files, so that the
// counts and the failures come out as one worker gives them.
struct Rewrites {
    const std::vector<ReplacePair>& pairs;
    std::unique_ptr<RewritePool> pool;
    // The window thread's own, where the run has one worker.
    std::unique_ptr<RewriteWorker> here;
    // Files that passed, not yet handed out: handed out a few at a time, so
    // that the workers are woken and the lock taken once for all of them.
    std::vector<HandedFile> handing;
    std::vector<TakenFile> taken; // results taken, reused
    RunRecord& run;
    RunObserver& observer;
    // Files enough ahead of each worker for the workers to keep to several
    // directories, and memory flat.
    const std::size_t waitingMost;
    static constexpr std::size_t HandedAtOnce = 32;

    Rewrites(const std::vector<ReplacePair>& runPairs, RunRecord& record, RunObserver& told,
        std::int32_t workers)
        : pairs(runPairs)
        , run(record)
        , observer(told)
        , waitingMost(64 * std::size_t(workers))
    {
        if (workers > 1) {
            pool = std::make_unique<RewritePool>(
                workers, pairs, run.preview, *run.stop, strCodePage, run.walk, run.keeping);
            handing.reserve(HandedAtOnce);
            taken.reserve(waitingMost);
        } else {
            here = std::make_unique<RewriteWorker>(
                WorkFileOf(0), false, strCodePage, run.walk, run.keeping);
        }
    }

    // A failure leaves the file as it was.
    void Take(const Text& fullPath, RewriteResult& result)
    {
        ExpectWindowThread("a file's result");
        switch (result.outcome) {
        case RewriteOutcome::Skipped:
            return;
        case RewriteOutcome::Unexpected:
            std::rethrow_exception(result.error->unexpected);
        case RewriteOutcome::Failed:
            run.failures.push_back({ fullPath, result.error->why, result.error->kind });
            break;
        case RewriteOutcome::Changed:
            if (run.review) {
                const auto reviewed = run.review->files.find(fullPath);
                if (reviewed != run.review->files.end())
                    run.linesLeftOut += std::int64_t(reviewed->second.leftOut.size());
            }
            result.change.path = fullPath;
            run.changes.push_back(std::move(result.change));
            // Counts only files whose new content is in place.
            if (!run.preview)
                ++ChangedCount;
            break;
        case RewriteOutcome::Unchanged:
            break;
        }
        ++run.FileDoneCount;
        observer.FileDone(run.FileDoneCount);
    }

    // The oldest result, and those done after it, in the order handed out.
    // A file skipped means Stop was pressed, which a worker may have seen
    // alone: the run is told stopped before anything more is taken.
    void TakeDone()
    {
        pool->TakeDone(taken);
        bool skipped = false;
        for (TakenFile& file : taken) {
            skipped = skipped || file.result.outcome == RewriteOutcome::Skipped;
            Take(file.path, file.result);
        }
        taken.clear();
        if (skipped)
            GoesOn();
    }

    // False once Stop is pressed: nothing more is handed out, and what was
    // handed out but not begun is not begun.
    bool GoesOn()
    {
        if (run.stopped)
            return false;
        if (!run.stop->Pressed(observer))
            return true;
        run.stopped = true;
        if (pool)
            pool->Cancel();
        return false;
    }

    // What waits to be handed out, unless Stop was pressed.
    void HandOut()
    {
        while (!handing.empty() && pool->Pending() + handing.size() > waitingMost && GoesOn())
            TakeDone();
        if (run.stopped)
            handing.clear();
        else if (!handing.empty())
            pool->Hand(handing);
    }

    // After a review: false for a file it unchecked, which is counted and
    // not opened for writing; else the file takes what the review says of it.
    bool Reviewed(RunFile& file)
    {
        static const FileReview unlisted;
        if (run.review->filesOff.count(file.path) > 0) {
            ++run.filesLeftOut;
            ++run.FileDoneCount;
            observer.FileDone(run.FileDoneCount);
            return false;
        }
        const auto reviewed = run.review->files.find(file.path);
        file.review = reviewed != run.review->files.end() ? &reviewed->second : &unlisted;
        return true;
    }

    // `group`: one number for the files of one directory.
    void Rewrite(RunFile file, std::int64_t group = 0)
    {
        if (!GoesOn())
            return;
        if (run.review && !Reviewed(file))
            return;
        if (!pool) {
            RewriteResult result = RewriteOne(file, pairs, *here, run.preview);
            Take(file.path, result);
            return;
        }
        handing.push_back({ std::move(file), group });
        if (handing.size() >= HandedAtOnce)
            HandOut();
    }

    // Every file handed out taken, before anything else goes to the record.
    void Settle()
    {
        if (!pool)
            return;
        HandOut();
        while (pool->Pending() > 0) {
            GoesOn();
            TakeDone();
        }
    }
};

// After a review, each file it listed that the pass did not meet, as the
// file is now: gone, or a link or anything else where it was; one still
// there lies in a folder not searched, which was told.
void TellMissedSinceReview(
    const RunReview& review, const std::unordered_set<Text>& met, RunRecord& run)
{
    std::vector<Text> missed;
    for (const auto& [path, reviewed] : review.files)
        if (met.count(path) == 0)
            missed.push_back(path);
    for (const auto& [path, off] : review.filesOff)
        if (met.count(path) == 0)
            missed.push_back(path);
    std::sort(missed.begin(), missed.end());
    for (const Text& path : missed) {
        try {
            switch (EntryKindOf(path)) {
            case EntryKind::PlainFile:
                break;
            case EntryKind::None:
                run.failures.push_back({ path, u"gone since the Preview" });
                break;
            case EntryKind::Link:
                run.failures.push_back({ path, u"a link since the Preview; left as it is" });
                break;
            case EntryKind::Other:
                run.failures.push_back(
                    { path, u"not a plain file since the Preview; left as it is" });
                break;
            case EntryKind::LinkOnTheWay:
                run.failures.push_back(
                    { path, u"a folder on its way is a link since the Preview; left as it is" });
                break;
            }
        } catch (const TessError& e) {
            run.failures.push_back({ path, e.Description });
        }
    }
}

} // namespace

namespace Form1 {

std::vector<Text> UpperOmitFragments()
{
    std::vector<Text> upperOmit;
    for (std::int32_t i = 0; i < OmitCount; ++i)
        upperOmit.push_back(UpperText(strOmit[i]));
    return upperOmit;
}

void PassChosenFile(const Text& directory, const Text& name, const std::vector<Text>& upperOmit,
    const std::vector<ReplacePair>& pairs, RunRecord& run, RunObserver& observer)
{
    if (PathInVersionControl(fncPutSlash(directory) + name)) {
        observer.FilesFound(0);
        ++run.leftOut.versionControl;
    } else if (PassesOmitRules(name, upperOmit)) {
        Rewrites rewrites(pairs, run, observer, 1);
        RunFile file { fncPutSlash(directory) + name, nullptr, std::string() };
        try {
            file.dir = OpenDirectoryOf(file.path, file.name);
        } catch (const TessError& e) {
            run.failures.push_back({ file.path, e.Description });
            return;
        }
        observer.FilesFound(1);
        rewrites.Rewrite(std::move(file));
        rewrites.Settle();
    } else {
        observer.FilesFound(0);
        ++SkippedCount;
    }
}

void PassGivenFiles(const std::vector<Text>& paths, const Text& mask,
    const std::vector<Text>& upperOmit, const std::vector<ReplacePair>& pairs, RunRecord& run,
    RunObserver& observer)
{
    if (paths.empty())
        return;
    observer.Doing(u"Processing files...");
    Rewrites rewrites(pairs, run, observer, WorkerCount());
    std::int64_t group = 0;
    for (const Text& path : paths) {
        if (!rewrites.GoesOn())
            break;
        if (PathInVersionControl(path)) {
            ++run.leftOut.versionControl;
            continue;
        }
        RunFile file { path, nullptr, std::string() };
        try {
            file.dir = OpenDirectoryOf(file.path, file.name);
        } catch (const TessError& e) {
            rewrites.Settle();
            run.failures.push_back({ file.path, e.Description, e.Kind });
            continue;
        }
        const Text name = FromUtf8(file.name);
        if (!MatchesMask(name, mask))
            continue;
        if (!PassesOmitRules(name, upperOmit)) {
            ++SkippedCount;
            continue;
        }
        rewrites.Rewrite(std::move(file), ++group);
    }
    rewrites.Settle();
}

void PassDirectories(std::vector<CollectedDirectory>&& directories, const Text& mask,
    const std::vector<Text>& upperOmit, const std::vector<ReplacePair>& pairs, RunRecord& run,
    RunObserver& observer)
{
    observer.Doing(u"Processing files...");
    // Counted from the listings in hand, as the pass below takes their files.
    std::int64_t found = 0;
    for (const CollectedDirectory& collected : directories)
        for (const ListedEntry& e : collected.entries)
            if (TakenByMask(e, mask, run.hidden) && PassesOmitRules(e.name, upperOmit))
                ++found;
    observer.FilesFound(found);
    Rewrites rewrites(pairs, run, observer, WorkerCount());
    std::int64_t group = 0;
    std::unordered_set<Text> met; // after a review, the files listed
    MaskMisses misses;
    if (run.review)
        met.reserve(run.review->files.size() + run.review->filesOff.size());
    for (CollectedDirectory& collected : directories) {
        const Text& entry = collected.path;
        if (!rewrites.GoesOn())
            break;
        ++group;
        // All names first, so that no rewritten file comes up again.
        DirectoryFiles files;
        try {
            files = FilesOfListing(collected.dir, fncPutSlash(entry), collected.entries,
                collected.unlisted, mask, run.hidden);
            misses.Met(collected.dir.host, collected.entries,
                !files.names.empty() || !files.unlisted.empty());
            // Its listing is done with: a large tree's listings and its record
            // are not held at once.
            std::vector<ListedEntry>().swap(collected.entries);
            for (const UnlistedName& left : files.unlisted) {
                if (PassesOmitRules(left.name, upperOmit)) {
                    rewrites.Settle();
                    run.failures.push_back({ entry, LeftOutText(u"file", left.name) });
                } else
                    ++SkippedCount;
            }
        } catch (const TessError& e) {
            rewrites.Settle();
            // Collected, and listed then: gone since.
            run.failures.push_back({ entry,
                e.Kind == ErrorKind::NotFound ? Text(u"vanished during the run") : e.Description });
        }
        const Text prefix = fncPutSlash(entry);
        for (const Text& name : files.names) {
            if (run.stopped)
                break;
            if (run.review)
                met.insert(prefix + name);
            if (!PassesOmitRules(name, upperOmit)) {
                ++SkippedCount;
                continue;
            }
            rewrites.Rewrite({ prefix + name, files.dir, ToUtf8(name) }, group);
        }
    }
    rewrites.Settle();
    if (run.review && !run.stopped)
        TellMissedSinceReview(*run.review, met, run);
    if (!run.stopped)
        run.maskHint = misses.Told(mask);
}

} // namespace Form1
