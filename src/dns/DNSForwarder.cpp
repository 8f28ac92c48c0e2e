#include "dns/DNSForwarder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dns/DNSWire.h"

namespace dnsupstream {

bool ParseServerList(const std::string& text, std::vector<Server>& out) {
    out.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item;
        for (size_t i = start; i < comma; ++i)
            if (text[i] != ' ' && text[i] != '\t') item += text[i];
        start = comma + 1;
        if (item.empty()) continue;
        Server s;
        std::string host = item;
        const size_t colon = item.find(':');
        if (colon != std::string::npos) {
            host = item.substr(0, colon);
            const std::string port = item.substr(colon + 1);
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
                return false;
            s.port = static_cast<unsigned>(std::stoul(port));
            if (s.port == 0 || s.port > 65535) return false;
        }
        in_addr a{};
        if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
        s.address = a.s_addr;
        out.push_back(s);
    }
    return true;
}

std::vector<Server> SystemServers(const std::string& path) {
    std::vector<Server> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "nameserver") continue;
        in_addr a{};
        if (inet_pton(AF_INET, value.c_str(), &a) == 1) out.push_back({a.s_addr, 53});
    }
    return out;
}

bool IsOwnServer(const Server& server, unsigned ownPort, const std::vector<uint32_t>& localAddresses) {
    if (server.port != ownPort) return false;
    const uint32_t host = ntohl(server.address);
    if (host == 0 || (host >> 24) == 127) return true;
    for (uint32_t a : localAddresses)
        if (a == server.address) return true;
    return false;
}

uint16_t RandomId() {
    // Read from the kernel's generator a batch at a time; only the strand of the DNS
    // server asks, but the batch is per thread all the same.
    thread_local uint8_t pool[512];
    thread_local size_t used = sizeof pool;
    if (used + 2 > sizeof pool) {
        size_t got = 0;
        while (got < sizeof pool) {
            ssize_t n = ::getrandom(pool + got, sizeof pool - got, GRND_NONBLOCK);
            if (n < 0 && errno == EINTR) continue;
            // Only so early in boot that the generator is not ready yet: its early output
            // is still better than anything made here.
            if (n < 0) n = ::getrandom(pool + got, sizeof pool - got, GRND_INSECURE);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        used = 0;
    }
    const uint16_t v = static_cast<uint16_t>((pool[used] << 8) | pool[used + 1]);
    used += 2;
    return v;
}

}  // namespace dnsupstream

namespace {

std::vector<uint32_t> LocalAddresses() {
    std::vector<uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
    return out;
}

constexpr uint8_t kFlagTC = 0x02;   // TC: bit 1 of the first flags byte

}  // namespace

// One socket towards one upstream server, on the owner's loop.
class CDNSForwarder::CUpstreamSocket : public CAsyncSocket {
public:
    CUpstreamSocket(CDNSForwarder& owner, size_t server) : m_owner(owner), m_server(server) {}
    void OnReceive(int) override { m_owner.OnReceive(this); }
    void OnConnect(int error) override { m_owner.OnConnect(this, error); }
    void OnClose(int) override { m_owner.OnClose(this); }
    CDNSForwarder& m_owner;
    size_t m_server;
    uint64_t m_nHandle = 0;   // the query it serves; 0 while idle
    unsigned m_nUses = 0;
};

struct CDNSForwarder::Query {
    uint64_t handle = 0;
    std::vector<uint8_t> message;   // the query as sent; bytes 0-1 are the current ID
    size_t questionEnd = 0;
    Completion done;
    uint32_t attempt = 0;           // tries started so far
    uint32_t generation = 0;        // sockets opened so far; a deadline belongs to one
    bool tcp = false;
    size_t server = 0;              // index of the server asked by the current try
    std::unique_ptr<CUpstreamSocket> socket;
    std::vector<uint8_t> tcpIn;     // what the TCP answer has brought so far
};

CDNSForwarder::CDNSForwarder() : m_buffer(kMaxTcpAnswer + 2) {}

CDNSForwarder::~CDNSForwarder() { Close(); }

bool CDNSForwarder::Open(const std::string& servers, unsigned ownPort, std::string& error) {
    Close();
    std::vector<dnsupstream::Server> wanted;
    if (!dnsupstream::ParseServerList(servers, wanted)) {
        error = "DNSServers is not a list of address:port";
        return false;
    }
    if (wanted.empty()) wanted = dnsupstream::SystemServers();
    // A query sent to our own port would come straight back as a new query.
    const std::vector<uint32_t> local = LocalAddresses();
    m_servers.clear();
    for (const auto& s : wanted)
        if (!dnsupstream::IsOwnServer(s, ownPort, local)) m_servers.push_back(s);
    m_idle.clear();
    m_idle.resize(m_servers.size());
    m_bOpen = true;
    return true;
}

void CDNSForwarder::Close() {
    m_bOpen = false;
    auto queries = std::move(m_queries);
    m_queries.clear();
    m_idle.clear();
    m_udpTimeouts.clear();
    m_tcpTimeouts.clear();
    for (auto& [handle, q] : queries)
        if (q->done) q->done(kCancelled, nullptr, 0);
}

