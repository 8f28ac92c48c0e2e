#include "core/SafeSocket.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/SocketManager.h"

std::atomic<int32_t> g_nSocketsOption{1};

CSafeSocket::CSafeSocket(CSocketManager* owner) : m_pOwner(owner) {
    if (m_pOwner) m_pOwner->AttachSocket(this);
}

CSafeSocket::~CSafeSocket() {
    // Bytes still kept go out from the loop; the owner stops counting them now.
    EndBacklog(false);
    if (m_pOwner) m_pOwner->DetachSocket(this);
    m_pOwner = nullptr;
}

void CSafeSocket::Raise() { throw CSocketException(GetLastError()); }

void CSafeSocket::LocalName(std::string& address, unsigned& port) const {
    if (!GetSockName(address, port)) throw CSocketException(GetLastError());
}

void CSafeSocket::PeerName(std::string& address, unsigned& port) const {
    if (!GetPeerName(address, port)) throw CSocketException(GetLastError());
}

void PeerNameOf(SOCKET handle, std::string& address, unsigned& port) {
    if (!PeerAddressOf(handle, address, port)) throw CSocketException(CAsyncSocket::GetLastError());
}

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
    EndBacklog(true);
    m_bConnected = false;
    m_lookup.reset();
    // Callbacks of what went before find their token gone.
    m_pAlive.reset();
    m_strLines.clear();
    m_bDroppingLine = false;
}

std::weak_ptr<int> CSafeSocket::AliveToken() {
    if (!m_pAlive) m_pAlive = std::make_shared<int>(0);
    return m_pAlive;
}

// ---------------------------------------------------------------------------------------
// Connecting

void CSafeSocket::Connect(const std::string& given, unsigned port, bool dialRequest) {
    m_nConnectPort = port;
    CGatewayHost* gateway = m_pOwner ? m_pOwner->Host() : nullptr;
    std::string host = given;
    if (m_nTargetCheck >= 0 && !NormaliseHost(given, host)) {
        ConnectDenied(CRuleException(m_nTargetCheck, given));
        return;
    }
    uint32_t addr;
    if (m_nTargetCheck == CONDITION_TO_HOST && gateway && !gateway->RuleNamesKnown() &&
        ParseDottedAddress(host.c_str(), addr)) {
        // An address the client gave is refused by a denied name that leads there: the
        // names' addresses must be known before it is checked.
        std::weak_ptr<int> alive = AliveToken();
        const bool known = gateway->AwaitRuleNames([this, alive, host, dialRequest] {
            if (!alive.expired()) ConnectChecked(host, dialRequest, true);
        });
        if (!known) return;
    }
    ConnectChecked(host, dialRequest, false);
}

void CSafeSocket::ConnectChecked(const std::string& host, bool dialRequest, bool deferred) {
    CGatewayHost* gateway = m_pOwner ? m_pOwner->Host() : nullptr;
    if (gateway && dialRequest && !gateway->LinkRequestWanted(host)) dialRequest = false;
    uint32_t addr;
    if (!deferred && SocketType() == SOCK_TYPE_DGRAM && !(dialRequest && gateway) &&
        ParseDottedAddress(host.c_str(), addr)) {
        // Nothing to wait for: a datagram socket to an address is connected at once.
        if (m_nTargetCheck >= 0) CheckAddress(addr, false);
        if (!StartConnect(addr, m_nConnectPort)) Raise();
        m_bConnected = true;
        return;
    }
    if (dialRequest && gateway) {
        std::weak_ptr<int> alive = AliveToken();
        gateway->RequestLink(host, [this, alive, host](int code, const std::string& text) {
            if (alive.expired()) return;
            if (code != 0) ConnectFailed(CSocketException(text), false);
            else ResolveAndConnect(host);
        });
        return;
    }
    ResolveAndConnect(host);
}

void CSafeSocket::ResolveAndConnect(const std::string& host) {
    uint32_t addr;
    if (ParseDottedAddress(host.c_str(), addr)) {
        ConnectTo(addr, false);
        return;
    }
    m_lookup = LookupHostAddressAsync(host, [this, host](int err, uint32_t address) {
        m_lookup.reset();
        if (err != 0) ConnectFailed(CSocketException("Host name lookup for " + host + " failed"), false);
        else ConnectTo(address, true);
    });
}

void CSafeSocket::CheckAddress(uint32_t address, bool lookedUp) const {
    const std::string dotted = FormatDottedAddress(address);
    if (IsThisNetwork(address)) throw CRuleException(m_nTargetCheck, dotted);
    CGatewayHost* gateway = m_pOwner ? m_pOwner->Host() : nullptr;
    if (gateway) gateway->CheckDenied(CCondition(m_nTargetCheck, dotted, lookedUp));
}

void CSafeSocket::ConnectTo(uint32_t address, bool lookedUp) {
    if (m_nTargetCheck >= 0) {
        try {
            CheckAddress(address, lookedUp);
        } catch (const CRuleException& e) {
            ConnectDenied(e);
            return;
        }
    }
    if (!StartConnect(address, m_nConnectPort)) {
        ConnectFailed(CSocketException(GetLastError()), true);
        return;
    }
    // A stream socket hears of its connection from the loop; a datagram socket is
    // connected now (this runs only after a lookup, a dial or a wait, never inside Connect).
    if (SocketType() == SOCK_TYPE_DGRAM) OnConnect(0);
}

void CSafeSocket::ConnectFailed(CSocketException failure, bool deferred) {
    if (!deferred) {
        if (m_pOwner) m_pOwner->OnSocketConnect(this, &failure);
        return;
    }
    std::weak_ptr<int> alive = AliveToken();
    PostTask(CurrentThreadId(), [this, alive, failure] {
        if (!alive.expired() && m_pOwner) m_pOwner->OnSocketConnect(this, &failure);
    });
}

