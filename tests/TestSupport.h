#pragma once
// Test support: a temporary store, the gateway's application object running on its own
// thread, and small blocking loopback clients and servers with time limits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/App.h"
#include "manager/SessionManager.h"

namespace tvtest {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tvtest.XXXXXX").string();
        m_strPath = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_strPath, ec);
    }
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

inline std::string Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Builds store file text: sections of name -> list of value lines ("\"Name\"=dword:..").
class StoreText {
public:
    StoreText& Number(const std::string& section, const std::string& name, uint32_t v) {
        Add(section, "\"" + name + "\"=dword:" + Hex8(v));
        return *this;
    }
    StoreText& Text(const std::string& section, const std::string& name, const std::string& v) {
        std::string esc;
        for (char c : v) {
            if (c == '\\' || c == '"') esc += '\\';
            esc += c;
        }
        Add(section, "\"" + name + "\"=\"" + esc + "\"");
        return *this;
    }
    std::string Str() const {
        std::string out = "REGEDIT4\n\n";
        for (auto& s : m_order) {
            out += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\" + s + "]\n";
            for (auto& l : m_lines.at(s)) out += l + "\n";
            out += "\n";
        }
        return out;
    }
    void WriteTo(const std::string& path) const { std::ofstream(path) << Str(); }

private:
    void Add(const std::string& section, const std::string& line) {
        if (!m_lines.count(section)) m_order.push_back(section);
        m_lines[section].push_back(line);
    }
    std::vector<std::string> m_order;
    std::map<std::string, std::vector<std::string>> m_lines;
};

// Whole-file reads and writes, and reproducible random test data.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t v = rng();
        std::memcpy(&s[i], &v, 4);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(rng());
    return s;
}

