#include "core/SafeSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/SocketManager.h"
#include "dialler/RASManager.h"

std::atomic<int32_t> g_nSocketsOption{1};

// ---------------------------------------------------------------------------------------
// CSocketException

std::string CSocketException::TextForCode(int code) {
    switch (code) {
        case 0: return "You should never get this error";
        case 6: return "Invalid handle used in Read/Write file";
        case 8: return "Not enough memory to perform Read/Write file";
        case 1784: return "Invalid user buffer in Read/Write file";
        case 10022: return "Could not connect to remote host";
        case 10050: return "Remote Network Down";
        case 10051: return "Remote Network Unreachable";
        case 10053: return "Timed Out";
        case 10054: return "Connection Reset by Remote Host";
        case 10055: return "Out of buffers";
        case 10060: return "Connection to Remote Host timed out";
        case 10061: return "Connection refused by Remote Host";
        case 10065: return "Host unreachable";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "Socket Error %i", code);
            return buf;
        }
    }
}

CSocketException::CSocketException(int code) : m_nCode(code), m_strText(TextForCode(code)) {}
CSocketException::CSocketException(std::string text) : m_nCode(0), m_strText(std::move(text)) {}

// ---------------------------------------------------------------------------------------
// CSafeSocket

void CSafeSocket::Raise() { throw CSocketException(GetLastError()); }

void CSafeSocket::Create(unsigned port, int type, long events, const char* address) {
    if (!CAsyncSocket::Create(port, type, events, address)) Raise();
}

void CSafeSocket::Listen(int backlog) {
    if (!CAsyncSocket::Listen(backlog)) Raise();
}

SOCKET CSafeSocket::AcceptHandle() {
    SOCKET h = AcceptHandleRaw();
    if (h == INVALID_SOCKET) Raise();
    return h;
}

bool CSafeSocket::Accept(CAsyncSocket& into) {
    if (!CAsyncSocket::Accept(into)) Raise();
    return true;
}

void CSafeSocket::Close() {
    CAsyncSocket::Close();
    m_bConnected = 0;
}

void CSafeSocket::SetBlocking(bool on) {
    if (on) {
        if (!AsyncSelect(0) || !SetFdBlocking(true)) Raise();
    } else {
        if (!AsyncSelect(FD_ALL_EVENTS)) Raise();
    }
}

