#include "services/SOCKSProxy.h"

#include <cstdio>
#include <cstring>


TORVANE_REGISTER_PORT(CSOCKSPort)

// ---------------------------------------------------------------------------------------
// Wire format

socks4::Reply socks4::MakeReply(uint8_t cd, uint16_t port, uint32_t addressNetworkOrder) {
    Reply r{};
    r[0] = kReplyVersion;
    r[1] = cd;
    r[2] = static_cast<uint8_t>(port >> 8);
    r[3] = static_cast<uint8_t>(port & 0xFF);
    const auto* a = reinterpret_cast<const uint8_t*>(&addressNetworkOrder);
    for (int i = 0; i < 4; ++i) r[4 + i] = a[i];
    return r;
}

size_t CSOCKSRequest::Feed(const uint8_t* data, size_t len) {
    size_t used = 0;
    while (used < len && !m_bComplete) {
        const uint8_t b = data[used++];
        if (m_nFixed < m_fixed.size()) {
            m_fixed[m_nFixed++] = b;
        } else if (b == 0) {
            m_bComplete = true;
        } else if (m_strUserId.size() < socks4::kMaxUserId) {
            m_strUserId.push_back(static_cast<char>(b));
        } else {
            m_bTooLong = true;
        }
    }
    return used;
}

uint32_t CSOCKSRequest::Address() const {
    uint32_t a;
    std::memcpy(&a, &m_fixed[4], sizeof a);
    return a;
}

std::string CSOCKSRequest::DottedAddress() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", m_fixed[4], m_fixed[5], m_fixed[6], m_fixed[7]);
    return buf;
}

// ---------------------------------------------------------------------------------------
// CSOCKSPort

CSession* CSOCKSPort::NewSession(SOCKET accepted, const std::string&) {
    return new CSOCKSSession(accepted, AllowUnresolvedConnects);
}

const std::string& CSOCKSPort::GetListText() { return FormatListText(socks4::kServiceName); }

void CSOCKSPort::SaveServiceValues(const std::string& key) {
    m_pHost->WriteNumber(key, "AllowUnresolvedConnects", static_cast<uint32_t>(AllowUnresolvedConnects));
}

void CSOCKSPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, 60);
    if (m_pHost) AllowUnresolvedConnects = static_cast<int32_t>(m_pHost->ReadNumber(key, "AllowUnresolvedConnects", 0));
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CSOCKSSession

bool CSOCKSSession::OnClientStart() {
    m_nProtocolState = 0;
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    // The whole request must arrive within the limit.
    m_nRequestTimer = SetTimer(socks4::kRequestLimitMs);
    return true;
}

int CSOCKSSession::ExitInstance() {
    m_lookup.reset();
    m_pBindSocket.reset();
    m_pProbeSocket.reset();
    return CClientServerSession::ExitInstance();
}

void CSOCKSSession::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TIMER && static_cast<int>(msg.wParam) == m_nRequestTimer) {
        KillTimer(m_nRequestTimer);
        m_nRequestTimer = 0;
        if (!m_request.Complete()) End();
        return;
    }
    CClientServerSession::OnThreadMessage(msg);
}

void CSOCKSSession::SendReply(uint8_t cd, uint16_t port, uint32_t address) {
    const socks4::Reply r = socks4::MakeReply(cd, port, address);
    m_pClientSocket->Send(r.data(), static_cast<int>(r.size()));
}

void CSOCKSSession::Reject() {
    try {
        SendReply(socks4::kRejected);
    } catch (const CSocketException&) {
    }
    End();
}

void CSOCKSSession::OnDenied(const CRuleException&) { Reject(); }

void CSOCKSSession::OnClientData() {
    if (m_nProtocolState == 0 && !m_request.Complete()) ReadRequest();
}

void CSOCKSSession::ReadRequest() {
    // Takes from the stream exactly the bytes of the request: what is waiting is looked at
    // first, then only the request's part is read, so what follows stays for the relay.
    uint8_t buf[256];
    const int n = m_pClientSocket->Receive(buf, sizeof buf, MSG_PEEK_FLAG);
    if (n <= 0) return;
    const size_t used = m_request.Feed(buf, static_cast<size_t>(n));
    if (m_pClientSocket->Receive(buf, static_cast<int>(used)) != static_cast<int>(used))
        throw CSocketException(WSAECONNRESET);
    if (!m_request.Complete()) return;
    if (m_request.Version() != socks4::kVersion) {
        m_request.Reset();  // ignored; the next bytes are a new request
        return;
    }
    KillTimer(m_nRequestTimer);
    m_nRequestTimer = 0;
    if (m_request.UserIdTooLong()) {
        Reject();
        return;
    }
    // Nothing more is read from the client until the request has been acted on.
    m_pClientSocket->AsyncSelect(FD_CLOSE);
    m_lookup = LookupHostNameAsync(m_request.Address(), [this](int err, const std::string& name) {
        m_lookup.reset();
        OnReverseName(err == 0 ? name : std::string());
    });
}

