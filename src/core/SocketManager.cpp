#include "core/SocketManager.h"

void CSocketManager::SetTimeout(int killOnTimeout, int timeoutSeconds) {
    KillOnTimeout = killOnTimeout;
    Timeout = timeoutSeconds;
    ResetDeadline();
}

void CSocketManager::ResetDeadline() {
    m_nDeadline = GetTickCount32() + static_cast<uint32_t>(Timeout) * 1000u;
}

void CSocketManager::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TICK) OnTick(msg.wParam, msg.lParam);
}
