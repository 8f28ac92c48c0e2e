#include "services/SOCKSProxy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "services/UDPSwitch.h"

TORVANE_REGISTER_PORT(CSOCKSPort)

// ---------------------------------------------------------------------------------------
// SOCKS4 wire format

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
        ++m_nTaken;
        if (m_nFixed < m_fixed.size()) {
            m_fixed[m_nFixed++] = b;
        } else if (!m_bUserIdDone) {
            if (b == 0) {
                m_bUserIdDone = true;
                m_bComplete = !NamesHost();
            } else if (m_strUserId.size() < socks4::kMaxUserId) {
                m_strUserId.push_back(static_cast<char>(b));
            } else {
                m_bTooLong = true;
            }
        } else if (b == 0) {
            m_bComplete = true;
        } else if (m_strHost.size() < socks4::kMaxHostName) {
            m_strHost.push_back(static_cast<char>(b));
        } else {
            m_bHostTooLong = true;
        }
    }
    return used;
}

bool CSOCKSRequest::NamesHost() const {
    return m_nFixed == m_fixed.size() && Version() == socks4::kVersion && m_fixed[4] == 0 && m_fixed[5] == 0 &&
           m_fixed[6] == 0 && m_fixed[7] != 0;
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
    return new CSOCKSSession(accepted, AllowUnresolvedConnects, SOCKS5Auth, Users);
}

const std::string& CSOCKSPort::GetListText() { return FormatListText(socks4::kServiceName); }

void CSOCKSPort::SaveServiceValues(const std::string& key) {
    m_pHost->WriteNumber(key, "AllowUnresolvedConnects", static_cast<uint32_t>(AllowUnresolvedConnects));
    m_pHost->WriteNumber(key, "SOCKS5Auth", static_cast<uint32_t>(SOCKS5Auth));
    m_pHost->WriteText(key, "SOCKSUsers", socksusers::Serialise(Users->Get()));
}

void CSOCKSPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, 60);
    if (m_pHost) {
        AllowUnresolvedConnects = static_cast<int32_t>(m_pHost->ReadNumber(key, "AllowUnresolvedConnects", 0));
        SOCKS5Auth = m_pHost->ReadNumber(key, "SOCKS5Auth", 0) == 1 ? 1 : 0;
        Users->Set(socksusers::ParseStored(m_pHost->ReadText(key, "SOCKSUsers", "")));
    }
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CSOCKSSession: start, timer, replies

bool CSOCKSSession::OnClientStart() {
    m_nProtocolState = 0;
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    // No limit yet: a client that has sent nothing waits for the port's idle time-out.
    return true;
}

int CSOCKSSession::ExitInstance() {
    m_lookup.reset();
    m_udpTargets.clear();
    m_pBindSocket.reset();
    m_pProbeSocket.reset();
    m_pUdpSocket.reset();
    return CClientServerSession::ExitInstance();
}

void CSOCKSSession::StartRequestTimer() {
    if (m_nRequestTimer == 0) m_nRequestTimer = SetTimer(socks4::kRequestLimitMs);
}

void CSOCKSSession::StopRequestTimer() {
    if (m_nRequestTimer != 0) KillTimer(m_nRequestTimer);
    m_nRequestTimer = 0;
}

bool CSOCKSSession::ReadingMessage() const {
    return m_phase == Phase::kV4Request || m_phase == Phase::kV5Greeting || m_phase == Phase::kV5Login ||
           m_phase == Phase::kV5Request;
}

void CSOCKSSession::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TIMER && m_nRequestTimer != 0 && static_cast<int>(msg.wParam) == m_nRequestTimer) {
        StopRequestTimer();
        // The request has not become whole within the limit of its first byte.
        if (ReadingMessage()) End();
        return;
    }
    CClientServerSession::OnThreadMessage(msg);
}

void CSOCKSSession::SendReply4(uint8_t cd, uint16_t port, uint32_t address) {
    const socks4::Reply r = socks4::MakeReply(cd, port, address);
    m_pClientSocket->Send(r.data(), static_cast<int>(r.size()));
}

