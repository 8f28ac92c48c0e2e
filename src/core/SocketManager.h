#pragma once
// CSocketManager: base of every thread object that owns sockets (sessions, servers). It
// receives its sockets' notifications as virtual calls on its own thread, keeps an
// inactivity deadline, and gets the one-second tick as OnTick. An exception that escapes a
// handler ends this thread only.

#include <cstdint>

#include "platform/Thread.h"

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
    virtual void OnTick(uintptr_t, intptr_t) {}

    // Stores both values and starts the deadline; ports call it before the thread starts.
    void SetTimeout(int killOnTimeout, int timeoutSeconds);
    // Deadline = now + Timeout seconds, in wrapping 32-bit milliseconds.
    void ResetDeadline();
    uint32_t Deadline() const { return m_nDeadline; }

    void OnThreadMessage(const ThreadMessage& msg) override;

    int32_t KillOnTimeout = 1;
    int32_t Timeout = 180;

protected:
    uint32_t m_nDeadline = 0;
};
