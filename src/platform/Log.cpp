/*
 * Keeps the process log: lines are built as key=value text with quoting, checked against a rate
 * limiter, queued under a lock, and written by one detached thread to a descriptor, standard error
 * unless a test changes it. The writer also keeps the latest lines in memory and hands each
 * written line to an optional listener. Lines refused by the limiter or a full queue are counted,
 * and the writer reports them as one log-dropped line at most once a second. Flush waits until the
 * queue is empty and no taken batch is still being written.
 */
#include "platform/Log.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

#include "platform/AsyncSocket.h"
#include "platform/ThreadSafety.h"

namespace tvlog {

namespace {

using Clock = std::chrono::steady_clock;

// The writer's state. Made once and never destroyed, so that threads still logging while
// the process exits never meet a destroyed object.
struct Writer {
    tv::Mutex lock;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::string> queue GUARDED_BY(lock);
    bool writing GUARDED_BY(lock) = false;  // the writer holds lines taken off the queue
    // The bucket for connection lines, kept as the time its next line is due (a generic
    // cell rate algorithm): one compare-and-swap per line that passes, a load per one that
    // does not.
    std::atomic<int64_t> due{0};
    std::atomic<uint64_t> dropped{0};   // not yet reported

    tv::Mutex recentLock;
    std::deque<std::string> recent GUARDED_BY(recentLock);
    // Emit copies this shared pointer under recentLock and calls it after the lock is released, so
    // a listener replaced meanwhile stays alive until that call returns.
    std::shared_ptr<std::function<void(const std::string&)>> listener GUARDED_BY(recentLock);

    // Session-kind lines are refused while this is false, without counting a drop.
    std::atomic<bool> sessions{true};
    // Every line refused since start; unlike dropped, it is never reset.
    std::atomic<uint64_t> droppedTotal{0};
    // Starts as 2; SetOutputForTest maps a negative value back to 2.
    std::atomic<int> fd{2};

    Writer() { std::thread([this] { Run(); }).detach(); }