void CSOCKSSession::SendReply5(uint8_t code, uint32_t address, uint16_t port) {
    m_pClientSocket->SendText(socks5::MakeReply(code, address, port));
}

void CSOCKSSession::Refuse(uint8_t code5) {
    try {
        if (m_nVersion == socks5::kVersion) SendReply5(code5);
        else SendReply4(socks4::kRejected);
    } catch (const CSocketException&) {
        // The client has gone; the session ends all the same.
    }
    End();
}

void CSOCKSSession::OnDenied(const CRuleException&) { Refuse(socks5::kNotAllowed); }

void CSOCKSSession::OnConnectFailed(const CSocketException& e) {
    // The client learns that the request failed before its connection closes.
    m_pServerSocket.reset();
    Refuse(e.GetCode() == WSAECONNREFUSED ? socks5::kConnectionRefused : socks5::kHostUnreachable);
}

void CSOCKSSession::OnClientData() {
    switch (m_phase) {
        case Phase::kIdle:
        case Phase::kV4Request:
        case Phase::kV5Greeting:
        case Phase::kV5Login:
        case Phase::kV5Request: ReadMessages(); return;
        case Phase::kUdp: {
            // The connection only keeps the association; what comes on it is dropped.
            char buf[4096];
            m_pClientSocket->Receive(buf, sizeof buf);
            return;
        }
        default: return;
    }
}

void CSOCKSSession::ReadMessages() {
    // Enough for the longest message and a little of what may follow it.
    constexpr size_t kCap = 2 * socks5::kMaxMessage;
    char buf[1024];
    while (m_strIn.size() < kCap) {
        const int want = static_cast<int>(std::min(sizeof buf, kCap - m_strIn.size()));
        const int n = m_pClientSocket->Receive(buf, want);
        if (n <= 0) break;
        m_strIn.append(buf, static_cast<size_t>(n));
        if (n < want) break;
    }
    for (;;) {
        if (m_strIn.empty()) return;
        bool progressed = false;
        switch (m_phase) {
            case Phase::kIdle:
                // The first byte of a request tells its version; its time limit starts now.
                m_nVersion = static_cast<uint8_t>(m_strIn[0]) == socks5::kVersion ? socks5::kVersion : socks4::kVersion;
                m_phase = m_nVersion == socks5::kVersion ? Phase::kV5Greeting : Phase::kV4Request;
                continue;
            case Phase::kV4Request: progressed = TakeRequest4(); break;
            case Phase::kV5Greeting: progressed = TakeGreeting(); break;
            case Phase::kV5Login: progressed = TakeLogin(); break;
            case Phase::kV5Request: progressed = TakeRequest(); break;
            default: return;
        }
        if (m_bEnded) return;
        if (!progressed) {
            // A message in part: it must be whole within the limit of its first byte (one
            // that comes in one piece needs no timer).
            if (ReadingMessage()) StartRequestTimer();
            return;
        }
    }
}

void CSOCKSSession::StartRelayWithEarlyBytes() {
    m_phase = Phase::kRelay;
    m_nProtocolState = 1;
    StartRelay(false);
    if (!m_strIn.empty()) {
        m_relay.Push(m_pClientSocket.get(), m_strIn.data(), m_strIn.size());
        m_strIn.clear();
    }
}

void CSOCKSSession::HoldClient() {
    // Only the client's close is heard while its request is acted on. A client waits for
    // the reply and sends nothing meanwhile, so the poller is told only if it stirs.
    m_pClientSocket->AsyncSelectLazily(FD_CLOSE);
}

void CSOCKSSession::OnServerConnected() {
    if (m_nVersion == socks5::kVersion) {
        std::string local;
        unsigned port = 0;
        uint32_t address = 0;
        if (m_pServerSocket->GetSockName(local, port)) ParseDottedAddress(local.c_str(), address);
        SendReply5(socks5::kSucceeded, address, static_cast<uint16_t>(port));
    } else {
        SendReply4(socks4::kGranted);
    }
    StartRelayWithEarlyBytes();
}

// ---------------------------------------------------------------------------------------
// SOCKS4 and 4a

