#pragma once
// CDNSServer: the local network's name server on "DNSPort" (default 53), UDP and TCP. It
// answers the names of a hosts file itself ("DNSHostsFile"), answers from a cache of
// upstream answers ("DNSCacheSize" entries), and forwards every other standard query of
// class IN, whatever its type, to the upstream servers ("DNSServers", or the system's
// resolver configuration) through CDNSForwarder, passing the answer back whole. A query may
// first ask the dialler to bring the link up ("DNSKicksDialler"); it then waits without
// blocking anything until the dialler answers.
//
// The server answers on every loop thread: one instance (a strand) per loop, each with its
// own UDP socket on the port (SO_REUSEPORT; the kernel hands each datagram to one of them by
// the query's ID, so that even a client with one socket is spread over all), its own
// forwarder and its own table of outstanding queries. The first instance also takes TCP.
// The cache and the hosts table are shared. Start and stop go to the first instance, which
// passes them on, so that every instance starts and stops together.
//
// One client address holds at most kMaxPerClient of the kMaxPending outstanding queries,
// so that one client's flood leaves the others served. Each of N instances holds 1/N of
// kMaxPending. Of a client's kMaxPerClient, each instance grants 1/(2N) by itself, and the
// rest from a count shared by all instances, so that a client whose queries all come to one
// instance may still have all of its share out.
//
// Everything of one instance runs on its own strand: the sockets, the forwarder, the
// pending table, the start, stop and tick messages. Other threads post messages to it and
// read the state through CDNSServerState, which outlives the instances.

#include "platform/ThreadSafety.h"
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Metrics.h"
#include "core/SafeSocket.h"
#include "core/SocketManager.h"
#include "dns/DNSCache.h"
#include "dns/DNSForwarder.h"
#include "dns/DNSWire.h"
#include "dns/HostsTable.h"

// Settings and state of the DNS server, shared with the application, the console and every
// instance of the server, with the cache and the hosts table they share. Safe to use from
// any thread.
class CDNSServerState {
public:
    std::atomic<bool> m_bEnabled{false};       // "DNSEnabled"
    std::atomic<bool> m_bKicksDialler{false};  // "DNSKicksDialler"
    std::atomic<uint32_t> m_nPort{53};         // "DNSPort"
    std::atomic<uint32_t> m_nCacheSize{10000}; // "DNSCacheSize", entries; 0 keeps nothing
    std::atomic<bool> m_bRunning{false};       // every instance has its sockets bound

    std::string Servers() const;               // "DNSServers"
    void SetServers(const std::string& servers);
    std::string HostsFile() const;             // "DNSHostsFile"; "" for none
    void SetHostsFile(const std::string& path);

    // Totals over the instances, as each last published them.
    uint32_t Pending() const;                  // queries waiting for the link or the upstream
    uint32_t CacheEntries() const { return static_cast<uint32_t>(m_cache.Size()); }
    uint64_t CacheHits() const;
    uint64_t CacheMisses() const;

    static constexpr size_t kMaxInstances = 16;
    // The instances' strands, the first one first; set once before they start.
    void SetInstances(std::vector<ThreadId> threads) EXCLUDES(m_lock);
    std::vector<ThreadId> Instances() const EXCLUDES(m_lock);
    size_t InstanceCount() const { return m_nInstances.load(std::memory_order_acquire); }

    // What each instance publishes, on a cache line of its own.
    struct alignas(64) Figures {
        std::atomic<uint32_t> m_nPending{0};
        std::atomic<uint64_t> m_nCacheHits{0};
        std::atomic<uint64_t> m_nCacheMisses{0};
    };
    Figures& FiguresOf(size_t instance) { return m_figures[instance]; }
    // An instance has bound its sockets or closed them; m_bRunning follows.
    void SetInstanceRunning(size_t instance, bool running) EXCLUDES(m_runLock);

    CDNSSharedCache m_cache;
    CSharedHostsTable m_hosts;

    // Outstanding queries per client address beyond what each instance grants on its own,
    // counted for all instances together (see CDNSServer::HandleQuery).
    class CClientShares {
    public:
        // Counts one more for client unless it holds limit already.
        bool Take(uint32_t client, size_t limit);
        void Give(uint32_t client);

