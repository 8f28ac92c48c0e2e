// SOCKS5 and SOCKS4a: the message parsers with tables of cases, and the port end to end
// with real clients (curl, a scripted UDP client), real target servers and the real store.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <iterator>

#include "SocksTestSupport.h"
#include "core/Port.h"
#include "services/SOCKS5Wire.h"
#include "services/SOCKSProxy.h"
#include "services/SOCKSUsers.h"
#include "ui/PortForms.h"

using namespace tvtest;

namespace {

// The port is big-endian over two bytes, as in every SOCKS address field.
std::string Port16(unsigned port) { return Bytes({static_cast<int>(port >> 8), static_cast<int>(port & 0xFF)}); }

// An IPv4 literal becomes address type 1 with its four bytes already in network order, for 10
// bytes in all. Anything else becomes type 3 with a length byte, so "example.org" gives 5 + 11 + 2
// = 18 bytes, matching the parser cases below.
std::string V5Request(int cmd, const std::string& host, unsigned port) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1)
        return Bytes({5, cmd, 0, 1}) + std::string(reinterpret_cast<const char*>(&a), 4) + Port16(port);
    return Bytes({5, cmd, 0, 3, static_cast<int>(host.size())}) + host + Port16(port);
}

// A SOCKS5 client that has negotiated "no authentication".
Client V5Client(unsigned port) {
    // This offers exactly one method, 0, so the only acceptable answer is 5, 0. EXPECT_EQ lets the
    // caller go on and fail at its own step.
    Client c(port);
    c.Send(Bytes({5, 1, 0}));
    EXPECT_EQ(c.RecvExactly(2), Bytes({5, 0}));
    return c;
}

std::string Reply5(int rep) { return Bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0}); }

// A one-request HTTP/1.0 server answering body.
std::function<void(int)> HttpOnce(const std::string& body) {
    // The request is read one byte at a time up to the blank line, so nothing past the header is
    // consumed. It is otherwise ignored, and Content-Length tells the client where the body ends.
    return [body](int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    };
}

// A nonzero status means the shell could not find curl, and the callers then skip their test.
bool HaveCurl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

int RunCurl(const std::string& args, const std::string& out) {
    // -s keeps curl quiet and -m 20 bounds the whole transfer to 20 seconds. The system status is
    // 0 only when curl itself exits 0, and args reach the shell exactly as written.
    const std::string cmd = "curl -s -m 20 " + args + " -o " + out;
    return std::system(cmd.c_str());
}

// A UDP socket on loopback with a bounded receive.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unsigned port = 0;
    // Binding port 0 lets the kernel choose, and getsockname then reads back the port that was
    // given.
    explicit Udp(const char* address = "127.0.0.1") {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t sl = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
        port = ntohs(sa.sin_port);
    }
    ~Udp() { ::close(fd); }
    void SendTo(const std::string& data, unsigned to, const char* address = "127.0.0.1") const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(to));
        inet_pton(AF_INET, address, &sa.sin_addr);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // One datagram, or "" when none came within ms.
    std::string Recv(int ms = 2000, unsigned* fromPort = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        char buf[65536];
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
        if (fromPort) *fromPort = ntohs(sa.sin_port);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// A UDP echo server that counts what it gets.
struct UdpEcho {
    Udp socket;
    // This counts every datagram read, so tests can show that dropped traffic never reached the
    // target.
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    UdpEcho() {
        // The 50 ms poll timeout lets the loop notice stop within about that long, which keeps the
        // destructor's join short. Each datagram is sent back to the address it came from.
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{socket.fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[65536];
                sockaddr_in sa{};
                socklen_t sl = sizeof sa;
                const ssize_t n = ::recvfrom(socket.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
                if (n < 0) continue;
                ++received;
                ::sendto(socket.fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&sa), sl);
            }
        });
    }
    ~UdpEcho() {
        stop = true;
        thread.join();
    }
};

std::string UdpHeader(const std::string& host, unsigned port, int frag = 0) {
    return Bytes({0, 0, frag}) + V5Request(0, host, port).substr(3);
}

