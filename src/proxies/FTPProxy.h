#pragma once
// FTP gateway. A client logs in as user@host[:port]; the gateway connects to that server
// (or to an upstream gateway of the same kind, the "firewall", which is given the whole
// user@host[:port]), logs in under the plain user name and passes the control dialogue
// through. Only the data connections are rewritten: the client's PORT and the server's 227
// name a listening socket of the gateway, and each data connection that arrives there is
// relayed by a CFTPDataSession on a thread of its own.
//
// CFTPPort lives on the main strand. A CFTPGWSession owns the control connection's sockets
// and runs as a strand of its own; a CFTPDataSession owns its two data sockets and runs as
// its own strand, outliving its control session if need be.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/Port.h"
#include "core/Session.h"

namespace ftp {

// Replies of the gateway's own. The greeting goes out with SendLine, which adds "\r\n".
inline constexpr char kGreeting[] = "220 Torvane V1.3 FTP Gateway ready, enter user@host[:port]";
inline constexpr char kClientRefused[] = "500 You are not authorised to talk to this server Goodbye!\r\n";
inline constexpr char kEnterUserHost[] = "500 enter user@host[:port]\r\n";
inline constexpr char kHostRefused[] = "500 You are not authorised to connect to this host\r\n";
inline constexpr char kBadPort[] = "500 Bad Port command\r\n";
inline constexpr char kAlreadyConnected[] = "500 Already connected to a server\r\n";
inline constexpr char kNotImplemented[] = "502 Command not implemented\r\n";
inline constexpr char kLineTooLong[] = "500 Command line too long\r\n";
inline constexpr char kSocketFailurePrefix[] = "500 ";
inline constexpr char kLineEnd[] = "\r\n";
inline constexpr char kPassiveReplyFormat[] = "227 Entering passive mode (%u,%u,%u,%u,%u,%u)\r\n";
inline constexpr char kServerUserFormat[] = "USER %s\r\n";
inline constexpr char kServerPortFormat[] = "PORT %u,%u,%u,%u,%u,%u\r\n";
// A browser that takes the gateway for a WWW proxy sends this as its first line.
inline constexpr char kBrowserRequest[] = "GET FTP://";
extern const char kBadRequestPage[];

inline constexpr int kCodeGreeting = 220;
inline constexpr int kCodePassive = 227;
inline constexpr unsigned kDefaultServerPort = 21;
inline constexpr unsigned kDefaultFirewallPort = 21;

// Bounds of what a USER line may carry.
inline constexpr size_t kMaxUser = 63;
inline constexpr size_t kMaxHost = 63;
inline constexpr size_t kMaxFirewallUser = 255;

// What the gateway drains from a browser before its error page: pieces, a pause after each
// round that returned data, and a bound so that a sender that never stops cannot hold the
// session.
inline constexpr int kDrainPiece = 2048;
inline constexpr int kDrainPauseMs = 100;
inline constexpr size_t kDrainLimit = 64 * 1024;

// Command classes of ClassifyCommand.
enum CommandClass : int {
    kCommandEmpty = 0,
    kCommandOther = 1,
    kCommandUser = 2,
    kCommandPort = 3,
    kCommandPasv = 4,
    // EPSV, EPRT, LPSV, LPRT: their replies name addresses that the gateway cannot rewrite,
    // so the gateway refuses them itself and clients fall back to PASV and PORT.
    kCommandExtendedData = 5,
};

// Where the gateway is to log in.
struct Login {
    std::string user;   // sent to the server (with a firewall: the whole user@host[:port])
    std::string host;   // the server's host, as the rules see it
    unsigned port = kDefaultServerPort;
};

// An address and port as the six numbers of PORT and 227 carry them.
struct HostPort {
    unsigned char address[4] = {0, 0, 0, 0};
    unsigned port = 0;
    std::string Address() const;
};

// "USER user@host[:port]": user up to the first "@", host up to a colon or the line end,
// an optional port. False when either text is missing or too long, or the port is not a
// number from 1 to 65535.
bool ParseUserLine(std::string_view line, Login& login);
// With a firewall: the second blank-delimited token is the user, whole; its host part
// (after the first "@", before any colon) is what the rules see. False when the token is
// missing or too long or names no host.
bool ParseFirewallUser(std::string_view line, Login& login);
// "PORT a,b,c,d,p1,p2": six numbers of at most 255 each and a port other than 0.
bool ParsePortCommand(std::string_view line, HostPort& target);
// "227 text(a,b,c,d,p1,p2)": the same six numbers after the first "(".
bool ParsePassiveReply(std::string_view line, HostPort& target);
// The reply code of a server line, or -1 when the line does not begin with three digits
// (continuation lines of a multi-line reply).
int ReplyCode(std::string_view line);
// True for a browser's proxy request for an FTP URL.
bool IsBrowserRequest(std::string_view line);

}  // namespace ftp

