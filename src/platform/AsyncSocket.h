#pragma once
// The platform socket object: one non-blocking fd registered with the loop of the thread
// that created or adopted it, with the six selectable events delivered as virtual calls.
//
// Delivery is level-triggered: read and accept notify again while data or connections
// wait; urgent data (EPOLLPRI) notifies OnOutOfBandData; the peer's close notifies OnClose
// exactly once, after which the fd leaves the loop so that end of stream never spins.
// Errors are reported as Windows Sockets numbers through GetLastError().

#include <cstdint>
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
constexpr int MSG_PEEK_FLAG = 2;

// Windows Sockets error numbers that the gateway reports.
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINVAL = 10022;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAENOTSOCK = 10038;

// Translates an errno value into its Windows Sockets number.
int WsaFromErrno(int err);

class CAsyncSocket : public CLoopHandler {
public:
    CAsyncSocket() = default;
    ~CAsyncSocket() override;
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    SOCKET m_hSocket = INVALID_SOCKET;

    // The Windows Sockets number of the calling thread's last failure.
    static int GetLastError();
    static void SetLastError(int wsa);

    // Creates (and, with a port or address, binds) a socket; type 1 stream, 2 datagram.
    bool Create(unsigned port = 0, int type = SOCK_TYPE_STREAM, long events = FD_ALL_EVENTS,
                const char* address = nullptr);
    // Adopts a handle on the calling thread.
    bool Attach(SOCKET handle, long events = FD_ALL_EVENTS);
    SOCKET Detach();
    bool AsyncSelect(long events = FD_ALL_EVENTS);
    long SelectedEvents() const { return events_; }
    bool Listen(int backlog = 5);
    // Accepts one waiting connection as a bare non-blocking handle (INVALID_SOCKET on failure).
    SOCKET AcceptHandleRaw();
    virtual bool Accept(CAsyncSocket& into);
    virtual void Close();
    virtual int Receive(void* buf, int len, int flags = 0);
    virtual int Send(const void* buf, int len, int flags = 0);
    int ReceiveFrom(void* buf, int len, std::string& address, unsigned& port, int flags = 0);
    int SendTo(const void* buf, int len, unsigned port, const char* host, int flags = 0);
    bool GetPeerName(std::string& address, unsigned& port) const;
    bool GetSockName(std::string& address, unsigned& port) const;
    // Count of bytes waiting to be read (FIONREAD).
    bool BytesWaiting(unsigned long& count) const;
    // Switches the fd's own blocking mode (the loop's interest is separate: AsyncSelect).
    bool SetFdBlocking(bool on);
    // Waits up to ms for bytes (or the peer's close) to be readable; blocks the calling
    // thread only. 1 readable, 0 time-out, -1 failure (GetLastError).
    int WaitReadable(int ms) const;
    // Asks for OnSend while the socket can take more data (a relay waiting to pass on
    // what a full peer could not take yet).
    bool WantWrite(bool on);
    // True once the peer's close has been seen and notified.
    bool CloseSeen() const { return closeSeen_; }
    // SOCK_TYPE_STREAM or SOCK_TYPE_DGRAM.
    int SocketType() const { return sockType_; }

    virtual void OnReceive(int) {}
    virtual void OnSend(int) {}
    virtual void OnOutOfBandData(int) {}
    virtual void OnAccept(int) {}
    virtual void OnConnect(int) {}
    virtual void OnClose(int) {}

    void OnLoopEvent(uint32_t epollEvents) override;

private:
    long events_ = 0;
    uint32_t watched_ = 0;     // epoll interest now registered
    uint64_t token_ = 0;
    CEventLoop* loop_ = nullptr;
    bool closeSeen_ = false;
    bool listening_ = false;
    bool wantWrite_ = false;
    bool fdBlocking_ = false;   // the fd's own mode, as last set
    int sockType_ = SOCK_TYPE_STREAM;
    bool UpdateInterest();
};

// Dotted-decimal parse (inet_pton); false when text is not an IPv4 address.
bool ParseDottedAddress(const char* text, uint32_t& networkOrder);
std::string FormatDottedAddress(uint32_t networkOrder);
// Blocking lookup of the first IPv4 address; 0 and the address on success, else a
// Windows Sockets lookup error number (11001 not found, 11002 try again, 11004 no data).
int LookupHostAddress(const char* host, uint32_t& networkOrder);
// Blocking reverse lookup (address to host name); 0 and the name on success, else a lookup
// error number as above. An address without a name is 11001.
int LookupHostName(uint32_t networkOrder, std::string& name);
