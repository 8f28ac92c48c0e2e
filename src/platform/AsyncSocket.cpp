#include "platform/AsyncSocket.h"

#include "platform/Acceptor.h"
#include "platform/LingeringClose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    if (flags & MSG_MORE_FLAG) f |= MSG_MORE;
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
    if (!ParseDottedAddress(host, a)) {
        t_lastError = WSAHOST_NOT_FOUND;  // not an address; names are looked up before they come here
        return false;
    }
    sa.sin_addr.s_addr = a;
    return true;
}

}  // namespace

bool ParseDottedAddress(const char* text, uint32_t& networkOrder) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    networkOrder = a.s_addr;
    return true;
}

std::string FormatDottedAddress(uint32_t networkOrder) {
    // Written by hand: the library's formatter goes through printf, and every accepted
    // connection and every datagram of the DNS server formats its sender.
    char buf[INET_ADDRSTRLEN];
    char* p = buf;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&networkOrder);
    for (int i = 0; i < 4; ++i) {
        unsigned v = bytes[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        if (i < 3) *p++ = '.';
    }
    return std::string(buf, p);
}

bool PeerAddressOf(SOCKET handle, std::string& address) {
    unsigned port;
    return PeerAddressOf(handle, address, port);
}

bool PeerAddressOf(SOCKET handle, std::string& address, unsigned& port) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return Fail(errno), false;
    address = FormatDottedAddress(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
    return true;
}

void CloseHandle(SOCKET handle) {
    if (handle != INVALID_SOCKET) ::close(handle);
}

int CAsyncSocket::GetLastError() { return t_lastError; }
void CAsyncSocket::SetLastError(int wsa) { t_lastError = wsa; }

CAsyncSocket::~CAsyncSocket() { Release(false); }

