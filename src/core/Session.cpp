#include "core/Session.h"

void StartSession(CSession* session, int32_t killOnTimeout, int32_t timeout, CGatewayHost* host) {
    session->SetTimeout(killOnTimeout, timeout);
    session->SetHost(host);
    if (!session->CreateThread()) delete session;  // its destructor closes the handle
}

CSession::~CSession() { CloseHandle(m_hAccepted); }

void CSession::OnTick(uintptr_t, intptr_t) {
    if (KillOnTimeout == 0 || !m_pHost) return;
    // Compared as a signed difference, so the wrap of the 32-bit tick count after 49.7 days
    // does not end every session at once.
    if (static_cast<int32_t>(m_nDeadline - GetTickCount32()) < 0) {
        m_record.SetEnd("timeout", CSessionRecord::kEnded);
        Kill();
        return;
    }
    m_pHost->AcknowledgeTick(GetThreadId());
}

void CSession::AdoptClient(CSafeSocket& socket) {
    // The session selects its events once it knows what it waits for.
    socket.AttachAccepted(m_hAccepted);
    m_hAccepted = INVALID_SOCKET;
    if (m_strClientAddress.empty()) {
        unsigned port;
        socket.PeerName(m_strClientAddress, port);
    }
}

void CSession::CheckClientAllowed() {
    if (m_pHost) m_pHost->CheckRules(CCondition(CONDITION_FROM_HOST, m_strClientAddress));
}

void CSession::CheckTargetAllowed(const std::string& host) {
    if (m_pHost) m_pHost->CheckRules(CCondition(CONDITION_TO_HOST, host));
}

bool CSession::Register() { return !m_pHost || m_pHost->AddSession(this); }

void CSession::Kill() {
    if (m_pHost) m_pHost->KillSession(this);
    PostThreadMessage(GetThreadId(), WM_QUIT, 0, 0);
}

// ---------------------------------------------------------------------------------------
// CClientServerSession

bool CClientServerSession::InitInstance() {
    m_pClientSocket = std::make_unique<CSafeSocket>(this);
    try {
        AdoptClient(*m_pClientSocket);
    } catch (const CSocketException&) {
        End();
        return false;
    }
    try {
        CheckClientAllowed();
    } catch (const CRuleException& e) {
        CSessionRecord::LogRefusal(m_record.Service(), m_record.ListenPort(), m_strClientAddress,
                                   CSessionRecord::KindOf(e), &e);
        if (e.GetType() == CONDITION_FROM_HOST) OnClientRefused(e);
        CloseClient();
        End();
        return false;
    }
    if (!Register()) {
        // One client holds as many sessions as it may: this connection closes at once,
        // so that other clients are still served.
        CSessionRecord::LogRefusal(m_record.Service(), m_record.ListenPort(), m_strClientAddress,
                                   metrics::kRefusedClientCap, nullptr);
        CloseClient();
        End();
        return false;
    }
    m_record.Begin(GetThreadId(), m_strClientAddress, [this] { EndByAdministrator(); });
    bool started = false;
    Step([&] { started = OnClientStart(); });
    if (!started && !m_bEnded) End();
    return !m_bEnded;
}

int CClientServerSession::ExitInstance() {
    // What was sent last still goes out; the sockets leave with the session.
    CloseClient();
    AccountBytes();
    m_record.Finish();
    m_pClientSocket.reset();
    m_pServerSocket.reset();
    return 0;
}

void CClientServerSession::AccountBytes() {
    if (m_pClientSocket) m_record.Account(m_pClientSocket->BytesReceived(), m_pClientSocket->BytesSent());
}

void CClientServerSession::NoteDenied(const CRuleException& denial) {
    if (m_bEnded) return;
    m_record.SetEnd("refused", CSessionRecord::kDenied);
    LogRefusal(denial);
}

void CClientServerSession::LogRefusal(const CRuleException& denial) const {
    CSessionRecord::LogRefusal(m_record.Service(), m_record.ListenPort(), m_strClientAddress,
                               CSessionRecord::KindOf(denial), &denial);
}

