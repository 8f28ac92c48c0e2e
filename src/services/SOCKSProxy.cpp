#include "services/SOCKSProxy.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "manager/App.h"
#include "manager/SessionManager.h"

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

void CSOCKSPort::OnAccept(int) {
    SOCKET h = TryAccept();
    if (h == INVALID_SOCKET) return;
    StartSession(new CSOCKSSession(h, AllowUnresolvedConnects));
}

const std::string& CSOCKSPort::GetListText() { return FormatListText(socks4::kServiceName); }

void CSOCKSPort::SaveSettings(const std::string& key) {
    CTorvaneApp& app = TheApp();
    app.WriteText(key, "PortType", TypeName());
    app.WriteNumber(key, "PortNumber", PortNumber);
    app.WriteNumber(key, "IsListening", static_cast<uint32_t>(IsListening));
    app.WriteNumber(key, "AllowUnresolvedConnects", static_cast<uint32_t>(AllowUnresolvedConnects));
    app.WriteNumber(key, "KillOnTimeout", static_cast<uint32_t>(KillOnTimeout));
    app.WriteNumber(key, "Timeout", static_cast<uint32_t>(Timeout));
}

void CSOCKSPort::LoadSettings(const std::string& key) {
    CTorvaneApp& app = TheApp();
    PortNumber = app.ReadNumber(key, "PortNumber", 0);
    IsListening = static_cast<int32_t>(app.ReadNumber(key, "IsListening", 0));
    AllowUnresolvedConnects = static_cast<int32_t>(app.ReadNumber(key, "AllowUnresolvedConnects", 0));
    KillOnTimeout = static_cast<int32_t>(app.ReadNumber(key, "KillOnTimeout", 1));
    Timeout = static_cast<int32_t>(app.ReadNumber(key, "Timeout", 60));
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CSOCKSSession

bool CSOCKSSession::InitInstance() {
    m_nProtocolState = 0;
    try {
        m_pClientSocket = std::make_unique<CSafeSocket>(this);
        StartClient(*m_pClientSocket);
        m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
        return true;
    } catch (const CSocketException&) {
    } catch (const CRuleException&) {
    }
    if (m_pClientSocket) m_pClientSocket->Close();
    Kill();
    return false;
}

int CSOCKSSession::ExitInstance() {
    m_pClientSocket.reset();
    m_pServerSocket.reset();
    m_pBindSocket.reset();
    return 0;
}

void CSOCKSSession::End() {
    m_bEnding = true;
    Kill();
}

void CSOCKSSession::SendReply(uint8_t cd, uint16_t port, uint32_t address) {
    const socks4::Reply r = socks4::MakeReply(cd, port, address);
    m_pClientSocket->Send(r.data(), static_cast<int>(r.size()));
}

void CSOCKSSession::ReadRequest() {
    // Waits for bytes instead of polling, and takes from the stream exactly the bytes of the
    // request: what is waiting is looked at first, then only the request's part is read.
    m_request.Reset();
    const uint32_t start = GetTickCount32();
    uint8_t buf[256];
    while (!m_request.Complete()) {
        const uint32_t spent = GetTickCount32() - start;
        if (spent > static_cast<uint32_t>(socks4::kRequestLimitMs)) throw CSocketException(WSAETIMEDOUT);
        const int ready = m_pClientSocket->WaitReadable(socks4::kRequestLimitMs - static_cast<int>(spent));
        if (ready < 0) throw CSocketException(CAsyncSocket::GetLastError());
        if (ready == 0) continue;  // the limit is checked at the top
        const int n = m_pClientSocket->CAsyncSocket::Receive(buf, sizeof buf, MSG_PEEK_FLAG);
        if (n < 0) {
            if (CAsyncSocket::GetLastError() == WSAEWOULDBLOCK) continue;
            throw CSocketException(CAsyncSocket::GetLastError());
        }
        if (n == 0) throw CSocketException(WSAECONNRESET);  // closed before the request was whole
        const size_t used = m_request.Feed(buf, static_cast<size_t>(n));
        if (m_pClientSocket->Receive(buf, static_cast<int>(used)) != static_cast<int>(used))
            throw CSocketException(WSAECONNRESET);
    }
}

bool CSOCKSSession::ChooseTarget(const std::string& name, int32_t ruleType, std::string& target) {
    bool allowed = false;
    if (!name.empty()) {
        TheApp().SessionManager()->CheckRules(CCondition(ruleType, name));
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

void CSOCKSSession::HandleRequest() {
    ReadRequest();
    if (m_request.Version() != socks4::kVersion) return;  // ignored; the next bytes are a new request
    if (m_request.UserIdTooLong()) {
        SendReply(socks4::kRejected);
        End();
        return;
    }
    std::string name;
    if (LookupHostName(m_request.Address(), name) != 0) name.clear();
    if (m_request.Command() == socks4::kConnect) DoConnect(name);
    else if (m_request.Command() == socks4::kBind) DoBind(name);
}

void CSOCKSSession::DoConnect(const std::string& name) {
    std::string target;
    if (!ChooseTarget(name, CONDITION_TO_HOST, target)) {
        SendReply(socks4::kRejected);
        End();
        return;
    }
    try {
        m_pServerSocket = std::make_unique<CSafeSocket>(this);
        m_pServerSocket->Create(0, SOCK_TYPE_STREAM, FD_ALL_EVENTS);
        m_pServerSocket->Connect(target, m_request.Port(), true);
    } catch (const CSocketException&) {
        // The client learns that the request failed before its connection closes.
        m_pServerSocket.reset();
        try {
            SendReply(socks4::kRejected);
        } catch (const CSocketException&) {
        }
        throw;
    }
    m_nProtocolState = 1;
    SendReply(socks4::kGranted);
    m_relay.Start(m_pClientSocket.get(), m_pServerSocket.get(), false);
}

void CSOCKSSession::DoBind(const std::string& name) {
    std::string target;
    if (!ChooseTarget(name, CONDITION_FROM_HOST, target)) {
        SendReply(socks4::kRejected);
        End();
        return;
    }
    std::string local;
    unsigned bindPort = 0;
    try {
        m_pBindSocket = std::make_unique<CSafeSocket>(this);
        m_pBindSocket->Create(0, SOCK_TYPE_STREAM, FD_ACCEPT);
        m_pBindSocket->Listen(socks4::kBindBacklog);
        std::string any;
        if (!m_pBindSocket->GetSockName(any, bindPort)) throw CSocketException(CAsyncSocket::GetLastError());
        // The gateway's own address towards the application server, as that server will
        // see it: a real connection, opened and closed at once.
        CSafeSocket probe;
        probe.Create(0, SOCK_TYPE_STREAM, 0);
        probe.Connect(target, m_request.Port(), true);
        unsigned probePort = 0;
        if (!probe.GetSockName(local, probePort)) throw CSocketException(CAsyncSocket::GetLastError());
    } catch (const CSocketException&) {
        m_pBindSocket.reset();
        try {
            SendReply(socks4::kRejected);
        } catch (const CSocketException&) {
        }
        throw;
    }
    uint32_t address = 0;
    ParseDottedAddress(local.c_str(), address);
    SendReply(socks4::kGranted, static_cast<uint16_t>(bindPort), address);
    // Until the application server connects, the client's bytes stay in its socket; they
    // are read, in order, once there is somewhere to send them. (A send selects every
    // event again, so this comes after the reply.)
    m_pClientSocket->AsyncSelect(FD_CLOSE);
    m_nProtocolState = 1;
}

void CSOCKSSession::OnSocketAccept(CSafeSocket* socket) {
    if (m_bEnding || !m_pBindSocket || socket != m_pBindSocket.get() || m_pServerSocket) return;
    try {
        SOCKET h = m_pBindSocket->AcceptHandle();
        auto server = std::make_unique<CSafeSocket>(this);
        if (!server->Attach(h, FD_ALL_EVENTS)) {
            ::close(h);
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
        m_relay.Start(m_pClientSocket.get(), m_pServerSocket.get(), false);
    } catch (const CSocketException&) {
        End();
    }
}

void CSOCKSSession::OnSocketReceive(CSafeSocket* socket) {
    if (m_bEnding) return;
    ResetDeadline();
    try {
        if (socket == m_pClientSocket.get() && m_nProtocolState == 0) HandleRequest();
        else if (m_relay.Owns(socket) && m_relay.OnReceive(socket) == CRelay::Finished) End();
    } catch (const CRuleException&) {
        try {
            SendReply(socks4::kRejected);
        } catch (const CSocketException&) {
        }
        End();
    } catch (const CSocketException&) {
        End();
    }
}

void CSOCKSSession::OnSocketOutOfBand(CSafeSocket* socket) {
    if (m_bEnding || !m_relay.Owns(socket)) return;
    try {
        if (m_relay.OnOutOfBand(socket) == CRelay::Finished) End();
    } catch (const CSocketException&) {
        End();
    }
}

void CSOCKSSession::OnSocketSend(CSafeSocket* socket) {
    if (m_bEnding) return;
    try {
        if (m_relay.OnWritable(socket) == CRelay::Finished) End();
    } catch (const CSocketException&) {
        End();
    }
}

void CSOCKSSession::OnSocketClose(CSafeSocket* socket) {
    if (m_bEnding) return;
    if (m_relay.Owns(socket)) {
        try {
            if (m_relay.OnClose(socket) != CRelay::Finished) return;
        } catch (const CSocketException&) {
        }
    } else if (socket != m_pClientSocket.get()) {
        return;
    }
    End();
}
