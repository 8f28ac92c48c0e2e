#pragma once
// CAresResolver: one c-ares channel driven by the loop of the thread that opened it. The
// channel's sockets are watched on that loop; their readiness and a periodic call to
// ProcessTimeouts from the owner's timer move the queries on. Every operation, and every
// completion, runs on that one thread. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct ares_channeldata;

namespace dnsupstream {
struct Server {
    uint32_t address = 0;   // network order
    unsigned port = 53;
};
// Parses "a.b.c.d[:port],..." (blanks ignored). False on any entry that is not an IPv4
// address with an optional port from 1 to 65535.
bool ParseServerList(const std::string& text, std::vector<Server>& out);
// Whether a lookup sent to server would reach this gateway's own DNS port: a loopback,
// wildcard or local address (one of localAddresses) on ownPort.
bool IsOwnServer(const Server& server, unsigned ownPort, const std::vector<uint32_t>& localAddresses);
}  // namespace dnsupstream

class CAresResolver {
public:
    // status is a c-ares status; reply and length are the raw reply on success.
    using Completion = std::function<void(int status, const uint8_t* reply, int length)>;

    CAresResolver();
    ~CAresResolver();
    CAresResolver(const CAresResolver&) = delete;
    CAresResolver& operator=(const CAresResolver&) = delete;

    // Opens the channel on the calling thread's loop with the given upstream servers
    // ("" = the system's resolver configuration), leaving out any server that is this
    // gateway's own DNS port. False, with a reason, when the channel cannot be made.
    bool Open(const std::string& servers, unsigned ownPort, std::string& error);
    // Ends every query (their completions run with ARES_EDESTRUCTION) and the channel.
    void Close();
    bool IsOpen() const { return m_channel != nullptr; }
    size_t ServerCount() const { return m_nServers; }

    // Sends a ready-made query; done runs exactly once, possibly before Send returns.
    void Send(const uint8_t* query, size_t length, Completion done);
    // Expires the queries whose time is up; the owner calls it from a periodic timer.
    void ProcessTimeouts();

    // Per-try wait and tries per server.
    static constexpr int kTimeoutMs = 1500;
    static constexpr int kTries = 2;

private:
    class CWatch;
    ares_channeldata* m_channel = nullptr;
    size_t m_nServers = 0;
    std::unordered_map<int, std::unique_ptr<CWatch>> m_watches;
    // Watches that c-ares closed while one of them may still be on the stack.
    std::vector<std::unique_ptr<CWatch>> m_retired;

    static void OnSocketState(void* data, int fd, int readable, int writable);
    static void OnQueryDone(void* arg, int status, int timeouts, unsigned char* reply, int length);
    void OnSocketEvent(int fd, uint32_t events);
};
