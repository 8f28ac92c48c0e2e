/*
 * Wraps a c-ares channel that forwards ready-made DNS queries, plus helpers that parse the
 * upstream list and spot servers that would loop back into this gateway. Open builds the channel
 * with a socket-state callback, which adds, re-arms or retires a CWatch on the current thread's
 * event loop as c-ares opens or closes sockets. Loop events and ProcessTimeouts both feed
 * ares_process_fd, which fires OnQueryDone to hand each query's heap context back to its
 * Completion. Close destroys the channel before dropping the watches, so pending completions run
 * first.
 */
#include "dns/AresResolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <mutex>

#include "platform/Thread.h"

namespace dnsupstream {

bool ParseServerList(const std::string& text, std::vector<Server>& out) {
    out.clear();
    size_t start = 0;
    // The <= lets the last item, which ends at the text's end and not at a comma, be read; start
    // then becomes size + 1, which ends the loop.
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
            // The five-digit limit keeps stoul from overflowing; the range check then rejects 0
            // and values like 99999.
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
                return false;
            s.port = static_cast<unsigned>(std::stoul(port));
            if (s.port == 0 || s.port > 65535) return false;
        }
        in_addr a{};
        // Only a numeric IPv4 address is accepted; host names fail the list.
        if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
        s.address = a.s_addr;
        out.push_back(s);
    }
    return true;
}

bool IsOwnServer(const Server& server, unsigned ownPort, const std::vector<uint32_t>& localAddresses) {
    if (server.port != ownPort) return false;
    const uint32_t host = ntohl(server.address);
    if (host == 0 || (host >> 24) == 127) return true;
    for (uint32_t a : localAddresses)
        if (a == server.address) return true;
    return false;
}

}  // namespace dnsupstream

namespace {

// IPv4 addresses of all interfaces, in network order. If getifaddrs fails the list is empty, and
// then only loopback and wildcard servers are filtered.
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

// Held on the heap so the Completion lives until c-ares calls back; OnQueryDone takes ownership
// and frees it.
struct QueryContext {
    CAresResolver::Completion done;
};

}  // namespace

// One c-ares socket on the owner's loop.
class CAresResolver::CWatch : public CLoopHandler {
public:
    CWatch(CAresResolver& owner, int fd) : m_owner(owner), m_fd(fd) {}
    void OnLoopEvent(uint32_t events) override { m_owner.OnSocketEvent(m_fd, events); }
    CAresResolver& m_owner;
    int m_fd;
    uint64_t m_token = 0;
};

