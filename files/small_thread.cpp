#include "files/small_thread.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <new>
#include <sys/resource.h>
#include <utility>

SmallThread::~SmallThread()
{
    // Neither joined nor detached, as std::thread would have it.
    if (started_)
        std::abort();
}

namespace {

// Before the first thread starts: where the address space is limited
// (ulimit -v), the threads share the memory pool of the main thread; one of
// their own reserves 64 MiB of address space a thread, and a few of those
// leave the others no memory at all. Unlimited, each has its own, which is
// faster. Decided once a process.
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

bool SmallThread::Start(std::function<void()> body, std::size_t stackBytes)
{
    if (started_)
        return false;
    ShareMemoryWhereLimited();
    std::unique_ptr<std::function<void()>> own(new (std::nothrow) std::function<void()>());
    if (!own)
        return false;
    try {
        *own = std::move(body);
    } catch (const std::bad_alloc&) {
        return false;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, stackBytes);
    started_ = pthread_create(&thread_, &attributes, &SmallThread::Run, own.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (started_)
        own.release();
    return started_;
}

void* SmallThread::Run(void* body)
{
    // Frees the body on this thread once it returns.
    std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(body));
    (*own)();
    return nullptr;
}

void SmallThread::join()
{
    // With no thread started, this does nothing, so a caller may join after a failed Start.
    if (started_)
        pthread_join(thread_, nullptr);
    started_ = false;
}

void SmallThread::detach()
{
    if (started_)
        pthread_detach(thread_);
    started_ = false;
}
