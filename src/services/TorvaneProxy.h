#pragma once
// Control protocol. A program on the LAN drives the gateway over one TCP connection with
// short text commands: connect out over TCP or UDP and use the control connection itself as
// the data path, listen for one TCP connection or UDP sender, link every connection to a
// listening port to a fixed host, ask for the gateway's own address towards a host, and
// query, start or reset the dial-up link.
//
// CTorvaneProxyPort lives on the main strand; each CTorvaneProxySession is a strand of its
// own that owns the control connection, the data socket, the listening socket and the probe
// of GET INTERFACE. Nothing of it blocks: command lines are gathered as they arrive,
// connects, dials and hang-ups complete as events, and while one of them is under way the
// session reads no further command.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/Port.h"
#include "core/Session.h"

namespace tvpp {

// Replies.
inline constexpr char kConnectedOk[] = "200 Connected OK\r\n";
inline constexpr char kSocketIs[] = "200 Socket is %s %u\r\n";
inline constexpr char kListening[] = "200 Listening on port %u\r\n";
inline constexpr char kConnectionFrom[] = "100 Connection from %s on port %u\r\n";
inline constexpr char kCreatingLink[] = "100 Connection from %s on port %u - Creating link\r\n";
inline constexpr char kInterfaceIs[] = "200 Interface is %s\r\n";
inline constexpr char kDiallerStatus[] = "100 Dialler Status: %s\r\n";
inline constexpr char kAlreadyConnected[] = "300 Already Connected - Status: %s\r\n";
inline constexpr char kDialFinished[] = "100 Dial Finished - Status: %s\r\n";
inline constexpr char kResetFinished[] = "100 Reset Finished - Status: %s\r\n";
inline constexpr char kConnectedUsers[] = "500 Sorry, Connected Users, No can do\r\n";
inline constexpr char kNotRecognised[] = "400 Command not recognised\r\n";
inline constexpr char kRuleViolation[] = "500 Rule Violation\r\n";
inline constexpr char kError[] = "500 TVPP Error %i\r\n";

inline constexpr char kServiceName[] = "Torvane Proxy";

inline constexpr size_t kMaxHost = 255;
inline constexpr unsigned kMaxPort = 65535;
// LISTEN below this port (0 aside, which means any) is refused: the gateway runs as root,
// and a LAN client must not take a system port.
inline constexpr unsigned kFirstUserPort = 1024;
inline constexpr int kListenBacklog = 5;
// Bytes read from the client per notification while the data path is a datagram socket;
// each read goes out as one datagram.
inline constexpr int kClientChunk = 256;
// Longest first datagram taken in LISTEN UDP's waiting stage; longer ones are dropped.
inline constexpr int kMaxFirstDatagram = 2048;
// Datagrams relayed to the client are read whole, up to the largest a datagram can be.
inline constexpr int kMaxDatagram = 65536;

enum class Command {
    Unknown,
    Connect,      // CONNECT host port
    ConnectTcp,   // TVPP1.0 CONNECT TCP host port
    ConnectUdp,   // TVPP1.0 CONNECT UDP host port
    ListenTcp,    // TVPP1.0 LISTEN TCP port
    ListenUdp,    // TVPP1.0 LISTEN UDP port
    ListenMulti,  // TVPP1.0 LISTEN MULTI port LINK TO host port
    GetInterface, // TVPP1.0 GET INTERFACE host port
    DialQueryStatus,
    DialNow,
    DialReset,
};

struct Request {
    Command command = Command::Unknown;
    std::string host;
    unsigned port = 0;        // the target's port, or LISTEN TCP/UDP's own
    unsigned listenPort = 0;  // LISTEN MULTI's own port
};

// The line with every byte upper-cased (C locale), line end included.
std::string UpperCase(std::string_view line);

// One upper-cased command line, matched as the C library's scanf would match it against
// each command's format in turn: literal words from the first character, any run of white
// space in the format against any run (or none) in the line, "%s" one word, "%u" one
// unsigned decimal number, and nothing checked after the last field. The dial commands
// must equal their whole line, "\r\n" included. A host word over kMaxHost characters or a
// port over kMaxPort makes the line unrecognised.
Request ParseCommand(std::string_view line);

}  // namespace tvpp

