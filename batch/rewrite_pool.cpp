#include "batch/rewrite_pool.h"

#include "batch/run_record.h"
#include "engine/work_directory.h"
#include "files/file_moves.h"
#include "text/errors.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace {

std::atomic<std::int32_t> gThreadsThatStart { -1 }; // negative: as many as asked

} // namespace

void FailThreadStartsAfter(std::int32_t count) { gThreadsThatStart = count < 0 ? -1 : count; }

RewriteResult RewriteOne(
    const RunFile& file, const std::vector<ReplacePair>& pairs, RewriteWorker& worker, bool preview)
{
    RewriteResult result;
    try {
        if (RewriteFileAt({ *file.dir, file.name, file.path }, pairs, worker, preview,
                result.change, file.review))
            result.outcome = RewriteOutcome::Changed;
    } catch (const TessError& e) {
        result.outcome = RewriteOutcome::Failed;
        result.error.emplace();
        result.error->kind = e.Kind;
        result.error->why = e.Description;
    } catch (const std::bad_alloc&) {
        // Not for a line (that is told as such): a worker short of memory
        // leaves the file as it was.
        result.outcome = RewriteOutcome::Failed;
        result.error.emplace();
        result.error->kind = ErrorKind::OutOfMemory;
        try {
            result.error->why = u"not enough memory";
        } catch (const std::bad_alloc&) {
        }
    } catch (...) {
        result.outcome = RewriteOutcome::Unexpected;
        result.error.emplace();
        result.error->unexpected = std::current_exception();
    }
    return result;
}

RewritePool::RewritePool(std::int32_t workers, const std::vector<ReplacePair>& pairs, bool preview,
    const StopToken& stop, std::string codePage, const TreeWalk* walk, UndoKeeping* keeping)
    : pairs_(pairs)
    , preview_(preview)
    , stop_(stop)
    , codePage_(std::move(codePage))
    , walk_(walk)
    , keeping_(keeping)
    , workers_(std::size_t(std::clamp(workers, 1, MostWorkers)))
    , threads_(std::size_t(std::clamp(workers, 0, MostWorkers)))
{
    // Nothing a worker does under the lock allocates.
    shared_.Acquire()->busyGroups.reserve(threads_.size());
    // The threads the system gives (no more for the user, no memory left for
    // a stack): a run goes on with fewer, or none.
    const std::int32_t allowed = gThreadsThatStart;
    const std::int32_t held = WorkersTheAddressSpaceHolds(std::int32_t(threads_.size()));
    for (std::int32_t w = 0; w < held; ++w) {
        if (allowed >= 0 && w >= allowed)
            break;
        if (!threads_[std::size_t(w)].Start([this, w] { Work(w); }, WorkerStack))
            break;
        started_ = w + 1;
    }
}

RewritePool::~RewritePool()
{
    {
        auto data = shared_.Acquire();
        stopping_ = true;
    }
    handed_.notify_all();
    for (std::int32_t w = 0; w < started_; ++w)
        threads_[std::size_t(w)].join();
}

void RewritePool::Append(Access& data, RunFile&& file, std::int64_t group)
{
    const std::uint64_t number = data->firstJob + data->jobs.size();
    std::deque<Run>& runs = data->runs;
    const bool joins = !runs.empty() && runs.back().group == group && runs.back().end == number;
    if (!joins)
        runs.push_back({ group, number, number });
    try {
        data->jobs.emplace_back(std::move(file));
    } catch (...) {
        if (!joins)
            runs.pop_back();
        throw;
    }
    ++pending_;
    ++runs.back().end;
    ++data->waiting;
}

void RewritePool::Hand(RunFile file, std::int64_t group)
{
    bool wake;
    {
        auto data = shared_.Acquire();
        const bool none = data->waiting == 0;
        Append(data, std::move(file), group);
        // A busy worker takes the file when it is done with its own, and a
        // worker woken wakes the next while more files wait than it takes.
        wake = none && data->idle > data->wakes;
        if (wake)
            ++data->wakes;
    }
    if (wake)
        handed_.notify_one();
}

void RewritePool::Hand(std::vector<HandedFile>& files)
{
    bool wake;
    std::exception_ptr failed;
    {
        auto data = shared_.Acquire();
        const bool none = data->waiting == 0;
        // What was appended before a failure is handed out all the same.
        try {
            for (HandedFile& handed : files)
                Append(data, std::move(handed.file), handed.group);
        } catch (...) {
            failed = std::current_exception();
        }
        wake = none && data->waiting > 0 && data->idle > data->wakes;
        if (wake)
            ++data->wakes;
    }
    files.clear();
    if (wake)
        handed_.notify_one();
    if (failed)
        std::rethrow_exception(failed);
}

void RewritePool::WaitForOldest(Access& data)
{
    if (started_ == 0 && !data->jobs.front().done)
        RewriteOldestHere(data);
    data->taking = true;
    finished_.wait(data.Lock(), [&data] { return data->jobs.front().done; });
    data->taking = false;
}

void RewritePool::PopOldest(Access& data)
{
    data->jobs.pop_front();
    ++data->firstJob;
    --pending_;
}

