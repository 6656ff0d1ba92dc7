#include "batch/rewrite_pool.h"

#include "batch/run_record.h"
#include "engine/work_directory.h"
#include "platform/errors.h"
#include "platform/file_moves.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

std::int32_t gWorkerCount = 0; // 0: as the machine says

std::int32_t MachineWorkers()
{
    if (const char* told = std::getenv("TESSALINE_WORKERS")) {
        char* end = nullptr;
        long n = std::strtol(told, &end, 10);
        if (end != told && *end == '\0' && n >= 1)
            return std::int32_t(std::min<long>(n, MostWorkers));
    }
    unsigned cores = std::thread::hardware_concurrency();
    return std::int32_t(std::clamp<unsigned>(cores, 1, MostWorkers));
}

} // namespace

std::int32_t WorkerCount() { return gWorkerCount > 0 ? gWorkerCount : MachineWorkers(); }

void SetWorkerCount(std::int32_t count) { gWorkerCount = std::clamp(count, 0, MostWorkers); }

RewriteResult RewriteOne(
    const Text& path, const std::vector<ReplacePair>& pairs, std::int32_t worker, bool preview)
{
    RewriteResult result;
    try {
        result.changed = RewriteFile(path, pairs, WorkFileOf(worker), preview, result.change);
    } catch (const TessError& e) {
        result.failed = true;
        result.why = e.Description;
    } catch (...) {
        result.unexpected = std::current_exception();
    }
    return result;
}

RewritePool::RewritePool(std::int32_t workers, const std::vector<ReplacePair>& pairs, bool preview)
    : pairs_(pairs)
    , preview_(preview)
{
    for (std::int32_t w = 0; w < workers; ++w)
        threads_.emplace_back([this, w] { Work(w); });
}

RewritePool::~RewritePool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    handed_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void RewritePool::Hand(Text path, std::int64_t group)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Job job;
        job.path = std::move(path);
        job.group = group;
        jobs_.push_back(std::move(job));
        // A busy worker takes the file when it is done with its own: waking
        // one only costs where files are small.
        wake = idle_ > 0;
    }
    if (wake)
        handed_.notify_one();
}

RewriteResult RewritePool::TakeOldest()
{
    std::unique_lock<std::mutex> lock(mutex_);
    taking_ = true;
    finished_.wait(lock, [this] { return jobs_.front().done; });
    taking_ = false;
    RewriteResult result = std::move(jobs_.front().result);
    jobs_.pop_front();
    ++firstJob_;
    return result;
}

RewritePool::Job* RewritePool::NextJob()
{
    // Results taken since may have passed it.
    nextJob_ = std::max(nextJob_, firstJob_);
    while (nextJob_ < firstJob_ + jobs_.size() && jobs_[std::size_t(nextJob_ - firstJob_)].started)
        ++nextJob_;
    std::size_t first = std::size_t(nextJob_ - firstJob_);
    if (first == jobs_.size())
        return nullptr;
    for (std::size_t i = first; i < jobs_.size(); ++i) {
        Job& job = jobs_[i];
        if (!job.started
            && std::find(busyGroups_.begin(), busyGroups_.end(), job.group) == busyGroups_.end())
            return &job;
    }
    return &jobs_[first];
}

void RewritePool::Cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    CancelUnstarted();
}

void RewritePool::CancelUnstarted()
{
    nextJob_ = std::max(nextJob_, firstJob_);
    for (std::size_t i = std::size_t(nextJob_ - firstJob_); i < jobs_.size(); ++i) {
        if (jobs_[i].started)
            continue;
        jobs_[i].started = true;
        jobs_[i].done = true;
        jobs_[i].result.skipped = true;
    }
    nextJob_ = firstJob_ + jobs_.size();
}

void RewritePool::Work(std::int32_t worker)
{
    BeginSharedMoves();
    struct Ended {
        ~Ended() { EndSharedMoves(); }
    } ended;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        handed_.wait(lock, [this] { return stopping_ || nextJob_ < firstJob_ + jobs_.size(); });
        --idle_;
        if (stopping_)
            return;
        // Stop: the file in hand was finished, no other is begun.
        if (StopWasPressed()) {
            CancelUnstarted();
            if (taking_)
                finished_.notify_one();
            continue;
        }
        Job* job = NextJob();
        if (!job)
            continue;
        job->started = true;
        busyGroups_.push_back(job->group);
        const Text path = job->path;
        lock.unlock();
        RewriteResult result = RewriteOne(path, pairs_, worker, preview_);
        lock.lock();
        busyGroups_.erase(std::find(busyGroups_.begin(), busyGroups_.end(), job->group));
        job->result = std::move(result);
        job->done = true;
        // The window thread waits for the oldest file only.
        if (taking_ && job == &jobs_.front())
            finished_.notify_one();
    }
}
