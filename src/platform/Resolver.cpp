#include "platform/Resolver.h"
#include "platform/ThreadSafety.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/AsyncSocket.h"
#include "platform/Thread.h"

namespace {

// Lookups wait here for a lookup thread. The pool is small: the system resolver is slow
// only when the network is, and then more threads would not help.
constexpr int kLookupThreads = 4;
// Lookups waiting at most; beyond that a lookup fails at once with "try again".
constexpr size_t kMaxWaiting = 4096;

struct Request {
    ThreadId strand = 0;
    std::weak_ptr<void> alive;
    std::function<void()> work;   // runs on a lookup thread, posts its result itself
};

struct Pool {
    tv::Mutex lock;
    std::condition_variable wake;
    std::deque<Request> waiting GUARDED_BY(lock);
    bool started GUARDED_BY(lock) = false;

    void Run() {
        for (;;) {
            Request r;
            {
                tv::WaitLock g(lock);
                wake.wait(g.get(), [&]() NO_THREAD_SAFETY_ANALYSIS { return !waiting.empty(); });
                r = std::move(waiting.front());
                waiting.pop_front();
            }
            if (r.alive.expired()) continue;  // cancelled before it ran
            r.work();
        }
    }

    bool Add(Request r) {
        tv::LockGuard<tv::Mutex> g(lock);
        if (!started) {
            started = true;
            for (int i = 0; i < kLookupThreads; ++i) std::thread([this] { Run(); }).detach();
        }
        if (waiting.size() >= kMaxWaiting) return false;
        waiting.push_back(std::move(r));
        wake.notify_one();
        return true;
    }
};

Pool& ThePool() {
    static auto* pool = new Pool();  // lives as long as the process, as its threads do
    return *pool;
}

int LookupErrorOf(int rc) {
    switch (rc) {
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_NODATA: return WSANO_DATA;
        default: return WSAHOST_NOT_FOUND;
    }
}

// Posts result to the strand unless the lookup was cancelled meanwhile.
void Deliver(ThreadId strand, const std::weak_ptr<void>& alive, std::function<void()> result) {
    PostTask(strand, [alive, result = std::move(result)] {
        if (!alive.expired()) result();
    });
}

// Queues work for a lookup thread; what it returns is posted back to the calling strand.
// busy is the answer when too many lookups wait already.
template <class R> LookupHandle Queue(std::function<R()> work, std::function<void(const R&)> done, R busy) {
    auto handle = std::make_shared<int>(0);
    const ThreadId strand = CurrentThreadId();
    std::weak_ptr<void> alive = handle;
    Request r;
    r.strand = strand;
    r.alive = alive;
    r.work = [strand, alive, work = std::move(work), done] {
        R result = work();
        Deliver(strand, alive, [done, result] { done(result); });
    };
    if (!ThePool().Add(std::move(r))) Deliver(strand, alive, [done, busy] { done(busy); });
    return handle;
}

}  // namespace

namespace {
// Every IPv4 address of host, each once, in the resolver's order; runs on a lookup thread.
std::pair<int, std::vector<uint32_t>> ResolveAll(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::pair<int, std::vector<uint32_t>> out{0, {}};
    if (rc != 0 || !res) out.first = LookupErrorOf(rc);
    for (addrinfo* a = res; a; a = a->ai_next) {
        const uint32_t address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        if (std::find(out.second.begin(), out.second.end(), address) == out.second.end())
            out.second.push_back(address);
    }
    if (res) freeaddrinfo(res);
    return out;
}
}  // namespace

namespace {
// Answers kept a few seconds by each loop thread: a LAN opens many connections to the same
// few hosts, and a client asks about the same few addresses again and again (SOCKS4 names
// every target); each lookup would otherwise cost a hop to a lookup thread and a read of
// the hosts file. Found answers and names known not to exist are kept; an answer from the
// cache still arrives as a post, never at once.
constexpr uint32_t kAnswerCacheMs = 5000;
constexpr size_t kAnswerCacheMax = 4096;

template <class Value> struct CachedAnswer {
    uint32_t until = 0;
    int err = 0;
    Value value;
};

template <class Key, class Value> std::unordered_map<Key, CachedAnswer<Value>>& AnswersOf() {
    thread_local std::unordered_map<Key, CachedAnswer<Value>> answers;  // its own thread's only
    return answers;
}

// done(err, value) with this loop's fresh answer for key, or with what work finds on a
// lookup thread (kept for the next ones). Off a loop nothing is kept.
template <class Key, class Value>
LookupHandle CachedLookup(const Key& key, std::function<std::pair<int, Value>()> work,
                          std::function<void(int, const Value&)> done) {
    using Result = std::pair<int, Value>;
    if (CEventLoop::Current() != nullptr) {
        auto& answers = AnswersOf<Key, Value>();
        auto it = answers.find(key);
        if (it != answers.end() && static_cast<int32_t>(it->second.until - GetTickCount32()) > 0) {
            auto handle = std::make_shared<int>(0);
            Deliver(CurrentThreadId(), handle, [done, hit = it->second] { done(hit.err, hit.value); });
            return handle;
        }
        done = [key, done = std::move(done)](int err, const Value& value) {
            if (err == 0 || err == WSAHOST_NOT_FOUND) {
                auto& kept = AnswersOf<Key, Value>();
                if (kept.size() >= kAnswerCacheMax) kept.clear();
                kept[key] = CachedAnswer<Value>{GetTickCount32() + kAnswerCacheMs, err, value};
            }
            done(err, value);
        };
    }
    return Queue<Result>(std::move(work), [done](const Result& r) { done(r.first, r.second); },
                         Result{WSATRY_AGAIN, Value{}});
}

// Every address of host; names are kept without regard to letter case.
LookupHandle LookupAll(const std::string& host, std::function<void(int, const std::vector<uint32_t>&)> done) {
    std::string key = host;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return CachedLookup<std::string, std::vector<uint32_t>>(key, [host] { return ResolveAll(host); }, std::move(done));
}
}  // namespace

LookupHandle LookupHostAddressAsync(const std::string& host, std::function<void(int, uint32_t)> done) {
    return LookupAll(host, [done = std::move(done)](int err, const std::vector<uint32_t>& addresses) {
        done(err, addresses.empty() ? 0u : addresses.front());
    });
}

LookupHandle LookupHostAddressesAsync(const std::string& host,
                                      std::function<void(int, const std::vector<uint32_t>&)> done) {
    return LookupAll(host, std::move(done));
}

LookupHandle LookupHostNameAsync(uint32_t networkOrder, std::function<void(int, const std::string&)> done) {
    using Result = std::pair<int, std::string>;
    return CachedLookup<uint32_t, std::string>(
        networkOrder,
        [networkOrder] {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = networkOrder;
            char host[NI_MAXHOST];
            const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                                       NI_NAMEREQD);
            if (rc != 0) return Result{rc == EAI_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND, std::string()};
            return Result{0, std::string(host)};
        },
        std::move(done));
}
