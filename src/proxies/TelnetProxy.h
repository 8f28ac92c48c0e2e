#pragma once
// The Telnet gateway. A client connects, gets the "Torvane>" prompt, types a host name and
// optionally a port, and from then on works on that host through the gateway. Each client
// has a CTelnetSession as a strand of its own; the session owns the client socket and its
// shells. A shell (CShell) edits the typed line; CTelnetShell runs it as a connection
// command and relays both ways once connected. The sockets a shell opens notify the
// session, which passes the notifications on to the shell.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/Port.h"
#include "core/Relay.h"
#include "core/Session.h"

namespace telnet {

// The gateway's own texts.
inline constexpr char kPrompt[] = "Torvane>";
inline constexpr char kClientRefused[] = "You are not authorised to talk to this server\r\nGoodbye!\r\n";
inline constexpr char kHostRefused[] = "You are not authorised to connect to host ";
inline constexpr char kConnecting[] = "Connecting to host ";
inline constexpr char kConnectingEnd[] = "...";
inline constexpr char kConnected[] = "connected\r\n";
inline constexpr char kTerminated[] = "Connection terminated by remote host\r\n";
// Refusals of command lines that cannot name a connection.
inline constexpr char kNoHost[] = "Please type a host name, optionally followed by a port\r\n";
inline constexpr char kHostTooLong[] = "Host name too long (at most 63 characters)\r\n";
inline constexpr char kBadPort[] = "Port must be a number from 1 to 65535\r\n";
inline constexpr char kLineTooLong[] = "Line too long (at most 1024 characters)\r\n";

inline constexpr unsigned kDefaultPort = 23;
inline constexpr size_t kMaxHost = 63;
// Longest command line; further characters are neither echoed nor kept, and the line is
// refused whole when it ends.
inline constexpr size_t kMaxLine = 1024;
// Reads of 4 KB at most that take a client's unread input off before its connection closes.
inline constexpr int kDrainReads = 16;
// Host output is passed on in reads of at most this many bytes.
inline constexpr int kHostRead = 64;

// Byte values the line editor knows.
inline constexpr unsigned char kIAC = 255;
inline constexpr unsigned char kBackspace = 8;
inline constexpr unsigned char kLineFeed = 10;
inline constexpr unsigned char kCarriageReturn = 13;

// What a command line asks for: "HOST [PORT] [anything]".
struct Command {
    enum Status { Ok, NoHost, HostTooLong, BadPort } status = NoHost;
    std::string host;
    unsigned port = kDefaultPort;
};
// Reads the host token and the optional port as the scan "%s %u" does: the port is 23
// when the second token is missing or does not start as a number. The line counts up to
// its first zero byte.
Command ParseCommand(const std::string& line);

}  // namespace telnet

class CTelnetSession;

class CTelnetPort : public CPort {
public:
    const char* TypeName() const override { return "CTelnetPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

    static constexpr int32_t kDefaultTimeout = 600;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
};

// A command shell on a session's client connection. Owned by its session, and used on the
// session's strand only: the sockets a shell opens belong to the session, which passes
// their notifications on.
class CShell {
public:
    CShell(CTelnetSession* owner, std::string prompt) : m_pSession(owner), m_strPrompt(std::move(prompt)) {}
    virtual ~CShell() = default;
    CShell(const CShell&) = delete;
    CShell& operator=(const CShell&) = delete;

    virtual void OnInputChar(unsigned char) {}
    virtual void ExecuteLine() {}
    virtual void ShowPrompt();
    // The shell waits for something (a connection): typed input is kept until it is done.
    virtual bool Busy() const { return false; }
    // Whether socket is one of the shell's own, and its notifications for them.
    virtual bool OwnsSocket(const CSafeSocket*) const { return false; }
    virtual void OnSocketReceive(CSafeSocket*) {}
    virtual void OnSocketSend(CSafeSocket*) {}
    virtual void OnSocketOutOfBand(CSafeSocket*) {}
    virtual void OnSocketClose(CSafeSocket*) {}
    virtual void OnSocketConnect(CSafeSocket*, const CSocketException*) {}
    virtual void OnSocketDenied(CSafeSocket*, const CRuleException&) {}