uint64_t CDNSForwarder::Send(const uint8_t* query, size_t length, size_t questionEnd, Completion done) {
    const uint64_t handle = ++m_nNextHandle;
    auto q = std::make_unique<Query>();
    q->handle = handle;
    q->message.assign(query, query + length);
    q->questionEnd = questionEnd;
    q->done = std::move(done);
    Query& ref = *q;
    m_queries.emplace(handle, std::move(q));
    if (!m_bOpen || m_servers.empty() || length < dnswire::kHeaderSize || questionEnd > length) {
        // Told from the loop, never from inside this call.
        const ThreadId self = CurrentThreadId();
        PostTask(self, [this, handle] { Finish(handle, kFailed, nullptr, 0); });
        return handle;
    }
    NextTry(ref);
    return handle;
}

void CDNSForwarder::Cancel(uint64_t handle) {
    auto it = m_queries.find(handle);
    if (it == m_queries.end()) return;
    DropSocket(*it->second);
    m_queries.erase(it);
}

void CDNSForwarder::DropSocket(Query& q) {
    q.socket.reset();
    q.tcpIn.clear();
}

size_t CDNSForwarder::IdleSockets() const {
    size_t n = 0;
    for (const auto& list : m_idle) n += list.size();
    return n;
}

void CDNSForwarder::NextTry(Query& q) {
    const uint32_t limit = static_cast<uint32_t>(m_servers.size()) * kTries;
    while (q.attempt < limit) {
        q.server = q.attempt % m_servers.size();
        ++q.attempt;
        q.tcp = false;
        if (StartUdp(q)) return;
    }
    Finish(q.handle, kFailed, nullptr, 0);
}

bool CDNSForwarder::StartUdp(Query& q) {
    DropSocket(q);
    dnswire::Write16(q.message.data(), dnsupstream::RandomId());
    const dnsupstream::Server& server = m_servers[q.server];
    std::vector<std::unique_ptr<CUpstreamSocket>>& idle = m_idle[q.server];
    if (!idle.empty()) {
        // Any of the idle ones: which port comes next is not to be told from the last.
        const size_t pick = dnsupstream::RandomId() % idle.size();
        std::swap(idle[pick], idle.back());
        q.socket = std::move(idle.back());
        idle.pop_back();
    } else {
        auto socket = std::make_unique<CUpstreamSocket>(*this, q.server);
        // Bound to port 0: the kernel picks a random free port.
        if (!socket->Create(0, SOCK_TYPE_DGRAM, FD_READ) || !socket->StartConnect(server.address, server.port))
            return false;   // no socket to be had now: the next try may get one
        q.socket = std::move(socket);
    }
    q.socket->m_nHandle = q.handle;
    ++q.socket->m_nUses;
    if (q.socket->Send(q.message.data(), static_cast<int>(q.message.size())) < 0) {
        q.socket.reset();
        return false;
    }
    m_udpTimeouts.push_back({GetTickCount32() + kTryMs, q.handle, ++q.generation});
    return true;
}

bool CDNSForwarder::StartTcp(Query& q) {
    DropSocket(q);
    dnswire::Write16(q.message.data(), dnsupstream::RandomId());
    q.tcp = true;
    const dnsupstream::Server& server = m_servers[q.server];
    auto socket = std::make_unique<CUpstreamSocket>(*this, q.server);
    if (!socket->Create(0, SOCK_TYPE_STREAM, FD_READ | FD_CLOSE) || !socket->StartConnect(server.address, server.port))
        return false;   // as for UDP: the next try
    socket->m_nHandle = q.handle;
    q.socket = std::move(socket);
    m_tcpTimeouts.push_back({GetTickCount32() + kTcpMs, q.handle, ++q.generation});
    return true;
}

bool CDNSForwarder::Matches(const Query& q, const uint8_t* reply, size_t length) const {
    if (length < dnswire::kHeaderSize || !dnswire::IsResponse(reply)) return false;
    if (reply[0] != q.message[0] || reply[1] != q.message[1]) return false;
    if (dnswire::QdCount(reply) != 1) return false;
    // The question as asked, byte for byte but for the letters' case.
    if (length < q.questionEnd) return false;
    const size_t nameLength = q.questionEnd - dnswire::kHeaderSize - 4;
    const uint8_t* asked = q.message.data() + dnswire::kHeaderSize;
    const uint8_t* got = reply + dnswire::kHeaderSize;
    return dnswire::SameName(got, nameLength, asked, nameLength) &&
           std::memcmp(got + nameLength, asked + nameLength, 4) == 0;
}

