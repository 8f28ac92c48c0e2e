#pragma once
// The WWW proxy. A browser set up to use a proxy sends requests with absolute URLs; each
// client connection gets a CWWWSession as a strand of its own, which collects the request
// head, puts the client, the URL and the host to the rules, and hands the request to a
// CHTTPHandler. The handler has the session connect to the server, sends the rebuilt
// request and relays the answer until the server closes. Each exchange is one request long: the server is asked to close after its
// answer, and the client connection closes after it.

#include <cstdint>
#include <string>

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

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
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

class CWWWSession : public CClientServerSession {
public:
    explicit CWWWSession(SOCKET accepted) : CClientServerSession(accepted) {}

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
    int m_bPortGiven = 0;
    int m_bRequestComplete = 0;
    // Set once the server's first bytes have gone to the client: a failure after that
    // can only close the connection, not answer with a page.
    int m_bResponseStarted = 0;
    // Set when the client has closed its sending side while the server still answers.
    int m_bClientInputEnded = 0;

    // For the handler: the server connection and the relay.
    void ConnectTo(const std::string& host, unsigned port) { ConnectServer(host, port, false); }
    CSafeSocket* ServerSocket() const { return m_pServerSocket.get(); }
    // Relays the answer; the request's body goes with it, framed.
    void RelayAnswer();

protected:
    void OnClientRefused(const CRuleException& e) override { SendDenied(e); }
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerConnected() override;
    void OnConnectFailed(const CSocketException& e) override { OnFailure(e); }
    void OnDenied(const CRuleException& e) override;
    void OnFailure(const CSocketException& e) override;

private:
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
};
