// Data that only the holder of its lock can reach.
#pragma once

#include <mutex>
#include <utility>

// The fields a mutex guards, kept inside it: `auto data = lock.Acquire();`
// then `data->field`, the lock held for as long as `data` lives. A wait on
// a condition variable goes through `data.Lock()`.
template <typename T, typename Mutex = std::mutex> class OwningLock {
public:
    class Access {
    public:
        T* operator->() { return data_; }
        T& operator*() { return *data_; }
        // For condition variables, and to let go for a while.
        std::unique_lock<Mutex>& Lock() { return lock_; }

    private:
        friend class OwningLock;
        Access(Mutex& mutex, T& data)
            : lock_(mutex)
            , data_(&data)
        {
        }
        std::unique_lock<Mutex> lock_;
        T* data_;
    };

    template <typename... Args>
    explicit OwningLock(Args&&... args)
        : data_(std::forward<Args>(args)...)
    {
    }
    OwningLock(const OwningLock&) = delete;
    OwningLock& operator=(const OwningLock&) = delete;

    Access Acquire() { return Access(mutex_, data_); }

private:
    Mutex mutex_;
    T data_;
};