// Opens an association; the relay's port, or 0.
unsigned Associate(Client& c, unsigned clientPort) {
    c.Send(V5Request(3, "0.0.0.0", clientPort));
    const std::string r = c.RecvExactly(10);
    // A short reply or a nonzero reply code yields 0, which callers treat as failure.
    if (r.size() != 10 || r[1] != 0) return 0;
    EXPECT_EQ(r.substr(4, 4), Bytes({127, 0, 0, 1}));
    // The relay's port is in the last two bytes of the reply, big-endian.
    return static_cast<uint8_t>(r[8]) << 8 | static_cast<uint8_t>(r[9]);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Parsers

TEST(SOCKS5Wire, MessagesParseFromTheStartAndNoFurther) {
    using socks5::Parse;
    struct Case {
        const char* name;
        // The kind field selects which parser runs, and the detail field holds what that parser is
        // expected to extract.
        int kind;  // 0 greeting, 1 log-in, 2 request, 3 UDP header
        std::string input;
        Parse status;
        size_t used;
        std::string detail;  // methods, "user/password", or host:port
    };
    const std::vector<Case> cases = {
        {"greeting", 0, Bytes({5, 2, 0, 2, 9}), Parse::Complete, 4, Bytes({0, 2})},
        {"greeting in part", 0, Bytes({5, 3, 0}), Parse::NeedMore, 0, ""},
        {"greeting without methods", 0, Bytes({5, 0}), Parse::Malformed, 0, ""},
        {"greeting of version 4", 0, Bytes({4}), Parse::Malformed, 0, ""},
        {"log-in", 1, Bytes({1, 3}) + "bob" + Bytes({2}) + "pw" + "rest", Parse::Complete, 8, "bob/pw"},
        {"log-in with empty password", 1, Bytes({1, 1}) + "a" + Bytes({0}), Parse::Complete, 4, "a/"},
        {"log-in without name", 1, Bytes({1, 0, 0}), Parse::Malformed, 0, ""},
        {"log-in of version 5", 1, Bytes({5, 1}), Parse::Malformed, 0, ""},
        {"log-in in part", 1, Bytes({1, 3}) + "bo", Parse::NeedMore, 0, ""},
        {"request to an address", 2, V5Request(1, "10.1.2.3", 443) + "x", Parse::Complete, 10, "10.1.2.3:443"},
        {"request to a name", 2, V5Request(1, "example.org", 80), Parse::Complete, 18, "example.org:80"},
        {"request in part", 2, V5Request(1, "example.org", 80).substr(0, 12), Parse::NeedMore, 0, ""},
        {"request to IPv6 is read whole", 2, Bytes({5, 1, 0, 4}) + std::string(16, '\1') + Port16(1),
         Parse::Complete, 22, ":1"},
        {"request with unknown address type", 2, Bytes({5, 1, 0, 7, 1, 2}), Parse::Malformed, 0, ""},
        {"request with empty name", 2, Bytes({5, 1, 0, 3, 0, 0, 80}), Parse::Malformed, 0, ""},
        {"request of version 4", 2, Bytes({4, 1, 0, 1}), Parse::Malformed, 0, ""},
        {"UDP header", 3, UdpHeader("127.0.0.1", 53) + "data", Parse::Complete, 10, "127.0.0.1:53"},
        {"UDP header with a name", 3, UdpHeader("a.b", 7) + "d", Parse::Complete, 10, "a.b:7"},
        {"UDP datagram shorter than its header", 3, UdpHeader("127.0.0.1", 53).substr(0, 9), Parse::NeedMore, 0,
         ""},
    };
    // For Complete, both the used count and the detail are compared. For other outcomes, only the
    // status is compared.
    for (const auto& c : cases) {
        const auto* d = reinterpret_cast<const uint8_t*>(c.input.data());
        size_t used = 0;
        Parse got;
        std::string detail;
        if (c.kind == 0) {
            socks5::Greeting g;
            got = socks5::ParseGreeting(d, c.input.size(), g, used);
            // The greeting's detail is the method bytes themselves, so 5, 2, 0, 2, 9 gives 0, 2
            // with 4 bytes used and the trailing 9 left unread.
            detail.assign(g.methods.begin(), g.methods.end());
        } else if (c.kind == 1) {
            socks5::Credentials cr;
            got = socks5::ParseCredentials(d, c.input.size(), cr, used);
            if (got == Parse::Complete) detail = cr.user + "/" + cr.password;
        } else if (c.kind == 2) {
            socks5::Request r;
            got = socks5::ParseRequest(d, c.input.size(), r, used);
            if (got == Parse::Complete) detail = r.target.Host() + ":" + std::to_string(r.target.port);
        } else {
            socks5::UdpHeader h;
            got = socks5::ParseUdpHeader(d, c.input.size(), h, used);
            if (got == Parse::Complete) detail = h.target.Host() + ":" + std::to_string(h.target.port);
        }
        EXPECT_EQ(got, c.status) << c.name;
        if (c.status == Parse::Complete) {
            EXPECT_EQ(used, c.used) << c.name;
            EXPECT_EQ(detail, c.detail) << c.name;
        }
    }
    // The reply code for a request that cannot be read.
    socks5::Request r;
    size_t used = 0;
    const std::string unknownType = Bytes({5, 1, 0, 9});
    socks5::ParseRequest(reinterpret_cast<const uint8_t*>(unknownType.data()), unknownType.size(), r, used);
    EXPECT_EQ(r.failure, socks5::kAddressNotSupported);
}

TEST(SOCKS5Wire, RepliesAndUdpHeadersCarryAddressAndPortInNetworkOrder) {
    in_addr a{};
    inet_pton(AF_INET, "10.0.0.1", &a);
    // Port 1025 is 4 * 256 + 1, so it appears as 4, 1 after the address bytes.
    EXPECT_EQ(socks5::MakeReply(0, a.s_addr, 1025), Bytes({5, 0, 0, 1, 10, 0, 0, 1, 4, 1}));
    EXPECT_EQ(socks5::MakeUdpHeader(a.s_addr, 53), Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}));
}

