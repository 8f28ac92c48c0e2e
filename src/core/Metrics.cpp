/*
 * Keeps the gateway's counters and its session table in per-thread pieces that are made on a
 * thread's first use, listed once in a process-wide registry and never freed, so a reader can walk
 * them under the registry lock without any piece going away. Writers touch only their own thread's
 * block or part; Sum, Traffic and Sessions gather across every piece. SampleTraffic turns the
 * growing byte totals into ten-second differences kept in a bounded deque. Each session entry
 * remembers the part that holds it, so removal takes that part's lock from any thread.
 */
#include "core/Metrics.h"

#include <chrono>
#include <ctime>
#include <deque>
#include <unordered_map>

namespace metrics {

namespace {

// One thread's counters. Made on the thread's first use and kept for the process's life, so
// that a reader never meets one that has gone.
struct alignas(64) Block {
    // Aligned to 64 bytes so that two threads' blocks never share a cache line while each adds to
    // its own.
    std::array<std::atomic<uint64_t>, kServiceCount> started{}, ended{}, up{}, down{};
    std::array<std::atomic<uint64_t>, kRefusalCount> refused{};
};

// One thread's part of the sessions table.
struct Part {
    tv::Mutex lock;
    // Keyed by the raw pointer so that RemoveSession can erase with only a const SessionEntry*;
    // the shared_ptr keeps the entry alive while it is listed.
    std::unordered_map<const SessionEntry*, std::shared_ptr<SessionEntry>> entries GUARDED_BY(lock);
};

struct Registry {
    tv::Mutex lock;
    std::vector<Block*> blocks GUARDED_BY(lock);
    std::vector<Part*> parts GUARDED_BY(lock);
};

Registry& TheRegistry() {
    // Made on the heap and never deleted, so the registry outlives static destruction at exit for
    // threads still counting.
    static Registry* r = new Registry();
    return *r;
}

Block& LocalBlock() {
    // The lambda runs once per thread; it appends the new block under the registry lock so that
    // Sum sees it from then on.
    thread_local Block* block = [] {
        auto* b = new Block();
        Registry& r = TheRegistry();
        tv::LockGuard<tv::Mutex> g(r.lock);
        r.blocks.push_back(b);
        return b;
    }();
    return *block;
}

Part& LocalPart() {
    thread_local Part* part = [] {
        auto* p = new Part();
        Registry& r = TheRegistry();
        tv::LockGuard<tv::Mutex> g(r.lock);
        r.parts.push_back(p);
        return p;
    }();
    return *part;
}

void Add(std::atomic<uint64_t>& counter, uint64_t n) {
    // Only this thread writes its block: a plain load and store would do, but a relaxed
    // add costs the same and keeps the reader's view whole.
    counter.fetch_add(n, std::memory_order_relaxed);
}

// Counts with an out-of-range index are dropped, never written past the arrays.
bool Valid(int i, int count) { return i >= 0 && i < count; }

struct TrafficState {
    tv::Mutex lock;
    std::deque<TrafficPoint> points GUARDED_BY(lock);
    uint64_t lastUp GUARDED_BY(lock) = 0;
    uint64_t lastDown GUARDED_BY(lock) = 0;
    int seconds GUARDED_BY(lock) = 0;
    bool primed GUARDED_BY(lock) = false;
};

TrafficState& Traffic_() {
    static TrafficState* t = new TrafficState();
    return *t;
}

}  // namespace

const char* ServiceName(int service) {
    // Indexed in Service enum order; an index out of range reads as "other".
    static const char* names[] = {"map", "www", "ftp", "pop3", "telnet", "socks", "control", "realaudio", "irc", "other"};
    return Valid(service, kServiceCount) ? names[service] : "other";
}

int ServiceOfType(const std::string& type) {
    static const std::pair<const char*, int> types[] = {
        {"CMapPort", kMap},         {"CWWWProxyPort", kWWW},          {"CFTPPort", kFTP},
        {"CPOP3Port", kPOP3},       {"CTelnetPort", kTelnet},         {"CSOCKSPort", kSOCKS},
        {"CTorvaneProxyPort", kControl}, {"CRealAudioProxyPort", kRealAudio}, {"CIRCPort", kIRC},
    };
    // Exact, case-sensitive match; an unknown class name counts as kOtherService.
    for (const auto& [name, service] : types)
        if (type == name) return service;
    return kOtherService;
}

const char* RefusalName(int kind) {
    static const char* names[] = {"client_rule", "target_rule", "url_rule", "client_cap", "no_descriptor"};
    return Valid(kind, kRefusalCount) ? names[kind] : "other";
}

void SessionStarted(int s) {
    if (Valid(s, kServiceCount)) Add(LocalBlock().started[s], 1);
}
void SessionEnded(int s) {
    if (Valid(s, kServiceCount)) Add(LocalBlock().ended[s], 1);
}
void AddBytes(int s, uint64_t up, uint64_t down) {
    if (!Valid(s, kServiceCount) || (up == 0 && down == 0)) return;
    Block& b = LocalBlock();
    if (up) Add(b.up[s], up);
    if (down) Add(b.down[s], down);
}
void Refused(int kind) {
    if (Valid(kind, kRefusalCount)) Add(LocalBlock().refused[kind], 1);
}

Totals Sum() {
    Totals t;
    Registry& r = TheRegistry();
    // The registry lock stops a block being appended mid-walk; the relaxed loads mean the totals
    // are not one instant across threads.
    tv::LockGuard<tv::Mutex> g(r.lock);
    for (const Block* b : r.blocks) {
        for (int s = 0; s < kServiceCount; ++s) {
            t.started[s] += b->started[s].load(std::memory_order_relaxed);
            t.ended[s] += b->ended[s].load(std::memory_order_relaxed);
            t.up[s] += b->up[s].load(std::memory_order_relaxed);
            t.down[s] += b->down[s].load(std::memory_order_relaxed);
        }
        for (int k = 0; k < kRefusalCount; ++k) t.refused[k] += b->refused[k].load(std::memory_order_relaxed);
    }
    return t;
}

void SampleTraffic() {
    const Totals t = Sum();
    uint64_t up = 0, down = 0;
    for (int s = 0; s < kServiceCount; ++s) up += t.up[s], down += t.down[s];
    TrafficState& st = Traffic_();
    tv::LockGuard<tv::Mutex> g(st.lock);
    // The first call only records a baseline, so the first point is not everything counted since
    // start-up.
    if (!st.primed) {
        st.primed = true;
        st.lastUp = up;
        st.lastDown = down;
        return;
    }
    // One point per kTrafficStepSeconds calls: after priming, the tenth call takes seconds to 10
    // and pushes the bytes since the last point.
    if (++st.seconds < kTrafficStepSeconds) return;
    st.seconds = 0;
    st.points.push_back({static_cast<int64_t>(std::time(nullptr)), up - st.lastUp, down - st.lastDown});
    st.lastUp = up;
    st.lastDown = down;
    while (st.points.size() > kTrafficPoints) st.points.pop_front();
}

std::vector<TrafficPoint> Traffic() {
    TrafficState& st = Traffic_();
    tv::LockGuard<tv::Mutex> g(st.lock);
    return {st.points.begin(), st.points.end()};
}

void DnsCounters::ObserveLatency(uint32_t ms) {
    size_t i = 0;
    while (i < kBuckets.size() && ms / 1000.0 > kBuckets[i]) ++i;
    latency[i].fetch_add(1, std::memory_order_relaxed);
    latencySumMicros.fetch_add(static_cast<uint64_t>(ms) * 1000, std::memory_order_relaxed);
}

DnsCounters& Dns() {
    static DnsCounters* d = new DnsCounters();
    return *d;
}

// ---------------------------------------------------------------------------------------
// The sessions table

void SessionEntry::SetTarget(const std::string& host, const std::string& address, unsigned port) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_strHost = host;
    m_strAddress = address;
    m_nPort = port;
}

