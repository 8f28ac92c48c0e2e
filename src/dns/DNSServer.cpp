#include "dns/DNSServer.h"

std::string CDNSServerState::Servers() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_strServers;
}

void CDNSServerState::SetServers(const std::string& servers) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_strServers = servers;
}

std::string CDNSServerState::HostsFile() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_strHostsFile;
}

void CDNSServerState::SetHostsFile(const std::string& path) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_strHostsFile = path;
}

uint32_t CDNSServerState::Pending() const {
    uint32_t n = 0;
    for (size_t i = 0; i < InstanceCount(); ++i) n += m_figures[i].m_nPending.load(std::memory_order_relaxed);
    return n;
}

uint64_t CDNSServerState::CacheHits() const {
    uint64_t n = 0;
    for (size_t i = 0; i < InstanceCount(); ++i) n += m_figures[i].m_nCacheHits.load(std::memory_order_relaxed);
    return n;
}

uint64_t CDNSServerState::CacheMisses() const {
    uint64_t n = 0;
    for (size_t i = 0; i < InstanceCount(); ++i) n += m_figures[i].m_nCacheMisses.load(std::memory_order_relaxed);
    return n;
}

void CDNSServerState::SetInstances(std::vector<ThreadId> threads) {
    if (threads.size() > kMaxInstances) threads.resize(kMaxInstances);
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_nInstances.store(std::max<size_t>(1, threads.size()), std::memory_order_release);
    m_instances = std::move(threads);
}

std::vector<ThreadId> CDNSServerState::Instances() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_instances;
}

void CDNSServerState::SetInstanceRunning(size_t instance, bool running) {
    // Under one lock, so that two instances changing at once cannot leave the total wrong.
    tv::LockGuard<tv::Mutex> g(m_runLock);
    m_running[instance] = running;
    bool all = true;
    for (size_t i = 0; i < InstanceCount(); ++i) all = all && m_running[i];
    m_bRunning = all;
}

bool CDNSServerState::CClientShares::Take(uint32_t client, size_t limit) {
    Shard& s = m_shards[(client ^ (client >> 16)) % kShards];
    tv::LockGuard<tv::Mutex> g(s.lock);
    size_t& n = s.counts[client];
    if (n >= limit) {
        if (n == 0) s.counts.erase(client);
        return false;
    }
    ++n;
    return true;
}

void CDNSServerState::CClientShares::Give(uint32_t client) {
    Shard& s = m_shards[(client ^ (client >> 16)) % kShards];
    tv::LockGuard<tv::Mutex> g(s.lock);
    auto it = s.counts.find(client);
    if (it != s.counts.end() && --it->second == 0) s.counts.erase(it);
}

CDNSServer::CDNSServer() : m_state(std::make_shared<CDNSServerState>()) {}

CDNSServer::CDNSServer(std::shared_ptr<CDNSServerState> state, size_t index)
    : m_state(std::move(state)), m_nIndex(std::min(index, CDNSServerState::kMaxInstances - 1)) {}

CDNSServer::~CDNSServer() = default;

void CDNSServer::LoadSettings(CSettingsStore& app, CDNSServerState& state) {
    state.m_bEnabled = app.ReadNumber("Settings", "DNSEnabled", 0) != 0;
    state.m_bKicksDialler = app.ReadNumber("Settings", "DNSKicksDialler", 0) != 0;
    uint32_t port = app.ReadNumber("Settings", "DNSPort", kDefaultPort);
    if (port == 0 || port > 65535) port = kDefaultPort;
    state.m_nPort = port;
    state.SetServers(app.ReadText("Settings", "DNSServers", ""));
    state.m_nCacheSize = app.ReadNumber("Settings", "DNSCacheSize", kDefaultCacheSize);
    state.SetHostsFile(app.ReadText("Settings", "DNSHostsFile", "/etc/hosts"));
}

void CDNSServer::SaveSettings(CSettingsStore& app, const CDNSServerState& state) {
    app.WriteNumber("Settings", "DNSEnabled", state.m_bEnabled.load() ? 1u : 0u);
    app.WriteNumber("Settings", "DNSKicksDialler", state.m_bKicksDialler.load() ? 1u : 0u);
    app.WriteNumber("Settings", "DNSPort", state.m_nPort.load());
    app.WriteText("Settings", "DNSServers", state.Servers());
    app.WriteNumber("Settings", "DNSCacheSize", state.m_nCacheSize.load());
    app.WriteText("Settings", "DNSHostsFile", state.HostsFile());
}

