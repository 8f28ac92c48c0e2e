#pragma once
// The platform socket object: one non-blocking fd registered with the loop of the thread
// that created or adopted it, with the six selectable events delivered as virtual calls.
//
// Delivery is level-triggered: read and accept notify again while data or connections
// wait; urgent data notifies OnOutOfBandData; the peer's close notifies OnClose
// exactly once, after which the fd leaves the loop so that end of stream never spins.
// Errors are reported as Windows Sockets numbers through GetLastError().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Thread.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Event mask bits.
constexpr long FD_READ = 1;
constexpr long FD_WRITE = 2;
constexpr long FD_OOB = 4;
constexpr long FD_ACCEPT = 8;
constexpr long FD_CONNECT = 16;
constexpr long FD_CLOSE = 32;
constexpr long FD_ALL_EVENTS = 63;

constexpr int SOCK_TYPE_STREAM = 1;
constexpr int SOCK_TYPE_DGRAM = 2;
constexpr int MSG_OOB_FLAG = 1;
// More bytes, or the close, follow at once: the kernel may hold a short send back to go
// out with them in one segment.
constexpr int MSG_MORE_FLAG = 4;

// Windows Sockets error numbers that the gateway reports.
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINVAL = 10022;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMFILE = 10024;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEACCES = 10013;
// Lookup errors.
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_DATA = 11004;

// Translates an errno value into its Windows Sockets number.
int WsaFromErrno(int err);

class CListenGroup;

class CAsyncSocket : public CLoopHandler {
public:
    CAsyncSocket() = default;
    ~CAsyncSocket() override;
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // The Windows Sockets number of the calling thread's last failure.
    static int GetLastError();
    static void SetLastError(int wsa);

    // Creates (and, with a port or address, binds) a socket; type 1 stream, 2 datagram.
    // The address must be dotted (no lookup happens here).
    bool Create(unsigned port = 0, int type = SOCK_TYPE_STREAM, long events = FD_ALL_EVENTS,
                const char* address = nullptr);
    // Adopts a handle on the calling strand.
    bool Attach(SOCKET handle, long events = FD_ALL_EVENTS);
    // Adopts a connected stream handle from accept (already non-blocking): nothing needs
    // asking, and no event is selected yet.
    void AttachAccepted(SOCKET handle);
    SOCKET Detach();
    bool AsyncSelect(long events = FD_ALL_EVENTS);
    // As AsyncSelect, for a socket whose peer is waiting for an answer and sends nothing
    // meanwhile: when the change only stops notifications, the poller is told on the next
    // one that comes, if any, and an AsyncSelect that restores them costs nothing.
    bool AsyncSelectLazily(long events);
    long SelectedEvents() const { return m_nEvents; }
    bool Listen(int backlog = 5);
    // Has every loop thread of the pool accept from this listening socket (selected for no
    // event itself); accepted runs on the loop that took a connection, with the handle and
    // the peer's address (network order). Ended by StopAcceptingOnLoops or Close.
    bool AcceptOnEveryLoop(std::function<void(SOCKET, uint32_t)> accepted);
    // When it returns, no loop runs the accept function any more.
    void StopAcceptingOnLoops();
    // Accepts one waiting connection as a bare non-blocking handle (INVALID_SOCKET on failure).
    SOCKET AcceptHandleRaw();
    virtual bool Accept(CAsyncSocket& into);
    // Closes the socket. Bytes still queued by SendQueued go out first, on the loop, before
    // the descriptor closes.
    virtual void Close();
    // Closes so that everything sent arrives: queued bytes go first, then the end of the
    // stream; input never read is taken off first, since closing over unread input would
    // make the kernel reset the connection.
    void CloseGracefully();
    virtual int Receive(void* buf, int len, int flags = 0);
    virtual int Send(const void* buf, int len, int flags = 0);
    int ReceiveFrom(void* buf, int len, std::string& address, unsigned& port, int flags = 0);
    // The address must be dotted.
    int SendTo(const void* buf, int len, unsigned port, const char* host, int flags = 0);
    // The same to an address already in network order, with nothing to parse.
    int SendTo(const void* buf, int len, uint32_t addressNetworkOrder, unsigned port, int flags = 0);
    // One datagram of a batch read: the caller's buffer, and what arrived in it.
    struct DatagramSlot {
        uint8_t* data;
        size_t capacity;
        size_t length;        // bytes received (a longer datagram is cut to capacity)
        uint32_t address;     // sender, network order
        unsigned port;
    };
    // Reads up to count waiting datagrams with one system call; returns how many, or -1
    // (GetLastError; WSAEWOULDBLOCK when none was waiting).
    int ReceiveBatch(DatagramSlot* slots, int count);
    // One datagram of a batch sent: its bytes and where they go.
    struct OutgoingDatagram {
        const void* data;
        size_t length;
        uint32_t address;     // network order
        unsigned port;
    };
    // Sends the datagrams with as few system calls as the kernel allows. One that fails (an
    // unreachable peer) loses only itself; a full socket buffer loses what is left, as it
    // would for single sends. Returns how many were taken.
    int SendBatch(const OutgoingDatagram* datagrams, int count);
    // A datagram socket on port (any address) that members sockets of this process share:
    // each bound with this call, the kernel hands each datagram to one of them by a hash of
    // its first two bytes, so that one sender's datagrams spread over all of them. With one
    // member it is a plain bound socket.
    bool CreateSharedDatagram(unsigned port, size_t members, long events);
    bool GetPeerName(std::string& address, unsigned& port) const;
    bool GetSockName(std::string& address, unsigned& port) const;
    // Count of bytes waiting to be read (FIONREAD).
    bool BytesWaiting(unsigned long& count) const;
    // Starts a connection to a dotted address without waiting; OnConnect reports how it
    // ended. False when it failed at once (GetLastError); a datagram socket connects at once
    // and is not notified.
    bool StartConnect(uint32_t addressNetworkOrder, unsigned port);
    // The address the last StartConnect went to (network order; 0 before any), which is
    // the peer's once the connection is made.
    uint32_t ConnectAddress() const { return m_nConnectAddress; }
    // Sends what the socket takes now and keeps the rest, in order, to go out as room comes;
    // len when all was taken or kept, -1 on failure. An urgent byte that must wait goes on
    // as ordinary data.
    int SendQueued(const void* buf, int len, int flags = 0);
    // Bytes kept by SendQueued that have not gone yet.
    size_t Queued() const { return m_strOutbox.size() - m_nOutboxSent; }
    // Stops or resumes the read, urgent and close notifications, whatever is selected.
    // Pauses nest: each pause is ended by one resume.
    bool PauseReading(bool on);
    // Drops what is queued and reports the connection's end to OnClose with the code.
    void AbortQueued(int wsaCode);
    // A time limit for the bytes now kept (a tick count); CheckSendLimit fails the
    // connection with 10060 once it has passed and bytes are still kept.
    void LimitSend(uint32_t deadline);
    void CheckSendLimit(uint32_t now);
    // Asks for OnSend while the socket can take more data (a relay waiting to pass on
    // what a full peer could not take yet).
    bool WantWrite(bool on);
    // Sends small writes at once rather than holding them for the peer's acknowledgement
    // (TCP_NODELAY): a relay adds no delay of its own to what its peers write.
    bool SetNoDelay(bool on);
    // True once the peer's close has been seen and notified.
    bool CloseSeen() const { return m_bCloseSeen; }
    // True when the loop has said that the peer closed its side: what is waiting now is
    // the last of the stream, and a read past it finds the end.
    bool PeerHasClosed() const { return m_bPeerClosed; }
    // True once a read has found the end of the stream.
    bool EndRead() const { return m_bEndRead; }
    // SOCK_TYPE_STREAM or SOCK_TYPE_DGRAM.
    int SocketType() const { return m_nSockType; }

