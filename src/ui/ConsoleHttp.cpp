/*
 * Serves the console over HTTP on its own sockets. A reader thread accepts connections with epoll
 * and buffers each request until CheckRequest finds it complete, too large or malformed; it
 * answers refusals itself. Complete requests go onto a bounded job queue, where worker threads
 * serve each one through the routes with a BufferedStream and then close the connection, so every
 * connection carries one request. Bind must succeed before Start. Stop wakes the reader through an
 * eventfd and the workers through the condition variable, and Join waits for all of them.
 */
#include "ui/ConsoleHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace ui {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only spaces and tabs are trimmed; an all-blank string gives "".
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Longest chunk-size line taken (digits, extensions and all).
constexpr size_t kMaxChunkLine = 1024;
// Bytes of chunk framing taken beyond the body's limit.
constexpr size_t kChunkFraming = 16 * 1024;

// The end of the line that starts at pos (the index of its '\n'), or npos.
size_t LineEnd(const std::string& data, size_t pos) { return data.find('\n', pos); }

// A line without its line end.
std::string LineAt(const std::string& data, size_t pos, size_t end) {
    // Both CRLF and a bare LF end a line.
    size_t e = end;
    if (e > pos && data[e - 1] == '\r') --e;
    return data.substr(pos, e - pos);
}

