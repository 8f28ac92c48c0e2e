#include "core/Session.h"

#include <unistd.h>

#include "manager/App.h"
#include "manager/SessionManager.h"

CSession::~CSession() {
    if (m_hAccepted != INVALID_SOCKET) ::close(m_hAccepted);
}

void CSession::OnTick(uintptr_t, intptr_t) {
    if (KillOnTimeout == 0) return;
    CSessionManager* sm = TheApp().SessionManager();
    if (!sm) return;
    // Compared as a signed difference, so the wrap of the 32-bit tick count after 49.7 days
    // does not end every session at once.
    if (static_cast<int32_t>(m_nDeadline - GetTickCount32()) < 0) {
        sm->KillSession(this);
        return;
    }
    sm->AcknowledgeTick(GetThreadId());
}

void CSession::AdoptClient(CSafeSocket& socket) {
    SOCKET h = m_hAccepted;
    m_hAccepted = INVALID_SOCKET;
    if (!socket.Attach(h, FD_ALL_EVENTS)) {
        ::close(h);
        throw CSocketException(CAsyncSocket::GetLastError());
    }
    if (m_strClientAddress.empty()) {
        unsigned port;
        if (!socket.GetPeerName(m_strClientAddress, port)) throw CSocketException(CAsyncSocket::GetLastError());
    }
}

void CSession::CheckClientAllowed() {
    TheApp().SessionManager()->CheckRules(CCondition(CONDITION_FROM_HOST, m_strClientAddress));
}

void CSession::CheckTargetAllowed(const std::string& host) {
    TheApp().SessionManager()->CheckRules(CCondition(CONDITION_TO_HOST, host));
}

void CSession::Register() { TheApp().SessionManager()->AddSession(this); }

void CSession::Kill() {
    CSessionManager* sm = TheApp().SessionManager();
    if (sm) sm->KillSession(this);
}

// ---------------------------------------------------------------------------------------

bool CGeneric2EndSession::InitInstance() {
    try {
        m_pClientSocket = new CSafeSocket(this);
        AdoptClient(*m_pClientSocket);
        CheckClientAllowed();
        Register();
        CheckTargetAllowed(m_strHost);
        m_pServerSocket = new CSafeSocket(this);
        m_pServerSocket->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
        m_pServerSocket->Connect(m_strHost, m_nPort, true);
        // Urgent data is selected too, so that it is relayed as urgent data.
        m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE | FD_OOB);
        m_pServerSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE | FD_OOB);
        return true;
    } catch (const CSocketException&) {
    } catch (const CRuleException&) {
    }
    Kill();
    return false;
}

int CGeneric2EndSession::ExitInstance() {
    delete m_pClientSocket;
    m_pClientSocket = nullptr;
    delete m_pServerSocket;
    m_pServerSocket = nullptr;
    return 0;
}

void CGeneric2EndSession::RelayOnce(CSafeSocket* from, CSafeSocket* to, int flags) {
    char buf[kRelayBuffer];
    int n = from->Receive(buf, sizeof buf, flags);
    if (n > 0) to->Send(buf, n, flags);
}

void CGeneric2EndSession::OnSocketReceive(CSafeSocket* socket) {
    try {
        if (socket == m_pClientSocket) RelayOnce(m_pClientSocket, m_pServerSocket, 0);
        else if (socket == m_pServerSocket) RelayOnce(m_pServerSocket, m_pClientSocket, 0);
        ResetDeadline();
    } catch (const CSocketException&) {
        Kill();
    }
}

void CGeneric2EndSession::OnSocketOutOfBand(CSafeSocket* socket) {
    try {
        if (socket == m_pClientSocket) RelayOnce(m_pClientSocket, m_pServerSocket, MSG_OOB_FLAG);
        else if (socket == m_pServerSocket) RelayOnce(m_pServerSocket, m_pClientSocket, MSG_OOB_FLAG);
        ResetDeadline();
    } catch (const CSocketException&) {
        Kill();
    }
}

void CGeneric2EndSession::Drain(CSafeSocket* from, CSafeSocket* to) {
    char buf[kRelayBuffer];
    for (;;) {
        int n = from->Receive(buf, sizeof buf);
        if (n <= 0) break;
        to->Send(buf, n);
    }
}

void CGeneric2EndSession::OnSocketClose(CSafeSocket* socket) {
    try {
        if (socket == m_pClientSocket) {
            Drain(m_pClientSocket, m_pServerSocket);
            m_pServerSocket->Close();
        } else if (socket == m_pServerSocket) {
            Drain(m_pServerSocket, m_pClientSocket);
            m_pClientSocket->Close();
        }
    } catch (const CSocketException&) {
    }
    Kill();
}