void CClientServerSession::EndByAdministrator() {
    m_record.SetEnd("ended_by_admin", CSessionRecord::kEnded);
    End();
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
        // A client that cannot take its last words has gone already.
    }
}

void CClientServerSession::CloseClient() {
    if (m_pClientSocket) m_pClientSocket->CloseGracefully();
}

void CClientServerSession::ConnectServer(const std::string& host, unsigned port, bool checkRules) {
    m_record.SetTarget(host, port);
    if (checkRules) CheckTargetAllowed(host);
    m_pServerSocket = std::make_unique<CSafeSocket>(this);
    m_pServerSocket->Create(0, SOCK_TYPE_STREAM, FD_READ | FD_OOB | FD_CLOSE);
    m_pServerSocket->CheckTargetsAs(CONDITION_TO_HOST);
    m_pServerSocket->Connect(host, port, true);
}

void CClientServerSession::StartRelay(bool urgentAsUrgent, bool closeOther) {
    m_relay.Start(m_pClientSocket.get(), m_pServerSocket.get(), urgentAsUrgent, closeOther);
    for (CSafeSocket* s : {m_pClientSocket.get(), m_pServerSocket.get()}) {
        const std::string early = s->TakeBuffered();
        if (!early.empty()) m_relay.Push(s, early.data(), early.size());
    }
}

void CClientServerSession::AfterRelay(CRelay::Result result) {
    if (result == CRelay::Finished) End();
    else ResetDeadline();
}

void CClientServerSession::OnSocketReceive(CSafeSocket* socket) {
    if (m_bEnded) return;
    ResetDeadline();
    Step([&] {
        if (m_relay.Owns(socket)) AfterRelay(m_relay.OnReceive(socket));
        else if (socket == m_pClientSocket.get()) OnClientData();
        else if (socket == m_pServerSocket.get()) OnServerData();
    });
}

void CClientServerSession::OnSocketSend(CSafeSocket* socket) {
    Step([&] {
        if (m_relay.Started()) AfterRelay(m_relay.OnWritable(socket));
    });
}

void CClientServerSession::OnSocketOutOfBand(CSafeSocket* socket) {
    Step([&] {
        if (m_relay.Owns(socket)) {
            AfterRelay(m_relay.OnOutOfBand(socket));
            return;
        }
        // Before the relay runs, urgent data is read and dropped, or it would keep
        // reporting itself.
        char c;
        socket->Receive(&c, 1, MSG_OOB_FLAG);
    });
}

void CClientServerSession::OnSocketClose(CSafeSocket* socket) {
    m_record.SetEnd(socket == m_pClientSocket.get() ? "client_closed" : "server_closed", CSessionRecord::kClosed);
    Step([&] {
        if (m_relay.Owns(socket)) {
            if (m_relay.OnClose(socket) == CRelay::Finished) {
                // The stream has ended and its last bytes have gone: nothing more is read
                // from it, so it closes now rather than with the session.
                socket->Close();
                End();
            }
            return;
        }
        if (socket == m_pClientSocket.get() || socket == m_pServerSocket.get()) OnPeerClosed(socket);
    });
}

void CClientServerSession::OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) {
    if (socket != m_pServerSocket.get()) return;
    Step([&] {
        if (failure) {
            m_record.SetEnd("connect_failed:" + std::to_string(failure->GetCode()), CSessionRecord::kFailed);
            OnConnectFailed(*failure);
            return;
        }
        m_record.SetConnected(FormatDottedAddress(socket->ConnectAddress()));
        OnServerConnected();
    });
}

void CClientServerSession::OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) {
    if (socket != m_pServerSocket.get()) return;
    NoteDenied(denial);
    Step([&] { OnDenied(denial); });
}

// ---------------------------------------------------------------------------------------
// CGeneric2EndSession

bool CGeneric2EndSession::OnClientStart() {
    // The client waits, unread and unwatched, until the server is there: whatever it sends
    // or does meanwhile is taken up by the relay.
    m_pClientSocket->AsyncSelect(0);
    ConnectServer(m_strHost, m_nPort);
    return true;
}
