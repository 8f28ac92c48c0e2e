#pragma once
// Helpers of the WWW and Telnet proxy tests: a gateway store with both ports and rules, an
// origin server on a chosen address and port, child processes (real clients and servers),
// and small request readers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "TestSupport.h"

extern char** environ;

namespace tvweb {

using namespace tvtest;

// A store with a WWW port and a Telnet port on free ports, and optional rules.
struct WebStore {
    unsigned www = FreePort();
    unsigned telnet = FreePort();
    StoreText store;
    int rules = 0;

    explicit WebStore(int kill = 1, int wwwTimeout = 60, int telnetTimeout = 600) {
        store.Number("Settings", "NumPorts", 2)
            .Text("Port0", "PortType", "CWWWProxyPort")
            .Number("Port0", "PortNumber", www)
            .Number("Port0", "IsListening", 1)
            .Number("Port0", "KillOnTimeout", static_cast<uint32_t>(kill))
            .Number("Port0", "Timeout", static_cast<uint32_t>(wwwTimeout))
            .Text("Port1", "PortType", "CTelnetPort")
            .Number("Port1", "PortNumber", telnet)
            .Number("Port1", "IsListening", 1)
            .Number("Port1", "KillOnTimeout", static_cast<uint32_t>(kill))
            .Number("Port1", "Timeout", static_cast<uint32_t>(telnetTimeout));
    }
    // type 0 from host, 1 to host, 2 URL; comparison 0 equals, 1 contains, 2 subdomain.
    WebStore& Deny(int type, int comparison, const std::string& data) {
        const std::string key = "Rule" + std::to_string(rules++);
        store.Number(key, "RuleType", static_cast<uint32_t>(type))
            .Number(key, "Action", 1)
            .Number(key, "Comparison", static_cast<uint32_t>(comparison))
            .Text(key, "Data", data);
        return *this;
    }
    std::string Write(const TempDir& dir) {
        store.Number("Settings", "NumRules", static_cast<uint32_t>(rules));
        const std::string path = dir.File("torvane.reg");
        store.WriteTo(path);
        return path;
    }
};

// The whole gateway, run from a store with the proxy ports (and whatever setup adds).
struct WebGateway {
    TempDir dir;
    WebStore ports;
    std::unique_ptr<RunningApp> app;
    explicit WebGateway(const std::function<void(WebStore&)>& setup = {}, int kill = 1, int wwwTimeout = 60,
                          int telnetTimeout = 600)
        : ports(kill, wwwTimeout, telnetTimeout) {
        if (setup) setup(ports);
        app = std::make_unique<RunningApp>(ports.Write(dir));
    }
    bool Started() const { return app->Started(); }
    // Sends request to the WWW port on a new connection; everything until the gateway
    // closes. lastClosed tells whether it did close (rather than the wait running out).
    std::string Exchange(const std::string& request, const char* from = nullptr) {
        Client c(ports.www, from);
        c.Send(request);
        std::string got = c.RecvAll(8000);
        lastClosed = c.ClosedWithin(0);
        return got;
    }
    bool lastClosed = false;
    // True once no session and no user is left.
    bool Idle() {
        return RunningApp::WaitFor(
            [&] { return app->Manager().SessionCount() == 0 && app->Manager().UserCount() == 0; });
    }
};

// The origin servers behind the proxies: a loopback server on a chosen address and port.
using Origin = tvtest::Server;

// Reads from fd until the head's empty line and then Content-Length body bytes (or until
// close / time-out). Returns everything read.
inline std::string ReadRequest(int fd, int ms = 5000) {
    std::string in;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t want = std::string::npos;
    char buf[65536];
    while (want == std::string::npos || in.size() < want) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        const size_t headEnd = in.find("\r\n\r\n");
        if (want == std::string::npos && headEnd != std::string::npos) {
            size_t length = 0;
            std::string lower = in.substr(0, headEnd);
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t cl = lower.find("\r\ncontent-length:");
            if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 17));
            want = headEnd + 4 + length;
        }
    }
    return in;
}

inline bool SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Keeps what each connection of an origin received, in order.
class Recorder {
public:
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> g(m_lock);
        m_items.push_back(s);
    }
    std::vector<std::string> Items() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_items;
    }
    size_t Count() { return Items().size(); }

private:
    std::mutex m_lock;
    std::vector<std::string> m_items;
};

// A child process run without a shell; killed and reaped when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& outFile = "/dev/null") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&m_nPid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_nPid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() { Stop(); }
    bool Started() const { return m_nPid > 0; }
    // Waits up to ms for the child to end by itself; its exit code, or -1.
    int Wait(int ms) {
        if (m_nPid <= 0) return m_nExit;
        for (int i = 0; i <= ms / 10; ++i) {
            int st = 0;
            if (::waitpid(m_nPid, &st, WNOHANG) == m_nPid) {
                m_nPid = -1;
                m_nExit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return m_nExit;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Stop() {
        if (m_nPid <= 0) return;
        ::kill(m_nPid, SIGTERM);
        if (Wait(3000) == -1 && m_nPid > 0) {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
        m_nPid = -1;
    }

private:
    pid_t m_nPid = -1;
    int m_nExit = -1;
};

// Runs a program to its end (bounded by ms); its exit code, or -1.
inline int RunProgram(const std::vector<std::string>& args, const std::string& outFile = "/dev/null", int ms = 120000) {
    Child c(args, outFile);
    if (!c.Started()) return -1;
    return c.Wait(ms);
}

inline bool HaveProgram(const std::string& name) {
    return RunProgram({"sh", "-c", "command -v " + name}, "/dev/null", 10000) == 0;
}

inline bool WaitForPort(unsigned port, int ms = 10000) {
    return RunningApp::WaitFor([port] { return Client().Connect(port); }, ms);
}

}  // namespace tvweb
