#pragma once
// Support for the text-protocol proxy tests: a gateway store with one proxy port, real peer
// programs (FTP and IRC servers, FTP and mail clients) started as child processes with a
// clean environment and stopped by their own process id, and small line helpers for
// scripted loopback peers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "TestSupport.h"

namespace tvtest {

// A store holding one proxy port (Port0) listening on a free port, plus optional rules.
struct ProxyStore {
    unsigned port = FreePort();
    StoreText store;
    unsigned rules = 0;

    ProxyStore(const std::string& type, int kill = 1, int timeout = 60) {
        store.Number("Settings", "NumPorts", 1)
            .Text("Port0", "PortType", type)
            .Number("Port0", "PortNumber", port)
            .Number("Port0", "IsListening", 1)
            .Number("Port0", "KillOnTimeout", static_cast<uint32_t>(kill))
            .Number("Port0", "Timeout", static_cast<uint32_t>(timeout));
    }
    ProxyStore& Number(const std::string& name, uint32_t v) {
        store.Number("Port0", name, v);
        return *this;
    }
    ProxyStore& Text(const std::string& name, const std::string& v) {
        store.Text("Port0", name, v);
        return *this;
    }
    // type 0 connections from host, 1 connections to host; equal comparison.
    ProxyStore& Deny(int type, const std::string& data) {
        const std::string key = "Rule" + std::to_string(rules++);
        store.Number(key, "RuleType", static_cast<uint32_t>(type))
            .Number(key, "Action", 1)
            .Number(key, "Comparison", 0)
            .Text(key, "Data", data)
            .Number("Settings", "NumRules", rules);
        return *this;
    }
    std::string Write(const TempDir& dir) const {
        const std::string path = dir.File("torvane.reg");
        store.WriteTo(path);
        return path;
    }
};

// A child process with a clean environment, its output in a file. Stopped (SIGTERM, then
// SIGKILL) by its own process id when the object goes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& outputFile, const std::string& home) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home, "LANG=C",
                                        "LC_ALL=C"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&m_nPid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) m_nPid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return m_nPid > 0; }
    pid_t Pid() const { return m_nPid; }
    // The exit status when the process ends within ms, else -1 (it keeps running).
    int Wait(int ms) {
        if (m_nPid <= 0) return m_nStatus;
        for (int waited = 0;; waited += 10) {
            int st = 0;
            if (::waitpid(m_nPid, &st, WNOHANG) == m_nPid) {
                m_nPid = -1;
                m_nStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return m_nStatus;
            }
            if (waited >= ms) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void Stop() {
        if (m_nPid <= 0) return;
        ::kill(m_nPid, SIGTERM);
        if (Wait(3000) >= 0) return;
        ::kill(m_nPid, SIGKILL);
        Wait(3000);
    }

private:
    pid_t m_nPid = -1;
    int m_nStatus = -1;
};

// Runs a tool to its end (at most ms); its exit status, or -1 when it had to be stopped.
// Its output goes to outputFile.
inline int RunTool(const std::vector<std::string>& argv, const TempDir& dir, const std::string& outputFile,
                   int ms = 120000) {
    Process p(argv, outputFile, dir.Path());
    if (!p.Started()) return -1;
    return p.Wait(ms);
}

// True once something accepts TCP connections at address:port (within ms).
inline bool WaitForListener(const char* address, unsigned port, int ms = 10000) {
    return RunningApp::WaitFor(
        [&] {
            Client c;
            return c.Connect(port, nullptr, address);
        },
        ms);
}

// A loopback address on which a fixed port (IRC's 6667) can be bound right now.
// The search starts at an offset of the process id, so that tests running side by side
// seldom pick the same address.
inline std::string LoopbackWithFreePort(unsigned port) {
    const int start = static_cast<int>(::getpid() % 250);
    for (int k = 0; k < 250; ++k) {
        const std::string address = "127.0.66." + std::to_string(1 + (start + k) % 250);
        const int fd = BoundTcp(address.c_str(), port);
        if (fd >= 0) {
            ::close(fd);
            return address;
        }
    }
    return {};
}

// Blocking line I/O on a raw fd, for scripted peers.
inline bool SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line up to and including "\n" (at most 4096 bytes, within ms); "" on close or time-out.
inline std::string RecvLine(int fd, int ms = 5000) {
    std::string line;
    while (line.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return {};
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

// A listening socket on address and port (0: a kernel-chosen one).
class Listener {
public:
    explicit Listener(const char* address = "127.0.0.1", unsigned port = 0)
        : m_nFd(ListenOn(address, port, 8)), m_nPort(m_nFd >= 0 ? LocalPort(m_nFd) : 0) {}
    ~Listener() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    unsigned Port() const { return m_nPort; }
    int Fd() const { return m_nFd; }
    bool Ok() const { return m_nFd >= 0; }
    // One accepted connection within ms (-1 when none came); the caller closes it.
    int Accept(int ms = 5000, std::string* peer = nullptr) {
        pollfd p{m_nFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        int c = ::accept4(m_nFd, reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_CLOEXEC);
        if (c >= 0 && peer) {
            char b[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sa.sin_addr, b, sizeof b);
            *peer = b;
        }
        return c;
    }

private:
    int m_nFd = -1;
    unsigned m_nPort = 0;
};

}  // namespace tvtest
