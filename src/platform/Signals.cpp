/*
 * Routes SIGTERM, SIGINT and SIGHUP through a nonblocking signalfd on the calling thread's loop;
 * OnLoopEvent hands each pending signal number to the callback, and the destructor unregisters it.
 */
#include "platform/Signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

namespace {
sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

CSignalWatch::CSignalWatch(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    const sigset_t set = TerminationSignals();
    m_nFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    m_pLoop = CEventLoop::Current();
    // With no current loop or a failed registration the descriptor is closed, so Watching() is
    // false and the destructor returns early.
    if (m_nFd >= 0 && (!m_pLoop || m_pLoop->Watch(m_nFd, this, kLoopRead, m_nToken) != 0)) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

CSignalWatch::~CSignalWatch() {
    if (m_nFd < 0) return;
    m_pLoop->Unwatch(m_nFd, m_nToken);
    ::close(m_nFd);
}

void CSignalWatch::OnLoopEvent(uint32_t) {
    // Reads until a read comes up short, since several signals may be queued behind one event.
    signalfd_siginfo info;
    while (::read(m_nFd, &info, sizeof info) == sizeof info) m_onSignal(static_cast<int>(info.ssi_signo));
}

bool CSignalWatch::SignalsBlocked() {
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return false;
    return sigismember(&blocked, SIGTERM) == 1;
}