    void Run();
    void Emit(const std::string& line);
};

Writer& TheWriter() {
    // A function-local static initialises once even across threads; the object is never deleted.
    static Writer* w = new Writer();
    return *w;
}

std::string TimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second: an epoch time ending in ...123 ms gives 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // UTC, matching the Z suffix; gmtime_r is reentrant, which matters because many threads build
    // lines.
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

void Writer::Emit(const std::string& line) {
    const std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    // write may take only part of the line, so the loop goes on from where it stopped; EINTR
    // retries the same bytes.
    while (left > 0) {
        const ssize_t n = ::write(fd.load(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // standard error is gone: the line is lost, the gateway goes on
        p += n;
        left -= static_cast<size_t>(n);
    }
    std::shared_ptr<std::function<void(const std::string&)>> l;
    {
        tv::LockGuard<tv::Mutex> g(recentLock);
        recent.push_back(line);
        if (recent.size() > kRecent) recent.pop_front();
        l = listener;
    }
    if (l && *l) (*l)(line);
}

void Writer::Run() {
    // Starts one second back so the first drop report need not wait a full second.
    Clock::time_point lastReport = Clock::now() - std::chrono::seconds(1);
    tv::WaitLock g(lock);
    for (;;) {
        // Lines are turned away without waking the writer: it looks at least once a second
        // to report them even if nothing else comes.
        if (queue.empty()) wake.wait_for(g.get(), std::chrono::milliseconds(dropped.load() > 0 ? 200 : 1000));
        std::deque<std::string> batch;
        // Swapping out the whole queue blocks producers only briefly, and the writing happens
        // without the lock.
        batch.swap(queue);
        uint64_t report = 0;
        if (dropped.load() > 0 && Clock::now() - lastReport >= std::chrono::seconds(1)) {
            report = dropped.exchange(0);
            lastReport = Clock::now();
        }
        // Lets Flush see that lines already off the queue are still being written.
        writing = true;
        g.unlock();
        for (const std::string& line : batch) Emit(line);
        if (report > 0) {
            Line l("log-dropped");
            l.Add("lines", report).Add("text", std::to_string(report) + " lines not logged");
            Emit(l.Text());
        }
        g.lock();
        writing = false;
        // drained is signalled only if nothing arrived during the write; otherwise the next round
        // writes that first.
        if (queue.empty()) drained.notify_all();
    }
}

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

bool Take(Writer& w) {
    constexpr int64_t interval = static_cast<int64_t>(1e9 / kRatePerSecond);
    // tolerance lets due run kBurst - 1 intervals ahead of now. If the rate were 100 and the burst
    // 10, interval is 10 ms and tolerance 90 ms: ten lines at one instant push due to now + 100
    // ms, and the eleventh finds 100 > 90 and is refused.
    constexpr int64_t tolerance = static_cast<int64_t>((kBurst - 1) * 1e9 / kRatePerSecond);
    const int64_t now = NowNs();
    int64_t due = w.due.load(std::memory_order_relaxed);
    for (;;) {
        // An idle bucket has due in the past, so it restarts from now and unused time never adds
        // beyond the burst.
        const int64_t from = std::max(due, now);
        if (from - now > tolerance) return false;
        // On failure compare_exchange_weak reloads due, and the loop retries with the current
        // value.
        if (w.due.compare_exchange_weak(due, from + interval, std::memory_order_relaxed)) return true;
    }
}

void Dropped(Writer& w) {
    w.dropped.fetch_add(1, std::memory_order_relaxed);
    w.droppedTotal.fetch_add(1, std::memory_order_relaxed);
}

bool Enqueue(Writer& w, const std::string& text) {
    {
        tv::LockGuard<tv::Mutex> g(w.lock);
        // A full queue refuses every kind, including Event lines the limiter never checks, and
        // counts it as a drop.
        if (w.queue.size() >= kQueueLimit) {
            Dropped(w);
            return false;
        }
        w.queue.push_back(text);
    }
    w.wake.notify_one();
    return true;
}

// Printable ASCII other than space, double quote and backslash can stand unquoted.
bool Bare(unsigned char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Lines

Line::Line(const char* event) { m_strText = "time=" + TimeNow() + " event=" + Quote(event); }

Line& Line::Add(const char* key, const std::string& value) {
    m_strText += ' ';
    m_strText += key;
    m_strText += '=';
    m_strText += Quote(value);
    return *this;
}

Line& Line::Add(const char* key, uint64_t value) { return Add(key, std::to_string(value)); }
Line& Line::Add(const char* key, int64_t value) { return Add(key, std::to_string(value)); }

Line& Line::AddSeconds(const char* key, uint64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03u", static_cast<unsigned long long>(ms / 1000), static_cast<unsigned>(ms % 1000));
    return Add(key, std::string(buf));
}

std::string Quote(const std::string& value) {
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return Bare(static_cast<unsigned char>(c)); }))
        return value;
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < ' ' || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string Url(const std::string& url) {
    // Cuts at whichever of ? or # comes first; when both are absent, min yields npos and the whole
    // string stays.
    std::string u = url.substr(0, std::min(url.find('?'), url.find('#')));
    const size_t scheme = u.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t hostEnd = std::min(u.find('/', hostStart), u.size());
    const size_t at = u.rfind('@', hostEnd == std::string::npos ? u.size() : hostEnd);
    if (at != std::string::npos && at >= hostStart && at < hostEnd) u.erase(hostStart, at + 1 - hostStart);
    return u;
}

std::string Host(const std::string& host) {
    const size_t at = host.rfind('@');
    return at == std::string::npos ? host : host.substr(at + 1);
}

std::string SystemReason(int wsaCode) {
    // The table maps several system numbers to one; the one a bind, listen or accept gives
    // is preferred.
    for (auto [wsa, err] : {std::pair{10013, EACCES}, {10024, EMFILE}, {10054, ECONNRESET}, {10055, ENOBUFS}})
        if (wsaCode == wsa) return std::strerror(err);
    // Numbers the table names first; a number it passes through as 10000 + errno last.
    for (int e = 1; e < 200; ++e)
        if (WsaFromErrno(e) == wsaCode && wsaCode != 10000 + e) return std::strerror(e);
    // For a pass-through number that no errno from 1 to 199 produced, such as 10002, the text for
    // errno 2 is used.
    if (wsaCode > 10000 && wsaCode < 10200) return std::strerror(wsaCode - 10000);
    return "socket error " + std::to_string(wsaCode);
}

// ---------------------------------------------------------------------------------------
// Writing

bool Write(Kind kind, const Line& line) { return Write(kind, line.Text()); }

bool Write(Kind kind, const std::string& text) { return Reserve(kind) && Enqueue(TheWriter(), text); }

bool Reserve(Kind kind) {
    Writer& w = TheWriter();
    if (kind == Kind::Session && !w.sessions.load(std::memory_order_relaxed)) return false;
    // Event lines bypass the rate limiter; every other kind must take a slot from it.
    if (kind == Kind::Event || Take(w)) return true;
    Dropped(w);
    return false;
}

// For callers whose Reserve already succeeded, so the limiter is not charged twice; only the queue
// limit applies here.
bool WriteReserved(const Line& line) { return Enqueue(TheWriter(), line.Text()); }

void SetSessionLines(bool on) { TheWriter().sessions.store(on); }
bool SessionLines() { return TheWriter().sessions.load(); }

bool Flush(int ms) {
    Writer& w = TheWriter();
    tv::WaitLock g(w.lock);
    // Wakes the writer so it takes the queue now instead of after its timed wait.
    w.wake.notify_one();
    return w.drained.wait_for(g.get(), std::chrono::milliseconds(ms), [&]() NO_THREAD_SAFETY_ANALYSIS { return w.queue.empty() && !w.writing; });
}

std::vector<std::string> Recent() {
    Writer& w = TheWriter();
    tv::LockGuard<tv::Mutex> g(w.recentLock);
    return {w.recent.begin(), w.recent.end()};
}

void SetListener(std::function<void(const std::string&)> listener) {
    Writer& w = TheWriter();
    // An empty function clears the listener; the shared pointer is built before the lock is taken.
    auto l = listener ? std::make_shared<std::function<void(const std::string&)>>(std::move(listener)) : nullptr;
    tv::LockGuard<tv::Mutex> g(w.recentLock);
    w.listener = std::move(l);
}

uint64_t DroppedTotal() { return TheWriter().droppedTotal.load(); }

void SetOutputForTest(int fd) { TheWriter().fd.store(fd < 0 ? 2 : fd); }

// With due at 0, the next Take starts from now with a full burst.
void ResetLimiterForTest() { TheWriter().due.store(0); }

}  // namespace tvlog
