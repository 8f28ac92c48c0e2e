#pragma once
// CSocketManager: base of every strand that owns sockets (sessions, servers). It receives
// its sockets' notifications as virtual calls on its own strand, keeps an inactivity
// deadline, and gets the one-second tick as OnTick. An exception that escapes a handler
// ends this strand only.
//
// A send that the peer cannot take at once is kept by the socket and goes out as room comes.
// While any socket of a manager holds such bytes, the manager reads nothing more from any of
// its sockets: what a blocking send used to do for its thread, without holding the loop.

#include <cstdint>
#include <vector>

#include "core/GatewayHost.h"
#include "platform/AsyncSocket.h"
#include "platform/SocketException.h"
#include "platform/Thread.h"
#include "rules/Rules.h"

class CSafeSocket;

class CSocketManager : public CWinThread {
public:
    CSocketManager() = default;

    virtual void OnSocketAccept(CSafeSocket*) {}
    virtual void OnSocketReceive(CSafeSocket*) {}
    virtual void OnSocketClose(CSafeSocket*) {}
    virtual void OnSocketOutOfBand(CSafeSocket*) {}
    // The socket can take more data (only while its owner asked with WantWrite).
    virtual void OnSocketSend(CSafeSocket*) {}
    // A connection started with Connect has been made (failure null) or has failed.
    virtual void OnSocketConnect(CSafeSocket*, const CSocketException* /*failure*/) {}
    // A connection started with Connect went to a target that the rules refuse (see
    // CSafeSocket::CheckTargetsAs). By default it is a failed connection (10013).
    virtual void OnSocketDenied(CSafeSocket* socket, const CRuleException& denial);
    static constexpr int kDeniedConnectCode = 10013;
    virtual void OnTick(uintptr_t, intptr_t) {}

    // Stores both values and starts the deadline; ports call it before the strand starts.
    void SetTimeout(int killOnTimeout, int timeoutSeconds);
    // Deadline = now + Timeout seconds, in wrapping 32-bit milliseconds.
    void ResetDeadline();
    uint32_t Deadline() const { return m_nDeadline; }

    // The running gateway, as handed down by the port that made this object.
    void SetHost(CGatewayHost* host) { m_pHost = host; }
    CGatewayHost* Host() const { return m_pHost; }

    void OnThreadMessage(const ThreadMessage& msg) override;

    int32_t KillOnTimeout = 1;
    int32_t Timeout = 180;

    // Socket registration, by the socket class.
    void AttachSocket(CAsyncSocket* socket);
    void DetachSocket(CAsyncSocket* socket);
    // A socket keeps bytes it could not send yet (began) or has sent them all: while any
    // does, none of the owner's sockets reads.
    void NoteBacklog(bool began);

protected:
    uint32_t m_nDeadline = 0;
    CGatewayHost* m_pHost = nullptr;

private:
    std::vector<CAsyncSocket*> m_sockets;
    int m_nBacklogged = 0;
    // Sockets whose bounded send wait has passed are failed on the tick.
    void CheckSendLimits();
};
