// CONNECT tunnels through the WWW proxy: the target and port-list readers with tables of
// cases, and the tunnel end to end with curl over TLS to a real nginx, and raw clients.

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "proxies/WWWProxy.h"

using namespace tvtest;
using namespace tvweb;

namespace {

// The exact reply that opens a tunnel. Its size tells a raw client how many bytes to read before
// relayed data begins.
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Builds a CONNECT head whose Host repeats the authority. It ends at the empty line with no body,
// so anything sent after it belongs to the tunnel.
std::string Connect(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: test\r\n\r\n";
}

// A gateway whose WWW port tunnels to the given ports.
std::unique_ptr<WebGateway> TunnelGateway(const std::string& ports, const std::function<void(WebStore&)>& more = {}) {
    // The setup first writes the port list for Port0 and then runs the caller's extra setup, so
    // the deny rules in the later tests sit on top of the list. The list uses the same text form
    // as the lists read by ParsePortList below.
    return std::make_unique<WebGateway>([&](WebStore& s) {
        s.store.Text("Port0", "ConnectPorts", ports);
        if (more) more(s);
    });
}

// nginx serving dir/www over TLS on loopback with a certificate for "localhost" made here.
struct TlsOrigin {
    // Chosen before nginx starts, and written into its listen line below.
    unsigned port = FreePort();
    std::unique_ptr<Child> server;
    // Stays false if nginx or openssl is missing, the certificate cannot be made, or the port
    // never opens. Callers skip the test on false.
    bool ok = false;
    TlsOrigin(const TempDir& dir) {
        if (!std::filesystem::exists("/usr/sbin/nginx") || !HaveProgram("openssl")) return;
        if (RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", dir.File("key.pem"),
                        "-out", dir.File("cert.pem")}) != 0)
            return;
        WriteFile(dir.File("nginx.conf"),
                  "daemon off;\nmaster_process off;\nerror_log " + dir.File("error.log") + ";\npid " +
                      dir.File("nginx.pid") + ";\nevents {}\nhttp {\n access_log off;\n server {\n  listen 127.0.0.1:" +
                      std::to_string(port) + " ssl;\n  ssl_certificate " + dir.File("cert.pem") +
                      ";\n  ssl_certificate_key " + dir.File("key.pem") + ";\n  root " + dir.File("www") + ";\n }\n}\n");
        // -p sets the prefix to the temp dir. -e sends the error log there before the config file
        // is read.
        server = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.Path() + "/", "-e",
                                                                   dir.File("error.log"), "-c", dir.File("nginx.conf")});
        // ok is set only once the port accepts connections, so a test that sees true can connect
        // at once.
        ok = WaitForPort(port);
    }
};

}  // namespace

TEST(WWWConnectParse, TargetsAndPortLists) {
    struct Case {
        const char* line;
        www::ConnectParse status;
        const char* host;
        unsigned port;
    };
    // The IPv6 status covers both the bracketed and the bare forms. For Ok, the port must be
    // decimal in 1..65535 and the host non-empty, with no user-info or scheme. The version must be
    // HTTP/1.0 or HTTP/1.1 with nothing after it, and no leading space is allowed.
    const Case cases[] = {
        {"CONNECT localhost:443 HTTP/1.1", www::ConnectParse::Ok, "localhost", 443},
        {"CONNECT 10.0.0.1:8443 HTTP/1.0", www::ConnectParse::Ok, "10.0.0.1", 8443},
        {"CONNECT [::1]:443 HTTP/1.1", www::ConnectParse::IPv6, "[::1]", 0},
        {"CONNECT ::1:443 HTTP/1.1", www::ConnectParse::IPv6, "::1", 443},
        {"CONNECT localhost HTTP/1.1", www::ConnectParse::Malformed, "", 0},
        {"CONNECT localhost:0 HTTP/1.1", www::ConnectParse::Malformed, "", 0},
        {"CONNECT localhost:65536 HTTP/1.1", www::ConnectParse::Malformed, "", 0},
        {"CONNECT localhost:44x HTTP/1.1", www::ConnectParse::Malformed, "", 0},
        {"CONNECT :443 HTTP/1.1", www::ConnectParse::Malformed, "", 0},
        {"CONNECT user@host:443 HTTP/1.1", www::ConnectParse::Malformed, "", 0},
        {"CONNECT http://host:443/ HTTP/1.1", www::ConnectParse::Malformed, "", 0},
        {"CONNECT host:443", www::ConnectParse::Malformed, "", 0},
        {"CONNECT host:443 HTTP/2", www::ConnectParse::Malformed, "", 0},
        {"CONNECT host:443 HTTP/1.1 extra", www::ConnectParse::Malformed, "", 0},
        {" CONNECT host:443 HTTP/1.1", www::ConnectParse::Malformed, "", 0},
    };
    for (const auto& c : cases) {
        www::ConnectTarget t;
        EXPECT_EQ(www::ParseConnectTarget(c.line, t), c.status) << c.line;
        // Host and port are compared only for Ok rows, so the values in the IPv6 rows are never
        // checked.
        if (c.status == www::ConnectParse::Ok) {
            EXPECT_EQ(t.host, c.host) << c.line;
            EXPECT_EQ(t.port, c.port) << c.line;
        }
    }
    // The method match is case-sensitive and needs the space after CONNECT, so "connect" and
    // "CONNECTX" are both rejected.
    EXPECT_TRUE(www::IsConnect("CONNECT a:1 HTTP/1.1"));
    EXPECT_FALSE(www::IsConnect("connect a:1 HTTP/1.1"));
    EXPECT_FALSE(www::IsConnect("CONNECTX a:1 HTTP/1.1"));

    // Empty text gives an empty list rather than nullopt. Spaces around items are allowed. A
    // trailing comma, port 0, a port above 65535, or another separator makes the whole list
    // nullopt.
    const std::pair<const char*, std::optional<std::vector<unsigned>>> lists[] = {
        {"443", std::vector<unsigned>{443}},
        {" 443 , 8443,563 ", std::vector<unsigned>{443, 8443, 563}},
        {"", std::vector<unsigned>{}},
        {"443,", std::nullopt},
        {"0", std::nullopt},
        {"70000", std::nullopt},
        {"443;8443", std::nullopt},
    };
    for (const auto& [text, want] : lists) EXPECT_EQ(www::ParsePortList(text), want) << text;
}

