// A thread with a small stack, started only where the system gives one.
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

// Unlike std::thread, a start that the system refuses (a limit on the
// user's processes or on address space) is a false return, not an
// exception, and the stack is what is asked, not the 8 MiB default, which
// under a limit on address space would crowd out the memory of the rest.
class SmallThread {
public:
    SmallThread() = default;
    // Must be joined or detached first.
    ~SmallThread();
    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;

    // Starts `body`; false, with nothing started, where the system gives
    // no thread: the caller then does the work itself.
    bool Start(std::function<void()> body, std::size_t stackBytes = DefaultStack);
    bool joinable() const { return started_; }
    void join();
    void detach();

    static constexpr std::size_t DefaultStack = std::size_t(256) << 10;

private:
    // The body is the thread's own, so that a thread detached outlives this.
    static void* Run(void* body);
    pthread_t thread_ {};
    bool started_ = false;
};