bool CAsyncSocket::Create(unsigned port, int type, long events, const char* address) {
    int fd = ::socket(AF_INET, (type == SOCK_TYPE_DGRAM ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK |
                                   SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(errno), false;
    // A stream socket that only connects out is not bound, so the kernel picks its port at
    // connect time and can share it between destinations.
    if (type == SOCK_TYPE_DGRAM || port != 0 || (address && *address)) {
        int one = 1;
        if (type != SOCK_TYPE_DGRAM && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            const int err = errno;
            ::close(fd);
            return Fail(err), false;
        }
        sockaddr_in sa;
        if (!MakeAddress(address, port, sa)) {
            ::close(fd);
            return false;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            const int err = errno;
            ::close(fd);
            return Fail(err), false;
        }
    }
    m_hSocket = fd;
    m_bFdBlocking = false;
    m_nSockType = type == SOCK_TYPE_DGRAM ? SOCK_TYPE_DGRAM : SOCK_TYPE_STREAM;
    ForgetStream();
    m_bUnused = m_nSockType == SOCK_TYPE_STREAM;
    return AsyncSelect(events);
}

void CAsyncSocket::ForgetStream() {
    m_bCloseSeen = false;
    m_bPeerClosed = false;
    m_bEndRead = false;
    m_bShortReadEnds = false;
    m_bUrgentSeen = false;
}

bool CAsyncSocket::Attach(SOCKET handle, long events) {
    if (handle == INVALID_SOCKET) return Fail(EBADF), false;
    m_hSocket = handle;
    ForgetStream();
    m_bUnused = false;
    int type = SOCK_STREAM;
    socklen_t tl = sizeof type;
    if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) {
        m_hSocket = INVALID_SOCKET;
        return Fail(errno), false;
    }
    m_nSockType = type == SOCK_DGRAM ? SOCK_TYPE_DGRAM : SOCK_TYPE_STREAM;
    // The mode is learnt once; from here on it is tracked, not asked for again.
    const int fl = ::fcntl(handle, F_GETFL);
    m_bFdBlocking = fl >= 0 && !(fl & O_NONBLOCK);
    return AsyncSelect(events);
}

void CAsyncSocket::AttachAccepted(SOCKET handle) {
    m_hSocket = handle;
    ForgetStream();
    m_bUnused = false;
    m_nSockType = SOCK_TYPE_STREAM;
    m_bFdBlocking = false;
    m_nEvents = 0;
}

SOCKET CAsyncSocket::Detach() {
    // Sockets have loop affinity: every call comes on the loop that watches them.
    TV_ASSERT_ON_LOOP(m_pLoop);
    if (m_pLoop) m_pLoop->Unwatch(m_hSocket, m_nToken);
    m_nWatched = 0;
    m_bInterestLags = false;
    SOCKET h = m_hSocket;
    m_hSocket = INVALID_SOCKET;
    m_strOutbox.clear();
    m_nOutboxSent = 0;
    return h;
}

bool CAsyncSocket::UpdateInterest(bool lazy) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    m_bInterestLags = false;
    if (m_hSocket == INVALID_SOCKET) return true;
    uint32_t want = 0;
    if (m_bUnused) return true;
    if (!m_bCloseSeen && m_nReadPauses == 0 && !m_bConnecting) {
        if (m_bListening) {
            if (m_nEvents & FD_ACCEPT) want |= kLoopRead;
        } else {
            if (m_nEvents & FD_READ) want |= kLoopRead | kLoopPeerClosed;
            if (m_nEvents & FD_CLOSE) want |= kLoopPeerClosed;
            if (m_nEvents & FD_OOB) want |= kLoopUrgent;
        }
    }
    if (!m_bListening && (m_bWantWrite || m_bConnecting || Queued() > 0)) want |= kLoopWrite;
    if (want == m_nWatched) return true;
    // Read, urgent and close notifications may stop late: one that comes meanwhile is
    // dropped, and the poller told then.
    constexpr uint32_t kReadSide = kLoopRead | kLoopUrgent | kLoopPeerClosed;
    if (lazy && m_nToken != 0 && (want & ~m_nWatched) == 0 && (m_nWatched & ~want & ~kReadSide) == 0) {
        m_bInterestLags = true;
        return true;
    }
    if (!m_pLoop) m_pLoop = CEventLoop::Current();
    if (!m_pLoop) {
        // No loop on this thread: the socket is used with direct calls only.
        m_nWatched = 0;
        return true;
    }
    int err = m_pLoop->Watch(m_hSocket, this, want, m_nToken);
    if (err != 0) return Fail(err), false;
    m_nWatched = want;
    return true;
}

bool CAsyncSocket::AsyncSelect(long events) {
    if (m_hSocket == INVALID_SOCKET) return Fail(ENOTSOCK), false;
    m_nEvents = events;
    // Selecting events returns the socket to non-blocking mode.
    if (m_bFdBlocking && !SetFdBlocking(false)) return false;
    return UpdateInterest();
}

bool CAsyncSocket::SetNoDelay(bool on) {
    const int v = on ? 1 : 0;
    if (::setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return Fail(errno), false;
    return true;
}

bool CAsyncSocket::AsyncSelectLazily(long events) {
    if (m_hSocket == INVALID_SOCKET) return Fail(ENOTSOCK), false;
    if (m_bFdBlocking) return AsyncSelect(events);
    m_nEvents = events;
    return UpdateInterest(true);
}

bool CAsyncSocket::WantWrite(bool on) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    if (m_bWantWrite == on) return true;
    m_bWantWrite = on;
    return UpdateInterest();
}

bool CAsyncSocket::PauseReading(bool on) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    const bool was = m_nReadPauses > 0;
    if (on) ++m_nReadPauses;
    else if (m_nReadPauses > 0) --m_nReadPauses;
    return was == (m_nReadPauses > 0) || UpdateInterest();
}

bool CAsyncSocket::SetFdBlocking(bool on) {
    if (on == m_bFdBlocking) return true;
    int fl = ::fcntl(m_hSocket, F_GETFL);
    if (fl < 0) return Fail(errno), false;
    int want = on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (want != fl && ::fcntl(m_hSocket, F_SETFL, want) < 0) return Fail(errno), false;
    m_bFdBlocking = on;
    return true;
}

