#pragma once
// The readiness poller under each loop thread, in the project's own event bits, so that
// nothing above the loop includes the kernel's interface. A test may give a loop a fake.

#include <cstdint>
#include <memory>

// Event bits: what a descriptor is watched for, and what a notification reports.
constexpr uint32_t kLoopRead = 0x001;         // data or a connection waits
constexpr uint32_t kLoopUrgent = 0x002;       // out-of-band data waits
constexpr uint32_t kLoopWrite = 0x004;        // room to write
constexpr uint32_t kLoopError = 0x008;        // reported only
constexpr uint32_t kLoopHangUp = 0x010;       // reported only
constexpr uint32_t kLoopPeerClosed = 0x2000;  // the peer closed its side
// Watch only: one of the loops that watch the same descriptor is woken, not all.
constexpr uint32_t kLoopExclusive = 1u << 28;

struct PollEvent {
    uint32_t events = 0;
    uint64_t token = 0;
};

class CPoller {
public:
    virtual ~CPoller() = default;
    // Each returns 0 or an errno value.
    virtual int Add(int fd, uint32_t events, uint64_t token) = 0;
    virtual int Modify(int fd, uint32_t events, uint64_t token) = 0;
    virtual int Remove(int fd) = 0;
    // Waits up to timeoutMs (-1: without limit) for events; the count, or -errno.
    virtual int Wait(PollEvent* out, int max, int timeoutMs) = 0;
};

// The kernel's poller (epoll); aborts when it cannot be made.
std::unique_ptr<CPoller> MakeSystemPoller();