class CTorvaneProxyPort : public CPort {
public:
    CTorvaneProxyPort() = default;
    const char* TypeName() const override { return "CTorvaneProxyPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
};

class CTorvaneProxySession : public CClientServerSession {
public:
    explicit CTorvaneProxySession(SOCKET accepted) : CClientServerSession(accepted) {}

    int ExitInstance() override;
    void OnSocketAccept(CSafeSocket* socket) override;
    void OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) override;
    void OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) override;
    void OnThreadMessage(const ThreadMessage& msg) override;

    enum Mode { kTcpConnect = 0, kTcpListen = 1, kUdpConnect = 2, kUdpListen = 3, kMultiListen = 4 };
    enum Stage { kCommand = 0, kRelay = 1, kWaiting = 2 };

protected:
    void OnClientRefused(const CRuleException&) override;
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerData() override;
    void OnServerConnected() override;
    void OnConnectFailed(const CSocketException& e) override { OnFailure(e); }
    void OnDenied(const CRuleException&) override;
    void OnFailure(const CSocketException& e) override;

private:
    // The data socket is the base's server socket: the outgoing TCP or UDP socket, the
    // connection taken by LISTEN TCP, or LISTEN UDP's socket.
    std::unique_ptr<CSafeSocket> m_pListenSocket;
    // GET INTERFACE's connection, made only to learn its local address.
    std::unique_ptr<CSafeSocket> m_pProbeSocket;
    std::string m_strTargetHost;
    unsigned m_nTargetPort = 0;
    std::string m_strLocalAddress;
    unsigned m_nLocalPort = 0;
    int32_t m_nMode = kTcpConnect;
    int32_t m_nStage = kCommand;
    // The sender LISTEN UDP took its first datagram from; later ones come only from it.
    std::string m_strPeerAddress;
    unsigned m_nPeerPort = 0;
    // A command is being carried out (a connect, a probe, a dial, a hang-up): no further
    // command is read until it has ended.
    bool m_bBusy = false;
    bool m_bPlainConnect = false;
    // Runs while part of a command line waits for its end.
    int m_nLineTimer = 0;

    // Carries out every whole command line that has arrived, as long as the session stays
    // in the command stage and nothing is under way.
    void ReadCommands();
    void Carry(const tvpp::Request& request);
    void ConnectTcp(const tvpp::Request& request, bool plain);
    void ConnectUdp(const tvpp::Request& request);
    void ListenTcp(unsigned port);
    void ListenUdp(unsigned port);
    void ListenMulti(const tvpp::Request& request);
    void ListenMultiChecked(const tvpp::Request& request);
    void GetInterface(const tvpp::Request& request);
    void DialNow();
    void DialReset();
    void InterfaceKnown(const CSocketException* failure);
    // Whether no rule refuses a peer that reached the listening socket or sent the first
    // datagram of LISTEN UDP.
    bool PeerAllowed(const std::string& peer) const;
    // A new listening or datagram socket on port (0: any); raises 10013 for system ports.
    static void CheckListenPort(unsigned port);
    unsigned BoundPort(const CSafeSocket& socket);
    void Busy(bool on);
    // The data path exists: the client's bytes go to it from now on.
    void BeginRelay();
    // Client bytes towards a datagram data socket, kClientChunk bytes per datagram.
    void SendAsDatagrams(const std::string& bytes);
    void FromDatagramSocket();
    void FirstDatagram();
    // Starts or stops the time limit of a half-received command line.
    void WatchPartialLine();
    void Reply(const char* text);
};