bool CAsyncSocket::Listen(int backlog) {
    if (::listen(m_hSocket, backlog) != 0) return Fail(errno), false;
    m_bListening = true;
    m_bUnused = false;
    return UpdateInterest();
}

SOCKET CAsyncSocket::AcceptHandleRaw() {
    TV_ASSERT_ON_LOOP(m_pLoop);
    int fd;
    do {
        fd = ::accept4(m_hSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(errno);
    return fd;
}

bool CAsyncSocket::AcceptOnEveryLoop(std::function<void(SOCKET, uint32_t)> accepted) {
    StopAcceptingOnLoops();
    if (m_hSocket == INVALID_SOCKET) return Fail(ENOTSOCK), false;
    int err = 0;
    m_pGroup = CListenGroup::Start(m_hSocket, std::move(accepted), err);
    return m_pGroup ? true : (Fail(err), false);
}

void CAsyncSocket::StopAcceptingOnLoops() {
    if (auto group = std::move(m_pGroup)) group->Stop();
}

bool CAsyncSocket::Accept(CAsyncSocket& into) {
    SOCKET h = AcceptHandleRaw();
    if (h == INVALID_SOCKET) return false;
    if (into.Attach(h, FD_ALL_EVENTS)) return true;
    ::close(h);
    return false;
}

void CAsyncSocket::Release(bool graceful) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    StopAcceptingOnLoops();
    if (m_hSocket == INVALID_SOCKET) return;
    const bool lingers = m_nSockType == SOCK_TYPE_STREAM && Queued() > 0 && !m_bCloseSeen;
    // Closing the descriptor takes it out of the poller; only one that lingers on the
    // loop (and is watched again there) is taken out first.
    if (m_pLoop) m_pLoop->Unwatch(lingers ? m_hSocket : INVALID_SOCKET, m_nToken);
    m_nWatched = 0;
    m_bInterestLags = false;
    const int fd = m_hSocket;
    m_hSocket = INVALID_SOCKET;
    m_bListening = false;
    m_bConnecting = false;
    std::string rest;
    if (m_nOutboxSent < m_strOutbox.size()) rest = m_strOutbox.substr(m_nOutboxSent);
    m_strOutbox.clear();
    m_nOutboxSent = 0;
    CEventLoop* loop = m_pLoop ? m_pLoop : CEventLoop::Current();
    if (loop && m_nSockType == SOCK_TYPE_STREAM && !rest.empty() && !m_bCloseSeen) {
        LingerAndClose(loop, fd, std::move(rest), graceful);
        return;
    }
    CloseStream(fd, graceful && m_nSockType == SOCK_TYPE_STREAM);
}

void CAsyncSocket::Close() { Release(false); }

void CAsyncSocket::CloseGracefully() { Release(true); }

int CAsyncSocket::Receive(void* buf, int len, int flags) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    const bool stream = m_nSockType == SOCK_TYPE_STREAM;
    const bool oob = flags & MSG_OOB_FLAG;
    // Past the end of a stream nothing more can come: the read is not made.
    if (m_bEndRead && stream && !oob && m_hSocket != INVALID_SOCKET) return 0;
    if (oob) {
        m_bUrgentSeen = true;
        m_bShortReadEnds = false;
    }
    ssize_t n;
    do {
        n = ::recv(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags) | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno), -1;
    if (stream && !oob && len > 0 && (n == 0 || (m_bShortReadEnds && n < len))) m_bEndRead = true;
    return static_cast<int>(n);
}

int CAsyncSocket::Send(const void* buf, int len, int flags) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    ssize_t n;
    do {
        n = ::send(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags) | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno), -1;
    return static_cast<int>(n);
}

