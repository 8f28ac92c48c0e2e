#include "dns/DNSServer.h"

#include <ares.h>

#include <cstring>

#include "dialler/RASManager.h"
#include "rules/Rules.h"

std::string CDNSServerState::Servers() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_strServers;
}

void CDNSServerState::SetServers(const std::string& servers) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_strServers = servers;
}

CDNSServer::CDNSServer() : m_state(std::make_shared<CDNSServerState>()) {}

CDNSServer::~CDNSServer() = default;

void CDNSServer::LoadSettings(CSettingsStore& app, CDNSServerState& state) {
    state.m_bEnabled = static_cast<int32_t>(app.ReadNumber("Settings", "DNSEnabled", 0));
    state.m_bKicksDialler = static_cast<int32_t>(app.ReadNumber("Settings", "DNSKicksDialler", 0));
    uint32_t port = app.ReadNumber("Settings", "DNSPort", kDefaultPort);
    if (port == 0 || port > 65535) port = kDefaultPort;
    state.m_nPort = port;
    state.SetServers(app.ReadText("Settings", "DNSServers", ""));
}

void CDNSServer::SaveSettings(CSettingsStore& app, const CDNSServerState& state) {
    app.WriteNumber("Settings", "DNSEnabled", static_cast<uint32_t>(state.m_bEnabled.load()));
    app.WriteNumber("Settings", "DNSKicksDialler", static_cast<uint32_t>(state.m_bKicksDialler.load()));
    app.WriteNumber("Settings", "DNSPort", state.m_nPort.load());
    app.WriteText("Settings", "DNSServers", state.Servers());
}

bool CDNSServer::InitInstance() { return true; }

int CDNSServer::ExitInstance() {
    OnStop();
    return 0;
}

void CDNSServer::OnThreadMessage(const ThreadMessage& msg) {
    switch (msg.msg) {
        case WM_DNS_START: OnStart(); break;
        case WM_DNS_STOP: OnStop(); break;
        case WM_DNS_LINK: OnLinkResult(static_cast<uint64_t>(msg.wParam), static_cast<int>(msg.lParam)); break;
        case WM_TIMER:
            if (m_nResolverTimer != 0 && static_cast<int>(msg.wParam) == m_nResolverTimer) m_resolver.ProcessTimeouts();
            break;
        default: CSocketManager::OnThreadMessage(msg);
    }
}

void CDNSServer::OnStart() {
    if (m_state->m_bRunning) return;
    m_pSocket.reset();
    try {
        m_pSocket = std::make_unique<CSafeSocket>(this);
        m_pSocket->Create(m_state->m_nPort, SOCK_TYPE_DGRAM, FD_READ);
    } catch (const CSocketException&) {
        // The port is taken or the network is down: the server stays stopped, silently.
        OnStop();
        return;
    }
    std::string error;
    if (!m_resolver.Open(m_state->Servers(), m_state->m_nPort, error)) {
        OnStop();
        return;
    }
    m_nResolverTimer = SetTimer(kResolverTimerMs);
    m_state->m_bRunning = 1;
    SetTimeout(1, 30);   // lets the application's one-second timer send the tick
}

void CDNSServer::OnStop() {
    m_pSocket.reset();
    // Completions of the queries still out run now and find nothing to answer.
    m_pending.clear();
    m_resolver.Close();
    if (m_nResolverTimer) KillTimer(m_nResolverTimer);
    m_nResolverTimer = 0;
    m_state->m_nPending = 0;
    m_state->m_bRunning = 0;
    SetTimeout(0, 30);
}

void CDNSServer::OnSocketReceive(CSafeSocket* socket) {
    if (!m_pSocket || socket != m_pSocket.get()) return;
    // One byte more than a query may have tells a longer datagram, which is dropped whole.
    uint8_t buf[dnswire::kMaxMessage + 1];
    std::string address;
    unsigned port = 0;
    for (int i = 0; i < kReceiveBatch && m_pSocket; ++i) {
        const int n = m_pSocket->CAsyncSocket::ReceiveFrom(buf, sizeof buf, address, port);
        if (n < 0) break;
        if (n == 0 || static_cast<size_t>(n) > dnswire::kMaxMessage) continue;
        HandleDatagram(buf, static_cast<size_t>(n), address, port);
    }
    m_state->m_nPending = static_cast<uint32_t>(m_pending.size());
}

bool CDNSServer::SenderAllowed(const std::string& address) const {
    if (!m_pHost) return false;
    try {
        m_pHost->CheckRules(CCondition(CONDITION_FROM_HOST, address));
        return true;
    } catch (const CRuleException&) {
        return false;
    }
}

