#pragma once
// CDNSServer: answers the local network's type A queries on UDP ("DNSPort", default 53) by
// forwarding each one to the upstream servers ("DNSServers", or the system's resolver
// configuration) through c-ares on the server's own loop. It keeps no cache. A query may
// first ask the dialler to bring the link up ("DNSKicksDialler"); it then waits without
// blocking anything until the dialler answers.
//
// Everything runs on the server's thread: the socket, the resolver, the pending table, the
// start, stop and tick messages. Other threads post messages to it and read its state
// through CDNSServerState, which outlives the server object.

#include "platform/ThreadSafety.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/SafeSocket.h"
#include "core/SocketManager.h"
#include "dns/AresResolver.h"
#include "dns/DNSWire.h"

// Settings and state of the DNS server, shared with the application and the console.
// Safe to use from any thread.
class CDNSServerState {
public:
    std::atomic<int32_t> m_bEnabled{0};        // "DNSEnabled"
    std::atomic<int32_t> m_bKicksDialler{0};   // "DNSKicksDialler"
    std::atomic<uint32_t> m_nPort{53};         // "DNSPort"
    std::atomic<int32_t> m_bRunning{0};        // socket bound and resolver open
    std::atomic<uint32_t> m_nPending{0};       // queries waiting for the link or the upstream

    std::string Servers() const;               // "DNSServers"
    void SetServers(const std::string& servers);

private:
    mutable tv::Mutex m_lock;
    std::string m_strServers GUARDED_BY(m_lock);
};

// One query received from a client, from its arrival until its reply is sent, its time is
// up, or the server stops. Owned by the server's pending table.
class CDNSRequest {
public:
    uint8_t m_message[dnswire::kMaxMessage];   // the query; the reply is built over it
    size_t m_nLength = 0;
    dnswire::Question m_question;
    std::string m_strClientAddress;
    unsigned m_nClientPort = 0;
    uint64_t m_nHandle = 0;                      // never reused
    uint32_t m_nDeadline = 0;                    // tick count after which it is dropped
    bool m_bWaitingForLink = false;
};

class CDNSServer : public CSocketManager {
public:
    CDNSServer();
    ~CDNSServer() override;

    // Thread messages.
    static constexpr unsigned WM_DNS_START = WM_USER;
    static constexpr unsigned WM_DNS_STOP = WM_USER + 1;
    static constexpr unsigned WM_DNS_LINK = WM_USER + 3;   // wParam handle, lParam dial result

    static constexpr unsigned kDefaultPort = 53;
    static constexpr size_t kMaxPending = 1024;
    static constexpr uint32_t kLookupTimeoutMs = 45000;
    static constexpr unsigned kResolverTimerMs = 250;
    // Datagrams read per receive notification before the loop serves others.
    static constexpr int kReceiveBatch = 64;

    bool InitInstance() override;
    int ExitInstance() override;
    void OnThreadMessage(const ThreadMessage& msg) override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnTick(uintptr_t wParam, intptr_t lParam) override;

    // Reads and writes "DNSEnabled", "DNSKicksDialler", "DNSPort" and "DNSServers" of
    // "Settings" through the application's store. They work on the shared state, so that
    // the application can save while the server runs.
    static void LoadSettings(CSettingsStore& store, CDNSServerState& state);
    static void SaveSettings(CSettingsStore& store, const CDNSServerState& state);

    std::shared_ptr<CDNSServerState> State() const { return m_state; }

private:
    std::shared_ptr<CDNSServerState> m_state;
    std::unique_ptr<CSafeSocket> m_pSocket;
    CAresResolver m_resolver;
    std::unordered_map<uint64_t, std::unique_ptr<CDNSRequest>> m_pending;
    uint64_t m_nNextHandle = 0;
    int m_nResolverTimer = 0;

    void OnStart();
    void OnStop();
    void OnLinkResult(uint64_t handle, int code);
    // Decides what to do with one datagram: an immediate reply, nothing, or a pending request.
    void HandleDatagram(const uint8_t* data, size_t length, const std::string& address, unsigned port);
    bool SenderAllowed(const std::string& address) const;
    void StartLookup(CDNSRequest& request);
    void OnUpstreamReply(uint64_t handle, int status, const uint8_t* reply, int length);
    void SendReply(const uint8_t* data, size_t length, const std::string& address, unsigned port);
};