int CAsyncSocket::SendQueued(const void* buf, int len, int flags) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    if (m_hSocket == INVALID_SOCKET) return Fail(ENOTSOCK), -1;
    if (len <= 0) return 0;
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    if (Queued() == 0 && !m_bConnecting) {
        const int n = CAsyncSocket::Send(p, len, flags);
        if (n < 0) {
            if (t_lastError != WSAEWOULDBLOCK) return -1;
        } else {
            done = static_cast<size_t>(n);
        }
        if (done == static_cast<size_t>(len)) return len;
    }
    const bool began = Queued() == 0;
    if (began) {
        m_strOutbox.clear();
        m_nOutboxSent = 0;
    }
    m_strOutbox.append(p + done, static_cast<size_t>(len) - done);
    if (!UpdateInterest()) return -1;
    if (began) OnQueueChanged(true);
    return len;
}

bool CAsyncSocket::FlushQueue() {
    while (m_nOutboxSent < m_strOutbox.size()) {
        ssize_t n = ::send(m_hSocket, m_strOutbox.data() + m_nOutboxSent, m_strOutbox.size() - m_nOutboxSent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_nOutboxSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
    m_strOutbox.clear();
    m_strOutbox.shrink_to_fit();
    m_nOutboxSent = 0;
    UpdateInterest();
    OnQueueChanged(false);
    return true;
}

void CAsyncSocket::LimitSend(uint32_t deadline) {
    // The earliest limit of the bytes kept holds.
    if (!m_bSendLimited || static_cast<int32_t>(deadline - m_nSendDeadline) < 0) m_nSendDeadline = deadline;
    m_bSendLimited = true;
}

void CAsyncSocket::CheckSendLimit(uint32_t now) {
    if (!m_bSendLimited) return;
    if (Queued() == 0) {
        m_bSendLimited = false;
        return;
    }
    if (static_cast<int32_t>(now - m_nSendDeadline) >= 0) {
        m_bSendLimited = false;
        AbortQueued(WSAETIMEDOUT);
    }
}

bool CAsyncSocket::StartConnect(uint32_t addressNetworkOrder, unsigned port) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addressNetworkOrder;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    m_nConnectAddress = addressNetworkOrder;
    int rc;
    do {
        rc = ::connect(m_hSocket, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (m_nSockType == SOCK_TYPE_DGRAM) return rc == 0 ? true : (Fail(errno), false);
    if (rc != 0 && errno != EINPROGRESS) return Fail(errno), false;
    // Even a connection made at once is reported through the loop, so that the caller
    // sees one way of completion.
    m_bConnecting = true;
    m_bUnused = false;
    return UpdateInterest();
}

void CAsyncSocket::AbortQueued(int wsaCode) {
    // A failed send of queued bytes ends the connection: what is queued is dropped and
    // the owner hears of it as the connection's close, with the error.
    m_strOutbox.clear();
    m_nOutboxSent = 0;
    if (m_bCloseSeen) return;
    m_bCloseSeen = true;
    UpdateInterest();
    OnQueueChanged(false);
    if (m_hSocket != INVALID_SOCKET) OnClose(wsaCode);
}

int CAsyncSocket::ReceiveFrom(void* buf, int len, std::string& address, unsigned& port, int flags) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ssize_t n = ::recvfrom(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags) | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sa), &sl);
    if (n < 0) return Fail(errno), -1;
    address = FormatDottedAddress(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
    return static_cast<int>(n);
}

int CAsyncSocket::SendTo(const void* buf, int len, unsigned port, const char* host, int flags) {
    sockaddr_in sa;
    if (!MakeAddress(host, port, sa)) return -1;
    return SendTo(buf, len, sa.sin_addr.s_addr, port, flags);
}

int CAsyncSocket::SendTo(const void* buf, int len, uint32_t addressNetworkOrder, unsigned port, int flags) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addressNetworkOrder;
    ssize_t n = ::sendto(m_hSocket, buf, static_cast<size_t>(len), ToSysFlags(flags) | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n < 0) return Fail(errno), -1;
    return static_cast<int>(n);
}

