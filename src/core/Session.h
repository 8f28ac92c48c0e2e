#pragma once
// CSession: one client connection on a thread of its own. It carries the accepted handle
// from the port's thread to its own, keeps the client's address, and ends itself through
// the session manager when its inactivity deadline passes.
//
// CGeneric2EndSession: the plain relay to a given host and port, byte for byte both ways,
// urgent data included, until either side closes.

#include <string>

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

    int32_t m_nProtocolState = 0;

protected:
    SOCKET m_hAccepted = INVALID_SOCKET;
    std::string m_strClientAddress;

    // Adopts the accepted handle into socket (owned by the caller) with all six events and
    // fills the client address from its peer when still empty. Raises on failure.
    void AdoptClient(CSafeSocket& socket);
    // Puts a condition to the rules through the session manager; raises CRuleException.
    void CheckClientAllowed();
    void CheckTargetAllowed(const std::string& host);
    void Register();
    // Asks the session manager to end this session (posts quit to this thread).
    void Kill();
};

class CGeneric2EndSession : public CSession {
public:
    CGeneric2EndSession() = default;
    CGeneric2EndSession(SOCKET accepted, std::string host, unsigned port)
        : CSession(accepted), m_strHost(std::move(host)), m_nPort(port) {}

    bool InitInstance() override;
    int ExitInstance() override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketClose(CSafeSocket* socket) override;
    void OnSocketOutOfBand(CSafeSocket* socket) override;

    // Bytes per read in each direction, on the handler's stack. Larger reads than a
    // typical segment keep bulk transfers from costing three system calls per 2 KB; the
    // kernel touches only the part a read fills, so idle sessions stay small.
    static constexpr int kRelayBuffer = 65536;

protected:
    CSafeSocket* m_pClientSocket = nullptr;
    CSafeSocket* m_pServerSocket = nullptr;
    std::string m_strHost;
    unsigned m_nPort = 0;

    // One read from one side and its send to the other; flags 0 or MSG_OOB_FLAG.
    void RelayOnce(CSafeSocket* from, CSafeSocket* to, int flags);
    // Reads what from still holds and sends it to to, until a read returns nothing.
    void Drain(CSafeSocket* from, CSafeSocket* to);
};