void CSOCKSSession::OnReverseName(const std::string& name) {
    if (m_bEnded) return;
    try {
        if (m_request.Command() == socks4::kConnect) DoConnect(name);
        else if (m_request.Command() == socks4::kBind) DoBind(name);
        else End();
    } catch (const CRuleException& e) {
        NoteDenied(e);
        Reject();
    } catch (const CSocketException&) {
        Reject();
    }
}

bool CSOCKSSession::ChooseTarget(const std::string& name, int32_t ruleType, std::string& target) {
    bool allowed = false;
    if (!name.empty()) {
        if (m_pHost) {
            m_pHost->CheckRules(CCondition(ruleType, name));
            // The address asked for is put to the rules too: a rule that refuses it
            // refuses the request, whatever its reverse name.
            m_pHost->CheckDenied(CCondition(ruleType, m_request.DottedAddress()));
        }
        target = name;
        allowed = true;
    }
    if (m_bAllowUnresolved) {
        // The connection goes to the address; an address without a name is put to the
        // rules by itself, so that no target passes unchecked.
        target = m_request.DottedAddress();
        if (name.empty()) CheckTargetAllowed(target);
        allowed = true;
    }
    return allowed;
}

void CSOCKSSession::DoConnect(const std::string& name) {
    std::string target;
    if (!ChooseTarget(name, CONDITION_TO_HOST, target)) {
        Reject();
        return;
    }
    ConnectServer(target, m_request.Port(), false);
}

void CSOCKSSession::OnServerConnected() {
    m_nProtocolState = 1;
    SendReply(socks4::kGranted);
    StartRelay(false);
}

void CSOCKSSession::OnConnectFailed(const CSocketException&) {
    // The client learns that the request failed before its connection closes.
    m_pServerSocket.reset();
    Reject();
}

void CSOCKSSession::DoBind(const std::string& name) {
    std::string target;
    if (!ChooseTarget(name, CONDITION_FROM_HOST, target)) {
        Reject();
        return;
    }
    m_pBindSocket = std::make_unique<CSafeSocket>(this);
    m_pBindSocket->Create(0, SOCK_TYPE_STREAM, FD_ACCEPT);
    m_pBindSocket->Listen(socks4::kBindBacklog);
    std::string any;
    if (!m_pBindSocket->GetSockName(any, m_nBindPort)) throw CSocketException(CAsyncSocket::GetLastError());
    // The gateway's own address towards the application server, as that server will see
    // it: a real connection, opened and closed once it is made.
    m_pProbeSocket = std::make_unique<CSafeSocket>(this);
    m_pProbeSocket->Create(0, SOCK_TYPE_STREAM, 0);
    m_pProbeSocket->CheckTargetsAs(CONDITION_FROM_HOST);
    m_pProbeSocket->Connect(target, m_request.Port(), true);
}

void CSOCKSSession::OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) {
    if (socket != m_pProbeSocket.get()) {
        CClientServerSession::OnSocketConnect(socket, failure);
        return;
    }
    if (m_bEnded) return;
    std::string local;
    unsigned probePort = 0;
    const bool named = !failure && m_pProbeSocket->GetSockName(local, probePort);
    m_pProbeSocket->Close();
    if (!named) {
        m_pBindSocket.reset();
        Reject();
        return;
    }
    uint32_t address = 0;
    ParseDottedAddress(local.c_str(), address);
    try {
        SendReply(socks4::kGranted, static_cast<uint16_t>(m_nBindPort), address);
    } catch (const CSocketException&) {
        End();
        return;
    }
    // Until the application server connects, the client's bytes stay in its socket; they
    // are read, in order, once there is somewhere to send them.
    m_nProtocolState = 1;
}

void CSOCKSSession::OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) {
    if (socket != m_pProbeSocket.get()) {
        CClientServerSession::OnSocketDenied(socket, denial);
        return;
    }
    if (m_bEnded) return;
    m_pProbeSocket->Close();
    m_pBindSocket.reset();
    Reject();
}

void CSOCKSSession::OnSocketAccept(CSafeSocket* socket) {
    if (m_bEnded || !m_pBindSocket || socket != m_pBindSocket.get() || m_pServerSocket) return;
    try {
        SOCKET h = m_pBindSocket->AcceptHandle();
        auto server = std::make_unique<CSafeSocket>(this);
        if (!server->Attach(h, FD_ALL_EVENTS)) {
            CloseHandle(h);
            throw CSocketException(CAsyncSocket::GetLastError());
        }
        // Only the application server of the request may take the client's place: a
        // connection from any other address is closed, and the wait goes on.
        std::string peer;
        unsigned peerPort = 0;
        uint32_t peerAddress = 0;
        if (!server->GetPeerName(peer, peerPort) || !ParseDottedAddress(peer.c_str(), peerAddress) ||
            peerAddress != m_request.Address())
            return;
        // One connection per BIND: the bind socket closes once it has it.
        m_pBindSocket->Close();
        m_pServerSocket = std::move(server);
        SendReply(socks4::kGranted);
        StartRelay(false);
    } catch (const CSocketException&) {
        End();
    }
}