    const std::string& Line() const { return m_strLine; }

protected:
    CTelnetSession* m_pSession;
    std::string m_strPrompt;
    std::string m_strLine;

    // Writes to the session's client socket; raise CSocketException on failure.
    void SendText(const char* text);
    void SendText(const std::string& text);
    // Echoes one character, only while the session's echo flag is set.
    void SendChar(char c);
};

// The connection shell: "HOST [PORT]" connects, then bytes pass both ways.
class CTelnetShell : public CShell {
public:
    explicit CTelnetShell(CTelnetSession* owner);
    ~CTelnetShell() override;

    void OnInputChar(unsigned char c) override;
    void ExecuteLine() override;
    bool Busy() const override { return m_bConnecting; }
    bool OwnsSocket(const CSafeSocket* socket) const override { return socket && socket == m_pHostSocket.get(); }
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketSend(CSafeSocket* socket) override;
    void OnSocketOutOfBand(CSafeSocket* socket) override;
    void OnSocketClose(CSafeSocket* socket) override;
    void OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) override;
    // The address the host led to is refused: the same words as for the host itself.
    void OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) override;

    bool Connected() const { return m_bConnected; }
    // Passes client bytes read before the relay ran on to the host.
    void PushToHost(const std::string& bytes);

private:
    bool m_bConnected = false;
    bool m_bConnecting = false;
    std::unique_ptr<CSafeSocket> m_pHostSocket;
    // The host as typed, for the refusal.
    std::string m_strTarget;
    CRelay m_relay;
    // Bytes of a Telnet command still to be dropped.
    int m_nSkip = 0;
    // The line being typed has grown past telnet::kMaxLine.
    bool m_bLineTooLong = false;

    void EditLine(unsigned char c);
    void ReleaseHostSocket();
    // Ends this shell: the host connection closes and the session is told.
    void Finish();
    // The same after a last text to the client, sent when it can.
    void FinishWith(const char* text);
    void AfterRelay(CRelay::Result result);
};

class CTelnetSession : public CClientServerSession {
public:
    explicit CTelnetSession(SOCKET accepted) : CClientServerSession(accepted) {}

    int ExitInstance() override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketSend(CSafeSocket* socket) override;
    void OnSocketOutOfBand(CSafeSocket* socket) override;
    void OnSocketClose(CSafeSocket* socket) override;
    void OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) override;
    void OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) override;

    void AddShell(CShell* shell);
    void ActivateShell(CShell* shell);
    bool IsActiveShell(const CShell* shell) const { return shell == m_pActiveShell; }
    // A shell has ended: it leaves the list; when it was the active one the next shell
    // takes over, or, with none left, the client connection closes and the session ends.
    void ShellFinished(CShell* shell);
    // The active shell is free again: typed input kept meanwhile is taken up.
    void ShellReady();

    CSafeSocket* ClientSocket() const { return m_pClientSocket.get(); }
    using CClientServerSession::SendToClientQuietly;
    CSocketManager* Manager() { return this; }
    bool m_bEcho = true;

protected:
    void OnClientRefused(const CRuleException&) override { SendToClientQuietly(telnet::kClientRefused); }
    bool OnClientStart() override;

private:
    std::list<std::unique_ptr<CShell>> m_shells;
    CShell* m_pActiveShell = nullptr;
    // Shells that ended inside one of their own handlers; freed when the session ends,
    // never from inside a handler that may still be running.
    std::vector<std::unique_ptr<CShell>> m_finished;
    // Typed input not yet given to the shell (it was busy).
    std::string m_strInput;

    CShell* ShellOf(const CSafeSocket* socket) const;
    void FeedInput();
};
