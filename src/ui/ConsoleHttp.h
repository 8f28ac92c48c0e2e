#pragma once
// CConsoleHttp: the console's HTTP front. It owns the listening socket (bound exclusively:
// a second program on the same port is refused, never shares it), and reads every request
// in full on one thread that waits on all connections at once, within bounds of size and
// time. Only a whole request goes to a worker, which runs the routes of an httplib server
// over the bytes already read and writes the answer to the client. A request that is too
// large or too slow is answered (408, 413, 414, 431) and closed without reaching the
// routes, so a client that has not shown the token yet holds a few KB and no worker, and
// clients that never finish their requests cannot keep the console from answering others.
// One request per connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/ThreadSafety.h"

namespace ui {

// An httplib server whose routes are run over a request read elsewhere.
class CConsoleRoutes : public httplib::Server {
public:
    // Runs one request read from strm and writes the answer to it.
    void ServeOne(httplib::Stream& strm);
    // While a listening socket is set, streamed answers go on (the routes only look at it,
    // never use it). The console's streams end themselves when it stops, with their last
    // chunk, so it stays set to the end.
    void SetListening(int fd) { svr_sock_ = fd; }
};

class CConsoleHttp {
public:
    struct Limits {
        size_t requestLine = 8192;
        size_t head = 16384;      // request line and headers
        size_t body = 64 * 1024;  // the body's bytes (chunked: as decoded)
        // From the connection to the end of its request.
        std::chrono::milliseconds requestTime{5000};
        // A write to a client that does not read gives up after this.
        std::chrono::milliseconds writeTime{5000};
        size_t pending = 512;                 // connections whose requests are being read
        size_t buffered = 8 * 1024 * 1024;    // bytes held for them in all
        int workers = 8;                      // requests answered at once
        size_t queued = 64;                   // whole requests waiting for a worker
    };

    explicit CConsoleHttp(CConsoleRoutes& routes) : CConsoleHttp(routes, Limits{}) {}
    CConsoleHttp(CConsoleRoutes& routes, Limits limits);
    ~CConsoleHttp();
    CConsoleHttp(const CConsoleHttp&) = delete;
    CConsoleHttp& operator=(const CConsoleHttp&) = delete;

    // Binds host:port (port 0: any free port) and listens: 0, or the system's error number
    // (EADDRINUSE when another socket listens there).
    int Bind(const std::string& host, unsigned port);
    unsigned Port() const { return m_nPort; }
    // Starts the reading thread and the workers.
    void Start();
    // Stops taking connections and closes those not yet read; requests being answered run
    // to their end. The threads are joined by the destructor (or Join).
    void Stop();
    void Join();

private:
    struct Pending;
    struct Job {
        int fd;
        std::string request;
    };

    CConsoleRoutes& m_routes;
    const Limits m_limits;
    int m_nListen = -1;
    int m_nWake = -1;
    unsigned m_nPort = 0;
    std::thread m_reader;
    std::vector<std::thread> m_workers;

    tv::Mutex m_lock;
    std::condition_variable m_work;
    std::deque<Job> m_jobs GUARDED_BY(m_lock);
    bool m_bStopping GUARDED_BY(m_lock) = false;

    void ReadRequests();
    void Work();
    bool Queue(int fd, std::string request);
};

// Where a request read so far stands.
enum class RequestState { Incomplete, Complete, TooLong, LineTooLong, HeadTooLong, Bad, NotImplemented };
struct RequestCheck {
    RequestState state = RequestState::Incomplete;
    size_t length = 0;           // the whole request's bytes, when Complete
    bool expectContinue = false; // the head is whole and asks for "100 Continue"
};
// Judges the bytes of one request read so far against limits. Pure; used by the reader.
RequestCheck CheckRequest(const std::string& data, const CConsoleHttp::Limits& limits);

}  // namespace ui