bool CSOCKSSession::TakeRequest4() {
    m_strIn.erase(0, m_request.Feed(reinterpret_cast<const uint8_t*>(m_strIn.data()), m_strIn.size()));
    if (!m_request.Complete()) return false;
    StopRequestTimer();
    const uint8_t command = m_request.Command();
    if (m_request.Version() != socks4::kVersion || (command != socks4::kConnect && command != socks4::kBind)) {
        // Not answered: the session waits, and the next bytes are a new request.
        m_request.Reset();
        m_phase = Phase::kIdle;
        return true;
    }
    if (m_request.UserIdTooLong() || m_request.HostNameTooLong()) {
        Refuse(socks5::kGeneralFailure);
        return false;
    }
    // Nothing more is read from the client until the request has been acted on.
    m_phase = Phase::kWorking;
    HoldClient();
    if (m_request.NamesHost()) {
        // 4a: the gateway looks the name up; the name goes to the rules, and the address
        // it leads to to the deny rules, as for any host a client names.
        const std::string& name = m_request.HostName();
        if (command == socks4::kConnect) {
            ConnectServer(name, m_request.Port());
        } else {
            if (m_pHost) m_pHost->CheckRules(CCondition(CONDITION_FROM_HOST, name));
            StartBind(name, m_request.Port());
        }
        return false;
    }
    m_lookup = LookupHostNameAsync(m_request.Address(), [this](int err, const std::string& name) {
        m_lookup.reset();
        OnReverseName(err == 0 ? name : std::string());
    });
    return false;
}