void CSafeSocket::ConnectDenied(CRuleException denial) {
    std::weak_ptr<int> alive = AliveToken();
    PostTask(CurrentThreadId(), [this, alive, denial] {
        if (!alive.expired() && m_pOwner) m_pOwner->OnSocketDenied(this, denial);
    });
}

void CSafeSocket::OnConnect(int err) {
    if (err != 0) {
        ConnectFailed(CSocketException(err), false);
        return;
    }
    m_bConnected = true;
    if (m_pOwner) m_pOwner->OnSocketConnect(this, nullptr);
}

// ---------------------------------------------------------------------------------------
// Reading and writing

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

    // Methods 0 and 2 look at the waiting count first. Urgent data is not in that count.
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

int CSafeSocket::Send(const void* buf, int len, int flags) {
    const int method = g_nSocketsOption.load(std::memory_order_relaxed);
    if (method < 0 || method > 2) return 0;
    if (SocketType() == SOCK_TYPE_DGRAM) {
        // A datagram is never kept: one the socket cannot take now is lost, as datagrams are.
        const int n = CAsyncSocket::Send(buf, len, flags);
        if (n < 0) {
            if (GetLastError() == WSAEWOULDBLOCK) return 0;
            Raise();
        }
        m_nBytesSent += static_cast<uint32_t>(n);
        return n;
    }
    const size_t before = Queued();
    if (SendQueued(buf, len, flags) < 0) Raise();
    if (m_pSource && !m_bOverfull && m_pOwner && Queued() > kMaxKept) {
        // Far behind: the owner reads nothing more until this has gone.
        m_bOverfull = true;
        m_pOwner->NoteBacklog(true);
    }
    // The wait limit of the bounded method: ten milliseconds a byte plus ten seconds. The
    // owner checks it on its tick.
    if (method == 2 && Queued() > before) LimitSend(GetTickCount32() + 10u * static_cast<uint32_t>(len) + 10000u);
    m_nBytesSent += static_cast<uint32_t>(len);
    return len;
}

int CSafeSocket::SendNonBlocking(const void* buf, int len, int flags) {
    const int method = g_nSocketsOption.load(std::memory_order_relaxed);
    if (method < 0 || method > 2) return 0;
    // Bytes kept from an earlier send go first: until they have, the socket counts as full.
    if (Queued() > 0) return 0;
    const int n = CAsyncSocket::Send(buf, len, flags);
    if (n < 0) {
        if (GetLastError() == WSAEWOULDBLOCK) return 0;
        Raise();
    }
    m_nBytesSent += static_cast<uint32_t>(n);
    return n;
}

bool CSafeSocket::HasBufferedLine(char delimiter) const {
    if (m_bDroppingLine) return false;
    return m_strLines.size() >= kMaxLine || m_strLines.find(delimiter) != std::string::npos;
}

int CSafeSocket::ReceiveLine(std::string& text, char delimiter) {
    text.clear();
    for (;;) {
        const size_t end = m_strLines.find(delimiter);
        if (m_bDroppingLine) {
            // The rest of a line too long: gone up to its delimiter, then lines start afresh.
            if (end == std::string::npos) {
                m_strLines.clear();
            } else {
                m_strLines.erase(0, end + 1);
                m_bDroppingLine = false;
                continue;
            }
        } else if (end != std::string::npos) {
            text.assign(m_strLines, 0, end + 1);
            m_strLines.erase(0, end + 1);
            return static_cast<int>(end + 1);
        } else if (m_strLines.size() >= kMaxLine) {
            // Never cut into pieces that could each be taken for a line of their own.
            m_strLines.clear();
            m_bDroppingLine = true;
            return kLineTooLong;
        }
        char buf[4096];
        const size_t room = m_bDroppingLine ? sizeof buf : std::min(sizeof buf, kMaxLine - m_strLines.size());
        const int got = Receive(buf, static_cast<int>(room));
        if (got <= 0) return 0;
        m_strLines.append(buf, static_cast<size_t>(got));
    }
}

std::string CSafeSocket::TakeBuffered() {
    std::string out;
    out.swap(m_strLines);
    return out;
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

int CSafeSocket::SendText(const std::string& text) { return Send(text.data(), static_cast<int>(text.size())); }

int CSafeSocket::SendText(const char* text) { return SendText(std::string(text)); }

int CSafeSocket::SendChar(char c) { return Send(&c, 1); }

// ---------------------------------------------------------------------------------------
// Notifications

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
            (void)CAsyncSocket::Receive(&c, 1);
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

void CSafeSocket::OnQueueChanged(bool began) {
    if (!began) {
        EndBacklog(true);
        return;
    }
    if (m_bBacklogged || !m_pOwner) return;
    m_bBacklogged = true;
    if (m_pSource) m_pSource->PauseReading(true);
    else m_pOwner->NoteBacklog(true);
}

void CSafeSocket::SetSource(CSafeSocket* source) {
    // A backlog that began under the old rule ends under it, and begins again under the new.
    const bool backlogged = m_bBacklogged;
    EndBacklog(true);
    m_pSource = source;
    if (backlogged) OnQueueChanged(true);
}

void CSafeSocket::EndBacklog(bool sourceAlive) {
    if (m_bBacklogged && m_pOwner) {
        if (m_pSource) {
            if (sourceAlive) m_pSource->PauseReading(false);
        } else {
            m_pOwner->NoteBacklog(false);
        }
    }
    if (m_bOverfull && m_pOwner) m_pOwner->NoteBacklog(false);
    m_bBacklogged = false;
    m_bOverfull = false;
}