// The chunked body starting at pos: Complete with its end, Incomplete, or why not.
RequestCheck CheckChunked(const std::string& data, size_t pos, const CConsoleHttp::Limits& limits) {
    // It walks size line, data, CRLF until a zero size, then the trailer up to a blank line. For
    // example, "5\r\nhello\r\n0\r\n\r\n" gives size 5, skips "hello\r\n", reads size 0 and the
    // blank trailer, and ends Complete with the position just past the final "\r\n".
    RequestCheck r;
    const size_t start = pos;
    size_t decoded = 0;
    for (;;) {
        const size_t end = LineEnd(data, pos);
        if (end == std::string::npos) {
            // A size line with no '\n' yet that is already past kMaxChunkLine is refused rather
            // than waited on.
            r.state = data.size() - pos > kMaxChunkLine ? RequestState::Bad : RequestState::Incomplete;
            return r;
        }
        if (end - pos > kMaxChunkLine) return {RequestState::Bad, 0, false};
        std::string line = LineAt(data, pos, end);
        if (const size_t semi = line.find(';'); semi != std::string::npos) line.resize(semi);
        line = Trim(line);
        // At most 8 hex digits keeps the value within 32 bits, so stoul cannot throw out of range.
        if (line.empty() || line.size() > 8 || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return {RequestState::Bad, 0, false};
        const size_t size = std::stoul(line, nullptr, 16);
        pos = end + 1;
        if (size == 0) {
            // Trailer lines up to a blank one.
            for (;;) {
                const size_t e = LineEnd(data, pos);
                if (e == std::string::npos) {
                    // The trailer is bounded by the same total as the chunks: body limit plus
                    // framing, counted from the body's start.
                    r.state = data.size() - start > limits.body + kChunkFraming ? RequestState::TooLong
                                                                                : RequestState::Incomplete;
                    return r;
                }
                const bool blank = LineAt(data, pos, e).empty();
                pos = e + 1;
                if (blank) return {RequestState::Complete, pos, false};
            }
        }
        decoded += size;
        // The declared sizes are added up before their bytes arrive, so a chunk that would pass
        // the limit is refused at once.
        if (decoded > limits.body) return {RequestState::TooLong, 0, false};
        // The chunk's data and its closing CRLF must both be present.
        if (data.size() < pos + size + 2) {
            r.state = RequestState::Incomplete;
            return r;
        }
        if (data[pos + size] != '\r' || data[pos + size + 1] != '\n') return {RequestState::Bad, 0, false};
        pos += size + 2;
        // This bounds framing as well as data, so many tiny chunks with long size lines still end
        // as TooLong.
        if (pos - start > limits.body + kChunkFraming) return {RequestState::TooLong, 0, false};
    }
}

// A small answer that the reader gives without the routes.
void Refuse(int fd, int status, const char* reason, const char* text) {
    const std::string body = std::string("{\"error\":\"") + text + "\"}";
    // Connection: close tells the client that nothing more follows on this connection.
    const std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    // Best effort on a non-blocking socket: a client that does not read loses the answer.
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// The request's bytes for the routes, and the answer written to the client with a time
// limit on each write. Nothing is read from the socket here.
class BufferedStream : public httplib::Stream {
public:
    BufferedStream(int fd, std::string request, std::chrono::milliseconds writeTime)
        : m_nFd(fd), m_strRequest(std::move(request)), m_writeTime(writeTime) {}

    // Readable only while buffered bytes remain, so the routes see the end of input right after
    // the request.
    bool is_readable() const override { return m_nPos < m_strRequest.size(); }
    bool is_writable() const override { return Wait(POLLOUT, m_writeTime); }

    // The socket is never read. Once every byte is consumed, read returns 0.
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, m_strRequest.size() - m_nPos);
        std::memcpy(ptr, m_strRequest.data() + m_nPos, n);
        m_nPos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        // One deadline covers the whole write, not each send. For example, with writeTime 5000 ms,
        // a client that reads slowly must still take the entire answer within 5 s.
        const auto deadline = Clock::now() + m_writeTime;
        while (done < size) {
            const ssize_t n = ::send(m_nFd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // On EAGAIN it polls for the time still left; a timeout or poll error ends the write
            // with -1.
            if (left.count() <= 0 || !Wait(POLLOUT, left)) return -1;
        }
        // The full size is returned only when every byte has been sent; a partial write is never
        // reported.
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
    socket_t socket() const override { return m_nFd; }

private:
    int m_nFd;
    std::string m_strRequest;
    size_t m_nPos = 0;
    std::chrono::milliseconds m_writeTime;

    bool Wait(short events, std::chrono::milliseconds ms) const {
        pollfd p{m_nFd, events, 0};
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(ms.count()));
        } while (n < 0 && errno == EINTR);
        // POLLERR, POLLHUP or POLLNVAL count as not ready, even when POLLOUT is set too.
        return n > 0 && (p.revents & events) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }

    template <class F> void Address(F get, std::string& ip, int& port) const {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ip.clear();
        port = 0;
        // Only IPv4 peers are reported, matching the AF_INET listener; anything else leaves ip
        // empty and port 0.
        if (get(m_nFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(sa.sin_port);
    }
};

}  // namespace

// The checks run in order: the request line, then the header lines up to the blank one, then the
// framing picks the body's end. length is the request's full size in bytes, and expectContinue
// asks the reader to send "100 Continue".
RequestCheck CheckRequest(const std::string& data, const CConsoleHttp::Limits& limits) {
    RequestCheck r;
    const size_t lineEnd = LineEnd(data, 0);
    if (lineEnd == std::string::npos) {
        // Until the first '\n' arrives, only the request line's length is checked.
        if (data.size() > limits.requestLine) r.state = RequestState::LineTooLong;
        return r;
    }
    // lineEnd + 1 counts the '\n' itself against the request-line limit.
    if (lineEnd + 1 > limits.requestLine) return {RequestState::LineTooLong, 0, false};
    const std::string requestLine = LineAt(data, 0, lineEnd);
    if (requestLine.empty()) return {RequestState::Bad, 0, false};

    bool haveLength = false, haveEncoding = false;
    unsigned long long length = 0;
    std::string encoding;
    size_t pos = lineEnd + 1;
    for (;;) {
        const size_t end = LineEnd(data, pos);
        if (end == std::string::npos) {
            return {data.size() > limits.head ? RequestState::HeadTooLong : RequestState::Incomplete, 0, false};
        }
        // The head limit counts from the start of the data, request line included.
        if (end + 1 > limits.head) return {RequestState::HeadTooLong, 0, false};
        const std::string line = LineAt(data, pos, end);
        pos = end + 1;
        if (line.empty()) break;
        // Folded lines are obsolete and a way to hide a header from one reader of two.
        if (line[0] == ' ' || line[0] == '\t') return {RequestState::Bad, 0, false};
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return {RequestState::Bad, 0, false};
        const std::string name = Lower(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            // Up to 18 digits keeps the value below 10^18, so stoull cannot throw.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return {RequestState::Bad, 0, false};
            const unsigned long long v = std::stoull(value);
            // A repeated Content-Length with the same value is accepted; differing values make the
            // request Bad.
            if (haveLength && v != length) return {RequestState::Bad, 0, false};
            haveLength = true;
            length = v;
        } else if (name == "transfer-encoding") {
            // A second Transfer-Encoding header is NotImplemented. A list in one header, such as
            // "gzip, chunked", is not "chunked" and ends NotImplemented below.
            if (haveEncoding) return {RequestState::NotImplemented, 0, false};
            haveEncoding = true;
            encoding = Lower(value);
        } else if (name == "expect") {
            r.expectContinue = Lower(value) == "100-continue";
        }
    }
    const size_t headEnd = pos;
    if (haveEncoding) {
        // A body framed both ways is refused, as a request with two possible ends.
        if (haveLength) return {RequestState::Bad, 0, false};
        if (encoding != "chunked") return {RequestState::NotImplemented, 0, false};
        RequestCheck c = CheckChunked(data, headEnd, limits);
        // Continue is asked for only while the chunked body is still incomplete.
        c.expectContinue = r.expectContinue && c.state == RequestState::Incomplete;
        return c;
    }
    if (haveLength) {
        // An oversized length is refused from the head alone, before any body bytes are waited
        // for.
        if (length > limits.body) return {RequestState::TooLong, 0, false};
        if (data.size() < headEnd + length) return {RequestState::Incomplete, 0, r.expectContinue};
        return {RequestState::Complete, headEnd + static_cast<size_t>(length), false};
    }
    // With neither header the body is empty, and the request ends where the head ends.
    return {RequestState::Complete, headEnd, false};
}

// Serves exactly one request from the stream; passing true to httplib's process_request closes the
// connection after it.
void CConsoleRoutes::ServeOne(httplib::Stream& strm) {
    bool closed = false;
    process_request(strm, true, closed, nullptr);
}

// serial tells a connection's entry in the reader's order list apart from a later connection that
// reuses the same descriptor. continued records that 100 Continue was already sent.
struct CConsoleHttp::Pending {
    std::string data;
    Clock::time_point deadline;
    uint64_t serial = 0;
    bool continued = false;
};

CConsoleHttp::CConsoleHttp(CConsoleRoutes& routes, Limits limits) : m_routes(routes), m_limits(limits) {}

// Stop and Join first, so no thread still uses the descriptors closed here. The reader may already
// have closed the listener and set it to -1.
CConsoleHttp::~CConsoleHttp() {
    Stop();
    Join();
    if (m_nListen >= 0) ::close(m_nListen);
    if (m_nWake >= 0) ::close(m_nWake);
}

// Returns 0 or an errno value. Port 0 takes a free port, which getsockname reads back into
// m_nPort.
int CConsoleHttp::Bind(const std::string& host, unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // A port over 65535 is refused here, even though the cast above would have wrapped it.
    if (port > 65535 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return EINVAL;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // SO_REUSEADDR only lets a restarted console take its port back from connections in
    // TIME_WAIT; it never lets two listeners share the port (SO_REUSEPORT would).
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_nPort = ntohs(sa.sin_port);
    m_nListen = fd;
    return 0;
}

// The eventfd is made before the threads start, so the reader can register it with epoll and Stop
// has something to write to.
void CConsoleHttp::Start() {
    m_routes.SetListening(m_nListen);
    m_nWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_reader = std::thread([this] { ReadRequests(); });
    for (int i = 0; i < m_limits.workers; ++i) m_workers.emplace_back([this] { Work(); });
}

// Running it twice does nothing more. Workers wake through m_work; the reader wakes through the
// eventfd write.
void CConsoleHttp::Stop() {
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        if (m_bStopping) return;
        m_bStopping = true;
    }
    m_work.notify_all();
    if (m_nWake >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_nWake, &one, sizeof one);
    }
}

