#pragma once
// The gateway's figures: sessions and bytes per service, refusals per kind, the DNS server's
// counters, and the table of running sessions that the console shows and can end one of.
//
// Counters are kept per loop thread (each thread adds to a block of its own with relaxed
// atomics, nothing shared on the path of a connection) and summed when read. The sessions
// table is likewise one part per loop thread, each with a lock that only its own thread and
// a reader of the table ever take.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ThreadSafety.h"

namespace metrics {

// Services, by port class.
enum Service : int {
    kMap, kWWW, kFTP, kPOP3, kTelnet, kSOCKS, kControl, kRealAudio, kIRC, kOtherService, kServiceCount
};
// "map", "www", ... as log lines and figures name them.
const char* ServiceName(int service);
// The service of a stored port class name ("CWWWProxyPort" -> kWWW).
int ServiceOfType(const std::string& typeName);

// Why a connection was turned away.
enum Refusal : int {
    kRefusedClient,      // a rule (or the default) refused the client's address
    kRefusedTarget,      // ... the host or address it asked for
    kRefusedUrl,         // ... the URL it asked for
    kRefusedClientCap,   // the client held as many sessions as one client may
    kRefusedNoDescriptor,  // the process had no descriptor left
    kRefusalCount
};
const char* RefusalName(int kind);

// Adds on the calling thread's own block.
void SessionStarted(int service);
void SessionEnded(int service);
void AddBytes(int service, uint64_t up, uint64_t down);
void Refused(int kind);

struct Totals {
    std::array<uint64_t, kServiceCount> started{}, ended{}, up{}, down{};
    std::array<uint64_t, kRefusalCount> refused{};
};
// The sum over every thread's block; any thread.
Totals Sum();

// Traffic over the last ten minutes: one point per ten seconds, bytes both ways summed over
// the services. Sample is called once a second (the application's timer).
struct TrafficPoint {
    int64_t time = 0;     // calendar seconds at the end of the interval
    uint64_t up = 0;
    uint64_t down = 0;
};
constexpr int kTrafficStepSeconds = 10;
constexpr size_t kTrafficPoints = 60;
void SampleTraffic();
std::vector<TrafficPoint> Traffic();

// The DNS server's counters; the server adds to them on its own thread.
struct DnsCounters {
    std::atomic<uint64_t> queries{0};            // datagrams taken as queries
    std::atomic<uint64_t> answers{0};            // replies sent
    std::atomic<uint64_t> cacheHits{0};          // answered from a cache, when there is one
    std::atomic<uint64_t> upstreamFailures{0};   // lookups the upstream failed or never answered
    // Upstream latency: counts per bucket (seconds, upper bounds), and their sum in microseconds.
    static constexpr std::array<double, 8> kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0, 5.0};
    std::array<std::atomic<uint64_t>, kBuckets.size() + 1> latency{};
    std::atomic<uint64_t> latencySumMicros{0};
    void ObserveLatency(uint32_t milliseconds);
    // An upstream lookup has ended after ms: its latency, and a failure when it failed.
    void UpstreamDone(uint32_t ms, bool ok) {
        ObserveLatency(ms);
        if (!ok) upstreamFailures.fetch_add(1, std::memory_order_relaxed);
    }
};
DnsCounters& Dns();

// One running session as the console's table shows it. The session's own thread writes it;
// the strings are set under the entry's lock, the byte counts are relaxed atomics.
class SessionEntry {
public:
    uint32_t m_nStrand = 0;
    int m_nService = kOtherService;
    std::string m_strClient;
    uint64_t m_nStartedMs = 0;  // steady clock
    std::atomic<uint64_t> m_nUp{0}, m_nDown{0};
    // Ends the session; set, called and cleared only on the session's own strand.
    std::function<void()> m_endOnStrand;

    void SetTarget(const std::string& host, const std::string& address, unsigned port);
    void Target(std::string& host, std::string& address, unsigned& port) const;

private:
    friend void AddSession(const std::shared_ptr<SessionEntry>&);
    friend void RemoveSession(const SessionEntry*);
    mutable tv::Mutex m_lock;
    std::string m_strHost GUARDED_BY(m_lock);
    std::string m_strAddress GUARDED_BY(m_lock);
    unsigned m_nPort GUARDED_BY(m_lock) = 0;
    void* m_pPart = nullptr;  // the table's part that holds it
};

// The table: Add and Remove on the session's own thread.
void AddSession(const std::shared_ptr<SessionEntry>& entry);
void RemoveSession(const SessionEntry* entry);
std::vector<std::shared_ptr<SessionEntry>> Sessions();

uint64_t NowMs();

}  // namespace metrics