TEST(WWWConnect, CurlFetchesFromNginxOverTlsByteExact) {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
    TempDir dir;
    std::filesystem::create_directories(dir.File("www"));
    const std::string page = "<html><body><h1>Through the tunnel</h1></body></html>\n";
    // 5 MiB plus 3 random bytes (seed 8). The odd size means a relay that drops or repeats bytes
    // near the end fails the comparison.
    const std::string big = RandomBytes(5 * 1024 * 1024 + 3, 8);
    WriteFile(dir.File("www/index.html"), page);
    WriteFile(dir.File("www/big.bin"), big);
    TlsOrigin origin(dir);
    if (!origin.ok) GTEST_SKIP() << "nginx with TLS and openssl are needed";
    // The host must be "localhost" so it matches the certificate name. curl resolves it and sends
    // the name in its CONNECT.
    const std::string url = "https://localhost:" + std::to_string(origin.port) + "/";
    // 443 is listed alongside the origin's port, so this also shows that lists with several
    // entries and spaces are read.
    auto gw = TunnelGateway("443, " + std::to_string(origin.port));
    ASSERT_TRUE(gw->Started());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(gw->ports.www);
    // An empty name fetches the index page, and big.bin gives a long tunnel.
    for (const auto& [name, want] : {std::pair<std::string, std::string>{"", page}, {"big.bin", big}}) {
        const std::string out = dir.File("got");
        // --fail makes curl exit non-zero on an HTTP error status, and -m 60 limits each fetch to
        // 60 seconds.
        ASSERT_EQ(RunProgram({"curl", "-sS", "--fail", "-m", "60", "-x", proxy, "--cacert", dir.File("cert.pem"), "-o",
                              out, url + name}),
                  0);
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
        EXPECT_TRUE(ReadFile(out) == want) << name;
    }
    EXPECT_TRUE(gw->Idle());
    // Stops this gateway before the next starts, for the reason given in
    // RefusalsAndFailuresGetTheirPages.
    gw.reset();

    // The same with the port not listed: the 403 page, and curl fails.
    auto closed = TunnelGateway("443");
    ASSERT_TRUE(closed->Started());
    // Only 443 is listed here, so the origin's port is refused and curl exits non-zero.
    EXPECT_NE(RunProgram({"curl", "-sS", "-m", "20", "-x", "http://127.0.0.1:" + std::to_string(closed->ports.www),
                          "--cacert", dir.File("cert.pem"), "-o", dir.File("none"), url}),
              0);
    const std::string refused = closed->Exchange(Connect("localhost:" + std::to_string(origin.port)));
    // rfind at 0 checks a prefix: the 403 status line comes first, followed at once by the empty
    // line, so the page has no headers.
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Request denied\r\n\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("Tunnels to port <B>" + std::to_string(origin.port) + "</B> are not allowed"),
              std::string::npos);
}

