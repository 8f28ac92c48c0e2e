#pragma once
// CSession: one client connection as a strand of its own. It carries the accepted handle
// from the port's strand to its own, keeps the client's address, and ends itself through
// the session manager when its inactivity deadline passes.
//
// CClientServerSession: the base of every session with one client and (at most) one
// server connection. It owns both sockets, adopts and checks the client, connects to the
// server without waiting, relays both ways once asked to, closes the client gracefully and
// ends once. Protocols fill in the steps before the relay.
//
// CGeneric2EndSession: the plain relay to a given host and port, byte for byte both ways,
// urgent data included, until either side closes.

#include <memory>
#include <string>

#include "core/Relay.h"
#include "core/SafeSocket.h"
#include "core/SessionLog.h"
#include "core/SocketManager.h"

class CSession;

// Starts a session on a strand of its own with the given time-out and gateway: the one way
// a port or a session starts one. A session whose strand cannot start is deleted, which
// closes its accepted handle.
void StartSession(CSession* session, int32_t killOnTimeout, int32_t timeout, CGatewayHost* host);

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

    // What the log and the figures know of this session; its port sets the service.
    CSessionRecord& Record() { return m_record; }
    // Ends the session for the administrator (the console's sessions table); on its strand.
    virtual void EndByAdministrator() { Kill(); }

protected:
    CSessionRecord m_record;
    SOCKET m_hAccepted = INVALID_SOCKET;
    std::string m_strClientAddress;

    // Adopts the accepted handle into socket (owned by the caller), no event selected yet,
    // and fills the client address from its peer when still empty. Raises on failure.
    void AdoptClient(CSafeSocket& socket);
    // Puts the client's address to the rules; raises CRuleException.
    void CheckClientAllowed();
    void CheckTargetAllowed(const std::string& host);
    // False when the client may hold no more sessions: the caller closes and ends.
    bool Register();
    // Asks the session manager to end this session, and ends it in any case (a session
    // that never registered is not known there).
    void Kill();
    // Starts a session that this one made (a data connection, a link), with this one's
    // time-out and gateway. The child lives on its own and may outlive this session.
    void StartChildSession(CSession* child) { StartSession(child, KillOnTimeout, Timeout, m_pHost); }
};

class CClientServerSession : public CSession {
public:
    using CSession::CSession;

    // Adopts and checks the client, registers, then OnClientStart.
    bool InitInstance() override;
    int ExitInstance() override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketSend(CSafeSocket* socket) override;
    void OnSocketOutOfBand(CSafeSocket* socket) override;
    void OnSocketClose(CSafeSocket* socket) override;
    void OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) override;
    // The server's address was refused: the protocol's OnDenied, as for the host itself.
    void OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) override;
    void EndByAdministrator() override;
    // The log's line and the figures for a refused target or URL, the session going on.
    void LogRefusal(const CRuleException& denial) const;

protected:
    std::unique_ptr<CSafeSocket> m_pClientSocket;
    std::unique_ptr<CSafeSocket> m_pServerSocket;
    // Set once the session has asked to end: later notifications are ignored.
    bool m_bEnded = false;
    CRelay m_relay;

    // The protocol's steps. Each may raise CSocketException or CRuleException, which end
    // up in OnFailure and OnDenied.
    // The client's address was refused: the protocol's words to it, if any.
    virtual void OnClientRefused(const CRuleException&) {}
    // The client is in: a greeting, the events to select. False ends the session.
    virtual bool OnClientStart() { return true; }
    // Bytes from the client or the server before the relay runs.
    virtual void OnClientData() {}
    virtual void OnServerData() {}
    virtual void OnServerConnected() {}
    // A failed connection to the server; by default the session ends.
    virtual void OnConnectFailed(const CSocketException&) { End(); }
    // A target the rules refuse, and a socket failure; by default the session ends.
    virtual void OnDenied(const CRuleException&) { End(); }
    virtual void OnFailure(const CSocketException&) { End(); }
    // A connection closed before the relay runs; by default the session ends.
    virtual void OnPeerClosed(CSafeSocket*) { End(); }

    // Puts host to the rules (raises CRuleException), then starts the server connection;
    // OnServerConnected or OnConnectFailed follow, or OnDenied when the address the host
    // leads to is refused.
    void ConnectServer(const std::string& host, unsigned port, bool checkRules = true);
    // Relays both ways from now on; bytes the sockets' line buffers still hold go first.
    // With closeOther clear, the session ends when one side has closed and its last bytes
    // have gone, and the client is closed gracefully as the session ends.
    void StartRelay(bool urgentAsUrgent = true, bool closeOther = true);
    // Ends the session once.
    void End();
    // Sends a text to the client when it can; a failure changes nothing.
    void SendToClientQuietly(const std::string& text);
    // A last reply to the client, sent when it can, and the end of the session.
    void EndWithReply(const std::string& text) {
        SendToClientQuietly(text);
        End();
    }
    // Closes the client connection so that what was sent last still arrives.
    void CloseClient();

    // Runs a protocol step, turning its exceptions into OnDenied and OnFailure.
    template <class F> void Step(F&& step) {
        if (m_bEnded) return;
        try {
            step();
        } catch (const CRuleException& e) {
            NoteDenied(e);
            if (!m_bEnded) OnDenied(e);
        } catch (const CSocketException& e) {
            m_record.SetEnd("error:" + std::to_string(e.GetCode()), CSessionRecord::kFailed);
            if (!m_bEnded) OnFailure(e);
        }
        AccountBytes();
    }
    // A refused target or URL ends the session: its end, the log's line and the figures.
    void NoteDenied(const CRuleException& denial);
    void AccountBytes();

private:
    void AfterRelay(CRelay::Result result);
};

class CGeneric2EndSession : public CClientServerSession {
public:
    CGeneric2EndSession() = default;
    CGeneric2EndSession(SOCKET accepted, std::string host, unsigned port)
        : CClientServerSession(accepted), m_strHost(std::move(host)), m_nPort(port) {}

protected:
    std::string m_strHost;
    unsigned m_nPort = 0;

    bool OnClientStart() override;
    void OnServerConnected() override { StartRelay(); }
};
