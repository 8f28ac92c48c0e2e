#pragma once
// Loopback UDP helpers for the datagram services' tests: a client socket with receive time
// limits and an echo server on its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvtest {

inline sockaddr_in Loopback(unsigned port, const char* address = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// True when some socket of this machine is bound to the UDP port. Read from the kernel's
// table rather than tried with a bind of our own, which could take the port from under a
// socket that is about to bind it.
inline bool UdpPortTaken(unsigned port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
    return false;
}

// A bound loopback datagram socket.
class UdpSocket {
public:
    explicit UdpSocket(unsigned port = 0, const char* address = "127.0.0.1") {
        m_nFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = Loopback(port, address);
        m_bOk = ::bind(m_nFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        socklen_t sl = sizeof sa;
        ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&sa), &sl);
        m_nPort = ntohs(sa.sin_port);
    }
    ~UdpSocket() { ::close(m_nFd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Bound() const { return m_bOk; }
    unsigned Port() const { return m_nPort; }
    int Fd() const { return m_nFd; }
    bool SendTo(const std::string& data, unsigned port, const char* address = "127.0.0.1") {
        sockaddr_in sa = Loopback(port, address);
        return ::sendto(m_nFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
               static_cast<ssize_t>(data.size());
    }
    // One datagram within ms, with its sender's port; false on time-out.
    bool Recv(std::string& data, unsigned* fromPort = nullptr, int ms = 3000) {
        pollfd p{m_nFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        ssize_t n = ::recvfrom(m_nFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
        if (n < 0) return false;
        data.assign(buf, static_cast<size_t>(n));
        if (fromPort) *fromPort = ntohs(sa.sin_port);
        return true;
    }

private:
    int m_nFd = -1;
    unsigned m_nPort = 0;
    bool m_bOk = false;
};

// Echoes every datagram to its sender and notes the senders' ports.
class UdpEcho {
public:
    explicit UdpEcho(unsigned port = 0) : m_socket(port) {
        m_thread = std::thread([this] {
            while (!m_bStop) {
                std::string d;
                unsigned from = 0;
                if (!m_socket.Recv(d, &from, 50)) continue;
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_senders.push_back(from);
                }
                m_socket.SendTo(d, from);
            }
        });
    }
    ~UdpEcho() {
        m_bStop = true;
        m_thread.join();
    }
    unsigned Port() const { return m_socket.Port(); }
    std::vector<unsigned> Senders() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_senders;
    }

private:
    UdpSocket m_socket;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<unsigned> m_senders;
    std::thread m_thread;
};

}  // namespace tvtest
