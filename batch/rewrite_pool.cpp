#include "batch/rewrite_pool.h"

#include "batch/run_record.h"
#include "engine/work_directory.h"
#include "files/file_moves.h"
#include "text/errors.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

RunFile RunFileOf(const Text& path)
{
    RunFile file { path, nullptr, std::string() };
    file.dir = OpenDirectoryOf(path, file.name);
    return file;
}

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

RewritePool::RewritePool(
    std::int32_t workers, const std::vector<ReplacePair>& pairs, bool preview, std::string codePage)
    : pairs_(pairs)
    , preview_(preview)
    , codePage_(std::move(codePage))
    , workers_(std::size_t(std::clamp(workers, 1, MostWorkers)))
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

void RewritePool::Append(RunFile&& file, std::int64_t group)
{
    const std::uint64_t number = firstJob_ + jobs_.size();
    const bool joins = !runs_.empty() && runs_.back().group == group && runs_.back().end == number;
    if (!joins)
        runs_.push_back({ group, number, number });
    try {
        jobs_.emplace_back(std::move(file));
    } catch (...) {
        if (!joins)
            runs_.pop_back();
        throw;
    }
    ++runs_.back().end;
    ++waiting_;
}

void RewritePool::Hand(RunFile file, std::int64_t group)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool none = waiting_ == 0;
        Append(std::move(file), group);
        // A busy worker takes the file when it is done with its own, and a
        // worker woken wakes the next while more files wait than it takes.
        wake = none && idle_ > wakes_;
        if (wake)
            ++wakes_;
    }
    if (wake)
        handed_.notify_one();
}

void RewritePool::Hand(std::vector<HandedFile>& files)
{
    bool wake;
    std::exception_ptr failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool none = waiting_ == 0;
        // What was appended before a failure is handed out all the same.
        try {
            for (HandedFile& handed : files)
                Append(std::move(handed.file), handed.group);
        } catch (...) {
            failed = std::current_exception();
        }
        wake = none && waiting_ > 0 && idle_ > wakes_;
        if (wake)
            ++wakes_;
    }
    files.clear();
    if (wake)
        handed_.notify_one();
    if (failed)
        std::rethrow_exception(failed);
}

void RewritePool::WaitForOldest(std::unique_lock<std::mutex>& lock)
{
    if (threads_.empty() && !jobs_.front().done)
        RewriteOldestHere(lock);
    taking_ = true;
    finished_.wait(lock, [this] { return jobs_.front().done; });
    taking_ = false;
}

void RewritePool::TakeDone(std::vector<TakenFile>& into)
{
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForOldest(lock);
    while (!jobs_.empty() && jobs_.front().done) {
        // Room first: a job is moved out only where it can be put.
        if (into.size() == into.capacity())
            into.reserve(std::max<std::size_t>(64, 2 * into.capacity()));
        Job& job = jobs_.front();
        into.push_back({ std::move(job.file.path), std::move(job.result) });
        jobs_.pop_front();
        ++firstJob_;
    }
}

std::size_t RewritePool::Claim(Job** held, std::int64_t& group)
{
    std::size_t at = 0;
    while (at < runs_.size()
        && std::find(busyGroups_.begin(), busyGroups_.end(), runs_[at].group) != busyGroups_.end())
        ++at;
    if (at == runs_.size())
        at = 0;
    Run& run = runs_[at];
    // A share of what waits, so that the others get theirs, but not so few
    // that a worker comes back to the lock for every small file.
    const std::size_t share = std::clamp(waiting_ / workers_, LeastAtOnce, MostAtOnce);
    const auto count = std::size_t(std::min<std::uint64_t>(share, run.end - run.next));
    for (std::size_t i = 0; i < count; ++i)
        held[i] = &jobs_[std::size_t(run.next - firstJob_) + i];
    run.next += count;
    waiting_ -= count;
    group = run.group;
    if (run.next == run.end)
        runs_.erase(runs_.begin() + std::ptrdiff_t(at));
    return count;
}

void RewritePool::Cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    CancelUnstarted();
}

void RewritePool::CancelUnstarted()
{
    for (const Run& run : runs_)
        for (std::uint64_t n = run.next; n < run.end; ++n) {
            Job& job = jobs_[std::size_t(n - firstJob_)];
            job.result.outcome = RewriteOutcome::Skipped;
            job.done = true;
        }
    runs_.clear();
    waiting_ = 0;
}

void RewritePool::TellTaker()
{
    if (taking_ && !jobs_.empty() && jobs_.front().done)
        finished_.notify_one();
}

void RewritePool::RewriteOldestHere(std::unique_lock<std::mutex>& lock)
{
    if (StopWasPressed()) {
        CancelUnstarted();
        return;
    }
    // Nothing else begins a file: the oldest waits, at the front of the
    // oldest run.
    Run& run = runs_.front();
    Job& job = jobs_.front();
    ++run.next;
    --waiting_;
    if (run.next == run.end)
        runs_.pop_front();
    // As with one worker: through the first work file, one rename.
    lock.unlock();
    if (!here_)
        here_ = std::make_unique<RewriteWorker>(WorkFileOf(0), false, codePage_);
    RewriteResult result = RewriteOne(job.file, pairs_, *here_, preview_);
    lock.lock();
    job.result = std::move(result);
    job.done = true;
}

void RewritePool::Work(std::int32_t worker)
{
    RewriteWorker rewriter(WorkFileOf(worker), true, codePage_);
    Job* held[MostAtOnce];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_)
            return;
        if (waiting_ == 0) {
            ++idle_;
            handed_.wait(lock, [this] { return stopping_ || wakes_ > 0; });
            --idle_;
            if (wakes_ > 0)
                --wakes_;
            continue;
        }
        // Stop: the files in hand were finished, no other is begun.
        if (StopWasPressed()) {
            CancelUnstarted();
            TellTaker();
            continue;
        }
        std::int64_t group = 0;
        const std::size_t count = Claim(held, group);
        busyGroups_.push_back(group);
        // The next is woken only for more than a worker takes at once: where
        // the window thread hands out no faster than a few workers rewrite,
        // the others sleep instead of queueing on the locks of the process.
        const bool wake = waiting_ > MostAtOnce && idle_ > wakes_;
        if (wake)
            ++wakes_;
        lock.unlock();
        if (wake)
            handed_.notify_one();
        // The jobs stay put until their results are taken, and their paths
        // are not written meanwhile: read without a copy, which may not get
        // memory. Stop is asked before each file is begun.
        std::size_t begun = 0;
        for (; begun < count && !stopping_ && !StopWasPressed(); ++begun) {
            RewriteResult result = RewriteOne(held[begun]->file, pairs_, rewriter, preview_);
            held[begun]->result = std::move(result);
        }
        lock.lock();
        busyGroups_.erase(std::find(busyGroups_.begin(), busyGroups_.end(), group));
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= begun)
                held[i]->result.outcome = RewriteOutcome::Skipped;
            held[i]->done = true;
        }
        if (begun < count)
            CancelUnstarted();
        // The window thread waits for the oldest file only.
        TellTaker();
    }
}
