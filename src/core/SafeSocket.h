#pragma once
// CSafeSocket: the one socket class of the gateway. Every failure raises CSocketException;
// reads and writes follow the global I/O method ("SocketsOption"), read afresh on every
// call; notifications go to the owning CSocketManager on the strand that owns the socket.
//
// Nothing here waits. A send that the peer cannot take at once is kept and goes out as
// room comes (the owner reads nothing more meanwhile); a connection is started by Connect
// and reported through the owner's OnSocketConnect, after the dial request and the name
// lookup it needs; lines are collected from what has arrived.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/AsyncSocket.h"
#include "platform/Resolver.h"
#include "platform/SocketException.h"
#include "rules/Rules.h"

class CSocketManager;

// The peer address and port of a bare handle; raises CSocketException with the system's
// code when it has none (the handle stays open: it is the caller's).
void PeerNameOf(SOCKET handle, std::string& address, unsigned& port);

// The I/O method of every socket: 0 blocking, 1 non-blocking (default), 2 bounded waits.
// Any other value makes Receive and Send move nothing.
extern std::atomic<int32_t> g_nSocketsOption;

class CSafeSocket : public CAsyncSocket {
public:
    CSafeSocket() = default;
    explicit CSafeSocket(CSocketManager* owner);
    ~CSafeSocket() override;

    void Create(unsigned port = 0, int type = SOCK_TYPE_STREAM, long events = FD_ALL_EVENTS,
                const char* address = nullptr);
    void Listen(int backlog);
    SOCKET AcceptHandle();
    bool Accept(CAsyncSocket& into) override;
    // Starts a connection to a dotted address or a name: with dialRequest set the dialler
    // may be asked to bring the link up first, then the name is looked up, then the
    // connection is made. The owner's OnSocketConnect tells how it ended. A datagram socket
    // given a dotted address and no dial request connects at once (raising when it cannot)
    // and is not notified, unless it must first wait for the names of the rules (below).
    void Connect(const std::string& host, unsigned port, bool dialRequest);
    // Makes Connect treat its host as a target of a client's (condition type 1, or 0 for
    // the host a SOCKS BIND waits for): the host text in its one spelling is what is looked
    // up, and the address it leads to is put to the rules as a deny-only check, 0.0.0.0/8
    // never allowed. A target given as an address also waits until the addresses of the
    // names that deny rules name are known, and is refused when one of them leads there.
    // A refusal reaches the owner's OnSocketDenied instead of a connection.
    void CheckTargetsAs(int32_t conditionType) { m_nTargetCheck = conditionType; }
    // The deny-only check of an address about to be reached, as Connect makes it (for a
    // datagram socket that sends to many targets); raises CRuleException. Needs
    // CheckTargetsAs first. lookedUp: the address came from a lookup of the client's name,
    // not from the client itself.
    void CheckAddress(uint32_t address, bool lookedUp = false) const;
    int Receive(void* buf, int len, int flags = 0) override;
    // Sends all of buf: what the peer cannot take now is kept and goes out as room comes.
    int Send(const void* buf, int len, int flags = 0) override;
    // Sends what the socket takes now without keeping the rest, and leaves the event
    // selection as it is; returns the count sent (0 when full). Raises on failure.
    int SendNonBlocking(const void* buf, int len, int flags = 0);
    void Close() override;
    // One whole line (delimiter included) from what has arrived: its length, or 0 when no
    // whole line is there yet. A line longer than kMaxLine (delimiter included) is never
    // handed over, whole or in part: the call returns kLineTooLong once, as soon as the line
    // is known to be too long, and its bytes up to its delimiter are dropped as they come.
    int ReceiveLine(std::string& text, char delimiter = '\n');
    static constexpr int kLineTooLong = -1;
    // True when a whole line (or a line known to be too long) waits in the line buffer.
    bool HasBufferedLine(char delimiter = '\n') const;
    // True while part of a line has arrived: bytes wait in the line buffer, or the rest of
    // a line too long is still being dropped.
    bool InPartialLine() const { return !m_strLines.empty() || m_bDroppingLine; }
    // Bytes read for lines but not taken as lines yet; the buffer is emptied.
    std::string TakeBuffered();
    // How many such bytes there are.
    size_t BufferedSize() const { return m_strLines.size(); }
    int SendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int SendLine(const std::string& text);
    int SendText(const std::string& text);
    int SendText(const char* text);
    int SendChar(char c);

    // The socket's own address and port, and its peer's; raise CSocketException with the
    // system's code when there is none.
    void LocalName(std::string& address, unsigned& port) const;
    void PeerName(std::string& address, unsigned& port) const;

    bool IsConnected() const { return m_bConnected; }
    uint32_t BytesSent() const { return m_nBytesSent; }
    uint32_t BytesReceived() const { return m_nBytesReceived; }
    CSocketManager* Owner() const { return m_pOwner; }

    // The socket whose reads stop while this one keeps bytes it could not send yet (the one
    // its data comes from). Without one, every socket of the owner stops reading, as a
    // blocking send would have stopped its thread. With one, the owner's sockets all stop
    // only once more than kMaxKept bytes are kept.
    void SetSource(CSafeSocket* source);
    static constexpr size_t kMaxKept = 1 << 20;

    // Longest line ReceiveLine collects before it hands it over.
    static constexpr size_t kMaxLine = 65536;
    // SendFormat's buffer, terminating zero included; longer results are cut.
    static constexpr size_t kFormatBuffer = 8096;

    void OnAccept(int err) override;
    void OnReceive(int err) override;
    void OnClose(int err) override;
    void OnOutOfBandData(int err) override;
    void OnSend(int err) override;
    void OnConnect(int err) override;
    void OnQueueChanged(bool began) override;

private:
    bool m_bConnected = false;
    uint32_t m_nBytesSent = 0;
    uint32_t m_nBytesReceived = 0;
    CSocketManager* m_pOwner = nullptr;
    CSafeSocket* m_pSource = nullptr;
    bool m_bBacklogged = false;
    bool m_bOverfull = false;
    std::string m_strLines;
    // The line being collected is too long: its bytes are dropped up to its delimiter.
    bool m_bDroppingLine = false;
    // Callbacks of a dial or a lookup hold a token from AliveToken, so that none reaches a
    // socket that has gone or has started over. Made only when a callback needs it: most
    // connections never wait on one.
    std::shared_ptr<int> m_pAlive;
    std::weak_ptr<int> AliveToken();
    LookupHandle m_lookup;
    unsigned m_nConnectPort = 0;
    int32_t m_nTargetCheck = -1;

    [[noreturn]] void Raise();
    // Lets go of the pauses that kept bytes caused (the source may be gone at destruction).
    void EndBacklog(bool sourceAlive);
    // Connect, once the names the rules deny are known where the host is an address.
    void ConnectChecked(const std::string& host, bool dialRequest, bool deferred);
    void ResolveAndConnect(const std::string& host);
    // lookedUp: the address came from looking up the client's name, not from the client.
    void ConnectTo(uint32_t address, bool lookedUp);
    // Reports a failed connection to the owner, from the loop rather than from the caller.
    void ConnectFailed(CSocketException failure, bool deferred);
    // Reports a refused target to the owner, from the loop.
    void ConnectDenied(CRuleException denial);
};
