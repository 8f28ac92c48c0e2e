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

void CSession::StartClient(CSafeSocket& socket) {
    AdoptClient(socket);
    CheckClientAllowed();
    Register();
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
        StartClient(*m_pClientSocket);
        CheckTargetAllowed(m_strHost);
        m_pServerSocket = new CSafeSocket(this);
        m_pServerSocket->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
        m_pServerSocket->Connect(m_strHost, m_nPort, true);
        m_relay.Start(m_pClientSocket, m_pServerSocket);
        return true;
    } catch (const CSocketException&) {
    } catch (const CRuleException&) {
    }
    Kill();
    return false;
}

int CClientServerSession::ExitInstance() {
    delete m_pClientSocket;
    m_pClientSocket = nullptr;
    delete m_pServerSocket;
    m_pServerSocket = nullptr;
    return 0;
}

void CClientServerSession::End() {
    if (m_bEnded) return;
    m_bEnded = true;
    Kill();
}

void CClientServerSession::SendToClientQuietly(const std::string& text) {
    try {
        if (m_pClientSocket) m_pClientSocket->SendText(text);
    } catch (const CSocketException&) {
    }
}

void CGeneric2EndSession::After(CRelay::Result result) {
    if (result == CRelay::Finished) Kill();
    else ResetDeadline();
}

void CGeneric2EndSession::OnSocketReceive(CSafeSocket* socket) {
    try {
        After(m_relay.OnReceive(socket));
    } catch (const CSocketException&) {
        Kill();
    }
}

void CGeneric2EndSession::OnSocketOutOfBand(CSafeSocket* socket) {
    try {
        After(m_relay.OnOutOfBand(socket));
    } catch (const CSocketException&) {
        Kill();
    }
}

void CGeneric2EndSession::OnSocketSend(CSafeSocket* socket) {
    try {
        After(m_relay.OnWritable(socket));
    } catch (const CSocketException&) {
        Kill();
    }
}

void CGeneric2EndSession::OnSocketClose(CSafeSocket* socket) {
    try {
        if (m_relay.OnClose(socket) == CRelay::Finished) Kill();
    } catch (const CSocketException&) {
        Kill();
    }
}