bool CDNSServer::InitInstance() { return true; }

int CDNSServer::ExitInstance() {
    // The application ends every instance itself.
    StopHere();
    return 0;
}

void CDNSServer::OnThreadMessage(const ThreadMessage& msg) {
    switch (msg.msg) {
        case WM_DNS_START:
            if (IsFirst()) OnStart();
            else PostThreadMessage(m_state->Instances().at(0), WM_DNS_START, 0, 0);
            break;
        case WM_DNS_STOP:
            if (IsFirst()) OnStop();
            else PostThreadMessage(m_state->Instances().at(0), WM_DNS_STOP, 0, 0);
            break;
        case WM_DNS_START_ONE:
            // A port the others could not have stops them all, as one server.
            if (!m_bServing && !StartHere()) PostThreadMessage(m_state->Instances().at(0), WM_DNS_STOP, 0, 0);
            break;
        case WM_DNS_STOP_ONE: StopHere(); break;
        case WM_TIMER:
            if (m_nResolverTimer != 0 && static_cast<int>(msg.wParam) == m_nResolverTimer)
                m_forwarder.ProcessTimeouts(GetTickCount32());
            break;
        default: CSocketManager::OnThreadMessage(msg);
    }
}

void CDNSServer::PostToOthers(unsigned msg) {
    const std::vector<ThreadId> all = m_state->Instances();
    for (size_t i = 1; i < all.size(); ++i) PostThreadMessage(all[i], msg, 0, 0);
}

void CDNSServer::OnStart() {
    // The first instance binds first: a port held by another program fails here, before
    // any other instance has taken a share of it.
    if (!m_bServing && !StartHere()) {
        OnStop();
        return;
    }
    // Again for instances that are already serving: they ignore it.
    PostToOthers(WM_DNS_START_ONE);
}

void CDNSServer::OnStop() {
    StopHere();
    PostToOthers(WM_DNS_STOP_ONE);
}

bool CDNSServer::StartHere() {
    const size_t instances = m_state->InstanceCount();
    m_nMaxPending = std::max<size_t>(1, kMaxPending / instances);
    m_nOwnPerClient = instances == 1 ? kMaxPerClient : std::max<size_t>(1, kMaxPerClient / (2 * instances));
    m_nSharedPerClient = kMaxPerClient > instances * m_nOwnPerClient ? kMaxPerClient - instances * m_nOwnPerClient : 0;
    try {
        if (IsFirst()) {
            // TCP on the same port, for answers too long for a datagram; the first
            // instance alone takes it, so its bounds hold as they are.
            m_pListener = std::make_unique<CSafeSocket>(this);
            m_pListener->Create(m_state->m_nPort, SOCK_TYPE_STREAM, FD_ACCEPT);
            m_pListener->Listen(64);
        }
        // One port socket per instance, the kernel spreading the datagrams over them by
        // their first two bytes, the query's ID: even a client with one socket is spread.
        m_pSocket = std::make_unique<CSafeSocket>(this);
        if (!m_pSocket->CreateSharedDatagram(m_state->m_nPort, instances, FD_READ))
            throw CSocketException(CAsyncSocket::GetLastError());
    } catch (const CSocketException&) {
        // The port is taken or the network is down: the server stays stopped, silently.
        StopHere();
        return false;
    }
    std::string error;
    if (!m_forwarder.Open(m_state->Servers(), m_state->m_nPort, error)) {
        StopHere();
        return false;
    }
    if (m_state->m_cache.Capacity() != m_state->m_nCacheSize.load()) m_state->m_cache.SetCapacity(m_state->m_nCacheSize);
    m_state->m_hosts.Refresh(m_state->HostsFile());
    TakeHosts();
    m_nResolverTimer = SetTimer(kResolverTimerMs);
    m_bServing = true;
    m_state->SetInstanceRunning(m_nIndex, true);
    SetTimeout(1, 30);   // lets the application's one-second timer send the tick
    return true;
}