TEST(WWWConnect, TunnelRelaysBothWaysWithEarlyBytesFirst) {
    // Echoes every byte back, so whatever goes into the tunnel comes out again.
    Server echo(Server::Echo);
    auto gw = TunnelGateway(std::to_string(echo.Port()));
    ASSERT_TRUE(gw->Started());
    Client c(gw->ports.www);
    // The CONNECT head and "early bytes" go in one send. Bytes after the head must be relayed once
    // the tunnel opens, not lost or read as part of the head.
    ASSERT_TRUE(c.Send(Connect("127.0.0.1:" + std::to_string(echo.Port())) + "early bytes"));
    // 11 is the length of "early bytes". They come back right after kEstablished.
    EXPECT_EQ(c.RecvExactly(kEstablished.size() + 11), kEstablished + "early bytes");
    const std::string data = RandomBytes(1 << 20, 4);
    // Sending on its own thread while the main thread reads lets the echo drain. Sending 1 MiB
    // before reading could fill the buffers in both directions and stall both ends.
    std::thread writer([&] { c.Send(data); });
    EXPECT_EQ(c.RecvExactly(data.size(), 10000), data);
    writer.join();
    // While the tunnel is open, it counts as exactly one user.
    EXPECT_EQ(gw->app->Manager().UserCount(), 1u);
    c.Close();
    EXPECT_TRUE(gw->Idle());
}

TEST(WWWConnect, RefusalsAndFailuresGetTheirPages) {
    // If this origin is ever reached it sends a marker. Accepted() checks at the end that it never
    // was.
    Origin origin([](int fd) { SendAll(fd, "should not be reached"); });
    const std::string port = std::to_string(origin.Port());
    // This port is free, so a connection to it is refused. It is listed, so the failure comes from
    // connecting, not from the rules.
    const unsigned refusedPort = FreePort();
    // The first arguments match the DeniedDetail kinds: 1 gives the remote-host page and 2 the
    // URL-containing page.
    auto gw = TunnelGateway(port + "," + std::to_string(refusedPort) + ",443", [](WebStore& s) {
        s.Deny(1, 0, "blocked.localhost").Deny(2, 1, "forbidden");
    });
    ASSERT_TRUE(gw->Started());
    struct Case {
        std::string request;
        std::string status;
        std::string detail;
    };
    // For a CONNECT, the URL rule sees the text "host:port". Port 8080 is not listed. IPv6 and a
    // failed connection give 502, and a missing port gives 400.
    const Case cases[] = {
        {Connect("blocked.localhost:" + port), "HTTP/1.0 403 Request denied",
         "Connections to remote host <B>blocked.localhost</B> forbidden"},
        {Connect("forbidden.localhost:" + port), "HTTP/1.0 403 Request denied",
         "URLs containing <B>forbidden.localhost:" + port + "</B> forbidden"},
        {Connect("127.0.0.1:8080"), "HTTP/1.0 403 Request denied", "Tunnels to port <B>8080</B> are not allowed"},
        {Connect("[::1]:443"), "HTTP/1.0 502 Bad Gateway", "IPv6 targets are not served by this proxy: <B>[::1]:443</B>"},
        {Connect("127.0.0.1:" + std::to_string(refusedPort)), "HTTP/1.0 502 Bad Gateway",
         "Could not connect to <B>127.0.0.1:" + std::to_string(refusedPort) + "</B>"},
        {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Malformed Request", "Your Browser sent a malformed request"},
    };
    for (const auto& c : cases) {
        const std::string got = gw->Exchange(c.request);
        // Each page is a status line, an empty line, then HTML.
        EXPECT_EQ(got.rfind(c.status + "\r\n\r\n", 0), 0u) << got;
        EXPECT_NE(got.find(c.detail), std::string::npos) << got;
        // Every refusal and failure ends with the gateway closing the connection.
        EXPECT_TRUE(gw->lastClosed);
    }
    EXPECT_TRUE(gw->Idle());
    // One gateway at a time: each waits for every thread of the process when it stops.
    gw.reset();

    // An allowed name that leads to a denied address: the denial page, and no connection.
    auto byAddress = TunnelGateway(port, [](WebStore& s) { s.Deny(1, 0, "127.0.0.1"); });
    ASSERT_TRUE(byAddress->Started());
    const std::string got = byAddress->Exchange(Connect("localhost:" + port));
    EXPECT_EQ(got.rfind("HTTP/1.0 403 Request denied", 0), 0u) << got;
    EXPECT_NE(got.find("Connections to remote host <B>127.0.0.1</B> forbidden"), std::string::npos);
    // Zero accepts shows the check happens before any connection to the origin.
    EXPECT_EQ(origin.Accepted(), 0);
}