int CSafeSocket::Connect(const std::string& host, unsigned port, bool dialRequest) {
    CRASManager* dialler = CRASManager::Instance();
    if (dialRequest && dialler && dialler->AutoConnect() && !dialler->IsExcludedSite(host))
        dialler->KickDialler();  // raises when the link cannot be brought up

    uint32_t addr;
    if (!ParseDottedAddress(host.c_str(), addr) && LookupHostAddress(host.c_str(), addr) != 0)
        throw CSocketException("Host name lookup for " + host + " failed");

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    SetBlocking(true);
    int rc;
    do {
        rc = ::connect(m_hSocket, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    int err = rc == 0 ? 0 : errno;
    SetBlocking(false);
    if (err != 0) {
        SetLastError(WsaFromErrno(err));
        Raise();
    }
    m_bConnected = 1;
    return 1;
}

int CSafeSocket::Receive(void* buf, int len, int flags) {
    const int method = g_nSocketsOption.load(std::memory_order_relaxed);
    const bool oob = flags & MSG_OOB_FLAG;
    if (method == 1) {
        int n = CAsyncSocket::Receive(buf, len, flags);
        if (n < 0) {
            if (GetLastError() == WSAEWOULDBLOCK || GetLastError() == WSAEINVAL) return 0;
            Raise();
        }
        m_nBytesReceived += static_cast<uint32_t>(n);
        return n;
    }
    if (method != 0 && method != 2) return 0;

    // Methods 0 and 2 look at the waiting count first, so a read never blocks on an empty
    // socket. Urgent data is not in that count; its read does not block either.
    if (method == 2) m_nWaitLimit = 10u * static_cast<uint32_t>(len) + 10000u;
    int want = len;
    if (!oob) {
        unsigned long waiting = 0;
        if (!BytesWaiting(waiting)) Raise();
        if (waiting == 0) return 0;
        if (method == 2 && waiting < static_cast<unsigned long>(len)) want = static_cast<int>(waiting);
    }
    int n = CAsyncSocket::Receive(buf, want, flags);
    if (n < 0) {
        if (GetLastError() == WSAEWOULDBLOCK || (oob && GetLastError() == WSAEINVAL)) return 0;
        Raise();
    }
    m_nBytesReceived += static_cast<uint32_t>(n);
    // A read in the bounded-wait method renews the event selection.
    if (method == 2) AsyncSelect(FD_ALL_EVENTS);
    return n;
}

int CSafeSocket::SendAll(const char* buf, int len, int sysFlags, int waitMs) {
    int done = 0;
    const uint32_t start = GetTickCount32();
    while (done < len) {
        ssize_t n = ::send(m_hSocket, buf + done, static_cast<size_t>(len - done), sysFlags);
        if (n >= 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            m_nBytesSent += static_cast<uint32_t>(done);
            SetLastError(WsaFromErrno(errno));
            Raise();
        }
        int timeout = -1;
        if (waitMs >= 0) {
            uint32_t spent = GetTickCount32() - start;
            if (spent >= static_cast<uint32_t>(waitMs)) {
                m_nBytesSent += static_cast<uint32_t>(done);
                throw CSocketException(WSAETIMEDOUT);
            }
            timeout = waitMs - static_cast<int>(spent);
        }
        pollfd p{m_hSocket, POLLOUT, 0};
        ::poll(&p, 1, timeout);
    }
    m_nBytesSent += static_cast<uint32_t>(done);
    return done;
}

int CSafeSocket::Send(const void* buf, int len, int flags) {
    const int method = g_nSocketsOption.load(std::memory_order_relaxed);
    if (method < 0 || method > 2) return 0;
    int sysFlags = MSG_NOSIGNAL | ((flags & MSG_OOB_FLAG) ? MSG_OOB : 0);
    if (method == 2) {
        m_nWaitLimit = 10u * static_cast<uint32_t>(len) + 10000u;
        return SendAll(static_cast<const char*>(buf), len, sysFlags, static_cast<int>(m_nWaitLimit));
    }
    // A blocking send: the whole buffer goes, waiting for room as long as it takes. It ends,
    // as a blocking call does, with all six events selected.
    int n = SendAll(static_cast<const char*>(buf), len, sysFlags, -1);
    if (SelectedEvents() != FD_ALL_EVENTS && !AsyncSelect(FD_ALL_EVENTS)) Raise();
    return n;
}

int CSafeSocket::SendNonBlocking(const void* buf, int len, int flags) {
    const int method = g_nSocketsOption.load(std::memory_order_relaxed);
    if (method < 0 || method > 2) return 0;
    const int sysFlags = MSG_NOSIGNAL | MSG_DONTWAIT | ((flags & MSG_OOB_FLAG) ? MSG_OOB : 0);
    ssize_t n;
    do {
        n = ::send(m_hSocket, buf, static_cast<size_t>(len), sysFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN) return 0;
        SetLastError(WsaFromErrno(errno));
        Raise();
    }
    m_nBytesSent += static_cast<uint32_t>(n);
    return static_cast<int>(n);
}

int CSafeSocket::ReceiveLine(std::string& text, char delimiter) {
    text.clear();
    SetBlocking(true);
    int count = 0;
    for (;;) {
        char c;
        ssize_t n = ::recv(m_hSocket, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.push_back(c);
        ++count;
        if (c == delimiter || text.size() >= kMaxLine) break;
    }
    // Leaving blocking mode selects all six events again; a failure here is the only one
    // that raises, a failed receive just ends the line.
    SetBlocking(false);
    m_nBytesReceived += static_cast<uint32_t>(count);
    return count;
}

int CSafeSocket::SendFormat(const char* format, ...) {
    char buf[kFormatBuffer];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof buf) n = static_cast<int>(sizeof buf - 1);
    return Send(buf, n);
}

int CSafeSocket::SendLine(const std::string& text) {
    std::string line = text;
    line += "\r\n";
    return Send(line.data(), static_cast<int>(line.size()));
}

int CSafeSocket::SendText(const std::string& text) {
    return Send(text.data(), static_cast<int>(text.size()));
}

int CSafeSocket::SendText(const char* text) { return SendText(std::string(text)); }

int CSafeSocket::SendChar(char c) { return Send(&c, 1); }

void CSafeSocket::OnAccept(int) {
    if (m_pOwner) m_pOwner->OnSocketAccept(this);
}

void CSafeSocket::OnReceive(int) {
    // The loop reports a stream socket readable only while bytes wait. A datagram socket
    // may hold an empty datagram; it is taken off the queue so that it does not report
    // again, and the owner is not told.
    if (SocketType() == SOCK_TYPE_DGRAM) {
        unsigned long waiting = 0;
        if (!BytesWaiting(waiting)) return;
        if (waiting == 0) {
            char c;
            ::recv(m_hSocket, &c, 1, MSG_DONTWAIT);
            return;
        }
    }
    if (m_pOwner) m_pOwner->OnSocketReceive(this);
}

void CSafeSocket::OnClose(int) {
    if (m_pOwner) m_pOwner->OnSocketClose(this);
}

void CSafeSocket::OnSend(int) {
    if (m_pOwner) m_pOwner->OnSocketSend(this);
}

void CSafeSocket::OnOutOfBandData(int) {
    if (m_pOwner) m_pOwner->OnSocketOutOfBand(this);
}