void SessionEntry::Target(std::string& host, std::string& address, unsigned& port) const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    host = m_strHost;
    address = m_strAddress;
    port = m_nPort;
}

void AddSession(const std::shared_ptr<SessionEntry>& entry) {
    Part& p = LocalPart();
    // The part is the calling thread's, so an entry must be added on the thread whose part is to
    // hold it; adding the same entry twice replaces the first.
    entry->m_pPart = &p;
    tv::LockGuard<tv::Mutex> g(p.lock);
    p.entries[entry.get()] = entry;
}

void RemoveSession(const SessionEntry* entry) {
    // An entry that is null or was never added is ignored.
    if (!entry || !entry->m_pPart) return;
    Part& p = *static_cast<Part*>(entry->m_pPart);
    tv::LockGuard<tv::Mutex> g(p.lock);
    p.entries.erase(entry);
}

std::vector<std::shared_ptr<SessionEntry>> Sessions() {
    std::vector<Part*> parts;
    {
        Registry& r = TheRegistry();
        tv::LockGuard<tv::Mutex> g(r.lock);
        parts = r.parts;
    }
    std::vector<std::shared_ptr<SessionEntry>> out;
    for (Part* p : parts) {
        tv::LockGuard<tv::Mutex> g(p->lock);
        for (auto& [key, entry] : p->entries) out.push_back(entry);
    }
    return out;
}

uint64_t NowMs() {
    // Steady clock, so durations are unaffected by changes to the calendar time.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace metrics
