#pragma once
// CListenGroup: one listening socket accepted from by every loop thread of the pool. Each
// loop watches it with kLoopExclusive, so a new connection wakes one loop, and that loop
// takes it and starts its session itself: no hop through another thread.
//
// When the process has no descriptor left, a loop stops accepting (connections wait in
// the kernel's queue, they are not taken and closed) until a strand of that loop ends or
// a short rest has passed; for a while after, it takes a connection only when a second
// descriptor is free for the session's own connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/AsyncSocket.h"

class CListenGroup : public std::enable_shared_from_this<CListenGroup> {
public:
    // Runs on the loop thread that took the connection, with the peer's address (network
    // order); it owns the handle from then on.
    using AcceptFn = std::function<void(SOCKET, uint32_t)>;

    // Starts accepting from listenFd (a listening socket; the group keeps a duplicate) on
    // every pool loop. Null with the errno value in err when it cannot.
    static std::shared_ptr<CListenGroup> Start(SOCKET listenFd, AcceptFn accepted, int& err);
    ~CListenGroup();

    // Stops at once: the socket stops listening (waiting connections are refused by the
    // kernel), and when this returns no loop runs the accept function or ever will again.
    // Not from inside the accept function.
    void Stop();

    // How often loops have stopped accepting because no descriptor was left.
    static std::atomic<uint64_t> s_nPauses;
    // How long a loop rests before it tries again, and how long after it keeps checking
    // that a session will have its second descriptor.
    static constexpr unsigned kRestMs = 50;
    static constexpr unsigned kPressureMs = 2000;
    // Connections taken per notification, so that one busy port does not hold a loop.
    static constexpr int kBatch = 64;

    struct PerLoop;

private:
    CListenGroup() = default;
    int m_nFd = -1;
    AcceptFn m_accepted;
    std::vector<std::unique_ptr<PerLoop>> m_loops;
    std::atomic<bool> m_bStopped{false};
};
