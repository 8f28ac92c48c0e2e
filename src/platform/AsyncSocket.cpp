#include "platform/AsyncSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
thread_local int t_lastError = 0;

int Fail(int err) {
    t_lastError = WsaFromErrno(err);
    return t_lastError;
}

int ToSysFlags(int flags) {
    int f = MSG_NOSIGNAL;
    if (flags & MSG_OOB_FLAG) f |= MSG_OOB;
    if (flags & MSG_PEEK_FLAG) f |= MSG_PEEK;
    return f;
}

bool MakeAddress(const char* host, unsigned port, sockaddr_in& sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!host || !*host) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    uint32_t a;
    if (ParseDottedAddress(host, a)) {
        sa.sin_addr.s_addr = a;
        return true;
    }
    int err = LookupHostAddress(host, a);
    if (err != 0) {
        t_lastError = err;
        return false;
    }
    sa.sin_addr.s_addr = a;
    return true;
}
}  // namespace

int WsaFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: case ENFILE: return 10024;
        case EAGAIN: return 10035;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: case EPIPE: return 10054;
        case ENOBUFS: case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        default: return 10000 + err;
    }
}

bool ParseDottedAddress(const char* text, uint32_t& networkOrder) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    networkOrder = a.s_addr;
    return true;
}

std::string FormatDottedAddress(uint32_t networkOrder) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int LookupHostAddress(const char* host, uint32_t& networkOrder) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (res) freeaddrinfo(res);
        switch (rc) {
            case EAI_AGAIN: return 11002;
            case EAI_NODATA: return 11004;
            default: return 11001;
        }
    }
    networkOrder = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

int LookupHostName(uint32_t networkOrder, std::string& name) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = networkOrder;
    char host[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return rc == EAI_AGAIN ? 11002 : 11001;
    name = host;
    return 0;
}

int CAsyncSocket::GetLastError() { return t_lastError; }
void CAsyncSocket::SetLastError(int wsa) { t_lastError = wsa; }

CAsyncSocket::~CAsyncSocket() { CAsyncSocket::Close(); }

bool CAsyncSocket::Create(unsigned port, int type, long events, const char* address) {
    int fd = ::socket(AF_INET, (type == SOCK_TYPE_DGRAM ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK |
                                   SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(errno), false;
    // A stream socket that only connects out is not bound, so the kernel picks its port at
    // connect time and can share it between destinations.
    if (type == SOCK_TYPE_DGRAM || port != 0 || (address && *address)) {
        int one = 1;
        if (type != SOCK_TYPE_DGRAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa;
        if (!MakeAddress(address, port, sa) ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            int err = errno;
            ::close(fd);
            return Fail(err), false;
        }
    }
    m_hSocket = fd;
    fdBlocking_ = false;
    sockType_ = type == SOCK_TYPE_DGRAM ? SOCK_TYPE_DGRAM : SOCK_TYPE_STREAM;
    closeSeen_ = false;
    return AsyncSelect(events);
}

bool CAsyncSocket::Attach(SOCKET handle, long events) {
    if (handle == INVALID_SOCKET) return Fail(EBADF), false;
    m_hSocket = handle;
    closeSeen_ = false;
    int type = SOCK_STREAM;
    socklen_t tl = sizeof type;
    ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &tl);
    sockType_ = type == SOCK_DGRAM ? SOCK_TYPE_DGRAM : SOCK_TYPE_STREAM;
    // The mode is learnt once; from here on it is tracked, not asked for again.
    const int fl = ::fcntl(handle, F_GETFL);
    fdBlocking_ = fl >= 0 && !(fl & O_NONBLOCK);
    return AsyncSelect(events);
}

SOCKET CAsyncSocket::Detach() {
    if (loop_) loop_->Unwatch(m_hSocket, token_);
    watched_ = 0;
    SOCKET h = m_hSocket;
    m_hSocket = INVALID_SOCKET;
    return h;
}

bool CAsyncSocket::UpdateInterest() {
    uint32_t want = 0;
    if (!closeSeen_) {
        if (listening_) {
            if (events_ & FD_ACCEPT) want |= EPOLLIN;
        } else {
            if (events_ & FD_READ) want |= EPOLLIN | EPOLLRDHUP;
            if (events_ & FD_CLOSE) want |= EPOLLRDHUP;
            if (events_ & FD_OOB) want |= EPOLLPRI;
        }
    }
    if (wantWrite_ && !listening_) want |= EPOLLOUT;
    if (want == watched_) return true;
    if (!loop_) loop_ = CEventLoop::Current();
    if (!loop_) {
        // No loop on this thread: the socket is used with blocking calls only.
        watched_ = 0;
        return true;
    }
    int err = loop_->Watch(m_hSocket, this, want, token_);
    if (err != 0) return Fail(err), false;
    watched_ = want;
    return true;
}

bool CAsyncSocket::AsyncSelect(long events) {
    if (m_hSocket == INVALID_SOCKET) return Fail(ENOTSOCK), false;
    events_ = events;
    // Selecting events returns the socket to non-blocking mode.
    if (fdBlocking_ && !SetFdBlocking(false)) return false;
    return UpdateInterest();
}

bool CAsyncSocket::WantWrite(bool on) {
    if (wantWrite_ == on) return true;
    wantWrite_ = on;
    return m_hSocket == INVALID_SOCKET || UpdateInterest();
}

bool CAsyncSocket::SetFdBlocking(bool on) {
    if (on == fdBlocking_) return true;
    int fl = ::fcntl(m_hSocket, F_GETFL);
    if (fl < 0) return Fail(errno), false;
    int want = on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (want != fl && ::fcntl(m_hSocket, F_SETFL, want) < 0) return Fail(errno), false;
    fdBlocking_ = on;
    return true;
}

bool CAsyncSocket::Listen(int backlog) {
    if (::listen(m_hSocket, backlog) != 0) return Fail(errno), false;
    listening_ = true;
    return UpdateInterest();
}

SOCKET CAsyncSocket::AcceptHandleRaw() {
    int fd = ::accept4(m_hSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) Fail(errno);
    return fd;
}

bool CAsyncSocket::Accept(CAsyncSocket& into) {
    SOCKET h = AcceptHandleRaw();
    if (h == INVALID_SOCKET) return false;
    return into.Attach(h, FD_ALL_EVENTS);
}

void CAsyncSocket::Close() {
    if (m_hSocket == INVALID_SOCKET) return;
    if (loop_) loop_->Unwatch(m_hSocket, token_);
    watched_ = 0;
    ::close(m_hSocket);
    m_hSocket = INVALID_SOCKET;
    listening_ = false;
}

int CAsyncSocket::Receive(void* buf, int len, int flags) {
    ssize_t n = ::recv(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags));
    if (n < 0) return Fail(errno), -1;
    return static_cast<int>(n);
}

int CAsyncSocket::Send(const void* buf, int len, int flags) {
    ssize_t n = ::send(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags));
    if (n < 0) return Fail(errno), -1;
    return static_cast<int>(n);
}