void CSOCKSSession::OnReverseName(const std::string& name) {
    if (m_bEnded) return;
    try {
        if (m_request.Command() == socks4::kConnect) DoConnect4(name);
        else DoBind4(name);
    } catch (const CRuleException& e) {
        NoteDenied(e);
        Refuse(socks5::kNotAllowed);
    } catch (const CSocketException&) {
        Refuse(socks5::kGeneralFailure);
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

void CSOCKSSession::DoConnect4(const std::string& name) {
    std::string target;
    if (!ChooseTarget(name, CONDITION_TO_HOST, target)) {
        Refuse(socks5::kNotAllowed);
        return;
    }
    ConnectServer(target, m_request.Port(), false);
}

void CSOCKSSession::DoBind4(const std::string& name) {
    std::string target;
    if (!ChooseTarget(name, CONDITION_FROM_HOST, target)) {
        Refuse(socks5::kNotAllowed);
        return;
    }
    m_nBindPeer = m_request.Address();
    StartBind(target, m_request.Port());
}

// ---------------------------------------------------------------------------------------
// SOCKS5 negotiation

bool CSOCKSSession::TakeGreeting() {
    socks5::Greeting g;
    size_t used = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(m_strIn.data());
    const socks5::Parse p = socks5::ParseGreeting(data, m_strIn.size(), g, used);
    if (p == socks5::Parse::NeedMore && m_strIn.size() < socks5::kMaxMessage) return false;
    if (p != socks5::Parse::Complete) {
        End();
        return false;
    }
    m_strIn.erase(0, used);
    const uint8_t method = m_bSocks5Auth ? socks5::kMethodUserPass : socks5::kMethodNone;
    const char reply[2] = {static_cast<char>(socks5::kVersion),
                           static_cast<char>(g.Offers(method) ? method : socks5::kMethodNoneAcceptable)};
    m_pClientSocket->Send(reply, sizeof reply);
    if (!g.Offers(method)) {
        End();
        return false;
    }
    m_phase = method == socks5::kMethodUserPass ? Phase::kV5Login : Phase::kV5Request;
    StopRequestTimer();
    return true;
}

bool CSOCKSSession::TakeLogin() {
    socks5::Credentials c;
    size_t used = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(m_strIn.data());
    const socks5::Parse p = socks5::ParseCredentials(data, m_strIn.size(), c, used);
    if (p == socks5::Parse::NeedMore && m_strIn.size() < socks5::kMaxMessage) return false;
    if (p != socks5::Parse::Complete) {
        OnLoginChecked(false);
        return false;
    }
    m_strIn.erase(0, used);
    StopRequestTimer();
    m_phase = Phase::kV5Checking;
    HoldClient();
    std::optional<std::string> hash;
    if (m_pUsers) hash = m_pUsers->HashOf(c.user);
    std::weak_ptr<int> alive = m_pAlive;
    const bool queued = socksusers::VerifyAsync(c.password, hash, [this, alive](bool ok) {
        if (alive.expired() || m_bEnded) return;
        Step([&] { OnLoginChecked(ok); });
    });
    if (!queued) OnLoginChecked(false);
    return false;
}

void CSOCKSSession::OnLoginChecked(bool ok) {
    const char reply[2] = {static_cast<char>(socks5::kAuthVersion),
                           static_cast<char>(ok ? socks5::kAuthSuccess : socks5::kAuthFailure)};
    if (!ok) {
        if (m_pUsers) m_pUsers->CountFailure();
        try {
            m_pClientSocket->Send(reply, sizeof reply);
        } catch (const CSocketException&) {
            // The client has gone; the session ends all the same.
        }
        End();
        return;
    }
    m_pClientSocket->Send(reply, sizeof reply);
    m_phase = Phase::kV5Request;
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    // A request sent along with the log-in is already here.
    ReadMessages();
}

bool CSOCKSSession::TakeRequest() {
    size_t used = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(m_strIn.data());
    const socks5::Parse p = socks5::ParseRequest(data, m_strIn.size(), m_request5, used);
    if (p == socks5::Parse::NeedMore && m_strIn.size() < socks5::kMaxMessage) return false;
    if (p != socks5::Parse::Complete) {
        Refuse(p == socks5::Parse::Malformed ? m_request5.failure : socks5::kGeneralFailure);
        return false;
    }
    m_strIn.erase(0, used);
    StopRequestTimer();
    m_phase = Phase::kWorking;
    HoldClient();
    const socks5::Address& target = m_request5.target;
    if (target.type == socks5::kAtypIPv6) {
        Refuse(socks5::kAddressNotSupported);
        return false;
    }
    const std::string host = target.Host();
    switch (m_request5.command) {
        case socks5::kCmdConnect: ConnectServer(host, target.port); break;
        case socks5::kCmdBind:
            if (m_pHost) m_pHost->CheckRules(CCondition(CONDITION_FROM_HOST, host));
            StartBind(host, target.port);
            break;
        case socks5::kCmdUdpAssociate: DoUdpAssociate(); break;
        default: Refuse(socks5::kCommandNotSupported); break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// BIND, both versions

void CSOCKSSession::StartBind(const std::string& target, unsigned port) {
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
    m_pProbeSocket->Connect(target, port, true);
}

void CSOCKSSession::OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) {
    if (!m_pProbeSocket || socket != m_pProbeSocket.get()) {
        CClientServerSession::OnSocketConnect(socket, failure);
        return;
    }
    if (m_bEnded) return;
    std::string local, peer;
    unsigned probePort = 0, peerPort = 0;
    const bool named = !failure && m_pProbeSocket->GetSockName(local, probePort) &&
                       m_pProbeSocket->GetPeerName(peer, peerPort);
    m_pProbeSocket->Close();
    if (!named) {
        m_pBindSocket.reset();
        Refuse(failure && failure->GetCode() == WSAECONNREFUSED ? socks5::kConnectionRefused
                                                                : socks5::kHostUnreachable);
        return;
    }
    uint32_t address = 0;
    ParseDottedAddress(local.c_str(), address);
    // A plain SOCKS4 request names the application server's address itself; otherwise it
    // is the address the name led to.
    if (m_nBindPeer == 0) ParseDottedAddress(peer.c_str(), m_nBindPeer);
    try {
        if (m_nVersion == socks5::kVersion) SendReply5(socks5::kSucceeded, address, static_cast<uint16_t>(m_nBindPort));
        else SendReply4(socks4::kGranted, static_cast<uint16_t>(m_nBindPort), address);
    } catch (const CSocketException&) {
        End();
        return;
    }
    // Until the application server connects, the client's bytes stay in its socket; they
    // are read, in order, once there is somewhere to send them.
    m_phase = Phase::kBindWait;
    m_nProtocolState = 1;
}

void CSOCKSSession::OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) {
    if (!m_pProbeSocket || socket != m_pProbeSocket.get()) {
        CClientServerSession::OnSocketDenied(socket, denial);
        return;
    }
    if (m_bEnded) return;
    m_pProbeSocket->Close();
    m_pBindSocket.reset();
    Refuse(socks5::kNotAllowed);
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
            peerAddress != m_nBindPeer)
            return;
        // One connection per BIND: the bind socket closes once it has it.
        m_pBindSocket->Close();
        m_pServerSocket = std::move(server);
        if (m_nVersion == socks5::kVersion) SendReply5(socks5::kSucceeded, peerAddress, static_cast<uint16_t>(peerPort));
        else SendReply4(socks4::kGranted);
        StartRelayWithEarlyBytes();
    } catch (const CSocketException&) {
        End();
    }
}