void CDNSServer::StopHere() {
    // Replies not sent yet go with the socket.
    m_outbox.clear();
    m_outBytes.clear();
    m_pSocket.reset();
    m_pListener.reset();
    m_connections.clear();
    m_connectionOf.clear();
    m_tcpPerClient.clear();
    // Completions of the queries still out run now and find nothing to answer.
    for (auto& [handle, r] : m_pending) ReleaseClient(*r);
    m_pending.clear();
    m_perClient.clear();
    m_forwarder.Close();
    m_state->m_cache.Clear();
    if (m_nResolverTimer) KillTimer(m_nResolverTimer);
    m_nResolverTimer = 0;
    m_bServing = false;
    m_state->SetInstanceRunning(m_nIndex, false);
    PublishState();
    m_metrics.Flush();
    SetTimeout(0, 30);
}

void CDNSServer::TakeHosts() {
    const uint64_t generation = m_state->m_hosts.Generation();
    if (generation == m_nHostsGeneration && m_pHosts) return;
    m_pHosts = m_state->m_hosts.Table();
    m_nHostsGeneration = generation;
}

void CDNSServer::MetricsBatch::Upstream(uint32_t ms, bool ok) {
    size_t i = 0;
    while (i < metrics::DnsCounters::kBuckets.size() && ms / 1000.0 > metrics::DnsCounters::kBuckets[i]) ++i;
    ++latency[i];
    latencySumMicros += static_cast<uint64_t>(ms) * 1000;
    if (!ok) ++failures;
    empty = false;
}

void CDNSServer::MetricsBatch::Flush() {
    if (empty) return;
    metrics::DnsCounters& d = metrics::Dns();
    auto add = [](std::atomic<uint64_t>& to, uint64_t& n) {
        if (n) to.fetch_add(n, std::memory_order_relaxed);
        n = 0;
    };
    add(d.queries, queries);
    add(d.answers, answers);
    add(d.cacheHits, cacheHits);
    add(d.upstreamFailures, failures);
    add(d.latencySumMicros, latencySumMicros);
    for (size_t i = 0; i < latency.size(); ++i) add(d.latency[i], latency[i]);
    empty = true;
}

void CDNSServer::PublishState() {
    // Only what changed is written: the console reads these lines, the other instances never.
    CDNSServerState::Figures& f = m_state->FiguresOf(m_nIndex);
    const auto pending = static_cast<uint32_t>(m_pending.size());
    if (f.m_nPending.load(std::memory_order_relaxed) != pending) f.m_nPending.store(pending, std::memory_order_relaxed);
    if (f.m_nCacheHits.load(std::memory_order_relaxed) != m_nCacheHits)
        f.m_nCacheHits.store(m_nCacheHits, std::memory_order_relaxed);
    if (f.m_nCacheMisses.load(std::memory_order_relaxed) != m_nCacheMisses)
        f.m_nCacheMisses.store(m_nCacheMisses, std::memory_order_relaxed);
}

void CDNSServer::OnSocketClose(CSafeSocket* socket) {
    auto it = m_connectionOf.find(socket);
    if (it == m_connectionOf.end()) return;
    // The queries it sent are still answered; then it closes.
    Connection& c = *m_connections.at(it->second);
    c.ending = true;
    if (c.outstanding == 0) CloseConnection(c.id);
}