TEST(SOCKS4aRequest, HostNameFollowsTheUserId) {
    struct Case {
        const char* name;
        std::string input;
        bool complete;
        size_t used;
        std::string host;
        bool tooLong;
    };
    const std::string fixed4a = Bytes({4, 1, 0, 80, 0, 0, 0, 1});
    const std::vector<Case> cases = {
        {"name after the user id", fixed4a + "u" + Bytes({0}) + "localhost" + Bytes({0}) + "GET", true, 20,
         "localhost", false},
        {"user id only so far", fixed4a + "u" + Bytes({0}), false, 10, "", false},
        {"0.0.0.0 is plain SOCKS4", Bytes({4, 1, 0, 80, 0, 0, 0, 0}) + Bytes({0}) + "x", true, 9, "", false},
        {"overlong name is read to its end", fixed4a + Bytes({0}) + std::string(300, 'h') + Bytes({0}), true, 310,
         std::string(255, 'h'), true},
    };
    for (const auto& c : cases) {
        CSOCKSRequest r;
        EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), c.used) << c.name;
        EXPECT_EQ(r.Complete(), c.complete) << c.name;
        EXPECT_EQ(r.HostName(), c.host) << c.name;
        EXPECT_EQ(r.HostNameTooLong(), c.tooLong) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Users

TEST(SOCKSUsers, EditsKeepHashesNeverPasswords) {
    using namespace socksusers;
    const List none;
    // CheckEdit is false for a text it accepts. Each true case below is one it rejects, labelled
    // by what the text lacks or repeats.
    EXPECT_FALSE(CheckEdit("alice:secret\nbob:pw", none));
    EXPECT_TRUE(CheckEdit("alice", none)) << "a new user needs a password";
    EXPECT_TRUE(CheckEdit("alice:", none));
    EXPECT_TRUE(CheckEdit("a,b:pw", none));
    EXPECT_TRUE(CheckEdit("alice:x\nalice:y", none));
    auto table = std::make_shared<CUserTable>();
    // Passwords go in as plain text, but the table keeps only hashes, each starting with "$y$".
    table->Edit("alice:secret\nbob:pw");
    EXPECT_EQ(table->Names(), "alice\nbob");
    const List one = table->Get();
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].hash.rfind("$y$", 0), 0u);
    EXPECT_TRUE(VerifyPassword("secret", one[0].hash));
    EXPECT_FALSE(VerifyPassword("secret ", one[0].hash));
    EXPECT_FALSE(VerifyPassword("pw", one[0].hash));
    // Kept, removed, changed.
    table->Edit("alice\ncarol:new");
    const List two = table->Get();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].hash, one[0].hash);
    EXPECT_EQ(two[1].name, "carol");
    EXPECT_TRUE(table->HashOf("carol").has_value());
    EXPECT_FALSE(table->HashOf("bob").has_value());
    EXPECT_EQ(Names(two), "alice\ncarol");
    const std::string stored = Serialise(two);
    // The serialised form must not contain carol's password.
    EXPECT_EQ(stored.find("new"), std::string::npos);
    EXPECT_EQ(ParseStored(stored).size(), 2u);
    // Of these three entries, only the last parses.
    EXPECT_EQ(ParseStored("x:notahash,:$y$abc,y:$y$j9T$a$b").size(), 1u);
}