// ---------------------------------------------------------------------------------------
// UDP ASSOCIATE

void CSOCKSSession::DoUdpAssociate() {
    if (!ParseDottedAddress(m_strClientAddress.c_str(), m_nUdpClient)) throw CSocketException(WSAEINVAL);
    // The client may name the port it will send from; 0 means it does not know yet, and
    // the first datagram from its address fixes it.
    m_nUdpClientPort = m_request5.target.port;
    std::string local;
    unsigned localPort = 0;
    if (!m_pClientSocket->GetSockName(local, localPort)) throw CSocketException(CAsyncSocket::GetLastError());
    // The relay's datagram socket is on the address the client reached the gateway on.
    m_pUdpSocket = std::make_unique<CSafeSocket>(this);
    m_pUdpSocket->Create(0, SOCK_TYPE_DGRAM, FD_READ, local.c_str());
    m_pUdpSocket->CheckTargetsAs(CONDITION_TO_HOST);
    std::string bound;
    unsigned udpPort = 0;
    if (!m_pUdpSocket->GetSockName(bound, udpPort)) throw CSocketException(CAsyncSocket::GetLastError());
    uint32_t address = 0;
    ParseDottedAddress(local.c_str(), address);
    m_udpBuffer.resize(kMaxDatagram + 1);
    SendReply5(socks5::kSucceeded, address, static_cast<uint16_t>(udpPort));
    m_phase = Phase::kUdp;
    m_nProtocolState = 1;
    // The TCP connection keeps the association: its close ends it.
    m_pClientSocket->AsyncSelect(FD_READ | FD_CLOSE);
}

void CSOCKSSession::OnSocketReceive(CSafeSocket* socket) {
    if (m_pUdpSocket && socket == m_pUdpSocket.get()) {
        if (m_bEnded) return;
        ResetDeadline();
        Step([&] { OnDatagrams(); });
        return;
    }
    CClientServerSession::OnSocketReceive(socket);
}

void CSOCKSSession::OnDatagrams() {
    for (int i = 0; i < kDatagramsPerEvent && !m_bEnded; ++i) {
        std::string from;
        unsigned fromPort = 0;
        const int n = ReceiveWholeDatagram(*m_pUdpSocket, m_udpBuffer.data(), static_cast<int>(m_udpBuffer.size()),
                                           &from, &fromPort);
        if (n < 0) return;
        uint32_t fromAddress = 0;
        if (!ParseDottedAddress(from.c_str(), fromAddress)) continue;
        const bool fromPeer = m_udpPeers.count({fromAddress, fromPort}) != 0;
        const bool fromClient = fromAddress == m_nUdpClient &&
                                (m_nUdpClientPort != 0 ? fromPort == m_nUdpClientPort : !fromPeer);
        if (fromClient) {
            m_nUdpClientPort = fromPort;
            FromUdpClient(m_udpBuffer.data(), static_cast<size_t>(n));
        } else if (fromPeer) {
            ToUdpClient(fromAddress, fromPort, m_udpBuffer.data(), static_cast<size_t>(n));
        }
        // Anything else is no part of this association and is dropped.
    }
}