void CDNSServer::OnSocketAccept(CSafeSocket* socket) {
    if (!m_pListener || socket != m_pListener.get()) return;
    for (int i = 0; i < 16; ++i) {
        const SOCKET h = m_pListener->AcceptHandleRaw();
        if (h == INVALID_SOCKET) break;
        std::string address;
        unsigned port = 0;
        uint32_t client = 0;
        if (!PeerAddressOf(h, address, port) || !ParseDottedAddress(address.c_str(), client) ||
            !SenderAllowed(address) || m_connections.size() >= kMaxTcpConnections ||
            m_tcpPerClient[client] >= kMaxTcpPerClient) {
            CloseHandle(h);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = ++m_nNextConnection;
        c->socket = std::make_unique<CSafeSocket>(this);
        c->socket->AttachAccepted(h);
        if (!c->socket->AsyncSelect(FD_READ | FD_CLOSE)) continue;   // the socket closes with c
        // Answers the client does not read yet stop only its own connection's reading.
        c->socket->SetSource(c->socket.get());
        c->client = client;
        c->address = address;
        c->port = port;
        c->deadline = GetTickCount32() + kTcpIdleMs;
        ++m_tcpPerClient[client];
        m_connectionOf.emplace(c->socket.get(), c->id);
        m_connections.emplace(c->id, std::move(c));
    }
}

void CDNSServer::CloseConnection(uint64_t id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    std::unique_ptr<Connection> c = std::move(it->second);
    m_connections.erase(it);
    m_connectionOf.erase(c->socket.get());
    auto per = m_tcpPerClient.find(c->client);
    if (per != m_tcpPerClient.end() && --per->second == 0) m_tcpPerClient.erase(per);
    // What was sent still goes out; the client's unread input is dropped.
    c->socket->CloseGracefully();
}

void CDNSServer::ReadConnection(Connection& c) {
    const uint64_t id = c.id;
    uint8_t buf[16384];
    bool eof = false;
    for (;;) {
        const int n = c.socket->CAsyncSocket::Receive(buf, sizeof buf);
        if (n > 0) {
            c.input.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf) break;
            if (c.input.size() > 2 + dnswire::kMaxTcpMessage) break;
            continue;
        }
        if (n < 0 && CAsyncSocket::GetLastError() == WSAEWOULDBLOCK) break;
        if (n < 0) {
            CloseConnection(id);
            return;
        }
        // The end of the stream: what came before it is answered first.
        eof = true;
        break;
    }
    c.deadline = GetTickCount32() + kTcpIdleMs;
    // Each whole message is a query, answered as its answer comes.
    size_t used = 0;
    std::string input = std::move(c.input);
    c.input.clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    size_t start = 0, length = 0;
    while (dnswire::TakeFrame(bytes, input.size(), used, start, length)) {
        auto it = m_connections.find(id);
        if (it == m_connections.end()) return;
        Connection& now = *it->second;
        HandleQuery(bytes + start, length, now.client, now.address, now.port, id);
    }
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    it->second->input = input.substr(used);
    if (eof) it->second->ending = true;
    if (it->second->ending && it->second->outstanding == 0) CloseConnection(id);
}

