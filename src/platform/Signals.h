#pragma once
// Termination signals delivered on the calling strand's loop through a signalfd, so that a
// signal is handled like any other notification and never interrupts a handler.

#include <functional>

#include "platform/Thread.h"

class CSignalWatch : public CLoopHandler {
public:
    // Watches SIGTERM, SIGINT and SIGHUP (which the caller has blocked in every thread);
    // onSignal gets each one's number on this loop.
    explicit CSignalWatch(std::function<void(int)> onSignal);
    ~CSignalWatch() override;
    CSignalWatch(const CSignalWatch&) = delete;
    CSignalWatch& operator=(const CSignalWatch&) = delete;

    bool Watching() const { return m_nFd >= 0; }
    void OnLoopEvent(uint32_t events) override;

    // True when the calling thread has the termination signals blocked, so that they can
    // only arrive through a watch.
    static bool SignalsBlocked();

private:
    std::function<void(int)> m_onSignal;
    int m_nFd = -1;
    uint64_t m_nToken = 0;
    CEventLoop* m_pLoop = nullptr;
};
