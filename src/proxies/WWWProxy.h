#pragma once
// The WWW proxy. A browser set up to use a proxy sends requests with absolute URLs; each
// client connection gets a CWWWSession as a strand of its own, which collects the request
// head, puts the client, the URL and the host to the rules, and hands the request to a
// CHTTPHandler. The handler has the session connect to the server, sends the rebuilt
// request and relays the answer until the server closes. Each exchange is one request long: the server is asked to close after its
// answer, and the client connection closes after it.
//
// A CONNECT request asks for a tunnel (HTTPS through the proxy): to a port of the port's
// "ConnectPorts", the target put to the rules as for a GET, the proxy answers 200 and then
// relays both ways as a mapped link does.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Port.h"
#include "core/Session.h"
#include "proxies/HTTPRequest.h"
#include "rules/Rules.h"

namespace www {

// Scheme classes; only kSchemeHTTP is served.
enum SchemeClass : int32_t {
    kSchemeEmpty = 0,
    kSchemeOther = 1,
    kSchemeHTTP = 2,   // "HTTP" and "HTTPS", both fetched as plain HTTP
    kSchemeFTP = 3,
    kSchemeGopher = 4,
    kSchemeWAIS = 5,
};

inline constexpr size_t kMaxMethod = 15;
inline constexpr size_t kMaxScheme = 15;
inline constexpr size_t kMaxHostPart = 127;
// A request head that has not ended by this size is answered as malformed.
inline constexpr size_t kMaxHead = 65536;
inline constexpr int kHeadRead = 2047;
inline constexpr int kRelayRead = 2048;
inline constexpr unsigned kDefaultPort = 80;
// Reads of 4 KB at most that take a client's unread input off before its connection closes.
inline constexpr int kDrainReads = 16;

inline constexpr char kMalformedPage[] =
    "HTTP/1.0 400 Malformed Request\r\n\r\n<HTML><HEAD><TITLE>Torvane V1.3 Error</TITLE></HEAD><BODY><H1>"
    "Torvane V1.3 Error</H1><P>Your Browser sent a malformed request</BODY></HTML>";

inline constexpr char kDeniedStatus[] = "HTTP/1.0 403 Request denied\r\n\r\n";
inline constexpr char kDeniedHead[] =
    "<HTML><HEAD><TITLE>Torvane V1.3 Request Denied</TITLE></HEAD><BODY><H1>Torvane V1.3 Request denied</H1><P>";
inline constexpr char kDeniedReason[] = "<P>Your request was refused based on the rule-set of this proxy server<P>";
inline constexpr char kDeniedClient[] = "<B>%s</B> is not allowed to talk to this server";
inline constexpr char kDeniedHost[] = "Connections to remote host <B>%s</B> forbidden";
inline constexpr char kDeniedURL[] = "URLs containing <B>%s</B> forbidden";
inline constexpr char kPageEnd[] = "<P></BODY></HTML>";

inline constexpr char kErrorStatus[] = "HTTP/1.0 500 Internal Server Error\r\n\r\n";
inline constexpr char kErrorHead[] =
    "<HTML><HEAD><TITLE>Torvane V1.3 Error</TITLE></HEAD><BODY><H1>Torvane V1.3 Socket Error</H1><P><P>";

inline constexpr char kUnsupportedStatus[] = "HTTP/1.0 501 Protocol not supported\r\n\r\n";
inline constexpr char kUnsupportedBody[] =
    "<HTML><HEAD><TITLE>Torvane V1.3 Error</TITLE></HEAD><BODY><H1>Bad browser setup</H1>the WWW Proxy in "
    "Torvane V1.3 only supports HTTP requests<P>If you are running Netscape Navigator or Microsoft Internet "
    "Explorer 3, there is no reason why you should get this error - read the users guide for how to use SOCKS "
    "to support all protocols other than HTTP, and enjoy full connectivity.</BODY></HTML>";

inline constexpr char kConnectMethod[] = "CONNECT";
inline constexpr char kDefaultConnectPorts[] = "443";
inline constexpr size_t kMaxConnectHost = 255;
inline constexpr char kConnectEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr char kBadGatewayStatus[] = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
inline constexpr char kBadGatewayHead[] =
    "<HTML><HEAD><TITLE>Torvane V1.3 Error</TITLE></HEAD><BODY><H1>Torvane V1.3 Bad Gateway</H1><P>";
inline constexpr char kBadGatewayConnect[] = "Could not connect to <B>%s</B>: ";
inline constexpr char kBadGatewayIPv6[] = "IPv6 targets are not served by this proxy: <B>%s</B>";
inline constexpr char kDeniedPort[] = "Tunnels to port <B>%s</B> are not allowed by this proxy";

// What the target of a CONNECT request names.
struct ConnectTarget {
    std::string authority;  // "host:port" as the client wrote it
    std::string host;
    unsigned port = 0;
};
enum class ConnectParse { Ok, Malformed, IPv6 };
// True when the request line's method is CONNECT.
bool IsConnect(const std::string& requestLine);
// Reads "CONNECT host:port HTTP/1.x": a host of at most kMaxConnectHost bytes without "/",
// "@", "?" or "#", and a port from 1 to 65535. An IPv6 literal ("[::1]:443", or a host with
// colons) is told apart, since it is not served.
ConnectParse ParseConnectTarget(const std::string& requestLine, ConnectTarget& target);
// A comma-separated list of port numbers from 1 to 65535, blanks allowed around each;
// nothing when the text is not one. An empty text is an empty list.
std::optional<std::vector<unsigned>> ParsePortList(const std::string& text);
bool PortListed(const std::string& list, unsigned port);

// What the request line names, as ParseRequestLine reads it.
struct RequestTarget {
    std::string method;
    std::string url;       // the whole absolute URL
    std::string scheme;
    std::string hostPart;  // the authority: [user-info "@"] host [":" port], up to "/" or "?"
    std::string host;      // without user-info and port
    unsigned port = kDefaultPort;
    bool portGiven = false;
    size_t restOffset = 0;  // where the text after the host part starts in the request
};

// Reads "METHOD SCHEME://HOSTPART[/...]" from the start of the request line. False for a
// request that is not in proxy form or whose method, scheme or host part is too long, or
// whose port is not a number up to 65535. User-info in the host part is skipped: the host
// is what follows its last "@".
bool ParseRequestLine(const std::string& request, RequestTarget& target);
int32_t ClassifyScheme(const std::string& scheme);
// The head for the server: the method, a blank and the request line's text after the host
// part ("/" first when that does not start with one). Unless the request is a simple one,
// "Host" names the URL's host and port, the client's "Host", "Connection", "Keep-Alive"
// and "Proxy-Connection" lines are dropped, the other header lines are kept as they came
// with CRLF ends, and "Connection: close" ends the head.
std::string RebuildHead(const RequestTarget& target, const RequestHead& head);
// Text made safe to show inside a page.
std::string HtmlEscape(const std::string& text);
// The detail line of the denial page for a refused condition.
std::string DeniedDetail(int32_t type, const std::string& value);

}  // namespace www