int CAsyncSocket::ReceiveFrom(void* buf, int len, std::string& address, unsigned& port, int flags) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ssize_t n = ::recvfrom(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags),
                           reinterpret_cast<sockaddr*>(&sa), &sl);
    if (n < 0) return Fail(errno), -1;
    address = FormatDottedAddress(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
    return static_cast<int>(n);
}

int CAsyncSocket::SendTo(const void* buf, int len, unsigned port, const char* host, int flags) {
    sockaddr_in sa;
    if (!MakeAddress(host, port, sa)) return -1;
    ssize_t n = ::sendto(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags),
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n < 0) return Fail(errno), -1;
    return static_cast<int>(n);
}

bool CAsyncSocket::GetPeerName(std::string& address, unsigned& port) const {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    if (::getpeername(m_hSocket, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return Fail(errno), false;
    address = FormatDottedAddress(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
    return true;
}

bool CAsyncSocket::GetSockName(std::string& address, unsigned& port) const {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    if (::getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return Fail(errno), false;
    address = FormatDottedAddress(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
    return true;
}

int CAsyncSocket::WaitReadable(int ms) const {
    pollfd p{m_hSocket, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Fail(errno), -1;
    return rc > 0 ? 1 : 0;
}

bool CAsyncSocket::BytesWaiting(unsigned long& count) const {
    int n = 0;
    if (::ioctl(m_hSocket, FIONREAD, &n) != 0) return Fail(errno), false;
    count = static_cast<unsigned long>(n);
    return true;
}

void CAsyncSocket::OnLoopEvent(uint32_t ev) {
    // Each handler may close this socket; stop as soon as it did.
    if ((ev & EPOLLPRI) && (events_ & FD_OOB)) {
        OnOutOfBandData(0);
        if (m_hSocket == INVALID_SOCKET) return;
    }
    if (listening_) {
        if ((ev & EPOLLIN) && (events_ & FD_ACCEPT)) OnAccept(0);
        return;
    }
    if (wantWrite_ && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        // A failed connection is reported here too: the writer's send then raises.
        OnSend(0);
        if (m_hSocket == INVALID_SOCKET) return;
        if (closeSeen_ && (ev & (EPOLLERR | EPOLLHUP)) && wantWrite_) {
            // After the close was notified, a hang-up is reported on every wait; the
            // writer had its chance, so it is not asked again.
            WantWrite(false);
            return;
        }
    }
    if (closeSeen_) return;
    if (sockType_ == SOCK_TYPE_DGRAM) {
        // A datagram socket has no end: an error queued on it (an ICMP "port unreachable"
        // on a connected socket) is taken off, so that reading goes on with the next one.
        if (ev & EPOLLERR) {
            int err = 0;
            socklen_t sl = sizeof err;
            ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &err, &sl);
        }
        if ((ev & EPOLLIN) && (events_ & FD_READ)) OnReceive(0);
        return;
    }
    const bool ended = ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    if (!ended) {
        if ((ev & EPOLLIN) && (events_ & FD_READ)) OnReceive(0);
        return;
    }
    // The peer has closed (or the connection failed). Data still queued is offered first
    // while reads are selected; the loop reports the end again until it has been read.
    unsigned long waiting = 0;
    if ((events_ & FD_READ) && !(ev & EPOLLERR) && BytesWaiting(waiting) && waiting > 0) {
        OnReceive(0);
        return;
    }
    closeSeen_ = true;
    UpdateInterest();
    if (events_ & FD_CLOSE) {
        int err = 0;
        if (ev & EPOLLERR) {
            socklen_t sl = sizeof err;
            ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &err, &sl);
            err = WsaFromErrno(err);
        }
        OnClose(err);
    }
}