void RewritePool::TakeDone(std::vector<TakenFile>& into)
{
    auto data = shared_.Acquire();
    WaitForOldest(data);
    while (!data->jobs.empty() && data->jobs.front().done) {
        // Room first: a job is moved out only where it can be put.
        if (into.size() == into.capacity())
            into.reserve(std::max<std::size_t>(64, 2 * into.capacity()));
        Job& job = data->jobs.front();
        into.push_back({ std::move(job.file.path), std::move(job.result) });
        PopOldest(data);
    }
}

std::size_t RewritePool::Claim(Access& data, Job** held, std::int64_t& group)
{
    std::deque<Run>& runs = data->runs;
    const std::vector<std::int64_t>& busy = data->busyGroups;
    std::size_t at = 0;
    while (at < runs.size() && std::find(busy.begin(), busy.end(), runs[at].group) != busy.end())
        ++at;
    if (at == runs.size())
        at = 0;
    Run& run = runs[at];
    // A share of what waits, so that the others get theirs, but not so few
    // that a worker comes back to the lock for every small file.
    const std::size_t share = std::clamp(data->waiting / workers_, LeastAtOnce, MostAtOnce);
    const auto count = std::size_t(std::min<std::uint64_t>(share, run.end - run.next));
    for (std::size_t i = 0; i < count; ++i)
        held[i] = &data->jobs[std::size_t(run.next - data->firstJob) + i];
    run.next += count;
    data->waiting -= count;
    group = run.group;
    if (run.next == run.end)
        runs.erase(runs.begin() + std::ptrdiff_t(at));
    return count;
}

void RewritePool::Cancel()
{
    auto data = shared_.Acquire();
    CancelUnstarted(data);
}

void RewritePool::CancelUnstarted(Access& data)
{
    for (const Run& run : data->runs)
        for (std::uint64_t n = run.next; n < run.end; ++n) {
            Job& job = data->jobs[std::size_t(n - data->firstJob)];
            job.result.outcome = RewriteOutcome::Skipped;
            job.done = true;
        }
    data->runs.clear();
    data->waiting = 0;
}

void RewritePool::TellTaker(Access& data)
{
    if (data->taking && !data->jobs.empty() && data->jobs.front().done)
        finished_.notify_one();
}

void RewritePool::RewriteOldestHere(Access& data)
{
    if (stop_.Pressed()) {
        CancelUnstarted(data);
        return;
    }
    // Nothing else begins a file: the oldest waits, at the front of the
    // oldest run.
    Run& run = data->runs.front();
    Job& job = data->jobs.front();
    ++run.next;
    --data->waiting;
    if (run.next == run.end)
        data->runs.pop_front();
    // As with one worker: through the first work file, one rename.
    data.Lock().unlock();
    if (!here_)
        here_ = std::make_unique<RewriteWorker>(WorkFileOf(0), false, codePage_, walk_, keeping_);
    RewriteResult result = RewriteOne(job.file, pairs_, *here_, preview_);
    data.Lock().lock();
    job.result = std::move(result);
    job.done = true;
}

void RewritePool::Work(std::int32_t worker)
{
    RewriteWorker rewriter(WorkFileOf(worker), true, codePage_, walk_, keeping_);
    Job* held[MostAtOnce];
    auto data = shared_.Acquire();
    for (;;) {
        if (stopping_)
            return;
        if (data->waiting == 0) {
            ++data->idle;
            handed_.wait(data.Lock(), [this, &data] { return stopping_ || data->wakes > 0; });
            --data->idle;
            if (data->wakes > 0)
                --data->wakes;
            continue;
        }
        // Stop: the files in hand were finished, no other is begun.
        if (stop_.Pressed()) {
            CancelUnstarted(data);
            TellTaker(data);
            continue;
        }
        std::int64_t group = 0;
        const std::size_t count = Claim(data, held, group);
        data->busyGroups.push_back(group);
        // The next is woken only for more than a worker takes at once: where
        // the window thread hands out no faster than a few workers rewrite,
        // the others sleep instead of queueing on the locks of the process.
        const bool wake = data->waiting > MostAtOnce && data->idle > data->wakes;
        if (wake)
            ++data->wakes;
        data.Lock().unlock();
        if (wake)
            handed_.notify_one();
        // The jobs claimed are this worker's until done, and their paths are
        // not written meanwhile: read without a copy, which may not get
        // memory. Stop is asked before each file is begun.
        std::size_t begun = 0;
        for (; begun < count && !stopping_ && !stop_.Pressed(); ++begun) {
            RewriteResult result = RewriteOne(held[begun]->file, pairs_, rewriter, preview_);
            held[begun]->result = std::move(result);
        }
        data.Lock().lock();
        std::vector<std::int64_t>& busy = data->busyGroups;
        busy.erase(std::find(busy.begin(), busy.end(), group));
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= begun)
                held[i]->result.outcome = RewriteOutcome::Skipped;
            held[i]->done = true;
        }
        if (begun < count)
            CancelUnstarted(data);
        // The window thread waits for the oldest file only.
        TellTaker(data);
    }
}
