#include "services/UDPSwitch.h"

#include "services/MapPort.h"

#include "platform/Log.h"

// The mapped-link port starts and stops its switch through these hooks.
namespace {
const bool g_udpHooksSet = [] {
    CMapPort::Udp().start = &CUDPSwitch::Start;
    CMapPort::Udp().stop = &CUDPSwitch::Stop;
    return true;
}();

void CountUser(CGatewayHost* host, const std::string& client, bool add) {
    if (!host) return;
    if (add) host->AddUserSession(client);
    else host->RemoveUserSession(client);
}
}  // namespace

int ReceiveWholeDatagram(CSafeSocket& socket, char* buf, int len, std::string* from, unsigned* fromPort) {
    // The waiting count of a datagram socket is the size of the next datagram.
    unsigned long waiting = 0;
    if (!socket.BytesWaiting(waiting) || waiting == 0) return -1;
    if (waiting > static_cast<unsigned long>(len)) {
        char c;
        socket.CAsyncSocket::Receive(&c, 1);  // a one-byte read takes the whole datagram off
        return -1;
    }
    if (from) {
        unsigned port = 0;
        int n = socket.ReceiveFrom(buf, len, *from, port);
        if (fromPort) *fromPort = port;
        return n > 0 ? n : -1;
    }
    int n = socket.Receive(buf, len);
    return n > 0 ? n : -1;
}

// ---------------------------------------------------------------------------------------
// CUDPSwitchLink

bool CUDPSwitchLink::SelectTarget(const std::string& client, std::string& host, unsigned& port,
                                  int32_t& timeout) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    if (!m_pPort || !m_pPort->SelectTarget(client, host, port)) return false;
    CMapPort* p = m_pPort;
    p->Edit([&] { timeout = p->Timeout; });
    return true;
}

bool CUDPSwitchLink::ReadTimeout(int32_t& timeout) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    if (!m_pPort) return false;
    CMapPort* p = m_pPort;
    p->Edit([&] { timeout = p->Timeout; });
    return true;
}

void CUDPSwitchLink::Stop() {
    ThreadId id;
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        m_pPort = nullptr;
        id = m_nThreadId;
        m_nThreadId = 0;
    }
    if (id != 0) PostThreadMessage(id, WM_QUIT, 0, 0);
}

// ---------------------------------------------------------------------------------------
// CUDPSwitch

CUDPSwitch::CUDPSwitch(unsigned portNumber, std::shared_ptr<CUDPSwitchLink> link)
    : m_nPortNumber(portNumber), m_pLink(std::move(link)) {}

CUDPSwitch::~CUDPSwitch() = default;

std::shared_ptr<CUDPSwitchLink> CUDPSwitch::Start(CMapPort& port) {
    auto link = std::make_shared<CUDPSwitchLink>(&port);
    // A link on port 0 holds no switch: there is nothing to bind, so nothing is relayed.
    if (port.PortNumber == 0) return link;
    auto* sw = new CUDPSwitch(port.PortNumber, link);
    sw->SetHost(port.Host());
    link->m_nThreadId = sw->GetThreadId();
    if (!sw->CreateThread()) {
        link->m_nThreadId = 0;
        delete sw;
    }
    return link;
}

void CUDPSwitch::Stop(CUDPSwitchLink& link) { link.Stop(); }

std::string CUDPSwitch::AssociationKey(const std::string& host, unsigned port) {
    return host + ":" + std::to_string(port);
}

uint32_t CUDPSwitch::ExpiryAfter(uint32_t now, int32_t timeoutSeconds) {
    // Kept below 2^31 ms so that Expired() stays exact.
    constexpr int32_t kMaxSeconds = 2000000;
    if (timeoutSeconds < 0) timeoutSeconds = 0;
    if (timeoutSeconds > kMaxSeconds) timeoutSeconds = kMaxSeconds;
    return now + static_cast<uint32_t>(timeoutSeconds) * 1000u;
}

bool CUDPSwitch::InitInstance() {
    try {
        m_pSwitchSocket = std::make_unique<CSafeSocket>(this);
        m_pSwitchSocket->Create(m_nPortNumber, SOCK_TYPE_DGRAM, FD_ALL_EVENTS);
        m_nTimer = SetTimer(kAgeingMs);
        return m_nTimer != 0;
    } catch (const CSocketException& e) {
        // The link relays nothing: the log says why, as for a TCP port that cannot listen.
        CPort::LogFailure(m_nPortNumber, "CMapPort",
                          e.GetCode() ? tvlog::SystemReason(e.GetCode()) : e.GetErrorMessage());
        return false;
    }
}

void CUDPSwitch::RemoveAll() {
    for (auto& [key, session] : m_associations) CountUser(m_pHost, session->m_strClientHost, false);
    m_associations.clear();
}