// ---------------------------------------------------------------------------------------
// End to end

TEST(SOCKS5, CurlFetchesThroughSocks5HostnameAndSocks4a) {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    // 300000 seeded random bytes make any truncation or corruption show up in the final
    // comparison.
    const std::string body = RandomBytes(300000, 21);
    Server http(HttpOnce(body));
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    // --socks5-hostname and --socks4a let the gateway resolve the name, while --socks5 makes curl
    // resolve it and send an address.
    for (const char* option : {"--socks5-hostname", "--socks4a", "--socks5"}) {
        SCOPED_TRACE(option);
        const std::string out = gw.dir.File("fetched");
        // The output is deleted first, so a file left by the previous option cannot pass the
        // comparison.
        std::remove(out.c_str());
        ASSERT_EQ(RunCurl(std::string(option) + " 127.0.0.1:" + std::to_string(gw.port) + " http://localhost:" +
                              std::to_string(http.Port()) + "/page",
                          out),
                  0);
        EXPECT_TRUE(ReadFile(out) == body);
    }
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
}

TEST(SOCKS5, ConnectRepliesWithTheBoundAddressAndRelaysEarlyBytes) {
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    // Greeting, request and first data in one piece.
    Client c(gw.port);
    // Greeting, request and data arrive in one write. The gateway must keep the five bytes after
    // the request and send them on once connected.
    ASSERT_TRUE(c.Send(Bytes({5, 1, 0}) + V5Request(1, "localhost", echo.Port()) + "early"));
    EXPECT_EQ(c.RecvExactly(2), Bytes({5, 0}));
    const std::string reply = c.RecvExactly(10);
    ASSERT_EQ(reply.size(), 10u);
    // Only the bound address is checked, because the port the gateway connects from is chosen by
    // the system.
    EXPECT_EQ(reply.substr(0, 8), Bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    EXPECT_EQ(c.RecvExactly(5), "early");
    const std::string data = RandomBytes(200000, 5);
    // Writing on another thread lets the echo be read while it is sent. With one thread, 200000
    // unread bytes could fill the buffers and block both sides.
    std::thread writer([&] { c.Send(data); });
    EXPECT_EQ(c.RecvExactly(data.size(), 10000), data);
    writer.join();
    // The session is a user like any other.
    EXPECT_EQ(gw.app->Manager().UserCount(), 1u);
}

TEST(SOCKS5, RefusalsAnswerTheMatchingCodeAndClose) {
    Server echo(Server::Echo);
    const unsigned refused = FreePort();
    // BIND puts its host to the rules as one that connects to the gateway.
    SocksGateway gw(0, {{1, 1, "denied.localhost"}, {1, 1, "127.0.0.9"}, {0, 1, "127.0.0.9"}});
    ASSERT_TRUE(gw.app->Started());
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"IPv6 target", Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1}) + Port16(80), Reply5(8)},
        {"unknown command", V5Request(9, "127.0.0.1", echo.Port()), Reply5(7)},
        {"name denied by a rule", V5Request(1, "denied.localhost", echo.Port()), Reply5(2)},
        {"address denied by a rule", V5Request(1, "127.0.0.9", echo.Port()), Reply5(2)},
        {"this network", V5Request(1, "0.0.0.0", echo.Port()), Reply5(2)},
        {"connection refused", V5Request(1, "127.0.0.1", refused), Reply5(5)},
        {"unknown address type", Bytes({5, 1, 0, 9, 0, 0}), Reply5(8)},
        {"BIND of a denied host", V5Request(2, "127.0.0.9", echo.Port()), Reply5(2)},
    };
    for (const auto& k : cases) {
        // Each case opens a new connection, because the gateway closes after every refusal.
        Client c = V5Client(gw.port);
        ASSERT_TRUE(c.Send(k.request)) << k.name;
        EXPECT_EQ(c.RecvExactly(10), k.reply) << k.name;
        EXPECT_TRUE(c.ClosedWithin(3000)) << k.name;
    }
    // A client that offers no method the port accepts.
    Client c(gw.port);
    // This offers only method 2, username and password, which this port does not have enabled, so
    // the answer is 0xFF, no acceptable method.
    ASSERT_TRUE(c.Send(Bytes({5, 1, 2})));
    EXPECT_EQ(c.RecvExactly(2), Bytes({5, 0xFF}));
    EXPECT_TRUE(c.ClosedWithin(3000));
    // No case may have reached the echo server.
    EXPECT_EQ(echo.Accepted(), 0);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
}