CAresResolver::CAresResolver() {
    // Library initialisation runs once per process, on the first resolver constructed.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

CAresResolver::~CAresResolver() { Close(); }

bool CAresResolver::Open(const std::string& servers, unsigned ownPort, std::string& error) {
    // Reopening first tears down any existing channel, so its pending queries complete with
    // ARES_EDESTRUCTION.
    Close();
    std::vector<dnsupstream::Server> wanted;
    if (!dnsupstream::ParseServerList(servers, wanted)) {
        error = "DNSServers is not a list of address:port";
        return false;
    }
    ares_options options{};
    options.timeout = kTimeoutMs;
    options.tries = kTries;
    options.sock_state_cb = &CAresResolver::OnSocketState;
    options.sock_state_cb_data = this;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
    ares_channel channel = nullptr;
    int rc = ares_init_options(&channel, &options, mask);
    if (rc != ARES_SUCCESS) {
        error = ares_strerror(rc);
        return false;
    }
    m_channel = channel;

    // The servers to use: the given list, or what the system's configuration named.
    if (servers.find_first_not_of(" \t,") == std::string::npos) {
        ares_addr_port_node* list = nullptr;
        if (ares_get_servers_ports(channel, &list) == ARES_SUCCESS) {
            // Only IPv4 entries are kept; a udp_port of 0 is taken as 53.
            for (ares_addr_port_node* n = list; n; n = n->next)
                if (n->family == AF_INET)
                    wanted.push_back({n->addr.addr4.s_addr, n->udp_port ? static_cast<unsigned>(n->udp_port) : 53u});
            ares_free_data(list);
        }
    }
    // A lookup sent to our own port would come straight back as a new query.
    const std::vector<uint32_t> local = LocalAddresses();
    std::vector<ares_addr_port_node> nodes;
    for (const auto& s : wanted) {
        if (dnsupstream::IsOwnServer(s, ownPort, local)) continue;
        ares_addr_port_node n{};
        n.family = AF_INET;
        n.addr.addr4.s_addr = s.address;
        n.udp_port = static_cast<int>(s.port);
        n.tcp_port = static_cast<int>(s.port);
        nodes.push_back(n);
    }
    // Chains the nodes into the linked list c-ares expects; the vector is not resized afterwards,
    // so the next pointers stay valid for the call.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    // When every server was our own, null clears the server list, and Send then fails at once
    // because m_nServers is 0.
    rc = ares_set_servers_ports(channel, nodes.empty() ? nullptr : nodes.data());
    if (rc != ARES_SUCCESS) {
        error = ares_strerror(rc);
        Close();
        return false;
    }
    m_nServers = nodes.size();
    return true;
}

void CAresResolver::Close() {
    if (!m_channel) return;
    ares_channel channel = m_channel;
    m_channel = nullptr;     // a completion that sends again is refused, not queued
    ares_destroy(channel);   // completions run now, with ARES_EDESTRUCTION
    m_nServers = 0;
    // Unwatching uses the current thread's loop; if the thread has none, the watches are only
    // freed.
    CEventLoop* loop = CEventLoop::Current();
    for (auto& [fd, w] : m_watches)
        if (loop) loop->Unwatch(fd, w->m_token);
    m_watches.clear();
    m_retired.clear();
}

void CAresResolver::Send(const uint8_t* query, size_t length, Completion done) {
    if (!m_channel) {
        done(ARES_EDESTRUCTION, nullptr, 0);
        return;
    }
    // With no server left there is no one to ask (this also keeps clear of the library's
    // own path for that case, which leaks the query's copy).
    if (m_nServers == 0) {
        done(ARES_ESERVFAIL, nullptr, 0);
        return;
    }
    // A fresh call from the owner means no watch callback is on the stack, so watches retired
    // earlier can be freed now.
    m_retired.clear();
    // c-ares calls OnQueryDone once for every sent query, including on failure and on destroy, and
    // that is where the context is freed.
    auto* ctx = new QueryContext{std::move(done)};
    ares_send(m_channel, query, static_cast<int>(length), &CAresResolver::OnQueryDone, ctx);
}

void CAresResolver::ProcessTimeouts() {
    if (!m_channel) return;
    m_retired.clear();
    // With no socket ready, c-ares only checks timers, retrying or failing queries whose try has
    // run past kTimeoutMs.
    ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

void CAresResolver::OnSocketEvent(int fd, uint32_t events) {
    if (!m_channel) return;
    // Error and hang-up count as readable, so c-ares reads the socket and sees the failure.
    const bool readable = events & (kLoopRead | kLoopError | kLoopHangUp);
    const bool writable = events & kLoopWrite;
    ares_process_fd(m_channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
}

void CAresResolver::OnSocketState(void* data, int fd, int readable, int writable) {
    auto* self = static_cast<CAresResolver*>(data);
    CEventLoop* loop = CEventLoop::Current();
    if (!loop) return;
    auto it = self->m_watches.find(fd);
    // Neither flag set means c-ares has closed the socket.
    if (!readable && !writable) {
        if (it == self->m_watches.end()) return;
        loop->Unwatch(fd, it->second->m_token);
        // The watch may be the one whose event is being handled: freed on the next entry.
        self->m_retired.push_back(std::move(it->second));
        self->m_watches.erase(it);
        return;
    }
    // A new socket gets a watch; an existing one is re-armed with the new event mask under its
    // stored token.
    if (it == self->m_watches.end())
        it = self->m_watches.emplace(fd, std::make_unique<CWatch>(*self, fd)).first;
    const uint32_t events = (readable ? kLoopRead : 0u) | (writable ? kLoopWrite : 0u);
    loop->Watch(fd, it->second.get(), events, it->second->m_token);
}

void CAresResolver::OnQueryDone(void* arg, int status, int, unsigned char* reply, int length) {
    // unique_ptr frees the context when the callback returns; a failed status passes length 0, so
    // no reply bytes are handed on.
    std::unique_ptr<QueryContext> ctx(static_cast<QueryContext*>(arg));
    ctx->done(status, reply, status == ARES_SUCCESS ? length : 0);
}