int CAsyncSocket::ReceiveBatch(DatagramSlot* slots, int count) {
    constexpr int kMax = 64;
    count = std::min(count, kMax);
    if (count <= 0) return 0;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    sockaddr_in from[kMax];
    for (int i = 0; i < count; ++i) {
        iov[i] = {slots[i].data, slots[i].capacity};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = ::recvmmsg(m_hSocket, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n < 0) return Fail(errno), -1;
    for (int i = 0; i < n; ++i) {
        slots[i].length = msgs[i].msg_len;
        slots[i].address = from[i].sin_addr.s_addr;
        slots[i].port = ntohs(from[i].sin_port);
    }
    return n;
}

int CAsyncSocket::SendBatch(const OutgoingDatagram* datagrams, int count) {
    constexpr int kMax = 64;
    int taken = 0;
    while (taken < count) {
        const int n = std::min(count - taken, kMax);
        mmsghdr msgs[kMax];
        iovec iov[kMax];
        sockaddr_in to[kMax];
        for (int i = 0; i < n; ++i) {
            const OutgoingDatagram& d = datagrams[taken + i];
            iov[i] = {const_cast<void*>(d.data), d.length};
            to[i] = {};
            to[i].sin_family = AF_INET;
            to[i].sin_port = htons(static_cast<uint16_t>(d.port));
            to[i].sin_addr.s_addr = d.address;
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to[i];
            msgs[i].msg_hdr.msg_namelen = sizeof to[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int k = ::sendmmsg(m_hSocket, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) taken += k;
        else if (k < 0 && errno == EINTR) continue;
        else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        else ++taken;   // the first one failed: it alone is lost
    }
    return taken;
}

bool CAsyncSocket::CreateSharedDatagram(unsigned port, size_t members, long events) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(errno), false;
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((members > 1 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(err), false;
    }
    if (members > 1) {
        // The program sees the payload: A = hash(first 16 bits) % members, the bits mixed (a
        // Fibonacci hash) so that a sender that picks them with a pattern (every other one,
        // say) is still spread evenly. A datagram too short gives 0; an index past the
        // sockets bound so far leaves the choice to the kernel's own hash. Without the
        // program (an old kernel) the kernel's hash spreads by sender address and port.
        sock_filter code[] = {
            {BPF_LD | BPF_H | BPF_ABS, 0, 0, 0},
            {BPF_ALU | BPF_MUL | BPF_K, 0, 0, 0x9E3779B1u},
            {BPF_ALU | BPF_RSH | BPF_K, 0, 0, 16},
            {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(members)},
            {BPF_RET | BPF_A, 0, 0, 0},
        };
        sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
    }
    if (Attach(fd, events)) return true;
    ::close(fd);
    return false;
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

bool CAsyncSocket::BytesWaiting(unsigned long& count) const {
    int n = 0;
    if (::ioctl(m_hSocket, FIONREAD, &n) != 0) return Fail(errno), false;
    count = static_cast<unsigned long>(n);
    return true;
}

void CAsyncSocket::OnLoopEvent(uint32_t ev) {
    TV_ASSERT_ON_LOOP(m_pLoop);
    if (m_bInterestLags) {
        // Notifications were stopped without telling the poller: it is told now, and
        // what is no longer wanted is dropped (a socket out of the poller hears nothing).
        UpdateInterest();
        ev &= m_nWatched ? (m_nWatched | kLoopError | kLoopHangUp) : 0;
        if (ev == 0) return;
    }
    if (m_bConnecting) {
        if (!(ev & (kLoopWrite | kLoopError | kLoopHangUp))) return;
        // Writable without an error or hang-up means connected; only a failure needs the
        // socket asked for its reason.
        int err = 0;
        if (ev & (kLoopError | kLoopHangUp)) {
            socklen_t sl = sizeof err;
            if (::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &err, &sl) != 0) err = errno;
        }
        m_bConnecting = false;
        if (err == 0) {
            UpdateInterest();
            // Bytes queued while the connection was being made go now.
            if (Queued() > 0 && !FlushQueue()) err = errno;
        }
        OnConnect(WsaFromErrno(err));
        return;
    }
    if (ev & kLoopUrgent) m_bUrgentSeen = true;
    // Each handler may close this socket; stop as soon as it did.
    if ((ev & kLoopUrgent) && (m_nEvents & FD_OOB) && m_nReadPauses == 0) {
        OnOutOfBandData(0);
        if (m_hSocket == INVALID_SOCKET) return;
    }
    if (m_bListening) {
        if ((ev & kLoopRead) && (m_nEvents & FD_ACCEPT)) OnAccept(0);
        return;
    }
    if (ev & (kLoopWrite | kLoopError | kLoopHangUp)) {
        if (Queued() > 0) {
            if (!FlushQueue()) {
                AbortQueued(WsaFromErrno(errno));
                return;
            }
            if (m_hSocket == INVALID_SOCKET) return;
        }
        if (m_bWantWrite) {
            // A failed connection is reported here too: the writer's send then raises.
            OnSend(0);
            if (m_hSocket == INVALID_SOCKET) return;
            if (m_bCloseSeen && (ev & (kLoopError | kLoopHangUp)) && m_bWantWrite) {
                // After the close was notified, a hang-up is reported on every wait; the
                // writer had its chance, so it is not asked again.
                WantWrite(false);
                return;
            }
        }
    }
    if (m_bCloseSeen || m_nReadPauses > 0) return;
    if (m_nSockType == SOCK_TYPE_DGRAM) {
        // A datagram socket has no end: an error queued on it (an ICMP "port unreachable"
        // on a connected socket) is taken off, so that reading goes on with the next one.
        if (ev & kLoopError) {
            int err = 0;
            socklen_t sl = sizeof err;
            (void)::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &err, &sl);
        }
        if ((ev & kLoopRead) && (m_nEvents & FD_READ)) OnReceive(0);
        return;
    }
    const bool ended = ev & (kLoopPeerClosed | kLoopHangUp | kLoopError);
    if (!ended) {
        if ((ev & kLoopRead) && (m_nEvents & FD_READ)) OnReceive(0);
        return;
    }
    // The peer has closed (or the connection failed). Data still queued is offered first
    // while reads are selected; the loop reports the end again until it has been read.
    m_bPeerClosed = true;
    // The peer's end is in, so everything before it is too; a read then stops short only
    // at an urgent mark, which the poller reports while urgent data is watched. Without
    // one, a short read has reached the end and the read that would find it is saved.
    m_bShortReadEnds = (ev & kLoopPeerClosed) && !(ev & kLoopError) && (m_nWatched & kLoopUrgent) && !m_bUrgentSeen;
    unsigned long waiting = 0;
    if ((m_nEvents & FD_READ) && !(ev & kLoopError) && !m_bEndRead && BytesWaiting(waiting)) {
        if (waiting == 0) {
            // Nothing is left before the peer's end, unless an urgent mark stops the count
            // (it counts only up to the mark): without one, no read is needed to find the end.
            if (m_bShortReadEnds) m_bEndRead = true;
        } else {
            CEventLoop* loop = m_pLoop;
            const uint64_t token = m_nToken;
            OnReceive(0);
            // An owner that read up to the end hears of the close now rather than on the
            // next wait. The handler may have closed or destroyed this socket: its token tells.
            if (!loop || !loop->StillWatched(token) || !m_bEndRead || m_bCloseSeen || m_nReadPauses > 0) return;
        }
    }
    if (!(m_nEvents & (FD_READ | FD_CLOSE))) {
        // Nobody listens for the end: it is not reported again and again.
        m_bCloseSeen = true;
        UpdateInterest();
        return;
    }
    m_bCloseSeen = true;
    if (m_nEvents & FD_CLOSE) {
        int err = 0;
        if (ev & kLoopError) {
            socklen_t sl = sizeof err;
            (void)::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &err, &sl);
            err = WsaFromErrno(err);
        }
        CEventLoop* loop = m_pLoop;
        const uint64_t token = m_nToken;
        OnClose(err);
        // The interest is dropped after the handler, which mostly closes the socket and so
        // saves the change; it may also have destroyed it, which its token tells.
        if (!loop || !loop->StillWatched(token)) return;
    }
    UpdateInterest();
}