TEST(SOCKS5, BindRepliesTwiceThenRelays) {
    Server app(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c = V5Client(gw.port);
    ASSERT_TRUE(c.Send(V5Request(2, "localhost", app.Port())));
    const std::string first = c.RecvExactly(10);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.substr(0, 8), Bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    // The first reply carries the port the gateway listens on for the peer, and the second reply
    // comes only after the peer connects to it.
    const unsigned bindPort = static_cast<uint8_t>(first[8]) << 8 | static_cast<uint8_t>(first[9]);
    Client peer(bindPort);
    const std::string second = c.RecvExactly(10);
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(second.substr(0, 8), Bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    ASSERT_TRUE(peer.Send("from peer"));
    EXPECT_EQ(c.RecvExactly(9), "from peer");
    ASSERT_TRUE(c.Send("back"));
    EXPECT_EQ(peer.RecvExactly(4), "back");
}

TEST(SOCKS5, LoginWithUsersSetInTheDialogAndKeptAsHashes) {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    const std::string body = "a page for alice";
    Server http([&](int fd) { HttpOnce(body)(fd); });
    // The extra setting enables log-in on the port, so requests without credentials are refused.
    SocksGateway gw(0, {}, [](StoreText& s) { s.Number("Port0", "SOCKS5Auth", 1); });
    ASSERT_TRUE(gw.app->Started());
    // The users are set as the console sets them, then the store is written.
    bool applied = false;
    ui::FormError error;
    // Users are applied on the main thread as the console does. The store is saved only if the
    // form is accepted.
    gw.app->OnMain([&] {
        auto ports = gw.app->Manager().Ports();
        applied = ui::ApplyPortForm(*ports[0], {{"SOCKSUsers", "alice:s3cret-Pass\nbob:other"}}, ports, error);
        if (applied) gw.app->App().SaveSettings();
    });
    ASSERT_TRUE(applied) << error.message;
    const std::string stored = ReadFile(gw.dir.File("t.reg"));
    // The saved file holds alice with a hash but not her password.
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_NE(stored.find("alice:$y$"), std::string::npos);

    const std::string url = " http://localhost:" + std::to_string(http.Port()) + "/";
    const std::string proxy = "127.0.0.1:" + std::to_string(gw.port);
    const std::string out = gw.dir.File("page");
    EXPECT_EQ(RunCurl("--socks5-hostname alice:s3cret-Pass@" + proxy + url, out), 0);
    EXPECT_EQ(ReadFile(out), body);
    EXPECT_NE(RunCurl("--socks5-hostname alice:wrong@" + proxy + url, out), 0);
    EXPECT_NE(RunCurl("--socks5-hostname nobody:s3cret-Pass@" + proxy + url, out), 0);
    EXPECT_NE(RunCurl("--socks5-hostname " + proxy + url, out), 0) << "no log-in offered";

    // The failure reply by hand, and the count.
    Client c(gw.port);
    // This offers method 2 and sends the version-1 log-in for bob with a wrong password in the
    // same write.
    ASSERT_TRUE(c.Send(Bytes({5, 1, 2, 1, 3}) + "bob" + Bytes({3}) + "bad"));
    // 5, 2 selects username and password, and 1, 1 is the log-in answer with a nonzero, failing
    // status.
    EXPECT_EQ(c.RecvExactly(4), Bytes({5, 2, 1, 1}));
    EXPECT_TRUE(c.ClosedWithin(3000));
    uint64_t failures = 0;
    gw.app->OnMain([&] { failures = dynamic_cast<CSOCKSPort*>(gw.app->Manager().Ports()[0])->Users->Failures(); });
    // Three failures: alice with the wrong password, the unknown user, and bob here. The curl run
    // without credentials is refused at method selection and is not counted.
    EXPECT_EQ(failures, 3u);
}

TEST(SOCKS5, UdpAssociateEchoesAThousandDatagramsByteExact) {
    UdpEcho echo;
    SocksGateway gw(0, {{1, 1, "denied.localhost"}, {1, 1, "127.0.0.9"}});
    ASSERT_TRUE(gw.app->Started());
    Udp client;
    Client control = V5Client(gw.port);
    const unsigned relay = Associate(control, client.port);
    ASSERT_NE(relay, 0u);
    const std::string header = UdpHeader("127.0.0.1", echo.socket.port);
    // A fixed seed gives the same 1000 sizes, from 1 to 1400 bytes, on every run.
    std::mt19937 rng(9);
    for (int i = 0; i < 1000; ++i) {
        const std::string data = RandomBytes(1 + rng() % 1400, static_cast<unsigned>(i));
        client.SendTo(header + data, relay);
        const std::string got = client.Recv();
        // The reply carries a header naming the echo server's address and port, followed by the
        // data unchanged, so the whole datagram matches what was sent.
        ASSERT_EQ(got, header + data) << "datagram " << i;
    }
    EXPECT_EQ(echo.received.load(), 1000);

    // By name, looked up by the gateway; the answer names the address it came from.
    client.SendTo(UdpHeader("localhost", echo.socket.port) + "named", relay);
    EXPECT_EQ(client.Recv(), header + "named");

    // Dropped: another source port, a fragment, a denied name, a name that leads to a
    // denied address, an IPv6 target.
    Udp stranger;
    stranger.SendTo(header + "stranger", relay);
    client.SendTo(UdpHeader("127.0.0.1", echo.socket.port, 1) + "fragment", relay);
    client.SendTo(UdpHeader("denied.localhost", echo.socket.port) + "denied", relay);
    client.SendTo(UdpHeader("127.0.0.9", echo.socket.port) + "denied", relay);
    client.SendTo(Bytes({0, 0, 0, 4}) + std::string(15, '\0') + Bytes({1}) + Port16(echo.socket.port) + "v6", relay);
    // None of the five datagrams comes back, and the stranger, using a port the relay has not
    // seen, is not answered either.
    EXPECT_EQ(client.Recv(500), "");
    EXPECT_EQ(stranger.Recv(100), "");
    // Only the named datagram was added to the 1000, so none of the dropped ones reached the echo
    // server.
    EXPECT_EQ(echo.received.load(), 1001);
    // Still served after all that.
    client.SendTo(header + "again", relay);
    EXPECT_EQ(client.Recv(), header + "again");

    // The association ends with its TCP connection.
    control.Close();
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
    client.SendTo(header + "after", relay);
    // Once the session is gone, the relay no longer forwards, and the count stays at 1002, which
    // covers the earlier "again".
    EXPECT_EQ(client.Recv(300), "");
    EXPECT_EQ(echo.received.load(), 1002);
}

TEST(SOCKS5, UdpClientPortUnnamedIsTakenFromItsFirstDatagram) {
    UdpEcho echo;
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client control = V5Client(gw.port);
    // Port 0 names no client port, so the relay takes the source of the first datagram it
    // receives.
    const unsigned relay = Associate(control, 0);
    ASSERT_NE(relay, 0u);
    Udp first, second;
    const std::string header = UdpHeader("127.0.0.1", echo.socket.port);
    first.SendTo(header + "one", relay);
    EXPECT_EQ(first.Recv(), header + "one");
    second.SendTo(header + "two", relay);
    // Only "one" reached the echo server. The second socket sends from another port and is
    // dropped.
    EXPECT_EQ(second.Recv(300), "");
    EXPECT_EQ(echo.received.load(), 1);
}
