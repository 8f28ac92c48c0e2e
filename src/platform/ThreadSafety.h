#pragma once
// Locks that clang's thread-safety analysis understands (-Wthread-safety): the macros that
// mark what a lock guards and what a function needs held, and small mutex wrappers that
// carry the capability. Other compilers see plain mutexes.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#if defined(__clang__)
#define TV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TV_THREAD_ANNOTATION(x)
#endif

#define TV_CAPABILITY(x) TV_THREAD_ANNOTATION(capability(x))
#define TV_SCOPED_CAPABILITY TV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tv {

class TV_CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    // For condition variables, which need the standard type.
    std::mutex& native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

// A mutex whose wait can be bounded. Built on a plain mutex rather than std::timed_mutex,
// whose timed wait (pthread_mutex_clocklock) ThreadSanitizer does not see: it would then
// report every unlock as the unlock of a mutex not held. Held only briefly, so a bounded
// wait that finds it taken tries again after short sleeps.
class TV_CAPABILITY("mutex") TimedMutex {
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock_for(std::chrono::milliseconds ms) TRY_ACQUIRE(true) {
        if (m_mutex.try_lock()) return true;
        const auto deadline = std::chrono::steady_clock::now() + ms;
        for (int round = 0;; ++round) {
            if (round < 64) std::this_thread::yield();
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (m_mutex.try_lock()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
    }

private:
    std::mutex m_mutex;
};

class TV_CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

// Holds a Mutex (or TimedMutex, SharedMutex exclusively) for its scope.
template <class M>
class TV_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(M& m) ACQUIRE(m) : m_mutex(m) { m_mutex.lock(); }
    ~LockGuard() RELEASE() { m_mutex.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& m_mutex;
};

// Holds a SharedMutex shared for its scope.
class TV_SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_mutex(m) { m_mutex.lock_shared(); }
    ~SharedLock() RELEASE() { m_mutex.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& m_mutex;
};

// A Mutex held for a scope that a condition variable may wait in: the wait releases and
// takes the lock again, which the analysis does not need to see.
class TV_SCOPED_CAPABILITY WaitLock {
public:
    explicit WaitLock(Mutex& m) ACQUIRE(m) : m_lock(m.native()) {}
    ~WaitLock() RELEASE() {}
    std::unique_lock<std::mutex>& get() { return m_lock; }
    // Lets go of the lock for a stretch of the scope, and takes it again.
    void unlock() RELEASE() { m_lock.unlock(); }
    void lock() ACQUIRE() { m_lock.lock(); }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace tv
