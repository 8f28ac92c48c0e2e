#pragma once
// Talks to the service manager that started this program (systemd's Type=notify): one
// datagram per state change to the socket named in $NOTIFY_SOCKET ("READY=1",
// "STOPPING=1", "STATUS=...", "WATCHDOG=1"). A name starting with '@' is an abstract
// socket. Without $NOTIFY_SOCKET every call does nothing. Sends never block: the socket is
// non-blocking, and a datagram the manager cannot take at once is dropped.

#include <cstdint>
#include <string>

// Sends one notification ("READY=1\nSTATUS=..."); false when there is no socket to send
// to or the send failed.
bool ServiceNotify(const std::string& state);

// The program's link to its service manager, read from the environment once.
class CServiceNotifier {
public:
    CServiceNotifier();

    // Whether a service manager listens.
    bool Enabled() const { return !m_strSocket.empty(); }
    // READY=1 with a first status line.
    void Ready(const std::string& status);
    void Stopping();
    // STATUS=status, sent only when it differs from the last one.
    void Status(const std::string& status);
    // WATCHDOG=1 when the service manager asked for a watchdog (WATCHDOG_USEC, and
    // WATCHDOG_PID naming this process or absent) and half its interval has passed.
    void Tick();
    // The watchdog interval asked for, in microseconds; 0 for none.
    uint64_t WatchdogUsec() const { return m_nWatchdogUsec; }

private:
    bool Send(const std::string& state);

    std::string m_strSocket;
    std::string m_strStatus;
    uint64_t m_nWatchdogUsec = 0;
    int64_t m_nLastWatchdogUs = 0;
};
