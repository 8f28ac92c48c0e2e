/*
 * Sends state notifications as single datagrams to the service manager's socket, whose name comes
 * from NOTIFY_SOCKET. CServiceNotifier reads the socket name and watchdog interval once at
 * construction, and sends nothing when there is no socket. It remembers the last status to skip
 * repeats, and paces watchdog pings from the time of the last ping or Ready.
 */
#include "platform/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

std::string NotifySocket() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name) return {};
    std::string s = name;
    // A path or an abstract name; anything else (vsock addresses among them) is not ours.
    if (s.size() < 2 || (s[0] != '/' && s[0] != '@') || s.size() >= sizeof(sockaddr_un::sun_path)) return {};
    return s;
}

bool SendTo(const std::string& socketName, const std::string& state) {
    if (socketName.empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied; the length below counts only the name's bytes, so an abstract name
    // ('@' turned into a leading zero byte) carries no trailing padding.
    std::memcpy(addr.sun_path, socketName.data(), socketName.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ssize_t sent;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    // A failed send, including EAGAIN on the non-blocking socket, gives false and is not retried.
    return sent == static_cast<ssize_t>(state.size());
}

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t WatchdogFromEnvironment() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec) return 0;
    // The watchdog is meant for the process the manager named, when it named one.
    if (const char* pid = std::getenv("WATCHDOG_PID")) {
        char* end = nullptr;
        const long named = std::strtol(pid, &end, 10);
        // WATCHDOG_PID must be a whole decimal number equal to our pid; anything else disables the
        // watchdog.
        if (end == pid || *end != '\0' || named != static_cast<long>(::getpid())) return 0;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    // Text that is not a whole decimal number gives 0, meaning no watchdog.
    return end != usec && *end == '\0' ? value : 0;
}

}  // namespace

bool ServiceNotify(const std::string& state) { return SendTo(NotifySocket(), state); }

// The watchdog interval is read only when a socket exists, so a disabled notifier always reports
// 0.
CServiceNotifier::CServiceNotifier()
    : m_strSocket(NotifySocket()), m_nWatchdogUsec(m_strSocket.empty() ? 0 : WatchdogFromEnvironment()) {}

bool CServiceNotifier::Send(const std::string& state) { return SendTo(m_strSocket, state); }

void CServiceNotifier::Ready(const std::string& status) {
    if (!Enabled()) return;
    m_strStatus = status;
    Send("READY=1\nSTATUS=" + status);
    m_nLastWatchdogUs = NowUs();
}

void CServiceNotifier::Stopping() {
    if (Enabled()) Send("STOPPING=1\nSTATUS=Stopping");
}

void CServiceNotifier::Status(const std::string& status) {
    if (!Enabled() || status == m_strStatus) return;
    m_strStatus = status;
    Send("STATUS=" + status);
}

void CServiceNotifier::Tick() {
    if (!Enabled() || m_nWatchdogUsec == 0) return;
    const int64_t now = NowUs();
    // With WATCHDOG_USEC 30000000, a ping goes out once at least 15 seconds have passed since the
    // last one, however often Tick runs.
    if (now - m_nLastWatchdogUs < static_cast<int64_t>(m_nWatchdogUsec / 2)) return;
    m_nLastWatchdogUs = now;
    Send("WATCHDOG=1");
}
