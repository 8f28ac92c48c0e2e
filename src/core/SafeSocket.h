#pragma once
// CSafeSocket: the one socket class of the gateway. Every failure raises CSocketException;
// reads and writes follow the global I/O method ("SocketsOption"), read afresh on every
// call; notifications go to the owning CSocketManager on the thread that owns the socket.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/AsyncSocket.h"

class CSocketManager;

// A socket, lookup or dial failure: a Windows Sockets code and a ready-made text.
class CSocketException : public std::exception {
public:
    explicit CSocketException(int code);
    // A text of the raiser's own; the code is then 0.
    explicit CSocketException(std::string text);
    int GetCode() const { return m_nCode; }
    const std::string& GetErrorMessage() const { return m_strText; }
    const char* what() const noexcept override { return m_strText.c_str(); }
    // The table text for a code.
    static std::string TextForCode(int code);

private:
    int m_nCode = 0;
    std::string m_strText;
};

// The I/O method of every socket: 0 blocking, 1 non-blocking (default), 2 bounded waits.
// Any other value makes Receive and Send move nothing.
extern std::atomic<int32_t> g_nSocketsOption;

class CSafeSocket : public CAsyncSocket {
public:
    CSafeSocket() = default;
    explicit CSafeSocket(CSocketManager* owner) : m_pOwner(owner) {}

    void Create(unsigned port = 0, int type = SOCK_TYPE_STREAM, long events = FD_ALL_EVENTS,
                const char* address = nullptr);
    void Listen(int backlog);
    SOCKET AcceptHandle();
    bool Accept(CAsyncSocket& into) override;
    // Connects by dotted address (no lookup) or name; with dialRequest set the dialler may
    // be asked to bring the link up first.
    int Connect(const std::string& host, unsigned port, bool dialRequest);
    int Receive(void* buf, int len, int flags = 0) override;
    int Send(const void* buf, int len, int flags = 0) override;
    // Sends what the socket takes now without waiting, and leaves the event selection as
    // it is; returns the count sent (0 when full). Raises on failure.
    int SendNonBlocking(const void* buf, int len, int flags = 0);
    void Close() override;
    void SetBlocking(bool on);
    int ReceiveLine(std::string& text, char delimiter = '\n');
    int SendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int SendLine(const std::string& text);
    int SendText(const std::string& text);
    int SendText(const char* text);
    int SendChar(char c);

    bool IsConnected() const { return m_bConnected; }
    uint32_t BytesSent() const { return m_nBytesSent; }
    uint32_t BytesReceived() const { return m_nBytesReceived; }
    CSocketManager* Owner() const { return m_pOwner; }

    // Longest line ReceiveLine collects before it stops, so a peer that never sends the
    // delimiter cannot make the text grow without bound.
    static constexpr size_t kMaxLine = 65536;
    // SendFormat's buffer, terminating zero included; longer results are cut.
    static constexpr size_t kFormatBuffer = 8096;

    void OnAccept(int err) override;
    void OnReceive(int err) override;
    void OnClose(int err) override;
    void OnOutOfBandData(int err) override;
    void OnSend(int err) override;

private:
    int m_bConnected = 0;
    uint32_t m_nBytesSent = 0;
    uint32_t m_nBytesReceived = 0;
    CSocketManager* m_pOwner = nullptr;
    uint32_t m_nWaitLimit = 0;

    [[noreturn]] void Raise();
    // Sends all of buf, waiting for room; waitMs < 0 waits without limit.
    int SendAll(const char* buf, int len, int sysFlags, int waitMs);
};