void CConsoleHttp::Join() {
    if (m_reader.joinable()) m_reader.join();
    for (auto& t : m_workers)
        if (t.joinable()) t.join();
    m_workers.clear();
}

// It refuses while stopping or when limits.queued jobs already wait. On false the caller still
// owns fd and must answer and close it.
bool CConsoleHttp::Queue(int fd, std::string request) {
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        if (m_bStopping || m_jobs.size() >= m_limits.queued) return false;
        m_jobs.push_back({fd, std::move(request)});
    }
    m_work.notify_one();
    return true;
}

void CConsoleHttp::Work() {
    for (;;) {
        Job job;
        {
            tv::WaitLock g(m_lock);
            m_work.wait(g.get(), [this]() NO_THREAD_SAFETY_ANALYSIS { return m_bStopping || !m_jobs.empty(); });
            // Workers return only once the queue is empty, so jobs queued before Stop are still
            // served.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        {
            // The stream is destroyed in its own scope before the descriptor is shut down and
            // closed.
            BufferedStream strm(job.fd, std::move(job.request), m_limits.writeTime);
            m_routes.ServeOne(strm);
        }
        ::shutdown(job.fd, SHUT_WR);
        ::close(job.fd);
    }
}

void CConsoleHttp::ReadRequests() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_nListen;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_nListen, &ev);
    ev.data.fd = m_nWake;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_nWake, &ev);

    std::unordered_map<int, Pending> pending;
    // Connections in the order they came, which is the order of their deadlines; entries
    // of connections already gone are skipped by their serial.
    std::deque<std::pair<int, uint64_t>> order;
    uint64_t serial = 0;
    size_t buffered = 0;

    // This forgets the connection and takes it out of epoll but does not close fd; each caller
    // closes it or hands it on.
    auto drop = [&](int fd) {
        auto it = pending.find(fd);
        if (it == pending.end()) return;
        buffered -= it->second.data.size();
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        pending.erase(it);
    };
    auto refuse = [&](int fd, int status, const char* reason, const char* text) {
        drop(fd);
        Refuse(fd, status, reason, text);
    };
    // The oldest connection still being read, or -1.
    auto oldest = [&]() -> int {
        while (!order.empty()) {
            auto [fd, s] = order.front();
            auto it = pending.find(fd);
            if (it != pending.end() && it->second.serial == s) return fd;
            order.pop_front();
        }
        return -1;
    };

    // Out of descriptors, the listener is left alone for a moment rather than spun on.
    bool listenPaused = false;
    Clock::time_point resumeAt{};

    std::vector<char> buf(16 * 1024);
    epoll_event events[64];
    bool stopping = false;
    while (!stopping) {
        int timeout = -1;
        auto wakeBy = [&](Clock::time_point when) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
            // The +1 rounds up, so epoll does not wake just before the deadline and spin. For
            // example, 0.4 ms left casts to 0, and waiting 1 ms passes the deadline.
            const int ms = static_cast<int>(std::max<long long>(0, left.count() + 1));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        // oldest has just confirmed fd is in pending, so operator[] adds nothing.
        if (int fd = oldest(); fd >= 0) wakeBy(pending[fd].deadline);
        if (listenPaused) {
            if (Clock::now() >= resumeAt) {
                ev.events = EPOLLIN;
                ev.data.fd = m_nListen;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, m_nListen, &ev);
                listenPaused = false;
            } else {
                wakeBy(resumeAt);
            }
        }
        const int n = ::epoll_wait(ep, events, 64, timeout);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_nWake) {
                stopping = true;
            } else if (fd == m_nListen) {
                for (;;) {
                    // Accepts until the queue is empty (EAGAIN) or an error, since one readiness
                    // event may cover many connections.
                    const int c = ::accept4(m_nListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    // Out of descriptors or memory, the listener leaves epoll for 100 ms. Left in,
                    // it would stay readable and wake the loop at once every time.
                    if (c < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, m_nListen, nullptr);
                        listenPaused = true;
                        resumeAt = Clock::now() + std::chrono::milliseconds(100);
                    }
                    if (c < 0) break;
                    // Full: the connection waiting longest makes room; a client that sends
                    // its request at once is answered long before it would be the oldest.
                    if (pending.size() >= m_limits.pending) {
                        if (int old = oldest(); old >= 0) refuse(old, 503, "Service Unavailable", "too many connections");
                    }
                    Pending& p = pending[c];
                    p.deadline = Clock::now() + m_limits.requestTime;
                    p.serial = ++serial;
                    order.emplace_back(c, p.serial);
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLRDHUP;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
            } else if (auto it = pending.find(fd); it != pending.end()) {
                Pending& p = it->second;
                // Never more than one byte past the largest acceptable request.
                const size_t cap = m_limits.head + m_limits.body + kChunkFraming + 1;
                // want becomes 0 once the data reaches cap. The recv is then skipped and got is 0,
                // which is answered 413 below. For example, with head 8192 and body 65536, cap is
                // 8192 + 65536 + 16384 + 1 = 90113.
                const size_t want = std::min(buf.size(), cap - std::min(cap, p.data.size()));
                const ssize_t got = want ? ::recv(fd, buf.data(), want, 0) : 0;
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    // The client went away (or sent more than any request may hold).
                    if (want) {
                        drop(fd);
                        ::close(fd);
                    } else {
                        refuse(fd, 413, "Payload Too Large", "the request is too large");
                    }
                    continue;
                }
                // EAGAIN or EINTR: nothing read now, so wait for the next readiness.
                if (got < 0) continue;
                p.data.append(buf.data(), static_cast<size_t>(got));
                buffered += static_cast<size_t>(got);
                const RequestCheck check = CheckRequest(p.data, m_limits);
                switch (check.state) {
                case RequestState::Incomplete:
                    // At most one 100 Continue per connection, however many reads follow.
                    if (check.expectContinue && !p.continued) {
                        p.continued = true;
                        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                        (void)::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                    break;
                case RequestState::Complete: {
                    std::string request = std::move(p.data);
                    // Bytes after the request's end are cut off; one request is served per
                    // connection.
                    request.resize(check.length);
                    drop(fd);
                    // After drop, fd belongs to the job queue or, when it is full, to Refuse,
                    // which answers and closes it.
                    if (!Queue(fd, std::move(request))) Refuse(fd, 503, "Service Unavailable", "the console is busy");
                    break;
                }
                case RequestState::TooLong: refuse(fd, 413, "Payload Too Large", "the body is too large"); break;
                case RequestState::LineTooLong: refuse(fd, 414, "URI Too Long", "the request line is too long"); break;
                case RequestState::HeadTooLong:
                    refuse(fd, 431, "Request Header Fields Too Large", "the headers are too large");
                    break;
                case RequestState::Bad: refuse(fd, 400, "Bad Request", "the request is malformed"); break;
                case RequestState::NotImplemented:
                    refuse(fd, 501, "Not Implemented", "only chunked transfer coding is taken");
                    break;
                }
            }
        }
        // Past their time, and over the bytes held in all: the oldest go first.
        const auto now = Clock::now();
        // Deadlines follow arrival order, so testing from the oldest stops at the first connection
        // still in time.
        for (int fd = oldest(); fd >= 0 && pending[fd].deadline <= now; fd = oldest())
            refuse(fd, 408, "Request Timeout", "the request took too long");
        // The total of all buffered bytes is brought under limits.buffered by refusing the oldest
        // connections first.
        for (int fd = oldest(); fd >= 0 && buffered > m_limits.buffered; fd = oldest())
            refuse(fd, 503, "Service Unavailable", "too many requests are being read");
    }
    // Only connections still being read are closed here; queued ones belong to the workers.
    for (auto& [fd, p] : pending) ::close(fd);
    ::close(ep);
    // The port is free again as soon as the console stops.
    ::close(m_nListen);
    // Set to -1 so the destructor does not close the descriptor again.
    m_nListen = -1;
}

}  // namespace ui