    private:
        struct alignas(64) Shard {
            tv::Mutex lock;
            std::unordered_map<uint32_t, size_t> counts GUARDED_BY(lock);
        };
        static constexpr size_t kShards = 16;
        Shard m_shards[kShards];
    };
    CClientShares m_clientShares;

private:
    mutable tv::Mutex m_lock;
    std::string m_strServers GUARDED_BY(m_lock);
    std::string m_strHostsFile GUARDED_BY(m_lock) = "/etc/hosts";
    std::vector<ThreadId> m_instances GUARDED_BY(m_lock);
    std::atomic<size_t> m_nInstances{1};
    tv::Mutex m_runLock;
    bool m_running[kMaxInstances] GUARDED_BY(m_runLock) = {};
    Figures m_figures[kMaxInstances];
};

// One query from a client, from its arrival until its reply is sent, its time is up, or
// the server stops. Owned by the server's pending table.
class CDNSRequest {
public:
    std::string m_strQuestion;        // the question section as the client wrote it
    uint16_t m_nClientId = 0;
    uint8_t m_nFlags = 0;             // the query's first flags byte (OPCODE, RD)
    dnswire::Edns m_edns;
    std::string m_strCacheKey;
    std::string m_strUpstreamQuery;
    uint32_t m_nClient = 0;           // address, network order
    unsigned m_nClientPort = 0;
    uint64_t m_nConnection = 0;       // the TCP connection it came on; 0 for UDP
    uint64_t m_nHandle = 0;           // never reused
    uint64_t m_nUpstream = 0;         // the forwarder's handle; 0 before it is sent
    uint32_t m_nDeadline = 0;         // tick count after which it is dropped
    bool m_bWaitingForLink = false;
};

class CDNSServer : public CSocketManager {
public:
    // The first instance, which makes the shared state.
    CDNSServer();
    // Instance index (1 and up) of the server whose state is given.
    CDNSServer(std::shared_ptr<CDNSServerState> state, size_t index);
    ~CDNSServer() override;

    // Thread messages. Start and stop may be posted to any instance: they reach them all.
    static constexpr unsigned WM_DNS_START = WM_USER;
    static constexpr unsigned WM_DNS_STOP = WM_USER + 1;

    static constexpr unsigned kDefaultPort = 53;
    static constexpr size_t kMaxPending = 1024;
    static constexpr size_t kMaxPerClient = 64;
    static constexpr uint32_t kLookupTimeoutMs = 45000;
    static constexpr unsigned kResolverTimerMs = 250;
    static constexpr uint32_t kDefaultCacheSize = 10000;
    // TTL of the answers made from the hosts file.
    static constexpr uint32_t kHostsTtl = 10;
    // Datagrams read per receive notification before the loop serves others.
    static constexpr int kReceiveBatch = 64;
    // UDP replies sent in one call at most.
    static constexpr size_t kReplyBatch = 64;
    // TCP: connections in all and per client address, idle time, bytes kept for a client
    // that does not read its answers.
    static constexpr size_t kMaxTcpConnections = 128;
    static constexpr size_t kMaxTcpPerClient = 8;
    static constexpr uint32_t kTcpIdleMs = 10000;
    static constexpr size_t kMaxTcpKept = 256 * 1024;

    bool InitInstance() override;
    int ExitInstance() override;
    void OnThreadMessage(const ThreadMessage& msg) override;
    void OnSocketAccept(CSafeSocket* socket) override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketClose(CSafeSocket* socket) override;
    void OnTick(uintptr_t wParam, intptr_t lParam) override;

    // Reads and writes "DNSEnabled", "DNSKicksDialler", "DNSPort", "DNSServers",
    // "DNSCacheSize" and "DNSHostsFile" of "Settings" through the application's store. They
    // work on the shared state, so that the application can save while the server runs.
    static void LoadSettings(CSettingsStore& store, CDNSServerState& state);
    static void SaveSettings(CSettingsStore& store, const CDNSServerState& state);

    std::shared_ptr<CDNSServerState> State() const { return m_state; }
    size_t Index() const { return m_nIndex; }

private:
    // The first instance's orders to each of the others.
    static constexpr unsigned WM_DNS_START_ONE = WM_USER + 2;
    static constexpr unsigned WM_DNS_STOP_ONE = WM_USER + 3;