class CFTPPort : public CPort {
public:
    CFTPPort() = default;

    const char* TypeName() const override { return "CFTPPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

    int32_t UseFirewall = 0;
    std::string FirewallHost;
    unsigned FirewallPort = ftp::kDefaultFirewallPort;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
    void SaveServiceValues(const std::string& key) override;
};

// What a control session shares with its data sessions. A data session only marks that
// data moved; the control session folds that into its own deadline on its own strand, so
// no strand touches another's session object and a data session that outlives its control
// session touches nothing that has gone.
class CFTPControlLink {
public:
    void NoteTransfer() { m_bDataMoved.store(true, std::memory_order_relaxed); }
    bool TakeTransfer() { return m_bDataMoved.exchange(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_bDataMoved{false};
};

class CFTPGWSession : public CClientServerSession {
public:
    explicit CFTPGWSession(SOCKET accepted);
    ~CFTPGWSession() override;

    // Firewall settings, copied from the port before the strand starts.
    void SetFirewall(int32_t use, std::string host, unsigned port);

    int ExitInstance() override;
    void OnSocketAccept(CSafeSocket* socket) override;
    void OnSocketOutOfBand(CSafeSocket* socket) override;
    void OnTick(uintptr_t wParam, intptr_t lParam) override;
    void OnThreadMessage(const ThreadMessage& msg) override;

    // The class of a client line by its first four characters (ftp::CommandClass).
    static int ClassifyCommand(const std::string& line);

protected:
    void OnClientRefused(const CRuleException&) override { SendToClientQuietly(ftp::kClientRefused); }
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerData() override;
    void OnServerConnected() override;
    void OnConnectFailed(const CSocketException& e) override { OnFailure(e); }
    void OnDenied(const CRuleException&) override;
    void OnFailure(const CSocketException& e) override;

private:
    bool m_bUseFirewall = false;
    std::string m_strFirewallHost;
    unsigned m_nFirewallPort = ftp::kDefaultFirewallPort;
    std::unique_ptr<CSafeSocket> m_pDataListenSocket;
    std::string m_strUser;
    std::string m_strHost;
    unsigned m_nPort = ftp::kDefaultServerPort;
    std::string m_strDataAddress;
    unsigned m_nDataPort = 0;
    // The only address from which the awaited data connection is taken.
    std::string m_strDataPeer;
    bool m_bFirstLineSeen = false;
    // The server connection is being made: client lines wait until it is there.
    bool m_bConnecting = false;
    // A browser is being refused: its request is drained in pieces before the page.
    int m_nDrainTimer = 0;
    size_t m_nDrained = 0;
    std::shared_ptr<CFTPControlLink> m_pLink = std::make_shared<CFTPControlLink>();

    bool ServerConnected() const { return m_pServerSocket && m_pServerSocket->IsConnected(); }
    void OnClientLine(const std::string& line);
    void OnServerLine(const std::string& line);
    void OnUser(const std::string& line);
    void OnPort(const std::string& line);
    void OnPassiveReply(const std::string& line);
    void RefuseBrowser();
    void DrainBrowser();
    // Replaces the data listen socket by a fresh one on localAddress; returns its port.
    unsigned OpenDataListener(const std::string& localAddress);
};

class CFTPDataSession : public CGeneric2EndSession {
public:
    // accepted: the data connection that reached the gateway; address and port: where it
    // is relayed to; clientAddress: the control session's client, which the rules see.
    CFTPDataSession(SOCKET accepted, std::string address, unsigned port, std::string clientAddress,
                    std::shared_ptr<CFTPControlLink> control);

    void OnSocketReceive(CSafeSocket* socket) override;

private:
    std::shared_ptr<CFTPControlLink> m_pControl;
};