void CDNSServer::HandleDatagram(const uint8_t* data, size_t length, const std::string& address, unsigned port) {
    // A datagram without a whole header, or a response, is never answered: two servers
    // would otherwise answer each other for ever.
    if (length < dnswire::kHeaderSize || dnswire::IsResponse(data)) return;
    // Refused senders get nothing, so the gateway is no open resolver.
    if (!SenderAllowed(address)) return;

    auto request = std::make_unique<CDNSRequest>();
    CDNSRequest& r = *request;
    std::memcpy(r.m_message, data, length);
    r.m_nLength = length;
    r.m_strClientAddress = address;
    r.m_nClientPort = port;

    if (dnswire::Opcode(r.m_message) != 0) {
        SendReply(r.m_message, dnswire::HeaderOnlyReply(r.m_message, dnswire::kNotImp), address, port);
        return;
    }
    if (!dnswire::ParseQuestion(r.m_message, length, r.m_question)) {
        SendReply(r.m_message, dnswire::HeaderOnlyReply(r.m_message, dnswire::kFormErr), address, port);
        return;
    }
    int rcode = -1;
    uint32_t ignored;
    if (r.m_question.qclass != dnswire::kClassIN) rcode = dnswire::kFormErr;
    else if (r.m_question.qtype != dnswire::kTypeA) rcode = dnswire::kNotImp;
    // A name that is already an address is not answered with itself.
    else if (ParseDottedAddress(r.m_question.dotted.c_str(), ignored)) rcode = dnswire::kNxDomain;
    if (rcode >= 0) {
        SendReply(r.m_message, dnswire::ErrorReply(r.m_message, r.m_question, rcode), address, port);
        return;
    }
    if (m_pending.size() >= kMaxPending) return;

    r.m_nHandle = ++m_nNextHandle;
    r.m_nDeadline = GetTickCount32() + kLookupTimeoutMs;
    const uint64_t handle = r.m_nHandle;
    m_pending.emplace(handle, std::move(request));

    CRASManager* dialler = CRASManager::Instance();
    if (m_state->m_bKicksDialler && dialler && dialler->AutoConnect() && !dialler->IsConnected()) {
        r.m_bWaitingForLink = true;
        const ThreadId self = GetThreadId();
        dialler->RequestDial([self, handle](int code, const std::string&) {
            PostThreadMessage(self, WM_DNS_LINK, static_cast<uintptr_t>(handle), code);
        });
        return;
    }
    StartLookup(r);
}

void CDNSServer::OnLinkResult(uint64_t handle, int code) {
    auto it = m_pending.find(handle);
    if (it == m_pending.end()) return;
    // The dialler gave up: no reply; the client's resolver retries or gives up by itself.
    if (code != 0) {
        m_pending.erase(it);
    } else {
        it->second->m_bWaitingForLink = false;
        StartLookup(*it->second);
    }
    m_state->m_nPending = static_cast<uint32_t>(m_pending.size());
}

void CDNSServer::StartLookup(CDNSRequest& r) {
    uint8_t query[dnswire::kHeaderSize + dnswire::kMaxQuestionName + 4];
    const size_t n = dnswire::BuildQuery(query, sizeof query, r.m_message + dnswire::kHeaderSize,
                                         r.m_question.nameLength + 1);
    const uint64_t handle = r.m_nHandle;
    m_resolver.Send(query, n, [this, handle](int status, const uint8_t* reply, int length) {
        OnUpstreamReply(handle, status, reply, length);
    });
}

void CDNSServer::OnUpstreamReply(uint64_t handle, int status, const uint8_t* reply, int length) {
    auto it = m_pending.find(handle);
    if (it == m_pending.end()) return;   // timed out, or the server stopped
    std::unique_ptr<CDNSRequest> request = std::move(it->second);
    m_pending.erase(it);
    m_state->m_nPending = static_cast<uint32_t>(m_pending.size());
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;

    CDNSRequest& r = *request;
    const uint8_t* qname = r.m_message + dnswire::kHeaderSize;
    const size_t qnameLength = r.m_question.nameLength + 1;
    size_t out = 0;
    dnswire::UpstreamAnswer answer;
    if (status != ARES_SUCCESS ||
        !dnswire::ParseUpstreamReply(reply, static_cast<size_t>(length), qname, qnameLength, answer)) {
        out = dnswire::ErrorReply(r.m_message, r.m_question, dnswire::kServFail);
    } else if (answer.rcode == dnswire::kNxDomain) {
        out = dnswire::ErrorReply(r.m_message, r.m_question, dnswire::kNxDomain);
    } else if (answer.rcode != dnswire::kNoError) {
        out = dnswire::ErrorReply(r.m_message, r.m_question, dnswire::kServFail);
    } else if (!answer.hasAddress) {
        // The name exists without an IPv4 address: no error, no answer.
        out = dnswire::ErrorReply(r.m_message, r.m_question, dnswire::kNoError);
    } else {
        // Zero when the reply would not fit in 512 bytes: then nothing is sent.
        out = dnswire::BuildAnswer(r.m_message, sizeof r.m_message, r.m_question, answer.canonical,
                                   answer.canonicalLength, answer.address);
    }
    if (out > 0) SendReply(r.m_message, out, r.m_strClientAddress, r.m_nClientPort);
}

void CDNSServer::SendReply(const uint8_t* data, size_t length, const std::string& address, unsigned port) {
    if (!m_pSocket || length == 0) return;
    // A failed send (a full socket buffer, an unreachable client) loses only this reply.
    m_pSocket->CAsyncSocket::SendTo(data, static_cast<int>(length), port, address.c_str());
}

void CDNSServer::OnTick(uintptr_t, intptr_t) {
    const uint32_t now = GetTickCount32();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (static_cast<int32_t>(now - it->second->m_nDeadline) > 0) it = m_pending.erase(it);
        else ++it;
    }
    m_state->m_nPending = static_cast<uint32_t>(m_pending.size());
}
