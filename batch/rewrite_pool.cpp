#include "batch/rewrite_pool.h"

#include "batch/run_record.h"
#include "engine/work_directory.h"
#include "files/file_moves.h"
#include "text/errors.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>

namespace {

std::int32_t gWorkerCount = 0; // 0: as the machine says
std::atomic<std::int32_t> gThreadsThatStart { -1 }; // negative: as many as asked

// A whole number from 1 to MostWorkers, digits only; 0 for anything else.
std::int32_t WorkersTold(const char* told)
{
    long n = 0;
    const char* c = told;
    for (; *c >= '0' && *c <= '9' && n <= MostWorkers; ++c)
        n = n * 10 + (*c - '0');
    if (c == told || *c != '\0' || n < 1 || n > MostWorkers)
        return 0;
    return std::int32_t(n);
}

std::int32_t MachineWorkers()
{
    unsigned cores = std::thread::hardware_concurrency();
    const auto machine = std::int32_t(std::clamp<unsigned>(cores, 1, MostWorkers));
    if (const char* told = std::getenv("TESSALINE_WORKERS")) {
        if (const std::int32_t n = WorkersTold(told))
            return n;
        static std::atomic<bool> said { false };
        if (!said.exchange(true))
            std::fprintf(stderr,
                "tessaline: TESSALINE_WORKERS \"%s\" is refused (a whole number from 1 to %d "
                "is meant); one worker per core is used: %d\n",
                told, int(MostWorkers), int(machine));
    }
    return machine;
}

// A worker needs little stack: a thread gets a small one of its own, not
// the main thread's size, so that address space limited leaves room for
// the workers' memory.
constexpr std::size_t WorkerStack = 1 << 20;

// Where the address space is limited (ulimit -v), the threads share the
// memory pool of the window thread: one of their own reserves 64 MiB of
// address space a thread, and a few of those leave the others no memory at
// all, whatever the run needs. Unlimited, each has its own, which is faster.
void ShareMemoryWhereLimited()
{
    static std::atomic<bool> done { false };
    if (done.exchange(true))
        return;
    rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
}

} // namespace

std::int32_t WorkerCount() { return gWorkerCount > 0 ? gWorkerCount : MachineWorkers(); }

void SetWorkerCount(std::int32_t count) { gWorkerCount = std::clamp(count, 0, MostWorkers); }

void FailThreadStartsAfter(std::int32_t count) { gThreadsThatStart = count < 0 ? -1 : count; }

RewriteResult RewriteOne(
    const Text& path, const std::vector<ReplacePair>& pairs, std::int32_t worker, bool preview)
{
    RewriteResult result;
    try {
        result.changed = RewriteFile(path, pairs, WorkFileOf(worker), preview, result.change);
    } catch (const TessError& e) {
        result.failed = true;
        result.why = e.Description;
    } catch (const std::bad_alloc&) {
        // Not for a line (that is told as such): a worker short of memory
        // leaves the file as it was.
        result.failed = true;
        try {
            result.why = u"not enough memory";
        } catch (const std::bad_alloc&) {
        }
    } catch (...) {
        result.unexpected = std::current_exception();
    }
    return result;
}

RewritePool::RewritePool(std::int32_t workers, const std::vector<ReplacePair>& pairs, bool preview)
    : pairs_(pairs)
    , preview_(preview)
{
    // Nothing a worker does under the mutex allocates.
    const auto most = std::size_t(std::clamp(workers, 0, MostWorkers));
    starts_.reserve(most);
    threads_.reserve(most);
    busyGroups_.reserve(most);
    ShareMemoryWhereLimited();
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    pthread_attr_setstacksize(&attributes, WorkerStack);
    // The threads the system gives (no more for the user, no memory left for
    // a stack): a run goes on with fewer, or none.
    const std::int32_t allowed = gThreadsThatStart;
    for (std::int32_t w = 0; w < std::int32_t(most); ++w) {
        if (allowed >= 0 && w >= allowed)
            break;
        starts_.push_back({ this, w });
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &RewritePool::Started, &starts_.back()) != 0)
            break;
        threads_.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
}

void* RewritePool::Started(void* start)
{
    const Start& s = *static_cast<const Start*>(start);
    s.pool->Work(s.worker);
    return nullptr;
}

RewritePool::~RewritePool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    handed_.notify_all();
    for (pthread_t t : threads_)
        pthread_join(t, nullptr);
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
    if (threads_.empty() && !jobs_.front().done)
        RewriteOldestHere(lock);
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

void RewritePool::RewriteOldestHere(std::unique_lock<std::mutex>& lock)
{
    if (StopWasPressed()) {
        CancelUnstarted();
        return;
    }
    Job& job = jobs_.front();
    job.started = true;
    // As with one worker: through the first work file, one rename.
    lock.unlock();
    RewriteResult result = RewriteOne(job.path, pairs_, 0, preview_);
    lock.lock();
    job.result = std::move(result);
    job.done = true;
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
        // The job stays put until its result is taken, and its path is not
        // written meanwhile: read without a copy, which may not get memory.
        const Text& path = job->path;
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