void CDNSForwarder::OnReceive(CUpstreamSocket* socket) {
    auto it = socket->m_nHandle ? m_queries.find(socket->m_nHandle) : m_queries.end();
    if (it == m_queries.end() || it->second->socket.get() != socket) {
        // An idle socket: whatever comes now is late or forged, and is dropped.
        std::string from;
        unsigned port = 0;
        for (int i = 0; i < 8; ++i)
            if (socket->ReceiveFrom(m_buffer.data(), static_cast<int>(m_buffer.size()), from, port) < 0) break;
        return;
    }
    Query* q = it->second.get();
    if (!q->tcp) {
        const dnsupstream::Server& server = m_servers[q->server];
        for (int i = 0; i < 8; ++i) {
            std::string from;
            unsigned port = 0;
            const int n = socket->ReceiveFrom(m_buffer.data(), static_cast<int>(m_buffer.size()), from, port);
            if (n < 0) break;
            // The socket is connected, so the kernel drops other senders already; this
            // says it once more where it matters.
            uint32_t address = 0;
            if (port != server.port || !ParseDottedAddress(from.c_str(), address) || address != server.address) continue;
            if (!Matches(*q, m_buffer.data(), static_cast<size_t>(n))) continue;
            OnAnswer(*q, m_buffer.data(), static_cast<size_t>(n));
            return;
        }
        return;
    }
    // TCP: a two-byte length, then the answer.
    for (;;) {
        const int n = socket->Receive(m_buffer.data(), static_cast<int>(m_buffer.size()));
        if (n <= 0) {
            if (n == 0 || CAsyncSocket::GetLastError() != WSAEWOULDBLOCK) NextTry(*q);
            return;
        }
        q->tcpIn.insert(q->tcpIn.end(), m_buffer.data(), m_buffer.data() + n);
        if (q->tcpIn.size() < 2) continue;
        const size_t want = dnswire::Read16(q->tcpIn.data());
        if (q->tcpIn.size() < 2 + want) continue;
        std::vector<uint8_t> answer(q->tcpIn.begin() + 2, q->tcpIn.begin() + 2 + static_cast<long>(want));
        if (!Matches(*q, answer.data(), answer.size())) {
            // Over TCP nothing else may come first: this server's try has failed.
            NextTry(*q);
            return;
        }
        OnAnswer(*q, answer.data(), answer.size());
        return;
    }
}

void CDNSForwarder::OnConnect(CUpstreamSocket* socket, int error) {
    auto it = m_queries.find(socket->m_nHandle);
    if (it == m_queries.end() || it->second->socket.get() != socket) return;
    Query& q = *it->second;
    if (error != 0) {
        NextTry(q);
        return;
    }
    std::vector<uint8_t> framed(2 + q.message.size());
    dnswire::Write16(framed.data(), static_cast<uint16_t>(q.message.size()));
    std::memcpy(framed.data() + 2, q.message.data(), q.message.size());
    // A fresh connection takes a query this short at once.
    if (socket->Send(framed.data(), static_cast<int>(framed.size())) != static_cast<int>(framed.size())) NextTry(q);
}

void CDNSForwarder::OnClose(CUpstreamSocket* socket) {
    auto it = m_queries.find(socket->m_nHandle);
    if (it == m_queries.end() || it->second->socket.get() != socket) return;
    NextTry(*it->second);
}

void CDNSForwarder::OnAnswer(Query& q, const uint8_t* reply, size_t length) {
    if (!q.tcp && (reply[2] & kFlagTC)) {
        // Too long for a datagram: the same server again, over TCP, with a new ID.
        if (StartTcp(q)) return;
        NextTry(q);
        return;
    }
    const int rcode = dnswire::RcodeOf(reply);
    const uint32_t limit = static_cast<uint32_t>(m_servers.size()) * kTries;
    // A server that fails or refuses leaves the question to the next one, if there is one.
    if ((rcode == dnswire::kServFail || rcode == 5 /* REFUSED */) && m_servers.size() > 1 && q.attempt < limit) {
        NextTry(q);
        return;
    }
    Finish(q.handle, kAnswered, reply, length);
}

void CDNSForwarder::Finish(uint64_t handle, int status, const uint8_t* reply, size_t length) {
    auto it = m_queries.find(handle);
    if (it == m_queries.end()) return;
    std::unique_ptr<Query> q = std::move(it->second);
    m_queries.erase(it);
    // A UDP socket whose query was answered serves another, up to its count; one whose
    // query went unanswered is closed.
    if (q->socket && !q->tcp && status == kAnswered && q->socket->m_nUses < kMaxSocketUses &&
        q->socket->m_server < m_idle.size() && IdleSockets() < kMaxIdleSockets) {
        q->socket->m_nHandle = 0;
        m_idle[q->socket->m_server].push_back(std::move(q->socket));
    }
    Completion done = std::move(q->done);
    // The reply may live in the forwarder's buffer or the query's: it is passed on before
    // the query goes.
    if (done) done(status, reply, length);
}

void CDNSForwarder::ProcessTimeouts(uint32_t now) {
    for (auto* list : {&m_udpTimeouts, &m_tcpTimeouts}) {
        while (!list->empty() && static_cast<int32_t>(now - list->front().deadline) >= 0) {
            const Timeout t = list->front();
            list->pop_front();
            auto it = m_queries.find(t.handle);
            // Only the socket that set this deadline: a later one has its own.
            if (it == m_queries.end() || it->second->generation != t.generation) continue;
            NextTry(*it->second);
        }
    }
}