int CUDPSwitch::ExitInstance() {
    try {
        RemoveAll();
        m_pSwitchSocket.reset();
        if (m_nTimer) KillTimer(m_nTimer);
        m_nTimer = 0;
        return 0;
    } catch (...) {
        return 1;
    }
}

void CUDPSwitch::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TIMER) OnTick(msg.wParam, msg.lParam);
    else CSocketManager::OnThreadMessage(msg);
}

void CUDPSwitch::OnSocketReceive(CSafeSocket* socket) {
    try {
        if (socket == m_pSwitchSocket.get()) FromClient();
        else FromTarget(static_cast<CUDPSessionSocket*>(socket));
    } catch (const CSocketException&) {
        // The datagram is lost, as datagrams may be; the switch and its other clients go on.
    } catch (const CRuleException&) {
        // A client that the rules refuse: its datagram is dropped without a word.
    }
}

void CUDPSwitch::FromClient() {
    char buf[kMaxDatagram];
    std::string client;
    unsigned clientPort = 0;
    const int n = ReceiveWholeDatagram(*m_pSwitchSocket, buf, sizeof buf, &client, &clientPort);
    if (n <= 0) return;

    const std::string key = AssociationKey(client, clientPort);
    std::string host;
    unsigned port = 0;
    int32_t timeout = 0;
    auto it = m_associations.find(key);
    if (it != m_associations.end()) {
        CUDPSession& s = *it->second;
        if (s.m_bReady) s.m_pSocket->Send(buf, n);
        else if (s.m_waiting.size() < kMaxWaiting) s.m_waiting.emplace_back(buf, static_cast<size_t>(n));
        Prolong(s);
        return;
    }

    if (m_associations.size() >= kMaxAssociations) return;
    if (!m_pLink->SelectTarget(client, host, port, timeout)) return;  // no target: dropped
    if (!m_pHost) return;
    m_pHost->CheckRules(CCondition(CONDITION_FROM_HOST, client));
    CountUser(m_pHost, client, true);
    auto session = std::make_unique<CUDPSession>(client, clientPort);
    CUDPSession& s = *session;
    m_associations.emplace(key, std::move(session));
    // Stored before it connects, already expired: a failed lookup or connect leaves it to
    // the next tick, which removes it and releases its count.
    s.m_nExpiry = GetTickCount32();
    s.m_pSocket = std::make_unique<CUDPSessionSocket>(this, &s);
    s.m_pSocket->Create(0, SOCK_TYPE_DGRAM, FD_ALL_EVENTS);
    s.m_waiting.emplace_back(buf, static_cast<size_t>(n));
    s.m_nExpiry = ExpiryAfter(GetTickCount32(), timeout);
    // The first datagram goes once the target is known: at once for an address that needs
    // no dial, else after the lookup or the dial.
    s.m_pSocket->CheckTargetsAs(CONDITION_TO_HOST);
    s.m_pSocket->Connect(host, port, true);
    if (s.m_pSocket->IsConnected()) OnSocketConnect(s.m_pSocket.get(), nullptr);
}

void CUDPSwitch::OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) {
    CUDPSession* s = static_cast<CUDPSessionSocket*>(socket)->Session();
    std::vector<std::string> waiting;
    waiting.swap(s->m_waiting);
    if (failure) {
        // Left to the next tick, which removes it and releases its count.
        s->m_nExpiry = GetTickCount32();
        return;
    }
    s->m_bReady = true;
    try {
        for (const auto& d : waiting) s->m_pSocket->Send(d.data(), static_cast<int>(d.size()));
    } catch (const CSocketException&) {
        // What waited is lost as datagrams may be; the association stays for the next ones.
    }
}

void CUDPSwitch::FromTarget(CUDPSessionSocket* socket) {
    CUDPSession* s = socket->Session();
    char buf[kMaxDatagram];
    const int n = ReceiveWholeDatagram(*socket, buf, sizeof buf);
    if (n <= 0) return;
    // Answers leave from the switch's port, the address that the client sent to.
    m_pSwitchSocket->SendTo(buf, n, s->m_nClientPort, s->m_strClientHost.c_str());
    Prolong(*s);
}

void CUDPSwitch::Prolong(CUDPSession& s) {
    // Timeout is read afresh each time; a stopped link keeps the old expiry.
    int32_t timeout = 0;
    if (m_pLink->ReadTimeout(timeout)) s.m_nExpiry = ExpiryAfter(GetTickCount32(), timeout);
}

void CUDPSwitch::OnTick(uintptr_t wParam, intptr_t) {
    if (m_nTimer == 0 || static_cast<int>(wParam) != m_nTimer) return;
    const uint32_t now = GetTickCount32();
    for (auto it = m_associations.begin(); it != m_associations.end();) {
        if (Expired(it->second->m_nExpiry, now)) {
            CountUser(m_pHost, it->second->m_strClientHost, false);
            it = m_associations.erase(it);
        } else {
            ++it;
        }
    }
}
