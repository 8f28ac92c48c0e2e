// The WWW proxy: the request parsing functions on tables of cases, then the whole gateway
// on loopback with raw clients and origin servers that record what reaches them.

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "proxies/WWWProxy.h"

using namespace tvtest;
using namespace tvweb;
using namespace std::string_literals;

namespace {

// The pages as a client must receive them.
const std::string kMalformed =
    "HTTP/1.0 400 Malformed Request\r\n\r\n<HTML><HEAD><TITLE>Torvane V1.3 Error</TITLE></HEAD><BODY><H1>Torvane V1.3 "
    "Error</H1><P>Your Browser sent a malformed request</BODY></HTML>";
// The page for schemes outside the http class. In the tests below it is sent for ftp, gopher, wais
// and news.
const std::string kUnsupported =
    "HTTP/1.0 501 Protocol not supported\r\n\r\n<HTML><HEAD><TITLE>Torvane V1.3 Error</TITLE></HEAD><BODY><H1>Bad "
    "browser setup</H1>the WWW Proxy in Torvane V1.3 only supports HTTP requests<P>If you are running Netscape "
    "Navigator or Microsoft Internet Explorer 3, there is no reason why you should get this error - read the users "
    "guide for how to use SOCKS to support all protocols other than HTTP, and enjoy full connectivity.</BODY></HTML>";
// A 403 page around the text that www::DeniedDetail produces for a rule.
std::string Denied(const std::string& detail) {
    return "HTTP/1.0 403 Request denied\r\n\r\n<HTML><HEAD><TITLE>Torvane V1.3 Request Denied</TITLE></HEAD><BODY><H1>"
           "Torvane V1.3 Request denied</H1><P><P>Your request was refused based on the rule-set of this proxy "
           "server<P>" +
           detail + "<P></BODY></HTML>";
}
// A 500 page. The tests use it when connecting to the origin is refused.
std::string InternalError(const std::string& text) {
    return "HTTP/1.0 500 Internal Server Error\r\n\r\n<HTML><HEAD><TITLE>Torvane V1.3 Error</TITLE></HEAD><BODY><H1>"
           "Torvane V1.3 Socket Error</H1><P><P>" +
           text + "<P></BODY></HTML>";
}

// An HTTP/1.0 answer with a 5-byte body. The gateway must relay it unchanged and then close.
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// An origin that records each request (head and Content-Length body), answers kOk and
// closes.
struct RecordingOrigin {
    Recorder seen;
    Origin origin;
    // The handler captures this and writes to seen. seen is declared before origin, so it is built
    // before any connection can reach the handler. answer is captured by value.
    explicit RecordingOrigin(const char* address = "127.0.0.1", unsigned port = 0, std::string answer = kOk)
        : origin(
              [this, answer](int fd) {
                  seen.Add(ReadRequest(fd));
                  SendAll(fd, answer);
              },
              address, port) {}
    unsigned Port() const { return origin.Port(); }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Parsing

TEST(WWWParse, RequestLineTable) {
    struct Case {
        std::string request;
        bool ok;
        std::string method, scheme, host;
        unsigned port;
        bool portGiven;
        std::string rest;
    };
    // Fields at their largest accepted length: a 15-character method, a 15-character scheme and a
    // 127-character host. The rows below add one character to each and expect failure.
    const std::string m15(15, 'M'), s15(15, 's'), h127(127, 'h');
    // A missing port gives 80 with portGiven false. A non-numeric port stays in the host as
    // "h:abc", still with port 80. Scheme case is kept. Leading spaces and tabs are skipped.
    // restOffset points at the path, or just past the host when there is none.
    const Case cases[] = {
        {"GET http://example.com/a/b HTTP/1.1\r\n\r\n", true, "GET", "http", "example.com", 80, false, "/a/b HTTP/1.1\r\n\r\n"},
        {"GET http://example.com:8080/x HTTP/1.0\r\n\r\n", true, "GET", "http", "example.com", 8080, true, "/x HTTP/1.0\r\n\r\n"},
        {"POST HTTPS://h:443 HTTP/1.1\r\n\r\n", true, "POST", "HTTPS", "h", 443, true, " HTTP/1.1\r\n\r\n"},
        {"GET hTtP://h\r\n", true, "GET", "hTtP", "h", 80, false, "\r\n"},
        {"  GET \t http://h/p HTTP/1.1\r\n\r\n", true, "GET", "http", "h", 80, false, "/p HTTP/1.1\r\n\r\n"},
        {"GET http://h:abc/ HTTP/1.1\r\n\r\n", true, "GET", "http", "h:abc", 80, false, "/ HTTP/1.1\r\n\r\n"},
        {"GET http://h:65535/ HTTP/1.1\r\n\r\n", true, "GET", "http", "h", 65535, true, "/ HTTP/1.1\r\n\r\n"},
        {m15 + " http://h/ HTTP/1.1\r\n\r\n", true, m15, "http", "h", 80, false, "/ HTTP/1.1\r\n\r\n"},
        {"GET " + s15 + "://h/ HTTP/1.1\r\n\r\n", true, "GET", s15, "h", 80, false, "/ HTTP/1.1\r\n\r\n"},
        {"GET http://" + h127 + "/ HTTP/1.1\r\n\r\n", true, "GET", "http", h127, 80, false, "/ HTTP/1.1\r\n\r\n"},
        // Not in proxy form, or beyond the limits.
        {"GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n", false, "", "", "", 0, false, ""},
        {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET http:/h/ HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET ://h/ HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET http:///path HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET\r\n", false, "", "", "", 0, false, ""},
        {"\r\n", false, "", "", "", 0, false, ""},
        {m15 + "M http://h/ HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET " + s15 + "s://h/ HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET http://" + h127 + "h/ HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET http://h:65536/ HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET http://h:99999999999999999999/ HTTP/1.1\r\n\r\n", false, "", "", "", 0, false, ""},
        {"GET\0 http://h/ HTTP/1.1\r\n\r\n"s, false, "", "", "", 0, false, ""},
    };
    for (const auto& c : cases) {
        www::RequestTarget t;
        // Only the first 60 bytes are shown, so the 127-character rows stay readable.
        SCOPED_TRACE(c.request.substr(0, 60));
        // ASSERT stops at the first row whose outcome differs, so a wrong row does not go on to
        // compare empty fields.
        ASSERT_EQ(www::ParseRequestLine(c.request, t), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(t.method, c.method);
        EXPECT_EQ(t.scheme, c.scheme);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.portGiven, c.portGiven);
        // restOffset is an index into the original request, so substr from it must give the
        // expected rest.
        EXPECT_EQ(c.request.substr(t.restOffset), c.rest);
    }
}

// The classes are 0 for empty, 1 for any other scheme, 2 for http or https in any case, and 3, 4
// and 5 for ftp, gopher and wais. The match is exact, so "https2" falls into class 1.
TEST(WWWParse, SchemeClasses) {
    const std::pair<const char*, int32_t> schemes[] = {
        {"", 0}, {"x", 1}, {"mailto", 1}, {"HTTP", 2}, {"http", 2}, {"hTTpS", 2}, {"ftp", 3},
        {"Gopher", 4}, {"WAIS", 5}, {"https2", 1},
    };
    for (auto& [scheme, cls] : schemes) EXPECT_EQ(CWWWSession::ClassifyScheme(scheme), cls) << scheme;
}

TEST(WWWParse, HeadFramingTable) {
    using www::HeadStatus;
    struct Case {
        std::string data;
        HeadStatus status;
        size_t length = 0;                 // where the head ends
        www::RequestHead::Body body = www::RequestHead::kNoBody;
        uint64_t contentLength = 0;
    };
    const std::string line = "GET http://h/ HTTP/1.1";
    const Case cases[] = {
        {line, HeadStatus::NeedMore},
        {line + "\r\nHost: h\r\n", HeadStatus::NeedMore},
        {line + "\r\nHost: h\r\n\r\nrest", HeadStatus::Complete, line.size() + 13},
        // LF alone ends a line as CRLF does, on the same reading: what follows is not head.
        {line + "\n\nGET /secret HTTP/1.1\r\n\r\n", HeadStatus::Complete, line.size() + 2},
        {line + "\r\nA: 1\n\r\n", HeadStatus::Complete, line.size() + 9},
        // A simple request (no version) ends at its line end.
        {"GET http://h/\n", HeadStatus::Complete, 14},
        {"GET http://h/\r\nX: y\r\n\r\n", HeadStatus::Complete, 15},
        // Framing that two readers could take two ways is refused.
        {line + "\r\nA: 1\rB: 2\r\n\r\n", HeadStatus::Malformed},
        {line + "\rHost: h\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nHost: h\r\n\r", HeadStatus::Malformed},
        {line + "\r\nA: 1\r\n folded\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nA: 1\r\n\tfolded\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nno colon\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\n: empty name\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nContent-Length : 1\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nA: \0\r\n\r\n"s, HeadStatus::Malformed},
        {line + "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nContent-Length: 5, 6\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nContent-Length: -1\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nContent-Length: 0x10\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nContent-Length: 99999999999999999999\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", HeadStatus::Malformed},
        {line + "\r\nTransfer-Encoding: identity\r\n\r\n", HeadStatus::Malformed},
        // Declared bodies.
        {line + "\r\nContent-Length: 5\r\ncontent-length:5\r\n\r\n", HeadStatus::Complete, line.size() + 41,
         www::RequestHead::kLength, 5},
        {line + "\r\nContent-Length: 7, 7\r\n\r\n", HeadStatus::Complete, line.size() + 26, www::RequestHead::kLength, 7},
        {line + "\r\nContent-Length: 0\r\n\r\n", HeadStatus::Complete, line.size() + 23},
        {line + "\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", HeadStatus::Complete, line.size() + 38,
         www::RequestHead::kChunked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        www::RequestHead head;
        // www::kMaxHead is the limit the gateway itself uses. The two checks below pass 100
        // instead.
        ASSERT_EQ(www::ReadHead(c.data, head, www::kMaxHead), c.status);
        if (c.status != HeadStatus::Complete) continue;
        EXPECT_EQ(head.length, c.length);
        EXPECT_EQ(head.body, c.body);
        EXPECT_EQ(head.contentLength, c.contentLength);
    }
    // A head that has not ended by the limit is malformed, whether a line is open or not.
    www::RequestHead head;
    // The 200-byte header runs past the limit of 100. It is refused whether or not its line has
    // ended.
    EXPECT_EQ(www::ReadHead(line + "\r\nX: " + std::string(200, 'x'), head, 100), HeadStatus::Malformed);
    EXPECT_EQ(www::ReadHead(line + "\r\nX: " + std::string(200, 'x') + "\r\n", head, 100), HeadStatus::Malformed);
}

TEST(WWWParse, BodyFramerTakesExactlyTheBody) {
    struct Case {
        const char* headers;
        std::string stream;
        std::string body;  // what goes on; the rest of the stream is not the body
        bool broken = false;
    };
    // Content-Length passes exactly that many bytes and holds back the request behind them. A
    // short stream passes what there is and is not Done. The chunked rows show hex sizes,
    // extensions after ";", bare LF, a "000" last chunk and trailers up to the empty line.
    const Case cases[] = {
        {"Content-Length: 5", "hello" "GET /secret HTTP/1.1\r\n\r\n", "hello"},
        {"Content-Length: 3", "ab", "ab"},
        {"X: 1", "GET /secret HTTP/1.1\r\n\r\n", ""},
        {"Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"Transfer-Encoding: chunked", "A;ext=1\n0123456789\n10\r\n" + std::string(16, 'z') + "\r\n000\r\nT: 1\r\n\r\nX",
         "A;ext=1\n0123456789\n10\r\n" + std::string(16, 'z') + "\r\n000\r\nT: 1\r\n\r\n"},
        {"Transfer-Encoding: chunked", "3\r\nabc\r\n", "3\r\nabc\r\n"},
        // Not chunked after all: what is valid goes, then the exchange must end.
        {"Transfer-Encoding: chunked", "3\r\nabcX\r\n", "3\r\nabc", true},
        {"Transfer-Encoding: chunked", "g\r\n", "", true},
        {"Transfer-Encoding: chunked", "\r\n", "", true},
        {"Transfer-Encoding: chunked", "1234567890123456\r\n", "123456789012345", true},
        {"Transfer-Encoding: chunked", "0\r\n\r\r\n", "0\r\n\r", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        www::RequestHead head;
        ASSERT_EQ(www::ReadHead("POST http://h/ HTTP/1.1\r\n"s + c.headers + "\r\n\r\n", head, www::kMaxHead),
                  www::HeadStatus::Complete);
        // Byte by byte and all at once give the same body.
        for (size_t piece : {size_t{1}, c.stream.size()}) {
            www::CBodyFramer framer(head);
            std::string out;
            for (size_t i = 0; i < c.stream.size(); i += piece)
                framer.Feed(c.stream.data() + i, std::min(piece, c.stream.size() - i), out);
            EXPECT_EQ(out, c.body);
            EXPECT_EQ(framer.Broken(), c.broken);
            // Done is true only when the body ended inside the stream. Then the stream is longer
            // than the body, as with "X: 1", where the body is empty. "3\r\nabc\r\n" has not yet
            // seen its last chunk, so it is not Done.
            EXPECT_EQ(framer.Done(), !c.broken && c.stream.size() > c.body.size());
        }
    }
}

TEST(WWWParse, RebuiltHeadTable) {
    // The Host value comes from the URL, with a port only when one was given. A missing path
    // becomes "/", even before a query. A simple request without a version becomes just "GET
    // /\r\n". Header values are kept byte for byte, and bare LFs become CRLF.
    const std::pair<std::string, std::string> cases[] = {
        // The request line loses the scheme and host; Host is the URL's; the exchange is
        // asked to end with the answer.
        {"GET http://h/a HTTP/1.1\r\nHost: other\r\nUser-Agent:  x y \r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent:  x y \r\nConnection: close\r\n\r\n"},
        {"GET http://h:8080 HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nHost: h:8080\r\nConnection: close\r\n\r\n"},
        {"GET http://h?q=1 HTTP/1.0\n\n", "GET /?q=1 HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n"},
        {"GET http://h\r\n", "GET /\r\n"},
        {"GET http://h/x\n", "GET /x\r\n"},
        // User-info is neither the host nor passed on.
        {"GET http://127.0.0.1:81@evil.invalid/p HTTP/1.1\r\n\r\n",
         "GET /p HTTP/1.1\r\nHost: evil.invalid\r\nConnection: close\r\n\r\n"},
        {"GET http://u:p@h:82/ HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: h:82\r\nConnection: close\r\n\r\n"},
        // The lines that would keep a connection open go, whatever their case.
        {"GET http://h/ HTTP/1.1\r\nconnection: keep-alive\r\nHOST: h\r\nKEEP-ALIVE: 300\r\nProxy-Connection: "
         "Keep-Alive\r\nX-Connection: 1\nContent-Length: 4\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Connection: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
    };
    for (auto& [request, expected] : cases) {
        SCOPED_TRACE(request);
        www::RequestHead head;
        ASSERT_EQ(www::ReadHead(request, head, www::kMaxHead), www::HeadStatus::Complete);
        www::RequestTarget t;
        // The parser gets head.requestLine, the line taken from the head, not the raw request.
        ASSERT_TRUE(www::ParseRequestLine(head.requestLine, t));
        EXPECT_EQ(www::RebuildHead(t, head), expected);
    }
}

TEST(WWWParse, DeniedDetailsAreEscaped) {
    EXPECT_EQ(www::DeniedDetail(0, "10.0.0.1"), "<B>10.0.0.1</B> is not allowed to talk to this server");
    EXPECT_EQ(www::DeniedDetail(1, "h"), "Connections to remote host <B>h</B> forbidden");
    // In the URL kind, <, >, &, " and ' become entities. An unknown kind, such as 7, gives an
    // empty detail.
    EXPECT_EQ(www::DeniedDetail(2, "http://h/?a=<b>&c=\"'"),
              "URLs containing <B>http://h/?a=&lt;b&gt;&amp;c=&quot;&#39;</B> forbidden");
    EXPECT_EQ(www::DeniedDetail(7, "x"), "");
}

// ---------------------------------------------------------------------------------------
// End to end

TEST(WWWProxy, RelaysRebuiltRequestAndAnswerThenCloses) {
    RecordingOrigin origin;
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    const std::string port = std::to_string(origin.Port());
    // The head asks for keep-alive and declares a 10-byte body. The body comes split across the
    // last two sends.
    const std::string head = "POST http://127.0.0.1:" + port +
                             "/up?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nConnection: keep-alive\r\nX-Odd:  spaced\t\r\nContent-Length: 10\r\n\r\n";
    Client c(gw.ports.www);
    // The head comes in pieces; nothing goes to the origin until the empty line is there.
    c.Send(head.substr(0, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.Send(head.substr(20) + "01234");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.Send("56789");
    EXPECT_EQ(c.RecvAll(), kOk);
    EXPECT_TRUE(c.ClosedWithin(1000));
    ASSERT_EQ(origin.seen.Count(), 1u);
    // Connection: keep-alive is gone, X-Odd keeps its spaces and tab, Connection: close comes last
    // in the head, and all ten body bytes follow.
    EXPECT_EQ(origin.seen.Items()[0], "POST /up?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                          "\r\nX-Odd:  spaced\t\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
                                          "0123456789");
    EXPECT_TRUE(gw.Idle());
}

TEST(WWWProxy, OneLineRequestIsAnsweredAtItsLineEnd) {
    Recorder seen;
    Origin origin([&](int fd) {
        std::string line;
        char ch;
        while (line.find('\n') == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) line += ch;
        seen.Add(line);
        SendAll(fd, "<p>old style</p>");
    });
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    // The reply comes back exactly as the origin sent it, with no headers added.
    EXPECT_EQ(gw.Exchange("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "\r\n"), "<p>old style</p>");
    ASSERT_EQ(seen.Count(), 1u);
    // A URL with no path becomes "/", and the simple request is passed on without a version or
    // headers.
    EXPECT_EQ(seen.Items()[0], "GET /\r\n");
}

TEST(WWWProxy, KeepAliveClientGetsOneAnswerAndTheConnectionCloses) {
    RecordingOrigin origin;
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port());
    Client c(gw.ports.www);
    c.Send("GET " + url + "/1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
    // RecvExactly reads just the answer, so the test can still send a second request on the same
    // connection.
    EXPECT_EQ(c.RecvExactly(kOk.size()), kOk);
    // A second request on the same connection reaches nobody: the connection is over.
    c.Send("GET " + url + "/2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(origin.seen.Count(), 1u);
}

TEST(WWWProxy, ClientThatShutsItsSendingSideStillGetsTheAnswer) {
    RecordingOrigin origin;
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    Client c(gw.ports.www);
    c.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
    // Closing the client's sending side after a complete request must not cancel the exchange.
    c.ShutdownWrite();
    EXPECT_EQ(c.RecvAll(), kOk);
}

TEST(WWWProxy, PagesForRequestsThatAreNotServed) {
    RecordingOrigin origin;
    const std::string port = std::to_string(origin.Port());
    WebGateway gw([&](WebStore& s) {
        s.Deny(0, 0, "127.0.0.2").Deny(2, 1, "forbidden").Deny(1, 2, "blocked.test").Deny(1, 0, "127.0.0.9");
    });
    ASSERT_TRUE(gw.Started());
    const std::pair<std::string, std::string> cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kMalformed},
        // A CONNECT without a port is not a tunnel request.
        {"CONNECT 127.0.0.1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kMalformed},
        {"GET\r\n", kMalformed},
        {"GET " + std::string(200, 'h') + "://x/ HTTP/1.1\r\n\r\n", kMalformed},
        {"GET http://" + std::string(300, 'h') + "/ HTTP/1.1\r\n\r\n", kMalformed},
        {std::string(100, 'G') + " http://h/ HTTP/1.1\r\n\r\n", kMalformed},
        {"GET ftp://127.0.0.1/f HTTP/1.0\r\n\r\n", kUnsupported},
        {"GET GOPHER://127.0.0.1/ HTTP/1.0\r\n\r\n", kUnsupported},
        {"GET wais://127.0.0.1/ HTTP/1.0\r\n\r\n", kUnsupported},
        {"GET news://127.0.0.1/ HTTP/1.0\r\n\r\n", kUnsupported},
        {"GET http://127.0.0.1:" + port + "/forbidden/<x> HTTP/1.0\r\n\r\n",
         Denied("URLs containing <B>http://127.0.0.1:" + port + "/forbidden/&lt;x&gt;</B> forbidden")},
        {"GET http://www.blocked.test:81/a HTTP/1.0\r\n\r\n",
         Denied("Connections to remote host <B>www.blocked.test</B> forbidden")},
        {"GET http://127.0.0.9:" + port + "/a HTTP/1.0\r\n\r\n",
         Denied("Connections to remote host <B>127.0.0.9</B> forbidden")},
        {"GET http://127.0.0.1:1/a HTTP/1.0\r\n\r\n", InternalError("Connection refused by Remote Host")},
    };
    for (auto& [request, page] : cases) {
        EXPECT_EQ(gw.Exchange(request), page) << request.substr(0, 60);
        EXPECT_TRUE(gw.lastClosed);
    }
    EXPECT_EQ(origin.seen.Count(), 0u);

    // A refused client gets its page before it has sent anything.
    Client refused(gw.ports.www, "127.0.0.2");
    EXPECT_EQ(refused.RecvAll(), Denied("<B>127.0.0.2</B> is not allowed to talk to this server"));
    EXPECT_TRUE(gw.Idle());
}

TEST(WWWProxy, OverlongHeadIsMalformed) {
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    Client c(gw.ports.www);
    std::string head = "GET http://127.0.0.1/ HTTP/1.1\r\n";
    while (head.size() < www::kMaxHead + 4096) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    c.Send(head);
    EXPECT_EQ(c.RecvAll(), kMalformed);
}

TEST(WWWProxy, PortInTheUrlIsUsedAndPlainUrlsGoToPort80) {
    // 127.0.0.7:80 is a loopback address of its own, free unless something took it.
    RecordingOrigin on80("127.0.0.7", 80);
    // Binding port 80 can fail without privileges or when something already holds it.
    if (!on80.origin.Ok()) GTEST_SKIP() << "cannot listen on 127.0.0.7:80";
    RecordingOrigin other("127.0.0.7", 0);
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    EXPECT_EQ(gw.Exchange("GET http://127.0.0.7/a HTTP/1.0\r\n\r\n"), kOk);
    // An HTTPS URL without a port also goes to port 80 over plain HTTP.
    EXPECT_EQ(gw.Exchange("GET HTTPS://127.0.0.7/b HTTP/1.0\r\n\r\n"), kOk);
    EXPECT_EQ(gw.Exchange("GET http://127.0.0.7:" + std::to_string(other.Port()) + "/c HTTP/1.0\r\n\r\n"), kOk);
    ASSERT_EQ(on80.seen.Count(), 2u);
    // When no port is given, Host has none. The third request shows one when it was given.
    EXPECT_EQ(on80.seen.Items()[0], "GET /a HTTP/1.0\r\nHost: 127.0.0.7\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(on80.seen.Items()[1], "GET /b HTTP/1.0\r\nHost: 127.0.0.7\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(other.seen.Count(), 1u);
    EXPECT_EQ(other.seen.Items()[0], "GET /c HTTP/1.0\r\nHost: 127.0.0.7:" + std::to_string(other.Port()) +
                                         "\r\nConnection: close\r\n\r\n");
}

TEST(WWWProxy, IdleClientIsEndedAfterTheTimeout) {
    WebGateway gw({}, 1, 1);
    ASSERT_TRUE(gw.Started());
    Client c(gw.ports.www);
    // Without an empty line the head never completes, so only the idle timeout can close this
    // connection.
    c.Send("GET http://127.0.0.1/ HTTP/1.1\r\n");  // never completed
    EXPECT_TRUE(c.ClosedWithin(6000));
    EXPECT_TRUE(gw.Idle());
}

TEST(WWWProxy, ServerThatResetsEndsTheExchangeWithoutAPage) {
    // The origin sends part of an answer and resets the connection.
    Origin origin([](int fd) {
        ReadRequest(fd);
        SendAll(fd, "HTTP/1.0 200 OK\r\n\r\npartial");
        // A zero linger time makes closing this socket reset the connection rather than end it
        // normally.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    const std::string got = gw.Exchange("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
    // Once answer bytes have been relayed, the gateway adds no error page of its own; it ends the
    // exchange.
    EXPECT_EQ(got.find("Torvane"), std::string::npos);
    EXPECT_TRUE(gw.Idle());
}

TEST(WWWStore, PortsRoundTripWithTheirDefaults) {
    TempDir dir;
    StoreText s;
    // Neither port sets IsListening, KillOnTimeout or Timeout, so the loaded values are the
    // defaults.
    s.Number("Settings", "NumPorts", 2)
        .Text("Port0", "PortType", "CWWWProxyPort")
        .Number("Port0", "PortNumber", 8080)
        .Text("Port1", "PortType", "CTelnetPort")
        .Number("Port1", "PortNumber", 2323);
    s.WriteTo(dir.File("a.reg"));
    struct Seen { std::string type, list; unsigned port; int32_t listening, kill, timeout; };
    // Starts an app from the file and reads every port on its main thread. The app is stopped
    // before the list is returned.
    auto load = [](const std::string& path) {
        std::vector<Seen> out;
        RunningApp app(path);
        app.OnMain([&] {
            for (CPort* p : app.Manager().Ports())
                out.push_back({p->TypeName(), p->GetListText(), p->PortNumber, p->IsListening, p->KillOnTimeout,
                               p->Timeout});
        });
        return out;
    };
    const auto first = load(dir.File("a.reg"));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].type, "CWWWProxyPort");
    EXPECT_EQ(first[0].list, "8080\tWWW Proxy\tDisabled");
    EXPECT_EQ(first[0].port, 8080u);
    EXPECT_EQ(first[0].listening, 0);
    // The defaults are not listening, kill on timeout, and a timeout of 60 for the WWW proxy
    // against 600 for Telnet.
    EXPECT_EQ(first[0].kill, 1);
    EXPECT_EQ(first[0].timeout, 60);
    EXPECT_EQ(first[1].type, "CTelnetPort");
    EXPECT_EQ(first[1].list, "2323\tTelnet Proxy\tDisabled");
    EXPECT_EQ(first[1].kill, 1);
    EXPECT_EQ(first[1].timeout, 600);

    // Saved, the values come back the same, each written out in full.
    {
        RunningApp app(dir.File("a.reg"));
        bool saved = false;
        app.OnMain([&] { saved = app.App().SaveSettings(); });
        ASSERT_TRUE(saved);
    }
    const std::string text = ReadFile(dir.File("a.reg"));
    EXPECT_NE(text.find("\"PortType\"=\"CTelnetPort\""), std::string::npos);
    // The defaults are written out even though the input lacked them: dword 0x258 is 600 and 0x3c
    // is 60.
    EXPECT_NE(text.find("\"Timeout\"=dword:00000258"), std::string::npos);
    EXPECT_NE(text.find("\"Timeout\"=dword:0000003c"), std::string::npos);
    const auto second = load(dir.File("a.reg"));
    ASSERT_EQ(second.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(second[i].type, first[i].type);
        EXPECT_EQ(second[i].list, first[i].list);
        EXPECT_EQ(second[i].kill, first[i].kill);
        EXPECT_EQ(second[i].timeout, first[i].timeout);
    }

    // A listening port says so in its line.
    unsigned port = FreePort();
    StoreText on;
    on.Number("Settings", "NumPorts", 1)
        .Text("Port0", "PortType", "CWWWProxyPort")
        .Number("Port0", "PortNumber", port)
        .Number("Port0", "IsListening", 1);
    on.WriteTo(dir.File("b.reg"));
    const auto listening = load(dir.File("b.reg"));
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].list, std::to_string(port) + "\tWWW Proxy\tEnabled");
}

TEST(WWWParse, ParsersHoldOnArbitraryBytes) {
    // Random requests built from the characters the scans care about, checked under the
    // sanitizers for reads out of bounds; a head that parses rebuilds around its request line.
    std::mt19937 rng(11);
    // The literal ends in s, so the embedded NUL stays part of the alphabet.
    const std::string alphabet = "GET http:/:80@ \r\n\t\0Connection:keep-alive HTTP/1.1 Content-Length:1 chunked x"s;
    for (int i = 0; i < 20000; ++i) {
        std::string request(rng() % 200, ' ');
        for (auto& c : request) c = alphabet[rng() % alphabet.size()];
        www::RequestHead head;
        // A limit of 150 is below the 199-byte maximum length, so the limit path is exercised too.
        if (www::ReadHead(request, head, 150) != www::HeadStatus::Complete) continue;
        ASSERT_LE(head.length, request.size());
        www::RequestTarget t;
        if (!www::ParseRequestLine(head.requestLine, t)) continue;
        ASSERT_LE(t.port, 65535u);
        const std::string rebuilt = www::RebuildHead(t, head);
        // Whatever the input, a rebuilt head starts with the method and a space.
        ASSERT_EQ(rebuilt.rfind(t.method + " ", 0), 0u);
    }
}

namespace {
// An origin that records every byte it gets until none has come for a while, then answers
// kOk and closes: what a proxy sends after the request shows up in the record.
struct QuietOrigin {
    Recorder seen;
    // The handler writes to seen, which is declared first and so is built before the origin
    // accepts anything.
    Origin origin{[this](int fd) {
        std::string in;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // 500 ms of silence ends the read, as do a poll error and the peer closing, so bytes
            // the proxy sends after a request are still collected.
            if (::poll(&p, 1, 500) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        seen.Add(in);
        SendAll(fd, kOk);
    }};
    unsigned Port() const { return origin.Port(); }
};
}  // namespace

TEST(WWWProxy, ForwardsExactlyTheDeclaredBodyAndNothingAfterIt) {
    QuietOrigin origin;
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n";
    const std::string big = RandomBytes(3 << 20, 5);
    // The same second request is appended after each first request. It must never appear in what
    // the origin records.
    const std::string smuggled = "GET " + url + "/secret HTTP/1.1\r\n\r\n";
    struct Case {
        std::string request;   // what the client sends
        std::string expected;  // what the origin must get
    };
    const Case cases[] = {
        // A bare LF ends the head: the request behind it is not part of it.
        {"GET " + url + "/a HTTP/1.1\n\n" + smuggled, "GET /a HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
        {"POST " + url + "/p HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789" + smuggled,
         "POST /p HTTP/1.1\r\n" + host + "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789"},
        {"POST " + url + "/big HTTP/1.0\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big + smuggled,
         "POST /big HTTP/1.0\r\n" + host + "Content-Length: " + std::to_string(big.size()) +
             "\r\nConnection: close\r\n\r\n" + big},
        {"POST " + url + "/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n" +
             smuggled,
         "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n"},
        // The client's Host never reaches the server: the URL's host does.
        {"GET " + url + "/h HTTP/1.1\r\nHost: denied.example\r\n\r\n",
         "GET /h HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        // Counting before each case shows that each exchange leaves exactly one record.
        const size_t before = origin.seen.Count();
        EXPECT_EQ(gw.Exchange(c.request), kOk);
        ASSERT_EQ(origin.seen.Count(), before + 1);
        const std::string got = origin.seen.Items().back();
        // The comparison uses == so the 3 MiB case is not printed. A mismatch shows 200 bytes and
        // the size.
        EXPECT_TRUE(got == c.expected) << got.substr(0, 200) << " (" << got.size() << " bytes)";
    }
}

TEST(WWWProxy, AmbiguousFramingGetsTheMalformedPageAndNothingIsForwarded) {
    QuietOrigin origin;
    // Denying evil.invalid as a remote host makes the user-info row end in a denial rather than a
    // connection.
    WebGateway gw([](WebStore& s) { s.Deny(1, 0, "evil.invalid"); });
    ASSERT_TRUE(gw.Started());
    const std::string port = std::to_string(origin.Port());
    const std::string line = "POST http://127.0.0.1:" + port + "/ HTTP/1.1\r\n";
    // The head rows are the framing that ReadHead refuses: a bare CR, a folded line, two different
    // lengths, a length together with chunked, and a coding list without chunked last.
    const std::pair<std::string, std::string> cases[] = {
        {line + "A: 1\rB: 2\r\n\r\n", kMalformed},
        {line + "A: 1\r\n folded\r\n\r\n", kMalformed},
        {line + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", kMalformed},
        {line + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", kMalformed},
        {line + "Transfer-Encoding: gzip\r\n\r\nxyz", kMalformed},
        // User-info is not the host: this asks for evil.invalid, which the rules refuse.
        {"GET http://127.0.0.1:" + port + "@evil.invalid/ HTTP/1.1\r\n\r\n",
         Denied("Connections to remote host <B>evil.invalid</B> forbidden")},
    };
    for (auto& [request, page] : cases) {
        EXPECT_EQ(gw.Exchange(request), page) << request;
        EXPECT_TRUE(gw.lastClosed);
    }
    // None of the requests reached the origin, not even its head.
    EXPECT_EQ(origin.seen.Count(), 0u);
}