// A loopback port that is free right now.
inline unsigned FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// The application object running its main loop on a thread of its own.
class RunningApp {
public:
    // prepare runs before the application starts (to attach what main attaches).
    explicit RunningApp(const std::string& storePath, const std::function<void(CTorvaneApp&)>& prepare = {})
        : m_pApp(std::make_unique<CTorvaneApp>(storePath)) {
        if (prepare) prepare(*m_pApp);
        m_thread = std::thread([this] {
            m_nRc = m_pApp->RunHere();
            m_bDone = true;
        });
        // Running once the main loop answers a task.
        for (int i = 0; i < 500 && !m_bDone; ++i) {
            if (RunOnThread(m_pApp->GetThreadId(), [] {})) {
                m_bStarted = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~RunningApp() { Stop(); }
    bool Started() const { return m_bStarted && !m_bDone; }
    CTorvaneApp& App() { return *m_pApp; }
    CSessionManager& Manager() { return *m_pApp->SessionManager(); }
    // Runs fn on the gateway's main thread and waits for it.
    void OnMain(const std::function<void()>& fn) { RunOnThread(m_pApp->GetThreadId(), fn); }
    int Stop() {
        if (m_thread.joinable()) {
            PostThreadMessage(m_pApp->GetThreadId(), WM_QUIT, 0, 0);
            m_thread.join();
        }
        return m_nRc;
    }
    // Polls cond every 10 ms for up to ms; true when it held.
    static bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
        for (int i = 0; i < ms / 10; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }

private:
    std::unique_ptr<CTorvaneApp> m_pApp;
    std::thread m_thread;
    std::atomic<bool> m_bDone{false};
    bool m_bStarted = false;
    int m_nRc = -1;
};

// A blocking TCP client socket with receive time limits.
class Client {
public:
    Client() = default;
    explicit Client(unsigned port, const char* from = nullptr, const char* to = "127.0.0.1") { Connect(port, from, to); }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& o) noexcept : m_nFd(o.m_nFd) { o.m_nFd = -1; }

    bool Connect(unsigned port, const char* from = nullptr, const char* to = "127.0.0.1") {
        m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            // The port is chosen at connect, for this destination: thousands of clients
            // from one address do not run out of ports that bind alone would keep apart.
            int one = 1;
            ::setsockopt(m_nFd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            if (::bind(m_nFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, to, &sa.sin_addr);
        return ::connect(m_nFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    int Fd() const { return m_nFd; }
    bool Send(const std::string& s, int flags = 0) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(m_nFd, s.data() + done, s.size() - done, flags | MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads what arrives within ms (at most max bytes); "" on close or time-out.
    std::string RecvSome(int ms = 3000, size_t max = 65536) {
        pollfd p{m_nFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        std::string buf(max, '\0');
        ssize_t n = ::recv(m_nFd, buf.data(), max, 0);
        if (n <= 0) return {};
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Reads exactly n bytes or until close / time-out.
    std::string RecvExactly(size_t n, int ms = 5000) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) break;
            std::string part = RecvSome(left, n - out.size());
            if (part.empty()) break;
            out += part;
        }
        return out;
    }
    // Reads until text ends with suffix (or close / time-out).
    std::string RecvUntil(const std::string& suffix, int ms = 5000) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < suffix.size() || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) break;
            std::string part = RecvSome(left, 1);
            if (part.empty()) break;
            out += part;
        }
        return out;
    }
    // Reads everything until the peer closes (bounded by ms).
    std::string RecvAll(int ms = 5000) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) break;
            std::string part = RecvSome(left);
            if (part.empty()) break;
            out += part;
        }
        return out;
    }
    // True when the peer has closed (recv returns 0 or an error) within ms.
    bool ClosedWithin(int ms = 3000) {
        pollfd p{m_nFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::recv(m_nFd, &c, 1, MSG_PEEK) <= 0;
    }
    void ShutdownWrite() { ::shutdown(m_nFd, SHUT_WR); }
    void Close() {
        if (m_nFd >= 0) ::close(m_nFd);
        m_nFd = -1;
    }

private:
    int m_nFd = -1;
};

// A TCP socket bound to address:port (0 for any free port); -1 when it cannot bind.
inline int BoundTcp(const char* address, unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on address:port (0 for any free port); -1 when it cannot bind.
inline int ListenOn(const char* address, unsigned port, int backlog = 128) {
    const int fd = BoundTcp(address, port);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline unsigned LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    return ntohs(sa.sin_port);
}

// A loopback TCP server on address:port (0 for any free port) that runs handler on a
// thread of its own for each connection until stopped. Ok() is false when the address
// could not be bound.
class Server {
public:
    explicit Server(std::function<void(int fd)> handler, const char* address = "127.0.0.1", unsigned port = 0)
        : m_handler(std::move(handler)), m_nFd(ListenOn(address, port)) {
        if (m_nFd < 0) return;
        m_nPort = LocalPort(m_nFd);
        m_thread = std::thread([this] { Loop(); });
    }
    ~Server() {
        m_bStop = true;
        if (m_nFd >= 0) {
            ::shutdown(m_nFd, SHUT_RDWR);
            m_thread.join();
            ::close(m_nFd);
        }
        // Connections still open are cut so that their handlers end, then joined.
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (int c : m_open) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : m_workers) t.join();
    }
    bool Ok() const { return m_nFd >= 0; }
    unsigned Port() const { return m_nPort; }
    int Accepted() const { return m_nAccepted; }

    // An echo server handler: returns what it reads until the peer closes.
    static void Echo(int fd) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    }

private:
    void Loop() {
        while (!m_bStop) {
            pollfd p{m_nFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++m_nAccepted;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_open.insert(c);
            }
            m_workers.emplace_back([this, c] {
                m_handler(c);
                std::lock_guard<std::mutex> g(m_lock);
                m_open.erase(c);
                ::close(c);
            });
        }
    }
    std::function<void(int)> m_handler;
    int m_nFd = -1;
    std::mutex m_lock;
    std::set<int> m_open;
    std::vector<std::thread> m_workers;
    unsigned m_nPort = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nAccepted{0};
};

// A byte string from a list of byte values (protocol messages in tests).
inline std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Number of open file descriptors and threads of this process.
inline int OpenFdCount() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}
inline int ThreadCount() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
}

}  // namespace tvtest
