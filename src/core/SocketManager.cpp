/*
 * Implements the manager's deadline, its tick, its list of attached sockets, and the pausing of
 * reads while any socket holds unsent bytes.
 */
#include "core/SocketManager.h"

#include <algorithm>


void CSocketManager::SetTimeout(int killOnTimeout, int timeoutSeconds) {
    KillOnTimeout = killOnTimeout;
    Timeout = timeoutSeconds;
    ResetDeadline();
}

void CSocketManager::ResetDeadline() {
    // This wraps together with the tick count: a Timeout of 180 gives now plus 180000 ms.
    m_nDeadline = GetTickCount32() + static_cast<uint32_t>(Timeout) * 1000u;
}

void CSocketManager::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TICK) {
        // Sockets past their send limit fail before the subclass sees the tick.
        CheckSendLimits();
        OnTick(msg.wParam, msg.lParam);
    }
}

void CSocketManager::AttachSocket(CAsyncSocket* socket) {
    // Room for a client and a server side at once: most sessions have both.
    if (m_sockets.capacity() == 0) m_sockets.reserve(2);
    m_sockets.push_back(socket);
}

void CSocketManager::DetachSocket(CAsyncSocket* socket) {
    auto it = std::find(m_sockets.begin(), m_sockets.end(), socket);
    if (it != m_sockets.end()) m_sockets.erase(it);
}

void CSocketManager::NoteBacklog(bool began) {
    if (began) {
        // Only the first backlog pauses reading and only the last one to clear resumes it; an end
        // with no matching begin is ignored.
        if (m_nBacklogged++ == 0)
            for (CAsyncSocket* s : m_sockets) s->PauseReading(true);
    } else if (m_nBacklogged > 0 && --m_nBacklogged == 0) {
        for (CAsyncSocket* s : m_sockets) s->PauseReading(false);
    }
}

void CSocketManager::CheckSendLimits() {
    if (m_nBacklogged == 0) return;
    const uint32_t now = GetTickCount32();
    // A copy: failing a socket notifies its owner, which may close sockets.
    std::vector<CAsyncSocket*> sockets = m_sockets;
    for (CAsyncSocket* s : sockets)
        if (std::find(m_sockets.begin(), m_sockets.end(), s) != m_sockets.end()) s->CheckSendLimit(now);
}

void CSocketManager::OnSocketDenied(CSafeSocket* socket, const CRuleException&) {
    // The denial becomes a failed connect, so a manager that ignores rules sees an ordinary
    // failure.
    const CSocketException failure(kDeniedConnectCode);
    OnSocketConnect(socket, &failure);
}
