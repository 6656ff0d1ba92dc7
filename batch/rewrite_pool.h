// The workers of the file pass: files handed out in order by the window
// thread, rewritten at once on as many threads as the machine has cores,
// and their results given back in the order they were handed out.
#pragma once

#include "engine/replace.h"
#include "text/errors.h"
#include "text/text.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <utility>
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

// What became of one file.
enum class RewriteOutcome : std::uint8_t {
    Unchanged,
    Changed, // or, in a preview, would change
    Failed, // left as it was: a file service's failure, or no memory
    Skipped, // not begun before the run was stopped
    Unexpected, // anything but a file service's failure
};

// Why a file failed, or what else came up.
struct RewriteError {
    ErrorKind kind = ErrorKind::Other;
    Text why; // the failure's description
    std::exception_ptr unexpected; // of an Unexpected outcome only
};

struct RewriteResult {
    RewriteOutcome outcome = RewriteOutcome::Unchanged;
    FileChange change; // of a Changed file
    std::optional<RewriteError> error; // of a Failed or Unexpected file
};

// A file of a run: its path as a person reads it, its directory, kept open,
// and its name there.
struct RunFile {
    Text path;
    std::shared_ptr<const RunDirectory> dir;
    std::string name;
    const FileReview* review = nullptr; // of a Go after a review
};

// The file at `path`, its directory opened; raises where that fails.
RunFile RunFileOf(const Text& path);

// One file rewritten through `worker`, or with `preview` only read.
RewriteResult RewriteOne(const RunFile& file, const std::vector<ReplacePair>& pairs,
    RewriteWorker& worker, bool preview);

// A file handed out, and a number shared by the files of its directory.
struct HandedFile {
    RunFile file;
    std::int64_t group = 0;
};

// A result taken, with the path its file was handed out with.
struct TakenFile {
    Text path;
    RewriteResult result;
};

// The workers are the threads of the pool that could be started, at most
// `workers`. Where none could, the window thread rewrites each file itself
// as it takes its result, as with one worker.
class RewritePool {
public:
    // `codePage`: the settings' (RewriteWorker).
    RewritePool(std::int32_t workers, const std::vector<ReplacePair>& pairs, bool preview,
        std::string codePage = std::string());
    // The threads started.
    std::int32_t Threads() const { return std::int32_t(threads_.size()); }
    // Lets every file being rewritten finish, and hands out no more.
    ~RewritePool();
    RewritePool(const RewritePool&) = delete;
    RewritePool& operator=(const RewritePool&) = delete;

    // `group` tells which files share a directory: workers keep to different
    // directories while there are files enough, since a file put in place
    // waits for whatever else is put in place in its directory.
    void Hand(RunFile file, std::int64_t group);
    // Every file of `files` in turn, under one lock; `files` is left empty.
    // An idle worker is woken only where no file was waiting before, and
    // wakes the next while more files wait than it takes: the window thread
    // signals once.
    void Hand(std::vector<HandedFile>& files);
    // Files handed out whose results are not yet taken.
    std::size_t Pending() const { return jobs_.size(); }
    // Once the oldest pending file is done, it and every file done after it
    // without one undone between, appended to `into` in the order handed out.
    void TakeDone(std::vector<TakenFile>& into);
    // Files handed out but not yet begun are not begun (their results come
    // back skipped); those in hand are finished.
    void Cancel();

private:
    struct Job {
        explicit Job(RunFile&& f)
            : file(std::move(f))
        {
        }
        RunFile file;
        bool done = false;
        RewriteResult result;
    };
    // Files waiting that were handed out one after the other in one
    // directory: the jobs numbered next to end - 1. A worker takes a few
    // from the front of one run at a time.
    struct Run {
        std::int64_t group = 0;
        std::uint64_t next = 0;
        std::uint64_t end = 0;
    };
    // At most as many files as this taken at once by a worker, and at least
    // the smaller of LeastAtOnce and what its run holds.
    static constexpr std::size_t LeastAtOnce = 4;
    static constexpr std::size_t MostAtOnce = 16;
    void Work(std::int32_t worker);
    struct Start {
        RewritePool* pool;
        std::int32_t worker;
    };
    static void* Started(void* start);
    // Under the mutex: one job more at the end, in a run of its group.
    void Append(RunFile&& file, std::int64_t group);
    // Under the mutex, with files waiting: the next few of the run holding
    // the oldest file waiting in a directory no worker is in, else of the
    // oldest run, into `held`; their count.
    std::size_t Claim(Job** held, std::int64_t& group);
    // Under the mutex.
    void CancelUnstarted();
    // Under the mutex: wakes the window thread where it waits for the oldest
    // and that one is done.
    void TellTaker();
    // Until the oldest pending job is done; without threads, it is rewritten
    // here, unless Stop was pressed.
    void WaitForOldest(std::unique_lock<std::mutex>& lock);
    void RewriteOldestHere(std::unique_lock<std::mutex>& lock);

    const std::vector<ReplacePair>& pairs_;
    const bool preview_;
    const std::string codePage_;
    const std::size_t workers_; // asked, at least 1
    std::mutex mutex_;
    std::condition_variable handed_;
    std::condition_variable finished_;
    // Pending, oldest first; a job stays put until taken. Only the window
    // thread adds and takes jobs, so that it reads the count without the
    // lock.
    std::deque<Job> jobs_;
    std::uint64_t firstJob_ = 0; // the number of jobs_.front()
    std::deque<Run> runs_; // of the jobs waiting, in the order handed out
    std::size_t waiting_ = 0; // jobs not begun nor taken by a worker
    std::vector<std::int64_t> busyGroups_; // of the workers with files in hand
    std::atomic<bool> stopping_ { false }; // set under the mutex
    std::int32_t idle_ = 0; // workers waiting for a file
    std::int32_t wakes_ = 0; // of those, how many were woken and are not yet up
    bool taking_ = false; // the window thread waits for the oldest result
    std::vector<Start> starts_; // one for each thread begun, never moved
    std::vector<pthread_t> threads_;
    // Where no thread could start: the window thread's own.
    std::unique_ptr<RewriteWorker> here_;
};
