#pragma once
// CDNSForwarder: sends queries to the upstream name servers with sockets of the server's
// own strand, so that no answer can be guessed. Every try of every query gets a fresh
// random ID from the kernel's generator and a socket of its own, bound to a port the kernel
// picks at random and connected to the server asked; an answer is taken only from that
// server and port, with that ID and the question asked (name compared without regard to
// case, type, class). Datagrams that do not match are dropped and the query keeps waiting.
// A socket whose query was answered may serve kMaxSocketUses queries in all, one at a time,
// before it is closed, which spares most of the cost of a socket per query while every
// outstanding query still has a port of its own. An answer that comes truncated is asked
// again over TCP from the same server.
//
// Every call and every completion runs on the owner's strand. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/AsyncSocket.h"

namespace dnsupstream {
struct Server {
    uint32_t address = 0;   // network order
    unsigned port = 53;
};
// Parses "a.b.c.d[:port],..." (blanks ignored). False on any entry that is not an IPv4
// address with an optional port from 1 to 65535.
bool ParseServerList(const std::string& text, std::vector<Server>& out);
// The IPv4 "nameserver" lines of a resolver configuration file (port 53).
std::vector<Server> SystemServers(const std::string& path = "/etc/resolv.conf");
// Whether a query sent to server would reach this gateway's own DNS port: a loopback,
// wildcard or local address (one of localAddresses) on ownPort.
bool IsOwnServer(const Server& server, unsigned ownPort, const std::vector<uint32_t>& localAddresses);
// A random 16-bit value from the kernel's generator (read in batches; never blocks).
uint16_t RandomId();
}  // namespace dnsupstream

class CDNSForwarder {
public:
    enum Status { kAnswered = 0, kFailed = 1, kCancelled = 2 };
    // On kAnswered, reply holds the whole answer as the upstream sent it (its ID is the
    // one the forwarder chose). Runs once, never from inside Send.
    using Completion = std::function<void(int status, const uint8_t* reply, size_t length)>;

    CDNSForwarder();
    ~CDNSForwarder();
    CDNSForwarder(const CDNSForwarder&) = delete;
    CDNSForwarder& operator=(const CDNSForwarder&) = delete;

    // Takes the upstream servers ("" = the system's resolver configuration), leaving out
    // any that is this gateway's own DNS port. False, with a reason, for a list that does
    // not parse.
    bool Open(const std::string& servers, unsigned ownPort, std::string& error);
    // Ends every query; their completions run with kCancelled.
    void Close();
    bool IsOpen() const { return m_bOpen; }
    size_t ServerCount() const { return m_servers.size(); }
    const std::vector<dnsupstream::Server>& Servers() const { return m_servers; }

    // Sends a whole query whose first question (at offset 12, questionEnd just past its
    // class) is what the answer must match; its ID is replaced. Returns the query's handle.
    uint64_t Send(const uint8_t* query, size_t length, size_t questionEnd, Completion done);
    // Forgets a query without running its completion.
    void Cancel(uint64_t handle);
    size_t Outstanding() const { return m_queries.size(); }

    // Moves on the queries whose try has run out of time; the owner calls it from a timer.
    void ProcessTimeouts(uint32_t now);

    // Wait for one answer over UDP, and for a whole TCP exchange.
    static constexpr uint32_t kTryMs = 1500;
    static constexpr uint32_t kTcpMs = 4000;
    // Tries per server; the servers are asked in turn.
    static constexpr int kTries = 2;
    // Longest answer taken over TCP.
    static constexpr size_t kMaxTcpAnswer = 65535;
    // Queries one UDP socket serves, one after another, before it is closed; and how many
    // idle sockets are kept for the next queries.
    static constexpr unsigned kMaxSocketUses = 3;
    static constexpr size_t kMaxIdleSockets = 256;
    size_t IdleSockets() const;

private:
    struct Query;
    class CUpstreamSocket;
    struct Timeout {
        uint32_t deadline;
        uint64_t handle;
        uint32_t generation;
    };
    bool m_bOpen = false;
    std::vector<dnsupstream::Server> m_servers;
    std::unordered_map<uint64_t, std::unique_ptr<Query>> m_queries;
    // Sockets whose query was answered, by server, for the next queries to that server.
    std::vector<std::vector<std::unique_ptr<CUpstreamSocket>>> m_idle;
    // Deadlines in the order they were set: each list has one fixed wait, so it stays sorted.
    std::deque<Timeout> m_udpTimeouts;
    std::deque<Timeout> m_tcpTimeouts;
    uint64_t m_nNextHandle = 0;
    std::vector<uint8_t> m_buffer;

    // Starts the next try (a new socket, a new ID), or fails the query when none is left.
    void NextTry(Query& q);
    bool StartUdp(Query& q);
    bool StartTcp(Query& q);
    void DropSocket(Query& q);
    void OnReceive(CUpstreamSocket* socket);
    void OnConnect(CUpstreamSocket* socket, int error);
    void OnClose(CUpstreamSocket* socket);
    // Whether reply answers q's current try.
    bool Matches(const Query& q, const uint8_t* reply, size_t length) const;
    // Takes a matching answer: passes it on, or asks again (TCP, or the next server).
    void OnAnswer(Query& q, const uint8_t* reply, size_t length);
    void Finish(uint64_t handle, int status, const uint8_t* reply, size_t length);
};
