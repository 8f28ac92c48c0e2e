#pragma once
// CUDPSwitch: the UDP side of a mapped link. One thread with one datagram socket on the
// link's port; every client address and port gets an association (CUDPSession) with a
// datagram socket of its own, connected to the target that the link chooses for that
// client. Answers go back to the client from the switch's port. Associations without
// traffic for the link's Timeout are removed by the thread's one-second timer.
//
// Everything of a switch runs on its own thread; the association map needs no lock. The
// port and the switch share a CUDPSwitchLink: the port stops the switch through it, and
// the switch reads the port's targets and Timeout through it, under its lock.

#include "platform/ThreadSafety.h"
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/SafeSocket.h"
#include "core/SocketManager.h"

class CMapPort;
class CUDPSession;

// Takes one datagram of at most len bytes off socket into buf, with its sender when from
// is given. A longer datagram is dropped whole, never cut; an empty queue or a failed
// receive gives -1 as well, so neither is ever taken for a datagram.
int ReceiveWholeDatagram(CSafeSocket& socket, char* buf, int len, std::string* from = nullptr,
                         unsigned* fromPort = nullptr);

// What a UDP mapped link and its switch share. Safe to use from any thread.
class CUDPSwitchLink {
public:
    explicit CUDPSwitchLink(CMapPort* port) : m_pPort(port) {}

    // The target for a client and the link's Timeout in seconds, read from the port now.
    // False when the port has no target for the client or has let go of the link.
    bool SelectTarget(const std::string& client, std::string& host, unsigned& port, int32_t& timeout);
    bool ReadTimeout(int32_t& timeout);
    // The port lets go: the switch reads it no more and is told to quit. Posting by thread
    // identifier fails harmlessly once the switch's thread has ended.
    void Stop();

    // The switch's thread, 0 when none was started (port number 0, or the start failed).
    ThreadId m_nThreadId = 0;

private:
    tv::Mutex m_lock;
    CMapPort* m_pPort GUARDED_BY(m_lock);
};

// An association's socket: notifications go to the switch, the socket knows its association.
class CUDPSessionSocket : public CSafeSocket {
public:
    CUDPSessionSocket(CSocketManager* owner, CUDPSession* session) : CSafeSocket(owner), m_pSession(session) {}
    CUDPSession* Session() const { return m_pSession; }

private:
    CUDPSession* m_pSession;
};

// One client address and port of a UDP link. Owns its socket.
class CUDPSession {
public:
    CUDPSession(std::string clientHost, unsigned clientPort)
        : m_strClientHost(std::move(clientHost)), m_nClientPort(clientPort) {}

    std::string m_strClientHost;
    unsigned m_nClientPort;
    std::unique_ptr<CUDPSessionSocket> m_pSocket;
    // Tick count after which the association may be removed.
    uint32_t m_nExpiry = 0;
    // Datagrams that came while the target was being looked up, in order.
    std::vector<std::string> m_waiting;
    bool m_bReady = false;
};

class CUDPSwitch : public CSocketManager {
public:
    CUDPSwitch(unsigned portNumber, std::shared_ptr<CUDPSwitchLink> link);
    ~CUDPSwitch() override;

    bool InitInstance() override;
    int ExitInstance() override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) override;
    void OnTick(uintptr_t wParam, intptr_t lParam) override;
    void OnThreadMessage(const ThreadMessage& msg) override;

    // Longest datagram relayed; longer ones are dropped whole.
    static constexpr int kMaxDatagram = 512;
    static constexpr unsigned kAgeingMs = 1000;
    // Associations one switch keeps at most (each holds a socket): datagrams of further
    // new clients are dropped until old associations expire, so that one link cannot use
    // up the process's descriptors.
    static constexpr size_t kMaxAssociations = 4096;
    // Datagrams an association keeps while its target is looked up; more are dropped.
    static constexpr size_t kMaxWaiting = 16;

    // The port's hooks: create and start a switch for a UDP link, and stop it.
    static std::shared_ptr<CUDPSwitchLink> Start(CMapPort& port);
    static void Stop(CUDPSwitchLink& link);

    // "%s:%u" with the client's dotted address and port.
    static std::string AssociationKey(const std::string& host, unsigned port);
    // Whether a tick count has passed an expiry, wrap-safe for spans under 24 days.
    static bool Expired(uint32_t expiry, uint32_t now) { return static_cast<int32_t>(now - expiry) > 0; }
    // Expiry for the link's Timeout (seconds; negative counts as 0).
    static uint32_t ExpiryAfter(uint32_t now, int32_t timeoutSeconds);

private:
    unsigned m_nPortNumber;
    std::shared_ptr<CUDPSwitchLink> m_pLink;
    std::unique_ptr<CSafeSocket> m_pSwitchSocket;
    std::unordered_map<std::string, std::unique_ptr<CUDPSession>> m_associations;
    int m_nTimer = 0;

    void FromClient();
    void FromTarget(CUDPSessionSocket* socket);
    // Moves an association's expiry to now + the link's Timeout.
    void Prolong(CUDPSession& s);
    void RemoveAll();
};