    virtual void OnReceive(int) {}
    virtual void OnSend(int) {}
    virtual void OnOutOfBandData(int) {}
    virtual void OnAccept(int) {}
    virtual void OnConnect(int) {}
    virtual void OnClose(int) {}
    // The SendQueued backlog began (true) or has all gone (false).
    virtual void OnQueueChanged(bool) {}

    void OnLoopEvent(uint32_t events) override;

private:
    // The descriptor stays inside the platform layer: everything done with it is a call here.
    SOCKET m_hSocket = INVALID_SOCKET;
    long m_nEvents = 0;
    uint32_t m_nWatched = 0;     // poller interest now registered
    bool m_bInterestLags = false; // m_nWatched holds more than is wanted, until an event
    uint64_t m_nToken = 0;
    CEventLoop* m_pLoop = nullptr;
    std::shared_ptr<CListenGroup> m_pGroup;
    uint32_t m_nConnectAddress = 0;
    bool m_bCloseSeen = false;
    bool m_bPeerClosed = false;
    bool m_bEndRead = false;
    // Set when the peer's end came with nothing that can stop a read short: from then on, a
    // read that returns less than it asked for has taken the last byte.
    bool m_bShortReadEnds = false;
    // Urgent data was reported or read: a read stops short at its mark, so a short read
    // proves nothing about the end.
    bool m_bUrgentSeen = false;
    bool m_bListening = false;
    bool m_bWantWrite = false;
    bool m_bConnecting = false;
    // A stream socket neither connected, connecting nor listening: the kernel reports it
    // hung up, so the loop does not watch it yet.
    bool m_bUnused = false;
    int m_nReadPauses = 0;
    bool m_bFdBlocking = false;   // the fd's own mode, as last set
    int m_nSockType = SOCK_TYPE_STREAM;
    std::string m_strOutbox;
    size_t m_nOutboxSent = 0;
    uint32_t m_nSendDeadline = 0;
    bool m_bSendLimited = false;
    // A new descriptor: what was learnt about the last one's stream is dropped.
    void ForgetStream();
    // With lazy set, a change that only stops notifications is left for OnLoopEvent.
    bool UpdateInterest(bool lazy = false);
    // Sends from the outbox; false when the connection failed (errno kept).
    bool FlushQueue();
    void Release(bool graceful);
    bool SetFdBlocking(bool on);
};

// Dotted-decimal parse (inet_pton); false when text is not an IPv4 address.
bool ParseDottedAddress(const char* text, uint32_t& networkOrder);
std::string FormatDottedAddress(uint32_t networkOrder);
// The peer address of a bare handle; false when it has none.
bool PeerAddressOf(SOCKET handle, std::string& address);
bool PeerAddressOf(SOCKET handle, std::string& address, unsigned& port);
// Closes a bare handle.
void CloseHandle(SOCKET handle);