class CWWWProxyPort : public CPort {
public:
    const char* TypeName() const override { return "CWWWProxyPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

    static constexpr int32_t kDefaultTimeout = 60;
    // The ports a CONNECT may reach, as a comma-separated list.
    std::string ConnectPorts = www::kDefaultConnectPorts;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
    void SaveServiceValues(const std::string& key) override;
};

class CWWWSession;

// One request of one session: how it reaches its server.
class CWWWHandler {
public:
    explicit CWWWHandler(CWWWSession* session) : m_pSession(session) {}
    virtual ~CWWWHandler() = default;
    CWWWHandler(const CWWWHandler&) = delete;
    CWWWHandler& operator=(const CWWWHandler&) = delete;

    // Starts the server connection.
    virtual void StartRequest() {}
    // The server connection is there: the request goes out.
    virtual void OnServerConnected() {}

protected:
    CWWWSession* m_pSession;
};

// A plain HTTP request: the rebuilt request goes to the server, then the relay runs until
// the server closes.
class CHTTPHandler : public CWWWHandler {
public:
    using CWWWHandler::CWWWHandler;
    void StartRequest() override;
    void OnServerConnected() override;
};

// A CONNECT request: once the server connection is there, the tunnel.
class CConnectHandler : public CWWWHandler {
public:
    using CWWWHandler::CWWWHandler;
    void StartRequest() override;
    void OnServerConnected() override;
};

class CWWWSession : public CClientServerSession {
public:
    explicit CWWWSession(SOCKET accepted, std::string connectPorts = www::kDefaultConnectPorts)
        : CClientServerSession(accepted), m_strConnectPorts(std::move(connectPorts)) {}

    int ExitInstance() override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketClose(CSafeSocket* socket) override;

    bool ParseRequest();
    void StartHandler();
    static int32_t ClassifyScheme(const std::string& scheme) { return www::ClassifyScheme(scheme); }

    int32_t m_nSchemeClass = www::kSchemeEmpty;
    std::string m_strRequest;
    std::string m_strHost;
    // The head for the server, once the request has parsed.
    std::string m_strHead;
    unsigned m_nPort = 0;
    bool m_bPortGiven = false;
    bool m_bRequestComplete = false;
    // Set once the server's first bytes have gone to the client: a failure after that
    // can only close the connection, not answer with a page.
    bool m_bResponseStarted = false;
    // Set when the client has closed its sending side while the server still answers.
    bool m_bClientInputEnded = false;

    // For the handler: the server connection and the relay.
    void ConnectTo(const std::string& host, unsigned port) { ConnectServer(host, port, false); }
    CSafeSocket* ServerSocket() const { return m_pServerSocket.get(); }
    // Relays the answer; the request's body goes with it, framed.
    void RelayAnswer();
    // Answers a CONNECT and relays both ways; the bytes that came after its head go first.
    void StartTunnel();

protected:
    void OnClientRefused(const CRuleException& e) override { SendDenied(e); }
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerConnected() override;
    void OnConnectFailed(const CSocketException& e) override;
    void OnDenied(const CRuleException& e) override;
    void OnFailure(const CSocketException& e) override;

private:
    std::string m_strConnectPorts;
    // Set for a CONNECT request.
    bool m_bTunnel = false;
    std::string m_strAuthority;
    std::unique_ptr<CWWWHandler> m_pHandler;
    www::RequestHead m_head;
    std::unique_ptr<www::CBodyFramer> m_pBody;

    // Reads the request head in pieces: Complete, NeedMore, or Malformed.
    www::HeadStatus CollectHead();
    // The body: what came with the head, then the client's further bytes, passed on to the
    // server as far as the head declared it; whatever follows is read and dropped.
    void ForwardBody(const char* data, size_t len);
    void ForwardClientBytes();
    void Finish();
    void SendDenied(const CRuleException& e);
    void SendError(const CSocketException& e);
    void SendMalformed();
    void SendUnsupported();
    void StartConnect();
    void SendBadGateway(const char* format, const std::string& value, const std::string& detail = "");
    void SendPortRefused(unsigned port);
};
