// The workers of the file pass: files handed out in order by the window
// thread, rewritten at once on as many threads as the machine has cores,
// and their results given back in the order they were handed out.
#pragma once

#include "engine/replace.h"
#include "text/text.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <vector>

// How many workers a run has: what SetWorkerCount set, else the environment
// variable TESSALINE_WORKERS (1 to 16), else one per core, at most 16. A
// value of TESSALINE_WORKERS that is not a whole number from 1 to 16 is told
// once on standard error, and the machine's count is used.
std::int32_t WorkerCount();
// For tests and the benchmark; 0 goes back to the machine's count.
void SetWorkerCount(std::int32_t count);
// For tests: in each pool, the start of every thread after the first `count`
// fails, as it does where the system has no more threads or memory to give;
// a negative count lets every start go through.
void FailThreadStartsAfter(std::int32_t count);

struct RewriteResult {
    bool changed = false; // or, in a preview, would change
    FileChange change;
    bool failed = false;
    Text why; // the failure's description
    std::exception_ptr unexpected; // anything but a file service's failure
    bool skipped = false; // not begun before the run was stopped
};

// One file rewritten through the work file of worker `worker`, or with
// `preview` only read.
RewriteResult RewriteOne(
    const Text& path, const std::vector<ReplacePair>& pairs, std::int32_t worker, bool preview);

// The workers are the threads of the pool that could be started, at most
// `workers`. Where none could, the window thread rewrites each file itself
// as it takes its result, as with one worker.
class RewritePool {
public:
    RewritePool(std::int32_t workers, const std::vector<ReplacePair>& pairs, bool preview);
    // The threads started.
    std::int32_t Threads() const { return std::int32_t(threads_.size()); }
    // Lets every file being rewritten finish, and hands out no more.
    ~RewritePool();
    RewritePool(const RewritePool&) = delete;
    RewritePool& operator=(const RewritePool&) = delete;

    // `group` tells which files share a directory: workers keep to different
    // directories while there are files enough, since a file put in place
    // waits for whatever else is put in place in its directory.
    void Hand(Text path, std::int64_t group);
    // Files handed out whose results are not yet taken.
    std::size_t Pending() const { return jobs_.size(); }
    // The result of the file handed out first of those pending, once done.
    RewriteResult TakeOldest();
    // Files handed out but not yet begun are not begun (their results come
    // back skipped); those in hand are finished.
    void Cancel();

private:
    struct Job {
        Text path;
        std::int64_t group = 0;
        bool started = false;
        bool done = false;
        RewriteResult result;
    };
    void Work(std::int32_t worker);
    struct Start {
        RewritePool* pool;
        std::int32_t worker;
    };
    static void* Started(void* start);
    // The oldest file waiting in a directory no worker is in, else the
    // oldest waiting; nullptr when none waits.
    Job* NextJob();
    // Under the mutex.
    void CancelUnstarted();
    // Without threads: the oldest file rewritten here, unless Stop was pressed.
    void RewriteOldestHere(std::unique_lock<std::mutex>& lock);

    const std::vector<ReplacePair>& pairs_;
    const bool preview_;
    std::mutex mutex_;
    std::condition_variable handed_;
    std::condition_variable finished_;
    std::deque<Job> jobs_; // pending, oldest first; a job stays put until taken
    std::uint64_t firstJob_ = 0; // the number of jobs_.front()
    std::uint64_t nextJob_ = 0; // the number of the oldest job not started
    std::vector<std::int64_t> busyGroups_; // of the files being rewritten
    bool stopping_ = false;
    std::int32_t idle_ = 0; // workers waiting for a file
    bool taking_ = false; // the window thread waits for the oldest result
    std::vector<Start> starts_; // one for each thread begun, never moved
    std::vector<pthread_t> threads_;
};