void CDNSServer::OnSocketReceive(CSafeSocket* socket) {
    if (!m_pSocket || socket != m_pSocket.get()) {
        auto it = m_connectionOf.find(socket);
        if (it != m_connectionOf.end()) {
            ReadConnection(*m_connections.at(it->second));
            PublishState();
        }
        return;
    }
    // One byte more than a query may have tells a longer datagram, which is dropped whole.
    // Datagrams are read several at a time, so a busy server makes one call for many.
    constexpr int kSlots = 16;
    static thread_local uint8_t bufs[kSlots][dnswire::kMaxMessage + 1];
    CAsyncSocket::DatagramSlot slots[kSlots];
    for (int i = 0; i < kSlots; ++i) slots[i] = {bufs[i], sizeof bufs[i], 0, 0, 0};
    for (int taken = 0; taken < kReceiveBatch && m_pSocket;) {
        const int n = m_pSocket->ReceiveBatch(slots, std::min(kSlots, kReceiveBatch - taken));
        if (n <= 0) break;
        taken += n;
        for (int i = 0; i < n; ++i) {
            const CAsyncSocket::DatagramSlot& d = slots[i];
            if (d.length == 0 || d.length > dnswire::kMaxMessage) continue;
            HandleQuery(d.data, d.length, d.address, FormatDottedAddress(d.address), d.port, 0);
        }
        if (n < kSlots) break;   // the queue is empty for now
    }
    PublishState();
    m_metrics.Flush();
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

bool CDNSServer::AnswerFromHosts(const uint8_t* data, const dnswire::Question& q, const dnswire::Edns& edns,
                                 std::string& out) {
    std::vector<dnswire::LocalRecord> records;
    if (q.qtype == dnswire::kTypeA || q.qtype == dnswire::kTypeAAAA) {
        const std::vector<uint32_t>* addresses = m_pHosts ? m_pHosts->Addresses(q.dotted) : nullptr;
        if (!addresses) return false;
        // A name of the file has the addresses the file gives, and nothing else: an IPv6
        // query for it gets no data rather than an upstream's "no such name".
        if (q.qtype == dnswire::kTypeA)
            for (size_t i = 0; i < addresses->size() && i < 16; ++i)
                records.push_back({dnswire::kTypeA, std::string(reinterpret_cast<const char*>(&(*addresses)[i]), 4)});
    } else if (q.qtype == dnswire::kTypePTR) {
        uint32_t address = 0;
        if (!ParseReverseName(q.dotted, address)) return false;
        const std::string name = m_pHosts ? m_pHosts->NameOf(address) : std::string();
        uint8_t wire[dnswire::kMaxName];
        size_t n = 0;
        if (name.empty() || !dnswire::DottedToWire(name, wire, sizeof wire, n)) return false;
        records.push_back({dnswire::kTypePTR, std::string(reinterpret_cast<const char*>(wire), n)});
    } else {
        return false;
    }
    dnswire::BuildLocalReply(data, q, kHostsTtl, records.data(), records.size(), edns.present, edns.dnssecOk, out);
    return true;
}

void CDNSServer::HandleQuery(const uint8_t* data, size_t length, uint32_t client, const std::string& address,
                             unsigned port, uint64_t connection) {
    // A message without a whole header, or a response, is never answered: two servers
    // would otherwise answer each other for ever.
    if (length < dnswire::kHeaderSize || dnswire::IsResponse(data)) return;
    // Refused senders get nothing, so the gateway is no open resolver.
    if (connection == 0 && !SenderAllowed(address)) return;
    ++m_metrics.queries;
    m_metrics.empty = false;

    // Error replies are written over a copy of the query.
    dnswire::Question q;
    auto replyError = [&](int rcode, bool withQuestion) {
        std::string scratch(reinterpret_cast<const char*>(data), length);
        auto* msg = reinterpret_cast<uint8_t*>(scratch.data());
        const size_t n = withQuestion ? dnswire::ErrorReply(msg, q, rcode) : dnswire::HeaderOnlyReply(msg, rcode);
        Reply(msg, n, client, port, connection);
    };
    if (dnswire::Opcode(data) != 0) return replyError(dnswire::kNotImp, false);
    if (!dnswire::ParseQuestion(data, length, q)) return replyError(dnswire::kFormErr, false);
    uint32_t ignored;
    if (q.qclass != dnswire::kClassIN) return replyError(dnswire::kFormErr, true);
    // A name that is already an address is not answered with itself.
    if (ParseDottedAddress(q.dotted.c_str(), ignored)) return replyError(dnswire::kNxDomain, true);
    // Zone transfers are for the zones' own servers.
    if (q.qtype == dnswire::kTypeAXFR || q.qtype == dnswire::kTypeIXFR) return replyError(dnswire::kNotImp, true);
    dnswire::Edns edns;
    if (!dnswire::ParseEdns(data, length, q, edns)) edns = dnswire::Edns{};
    const size_t limit = connection != 0 ? dnswire::kMaxTcpMessage
                         : edns.present     ? std::min<size_t>(edns.udpSize, dnswire::kUpstreamUdpSize)
                                            : dnswire::kMaxMessage;

    std::string out;
    // At most 16 records: a reply from the hosts file always fits in 512 bytes.
    if (AnswerFromHosts(data, q, edns, out)) {
        Reply(reinterpret_cast<const uint8_t*>(out.data()), out.size(), client, port, connection);
        return;
    }

    const uint8_t* question = data + dnswire::kHeaderSize;
    const size_t questionLength = q.end - dnswire::kHeaderSize;
    const uint16_t id = dnswire::Read16(data);
    std::string key;
    CDNSSharedCache& cache = m_state->m_cache;
    if (cache.Capacity() > 0) {
        key = CDNSCache::Key(question, questionLength, edns.dnssecOk, (data[3] & 0x10) != 0);
        uint32_t elapsed = 0;
        // Copied out under the cache's lock; the TTLs are counted down here, without it.
        if (cache.Find(key, GetTickCount32(), m_strCached, elapsed)) {
            if (dnswire::ComposeReply(reinterpret_cast<const uint8_t*>(m_strCached.data()), m_strCached.size(),
                                      question, questionLength, id, edns, limit, elapsed, out)) {
                ++m_nCacheHits;
                ++m_metrics.cacheHits;
                Reply(reinterpret_cast<const uint8_t*>(out.data()), out.size(), client, port, connection);
                return;
            }
        }
        ++m_nCacheMisses;
    }

    // A fair share of the table: one client's flood leaves room for the others.
    if (m_pending.size() >= m_nMaxPending) return;
    auto held = m_perClient.find(client);
    // Beyond this instance's own grant, from the count all instances share.
    const bool shared = held != m_perClient.end() && held->second.own >= m_nOwnPerClient;
    if (shared && (m_nSharedPerClient == 0 || !m_state->m_clientShares.Take(client, m_nSharedPerClient))) return;

    auto request = std::make_unique<CDNSRequest>();
    CDNSRequest& r = *request;
    r.m_strQuestion.assign(reinterpret_cast<const char*>(question), questionLength);
    r.m_nClientId = id;
    r.m_nFlags = data[2];
    r.m_edns = edns;
    r.m_strCacheKey = std::move(key);
    r.m_strUpstreamQuery.resize(dnswire::kHeaderSize + questionLength + 11);
    r.m_strUpstreamQuery.resize(dnswire::BuildUpstreamQuery(reinterpret_cast<uint8_t*>(r.m_strUpstreamQuery.data()),
                                                            r.m_strUpstreamQuery.size(), data, q, edns));
    r.m_nClient = client;
    r.m_nClientPort = port;
    r.m_nConnection = connection;
    r.m_nHandle = ++m_nNextHandle;
    r.m_nDeadline = GetTickCount32() + kLookupTimeoutMs;
    const uint64_t handle = r.m_nHandle;
    ClientHeld& mine = m_perClient[client];
    ++(shared ? mine.shared : mine.own);
    if (connection != 0) {
        auto c = m_connections.find(connection);
        if (c != m_connections.end()) ++c->second->outstanding;
    }
    m_pending.emplace(handle, std::move(request));

    // Dial kick: the dialler connects on demand (an empty host is among none of its
    // excluded sites, which the DNS server does not consult) and the link is down.
    if (m_state->m_bKicksDialler && m_pHost && m_pHost->LinkRequestWanted(std::string()) &&
        !m_pHost->LinkConnected()) {
        r.m_bWaitingForLink = true;
        m_pHost->RequestDial([this, handle](int code, const std::string&) { OnLinkResult(handle, code); });
        return;
    }
    StartLookup(r);
}

void CDNSServer::ReleaseClient(const CDNSRequest& r) {
    auto per = m_perClient.find(r.m_nClient);
    if (per == m_perClient.end()) return;
    // The shared count goes back first: this instance's own grant is used before it, so a
    // client whose queries come here takes no more of the shared count than it must.
    ClientHeld& held = per->second;
    if (held.shared > 0) {
        --held.shared;
        m_state->m_clientShares.Give(r.m_nClient);
    } else if (held.own > 0) {
        --held.own;
    }
    if (held.own == 0 && held.shared == 0) m_perClient.erase(per);
}

void CDNSServer::RemovePending(std::unordered_map<uint64_t, std::unique_ptr<CDNSRequest>>::iterator it) {
    TakePending(it);
}

std::unique_ptr<CDNSRequest> CDNSServer::TakePending(
    std::unordered_map<uint64_t, std::unique_ptr<CDNSRequest>>::iterator it) {
    std::unique_ptr<CDNSRequest> taken = std::move(it->second);
    CDNSRequest& r = *taken;
    ReleaseClient(r);
    if (r.m_nConnection != 0) {
        auto c = m_connections.find(r.m_nConnection);
        if (c != m_connections.end() && c->second->outstanding > 0) --c->second->outstanding;
    }
    m_pending.erase(it);
    return taken;
}

void CDNSServer::OnLinkResult(uint64_t handle, int code) {
    auto it = m_pending.find(handle);
    if (it == m_pending.end()) return;
    // The dialler gave up: no reply; the client's resolver retries or gives up by itself.
    if (code != 0) {
        RemovePending(it);
    } else {
        it->second->m_bWaitingForLink = false;
        StartLookup(*it->second);
    }
    PublishState();
}

void CDNSServer::StartLookup(CDNSRequest& r) {
    const uint64_t handle = r.m_nHandle;
    r.m_nUpstream = m_forwarder.Send(reinterpret_cast<const uint8_t*>(r.m_strUpstreamQuery.data()),
                                     r.m_strUpstreamQuery.size(), dnswire::kHeaderSize + r.m_strQuestion.size(),
                                     [this, handle](int status, const uint8_t* reply, size_t length) {
                                         OnUpstreamReply(handle, status, reply, length);
                                     });
}

void CDNSServer::OnUpstreamReply(uint64_t handle, int status, const uint8_t* reply, size_t length) {
    auto it = m_pending.find(handle);
    if (it == m_pending.end()) return;   // timed out, or the server stopped
    std::unique_ptr<CDNSRequest> request = TakePending(it);
    PublishState();
    if (status == CDNSForwarder::kCancelled) return;

    CDNSRequest& r = *request;
    m_metrics.Upstream(GetTickCount32() - (r.m_nDeadline - kLookupTimeoutMs), status == CDNSForwarder::kAnswered);
    const size_t limit = r.m_nConnection != 0 ? dnswire::kMaxTcpMessage
                         : r.m_edns.present   ? std::min<size_t>(r.m_edns.udpSize, dnswire::kUpstreamUdpSize)
                                              : dnswire::kMaxMessage;
    std::string out;
    if (status == CDNSForwarder::kAnswered) {
        // The answer matched its query (the forwarder saw to it): it may be kept.
        if (!r.m_strCacheKey.empty()) m_state->m_cache.Store(r.m_strCacheKey, reply, length, GetTickCount32());
        if (!dnswire::ComposeReply(reply, length, reinterpret_cast<const uint8_t*>(r.m_strQuestion.data()),
                                   r.m_strQuestion.size(), r.m_nClientId, r.m_edns, limit, 0, out))
            out.clear();
    }
    if (out.empty()) {
        // No usable answer: server failure, over the client's question.
        out.assign(dnswire::kHeaderSize, '\0');
        out += r.m_strQuestion;
        auto* h = reinterpret_cast<uint8_t*>(out.data());
        dnswire::Write16(h, r.m_nClientId);
        h[2] = r.m_nFlags;
        dnswire::SetReplyHeader(h, dnswire::kServFail, 1, 0);
    }
    Reply(reinterpret_cast<const uint8_t*>(out.data()), out.size(), r.m_nClient, r.m_nClientPort,
          r.m_nConnection);
    PublishState();
}

void CDNSServer::Reply(const uint8_t* data, size_t length, uint32_t client, unsigned port,
                       uint64_t connection) {
    if (length == 0) return;
    ++m_metrics.answers;
    m_metrics.empty = false;
    if (connection == 0) {
        if (!m_pSocket) return;
        // Sent with the others of this round of the loop, in one call: the client is woken
        // once for all of them.
        if (m_outbox.empty() && !PostTask(GetThreadId(), [this] { FlushReplies(); })) return;
        m_outbox.push_back({client, port, m_outBytes.size(), length});
        m_outBytes.append(reinterpret_cast<const char*>(data), length);
        if (m_outbox.size() >= kReplyBatch) FlushReplies();
        return;
    }
    auto it = m_connections.find(connection);
    if (it == m_connections.end()) return;   // the client has gone
    CSafeSocket& s = *it->second->socket;
    // A client that does not read its answers loses its connection, not the server's time.
    if (s.Queued() > kMaxTcpKept) {
        CloseConnection(connection);
        return;
    }
    std::string framed(2, '\0');
    dnswire::Write16(reinterpret_cast<uint8_t*>(framed.data()), static_cast<uint16_t>(length));
    framed.append(reinterpret_cast<const char*>(data), length);
    if (s.CAsyncSocket::SendQueued(framed.data(), static_cast<int>(framed.size())) < 0 ||
        (it->second->ending && it->second->outstanding == 0))
        CloseConnection(connection);
}

void CDNSServer::FlushReplies() {
    if (m_outbox.empty()) return;
    if (m_pSocket) {
        // Reply flushes at kReplyBatch, so the batch is never longer.
        CAsyncSocket::OutgoingDatagram batch[kReplyBatch];
        int n = 0;
        for (const OutDatagram& d : m_outbox) batch[n++] = {m_outBytes.data() + d.offset, d.length, d.address, d.port};
        m_pSocket->SendBatch(batch, n);
    }
    m_outbox.clear();
    m_outBytes.clear();
}

void CDNSServer::OnTick(uintptr_t, intptr_t) {
    const uint32_t now = GetTickCount32();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        auto next = std::next(it);
        if (static_cast<int32_t>(now - it->second->m_nDeadline) > 0) {
            if (it->second->m_nUpstream) m_forwarder.Cancel(it->second->m_nUpstream);
            RemovePending(it);
        }
        it = next;
    }
    std::vector<uint64_t> idle;
    for (auto& [id, c] : m_connections)
        if (c->outstanding == 0 && (c->ending || static_cast<int32_t>(now - c->deadline) >= 0)) idle.push_back(id);
    for (uint64_t id : idle) CloseConnection(id);
    if (m_state->m_cache.Capacity() != m_state->m_nCacheSize.load()) m_state->m_cache.SetCapacity(m_state->m_nCacheSize);
    // Whichever instance comes first reads a changed file; each takes the new table.
    m_state->m_hosts.Refresh(m_state->HostsFile());
    TakeHosts();
    PublishState();
    m_metrics.Flush();
}