    struct Connection {
        uint64_t id = 0;
        std::unique_ptr<CSafeSocket> socket;
        uint32_t client = 0;
        std::string address;
        unsigned port = 0;
        std::string input;
        uint32_t deadline = 0;
        size_t outstanding = 0;
        bool ending = false;   // the client has closed its side: closed once all is answered
    };
    // Counters added to the process's DNS metrics a batch at a time rather than a query at
    // a time, so that the instances do not contend for them.
    struct MetricsBatch {
        uint64_t queries = 0, answers = 0, cacheHits = 0, failures = 0, latencySumMicros = 0;
        std::array<uint64_t, metrics::DnsCounters::kBuckets.size() + 1> latency{};
        bool empty = true;
        void Upstream(uint32_t ms, bool ok);
        void Flush();
    };
    std::shared_ptr<CDNSServerState> m_state;
    size_t m_nIndex = 0;
    bool m_bServing = false;
    // This instance's share of the bounds.
    size_t m_nMaxPending = kMaxPending;
    size_t m_nOwnPerClient = kMaxPerClient;     // granted without the shared count
    size_t m_nSharedPerClient = 0;              // the rest, counted for all instances
    uint64_t m_nCacheHits = 0;
    uint64_t m_nCacheMisses = 0;
    MetricsBatch m_metrics;
    std::unique_ptr<CSafeSocket> m_pSocket;
    // UDP replies of this round of the loop, sent together after it (FlushReplies).
    struct OutDatagram {
        uint32_t address;   // network order
        unsigned port;
        size_t offset;      // in m_outBytes
        size_t length;
    };
    std::vector<OutDatagram> m_outbox;
    std::string m_outBytes;
    std::unique_ptr<CSafeSocket> m_pListener;
    CDNSForwarder m_forwarder;
    std::string m_strCached;   // an answer copied out of the cache
    std::shared_ptr<const CHostsTable> m_pHosts;
    uint64_t m_nHostsGeneration = ~0ull;
    std::unordered_map<uint64_t, std::unique_ptr<CDNSRequest>> m_pending;
    // Outstanding queries per client address: granted by this instance alone, and taken
    // from the shared count.
    struct ClientHeld {
        size_t own = 0;
        size_t shared = 0;
    };
    std::unordered_map<uint32_t, ClientHeld> m_perClient;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> m_connections;
    std::unordered_map<CSafeSocket*, uint64_t> m_connectionOf;
    std::unordered_map<uint32_t, size_t> m_tcpPerClient;
    uint64_t m_nNextHandle = 0;
    uint64_t m_nNextConnection = 0;
    int m_nResolverTimer = 0;

    bool IsFirst() const { return m_nIndex == 0; }
    // Orders from the first instance to the others; a message for the group that comes to
    // another instance is passed to the first.
    void PostToOthers(unsigned msg);
    void OnStart();
    void OnStop();
    // Binds this instance's sockets and opens its forwarder; false when one cannot be had.
    bool StartHere();
    void StopHere();
    void TakeHosts();
    void OnLinkResult(uint64_t handle, int code);
    // Decides what to do with one query: a reply now, nothing, or a pending request.
    void HandleQuery(const uint8_t* data, size_t length, uint32_t client, const std::string& address, unsigned port,
                     uint64_t connection);
    bool SenderAllowed(const std::string& address) const;
    bool AnswerFromHosts(const uint8_t* data, const dnswire::Question& q, const dnswire::Edns& edns, std::string& out);
    void StartLookup(CDNSRequest& request);
    void OnUpstreamReply(uint64_t handle, int status, const uint8_t* reply, size_t length);
    void Reply(const uint8_t* data, size_t length, uint32_t client, unsigned port, uint64_t connection);
    void RemovePending(std::unordered_map<uint64_t, std::unique_ptr<CDNSRequest>>::iterator it);
    void ReleaseClient(const CDNSRequest& r);
    std::unique_ptr<CDNSRequest> TakePending(std::unordered_map<uint64_t, std::unique_ptr<CDNSRequest>>::iterator it);
    void ReadConnection(Connection& c);
    void CloseConnection(uint64_t id);
    void PublishState();
    void FlushReplies();
};