bool CSOCKSSession::UdpTargetAllowed(const std::string& host, uint32_t address, bool addressKnown) {
    try {
        CheckTargetAllowed(host);
        if (addressKnown) m_pUdpSocket->CheckAddress(address);
        return true;
    } catch (const CRuleException&) {
        // A refused target is remembered as such; its datagrams are dropped.
        return false;
    }
}

void CSOCKSSession::FromUdpClient(const char* data, size_t len) {
    socks5::UdpHeader h;
    size_t headerLength = 0;
    if (socks5::ParseUdpHeader(reinterpret_cast<const uint8_t*>(data), len, h, headerLength) != socks5::Parse::Complete)
        return;
    // Fragments are not reassembled; IPv6 targets are not served.
    if (h.fragment != 0 || h.target.type == socks5::kAtypIPv6 || h.target.port == 0) return;
    const std::string host = h.target.Host();
    std::string payload(data + headerLength, len - headerLength);
    auto it = m_udpTargets.find(host);
    if (it == m_udpTargets.end()) {
        if (m_udpTargets.size() >= kMaxTargets) {
            // Old decisions are forgotten (and asked again when needed); lookups under way stay.
            std::erase_if(m_udpTargets, [](const auto& e) { return e.second.state != UdpTarget::kPending; });
            if (m_udpTargets.size() >= kMaxTargets) return;
        }
        it = m_udpTargets.emplace(host, UdpTarget{}).first;
        UdpTarget& t = it->second;
        std::string spelled;
        if (h.target.type == socks5::kAtypIPv4) {
            t.address = h.target.ipv4;
            t.state = UdpTargetAllowed(host, t.address, true) ? UdpTarget::kAllowed : UdpTarget::kDenied;
        } else if (!UdpTargetAllowed(host, 0, false) || !NormaliseHost(host, spelled)) {
            t.state = UdpTarget::kDenied;
        } else {
            // The name is looked up in its one spelling, without holding the strand.
            t.lookup = LookupHostAddressAsync(spelled, [this, host](int err, uint32_t address) {
                OnUdpTargetResolved(host, err, address);
            });
        }
    }
    UdpTarget& t = it->second;
    switch (t.state) {
        case UdpTarget::kPending:
            if (t.held.size() < kMaxHeldDatagrams) t.held.emplace_back(h.target.port, std::move(payload));
            break;
        case UdpTarget::kAllowed: SendToTarget(t, h.target.port, payload); break;
        case UdpTarget::kDenied: break;
    }
}

void CSOCKSSession::OnUdpTargetResolved(const std::string& host, int err, uint32_t address) {
    auto it = m_udpTargets.find(host);
    if (m_bEnded || it == m_udpTargets.end()) return;
    UdpTarget& t = it->second;
    if (err != 0) {
        // A failed lookup is not kept: the next datagram for the name asks again.
        m_udpTargets.erase(it);
        return;
    }
    t.address = address;
    t.state = UdpTargetAllowed(host, address, true) ? UdpTarget::kAllowed : UdpTarget::kDenied;
    auto held = std::move(t.held);
    t.held.clear();
    if (t.state != UdpTarget::kAllowed) return;
    for (const auto& [port, data] : held) SendToTarget(t, port, data);
}

void CSOCKSSession::SendToTarget(const UdpTarget& target, uint16_t port, const std::string& data) {
    if (m_udpPeers.size() >= 4 * kMaxTargets) m_udpPeers.clear();
    m_udpPeers.insert({target.address, port});
    // A datagram the socket cannot take now is lost, as on any UDP path.
    m_pUdpSocket->SendTo(data.data(), static_cast<int>(data.size()), port, FormatDottedAddress(target.address).c_str());
}

void CSOCKSSession::ToUdpClient(uint32_t from, unsigned fromPort, const char* data, size_t len) {
    if (m_nUdpClientPort == 0 || len + socks5::kUdpHeaderIPv4 > kMaxDatagram) return;
    std::string out = socks5::MakeUdpHeader(from, static_cast<uint16_t>(fromPort));
    out.append(data, len);
    m_pUdpSocket->SendTo(out.data(), static_cast<int>(out.size()), m_nUdpClientPort, m_strClientAddress.c_str());
}
