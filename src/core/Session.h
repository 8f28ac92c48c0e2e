#pragma once
// CSession: one client connection on a thread of its own. It carries the accepted handle
// from the port's thread to its own, keeps the client's address, and ends itself through
// the session manager when its inactivity deadline passes.
//
// CGeneric2EndSession: the plain relay to a given host and port, byte for byte both ways,
// urgent data included, until either side closes.

#include <string>

#include "core/Relay.h"
#include "core/SafeSocket.h"
#include "core/SocketManager.h"

class CSession : public CSocketManager {
public:
    CSession() = default;
    explicit CSession(SOCKET accepted) : m_hAccepted(accepted) {}
    ~CSession() override;

    bool InitInstance() override { return false; }
    int ExitInstance() override { return 0; }
    void OnTick(uintptr_t wParam, intptr_t lParam) override;

    const std::string& ClientAddress() const { return m_strClientAddress; }
    // The client's address when the port has read it already (it is not asked again).
    void SetClientAddress(std::string address) { m_strClientAddress = std::move(address); }

    int32_t m_nProtocolState = 0;

protected:
    SOCKET m_hAccepted = INVALID_SOCKET;
    std::string m_strClientAddress;

    // Adopts the accepted handle into socket (owned by the caller) with all six events and
    // fills the client address from its peer when still empty. Raises on failure.
    void AdoptClient(CSafeSocket& socket);
    // Puts a condition to the rules through the session manager; raises CRuleException.
    void CheckClientAllowed();
    // The start of every session: adopt the client, put its address to the rules, register.
    void StartClient(CSafeSocket& socket);
    void CheckTargetAllowed(const std::string& host);
    void Register();
    // Asks the session manager to end this session (posts quit to this thread).
    void Kill();
};

// A session with one connection to its client and one to a server, both owned and deleted
// at the thread's end.
class CClientServerSession : public CSession {
public:
    using CSession::CSession;
    int ExitInstance() override;

protected:
    CSafeSocket* m_pClientSocket = nullptr;
    CSafeSocket* m_pServerSocket = nullptr;
    // Set once the session has asked to end: later notifications are ignored.
    bool m_bEnded = false;

    void End();
    // Sends a text to the client when it can; a failure changes nothing.
    void SendToClientQuietly(const std::string& text);
};

class CGeneric2EndSession : public CClientServerSession {
public:
    CGeneric2EndSession() = default;
    CGeneric2EndSession(SOCKET accepted, std::string host, unsigned port)
        : CClientServerSession(accepted), m_strHost(std::move(host)), m_nPort(port) {}

    bool InitInstance() override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketClose(CSafeSocket* socket) override;
    void OnSocketOutOfBand(CSafeSocket* socket) override;
    void OnSocketSend(CSafeSocket* socket) override;

protected:
    std::string m_strHost;
    unsigned m_nPort = 0;
    CRelay m_relay;

    // Ends the session when the relay is over; traffic moves the deadline on.
    void After(CRelay::Result result);
};
