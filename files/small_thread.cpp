/*
 * Runs a function on a pthread by way of a heap copy, which Start owns until the thread exists and
 * Run owns from then on. One flag, started_, links the calls: join or detach clears it, and only
 * then can Start succeed again.
 */
#include "files/small_thread.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

SmallThread::~SmallThread()
{
    // Neither joined nor detached, as std::thread would have it.
    if (started_)
        std::abort();
}

bool SmallThread::Start(std::function<void()> body, std::size_t stackBytes)
{
    if (started_)
        return false;
    // Without memory for the body, the result is false, as for a refused thread.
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
    // The new thread may already have deleted the body, so the pointer is only let go here, never
    // followed.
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
