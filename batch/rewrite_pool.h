// The workers of the file pass: files handed out in order by the window
// thread, rewritten at once on as many threads as the machine has cores,
// and their results given back in the order they were handed out.
#pragma once

#include "batch/worker_policy.h"
#include "engine/replace.h"
#include "files/owning_lock.h"
#include "files/small_thread.h"
#include "text/errors.h"
#include "text/text.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class StopToken;
class UndoKeeping;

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
    // `stop`: the run's, asked before each file is begun. `codePage`, `walk`
    // and `keeping`: the settings' and the run's (RewriteWorker).
    RewritePool(std::int32_t workers, const std::vector<ReplacePair>& pairs, bool preview,
        const StopToken& stop, std::string codePage = std::string(), const TreeWalk* walk = nullptr,
        UndoKeeping* keeping = nullptr);
    // The threads started.
    std::int32_t Threads() const { return started_; }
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
    std::size_t Pending() const { return pending_; }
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
    // What the lock guards. A job stays put until taken: the worker that
    // claimed it reads its file and writes its result without the lock, and
    // only the window thread adds and takes jobs.
    struct Shared {
        std::deque<Job> jobs; // pending, oldest first
        std::uint64_t firstJob = 0; // the number of jobs.front()
        std::deque<Run> runs; // of the jobs waiting, in the order handed out
        std::size_t waiting = 0; // jobs not begun nor taken by a worker
        std::vector<std::int64_t> busyGroups; // of the workers with files in hand
        std::int32_t idle = 0; // workers waiting for a file
        std::int32_t wakes = 0; // of those, how many were woken and are not yet up
        bool taking = false; // the window thread waits for the oldest result
    };
    using Access = OwningLock<Shared>::Access;
    // At most as many files as this taken at once by a worker, and at least
    // the smaller of LeastAtOnce and what its run holds.
    static constexpr std::size_t LeastAtOnce = 4;
    static constexpr std::size_t MostAtOnce = 16;
    void Work(std::int32_t worker);
    // One job more at the end, in a run of its group.
    void Append(Access& data, RunFile&& file, std::int64_t group);
    // With files waiting: the next few of the run holding the oldest file
    // waiting in a directory no worker is in, else of the oldest run, into
    // `held`; their count.
    std::size_t Claim(Access& data, Job** held, std::int64_t& group);
    void CancelUnstarted(Access& data);
    // Wakes the window thread where it waits for the oldest and that one is
    // done.
    void TellTaker(Access& data);
    // Until the oldest pending job is done; without threads, it is rewritten
    // here, unless Stop was pressed.
    void WaitForOldest(Access& data);
    void RewriteOldestHere(Access& data);
    // The oldest job, taken: the window thread's count follows.
    void PopOldest(Access& data);

    const std::vector<ReplacePair>& pairs_;
    const bool preview_;
    const StopToken& stop_;
    const std::string codePage_;
    const TreeWalk* const walk_;
    UndoKeeping* const keeping_;
    const std::size_t workers_; // asked, at least 1
    OwningLock<Shared> shared_;
    std::condition_variable handed_;
    std::condition_variable finished_;
    std::atomic<bool> stopping_ { false }; // set under the lock
    // The window thread's own count of shared_'s jobs, read without the lock.
    std::size_t pending_ = 0;
    std::vector<SmallThread> threads_; // one for each worker asked
    std::int32_t started_ = 0; // how many of threads_ started: the first ones
    // Where no thread could start: the window thread's own.
    std::unique_ptr<RewriteWorker> here_;
};
