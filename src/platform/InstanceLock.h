#pragma once
// The gateway's single-instance lock, seen from outside: an exclusive flock on the file
// "Torvane13" in the store file's folder, held by the running gateway for its lifetime.

#include <string>

constexpr const char* kInstanceLockName = "Torvane13";

// The lock file's path for a store file.
std::string InstanceLockPath(const std::string& storePath);

// True when a process holds the instance lock of this store, i.e. a gateway runs on it.
// Never creates the lock file, and never takes the lock where the kernel's lock table can
// be read, so a gateway starting at that moment is not turned away.
bool IsInstanceLockHeld(const std::string& storePath);

// The lock as the gateway holds it: taken once at start-up, released at the end.
class CInstanceLock {
public:
    CInstanceLock() = default;
    ~CInstanceLock() { Release(); }
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // True when taken. False with error empty when another process holds it (another
    // gateway runs on this store), or with error set when the lock file cannot be opened.
    bool Acquire(const std::string& storePath, std::string& error);
    void Release();

private:
    int m_nFd = -1;
};
