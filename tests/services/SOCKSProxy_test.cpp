// SOCKS4: the request reader and reply format, and the server end to end with real clients,
// a real gateway and real target servers on loopback.

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "TestSupport.h"
#include "core/Port.h"
#include "services/SOCKSProxy.h"
#include "SocksTestSupport.h"

using namespace tvtest;

namespace {

// A SOCKS4 request for a loopback address.
std::string Request(int cd, unsigned port, const char* address = "127.0.0.1", const std::string& user = "u",
                    int vn = 4) {
    // inet_pton fills a in network order, so the four bytes appended below are already in the
    // order SOCKS4 carries the address.
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    // Version, command, then the port with its high byte first: port 8080 gives 31 and 144.
    std::string s = Bytes({vn, cd, static_cast<int>(port >> 8), static_cast<int>(port & 0xFF)});
    s.append(reinterpret_cast<const char*>(&a), 4);
    s += user;
    // The zero byte ends the user id, and the request reader reports complete only once it has
    // taken this byte.
    s.push_back('\0');
    return s;
}

// The eight-byte reply has a zero first byte, the result code, and zero port and address fields;
// the tests pass 90 for a grant and 91 for a rejection.
std::string Reply(int cd) { return Bytes({0, cd, 0, 0, 0, 0, 0, 0}); }

// Processor time this process spends while it waits ms: a session that polls instead of
// waiting shows up here.
double CpuMsDuring(int ms) {
    // CLOCK_PROCESS_CPUTIME_ID counts every thread of the process, so gateway threads that spin
    // during the sleep raise the result, while a blocked session adds almost nothing.
    timespec a{}, b{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    // The nanosecond difference can be negative when the seconds field has rolled over; adding it
    // to the whole-second difference still gives the right total, e.g. 1 s and -900000000 ns make
    // 100 ms.
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Request reader and reply

TEST(SOCKSRequest, FeedTakesExactlyTheRequest) {
    // Each case gives the bytes offered in one call and what the reader must then report:
    // completeness, bytes taken, user id kept and the overflow flag.
    struct Case {
        const char* name;
        std::string input;
        bool complete;
        size_t used;
        std::string user;
        bool tooLong;
    };
    // The eight bytes before the user id: version 4, command 1, two port bytes and the address
    // 127.0.0.1.
    const std::string fixed = Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1});
    // The reader takes bytes only up to the user id's zero: 8 + 3 + 1 = 12 for bob, leaving GET /
    // untaken; 8 + 119 + 1 = 128 for the longest id it keeps; with 300 bytes it still reads on to
    // the zero, 8 + 300 + 1 = 309, keeps the first 119, sets the flag and leaves z. Zeros inside
    // the first eight bytes do not end the request.
    const std::vector<Case> cases = {
        {"fixed part only", fixed, false, 8, "", false},
        {"empty user id", fixed + std::string(1, '\0'), true, 9, "", false},
        {"bytes after the zero stay", fixed + "bob" + std::string(1, '\0') + "GET /", true, 12, "bob", false},
        {"zero inside the fixed part is data", Bytes({4, 1, 0, 0, 0, 0, 0, 0}) + "x", false, 9, "x", false},
        {"119-byte user id fits", fixed + std::string(119, 'a') + std::string(1, '\0'), true, 128,
         std::string(119, 'a'), false},
        {"120-byte user id is read to its end", fixed + std::string(300, 'a') + std::string(1, '\0') + "z", true, 309,
         std::string(119, 'a'), true},
    };
    for (const auto& c : cases) {
        CSOCKSRequest r;
        // Feed returns the count it consumed; any bytes past that count belong to whatever follows
        // the request.
        const size_t used = r.Feed(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
        EXPECT_EQ(used, c.used) << c.name;
        EXPECT_EQ(r.Complete(), c.complete) << c.name;
        EXPECT_EQ(r.UserId(), c.user) << c.name;
        EXPECT_EQ(r.UserIdTooLong(), c.tooLong) << c.name;
    }
}

// One byte per call must give the same fields as the whole request in one call, so the reader has
// to keep its partial state between calls.
TEST(SOCKSRequest, ByteByByteEqualsWhole) {
    const std::string req = Request(2, 8080, "10.1.2.3", "someone");
    CSOCKSRequest r;
    for (char c : req) {
        ASSERT_FALSE(r.Complete());
        // Each byte up to the terminating zero is taken, and the reader is incomplete before every
        // call, so it completes only on the last byte.
        EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>(&c), 1), 1u);
    }
    ASSERT_TRUE(r.Complete());
    EXPECT_EQ(r.Version(), 4);
    EXPECT_EQ(r.Command(), 2);
    EXPECT_EQ(r.Port(), 8080);
    EXPECT_EQ(r.DottedAddress(), "10.1.2.3");
    EXPECT_EQ(r.UserId(), "someone");
    // Once complete, nothing more is taken.
    EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
}

TEST(SOCKSReply, FirstBindReplyCarriesPortAndAddressInNetworkOrder) {
    uint32_t addr;
    ASSERT_TRUE(ParseDottedAddress("10.0.0.1", addr));
    const socks4::Reply r = socks4::MakeReply(socks4::kGranted, 1025, addr);
    EXPECT_EQ(std::string(r.begin(), r.end()), Bytes({0, 90, 4, 1, 10, 0, 0, 1}));
    // With only a result code, the port and address stay zero, the same bytes the Reply helper
    // builds.
    const socks4::Reply z = socks4::MakeReply(socks4::kRejected);
    EXPECT_EQ(std::string(z.begin(), z.end()), Reply(91));
}

// ---------------------------------------------------------------------------------------
// Store values

TEST(SOCKSPort, LoadsDefaultsAndSavesInOrder) {
    // SocksGateway writes neither KillOnTimeout nor Timeout, so the first values checked are the
    // port's defaults.
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    gw.app->OnMain([&] {
        auto* p = dynamic_cast<CSOCKSPort*>(gw.app->Manager().Ports().at(0));
        ASSERT_NE(p, nullptr);
        // Absent values: kill idle sessions after 60 seconds.
        EXPECT_EQ(p->KillOnTimeout, 1);
        EXPECT_EQ(p->Timeout, 60);
        EXPECT_EQ(p->GetListText(), std::to_string(gw.port) + "\tSOCKS4 Proxy\tEnabled");
        // StopListening changes only the last tab-separated column of the list text.
        p->StopListening();
        EXPECT_EQ(p->GetListText(), std::to_string(gw.port) + "\tSOCKS4 Proxy\tDisabled");
        p->AllowUnresolvedConnects = 1;
        // Saved under another section; the read-back defaults 9 and 0 differ from the expected
        // values, so a key that was not written fails the check.
        p->SaveSettings("Port7");
        EXPECT_EQ(gw.app->App().ReadNumber("Port7", "AllowUnresolvedConnects", 9), 1u);
        EXPECT_EQ(gw.app->App().ReadText("Port7", "PortType", ""), "CSOCKSPort");
        EXPECT_EQ(gw.app->App().ReadNumber("Port7", "Timeout", 0), 60u);
    });
}

// ---------------------------------------------------------------------------------------
// CONNECT

TEST(SOCKSConnect, RelaysBothWaysByteExact) {
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    ASSERT_TRUE(c.Send(Request(1, echo.Port())));
    EXPECT_EQ(c.RecvExactly(8), Reply(90));
    // 300000 seeded random bytes; a second thread writes them while this thread reads the echo, so
    // neither end blocks on a full socket buffer.
    const std::string data = RandomBytes(300000, 7);
    std::thread writer([&] { c.Send(data); });
    EXPECT_EQ(c.RecvExactly(data.size(), 10000), data);
    writer.join();
}

TEST(SOCKSConnect, RelaysUnderEachIOMethod) {
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    // Each method is set on the running manager before a new client connects; the loop ends on
    // method 1, and the call after the loop sets 1 again.
    for (int method : {0, 2, 1}) {
        SCOPED_TRACE("I/O method " + std::to_string(method));
        gw.app->Manager().SetSocketsOption(method);
        Client c(gw.port);
        const std::string req = Request(1, echo.Port(), "127.0.0.1", "method");
        // The first five bytes end inside the address; the 20 ms pause lets them arrive as a read
        // of their own, so each method must assemble a split request.
        ASSERT_TRUE(c.Send(req.substr(0, 5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(c.Send(req.substr(5) + "first"));
        // 13 bytes: the eight-byte grant, then the five bytes of first echoed back by the target.
        EXPECT_EQ(c.RecvExactly(13), Reply(90) + "first");
        // The method number seeds the random data, so each pass sends different bytes.
        const std::string data = RandomBytes(200000, static_cast<unsigned>(method));
        std::thread writer([&] { c.Send(data); });
        EXPECT_EQ(c.RecvExactly(data.size(), 10000), data);
        writer.join();
    }
    gw.app->Manager().SetSocketsOption(1);
}

TEST(SOCKSConnect, BytesSentWithTheRequestReachTheTarget) {
    // The request is taken from the stream up to its zero byte and no further.
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    // hello follows the zero in the same write; the reader stops at the zero, so hello goes to the
    // echo server and comes back after the grant, 8 + 5 = 13 bytes.
    ASSERT_TRUE(c.Send(Request(1, echo.Port()) + "hello"));
    EXPECT_EQ(c.RecvExactly(13), Reply(90) + "hello");
}

TEST(SOCKSConnect, RequestInPiecesIsAssembled) {
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    const std::string req = Request(1, echo.Port(), "127.0.0.1", "pieces");
    // One byte per send, with pauses, so the request reaches the gateway over many reads.
    for (char ch : req) {
        ASSERT_TRUE(c.Send(std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(c.RecvExactly(8), Reply(90));
    ASSERT_TRUE(c.Send("ok"));
    EXPECT_EQ(c.RecvExactly(2), "ok");
}

TEST(SOCKSConnect, ServerDataBeforeItsCloseIsDelivered) {
    const std::string data = RandomBytes(200000, 3);
    // The target writes 200000 bytes as soon as it accepts and never reads.
    Server burst([&](int fd) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    ASSERT_TRUE(c.Send(Request(1, burst.Port())));
    // RecvAll reads until the connection ends, so the grant and every byte of data must come
    // through before the gateway closes the client; the session must then be removed.
    EXPECT_EQ(c.RecvAll(10000), Reply(90) + data);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
}

TEST(SOCKSConnect, RejectionsAnswerCD91AndEndTheSession) {
    Server echo(Server::Echo);
    // A free port with nothing listening on it, so a connection to it is refused.
    const unsigned refused = FreePort();
    struct Case {
        const char* name;
        int allowUnresolved;
        std::vector<SocksGateway::Rule> rules;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"refused target", 0, {}, Request(1, refused)},
        {"target name denied", 0, {{1, 1, "localhost"}}, Request(1, echo.Port())},
        {"no reverse name, option off", 0, {}, Request(1, echo.Port(), "127.1.2.3")},
        {"no reverse name, option on, address denied", 1, {{1, 1, "127.1.2.3"}},
         Request(1, echo.Port(), "127.1.2.3")},
        {"user id over 119 bytes", 0, {}, Request(1, echo.Port(), "127.0.0.1", std::string(500, 'u'))},
    };
    for (const auto& k : cases) {
        // A fresh gateway for each case, since each case needs its own option and rules.
        SocksGateway gw(k.allowUnresolved, k.rules);
        ASSERT_TRUE(gw.app->Started()) << k.name;
        Client c(gw.port);
        ASSERT_TRUE(c.Send(k.request)) << k.name;
        EXPECT_EQ(c.RecvExactly(8), Reply(91)) << k.name;
        EXPECT_TRUE(c.ClosedWithin(3000)) << k.name;
        EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; })) << k.name;
    }
    // No case reached the echo server: every rejection came before any connection to it.
    EXPECT_EQ(echo.Accepted(), 0);
}

TEST(SOCKSConnect, AllowUnresolvedConnectsToTheDottedAddress) {
    // 127.1.2.3 has no reverse name; with the option on the connection goes to the address.
    Server echo(Server::Echo, "127.1.2.3");
    SocksGateway gw(1);
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    ASSERT_TRUE(c.Send(Request(1, echo.Port(), "127.1.2.3") + "abc"));
    // 11 bytes: the grant, then abc echoed from 127.1.2.3.
    EXPECT_EQ(c.RecvExactly(11), Reply(90) + "abc");
}

TEST(SOCKSConnect, OptionOnStillPutsAResolvedNameToTheRules) {
    Server echo(Server::Echo);
    SocksGateway gw(1, {{1, 1, "localhost"}});
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    ASSERT_TRUE(c.Send(Request(1, echo.Port())));
    EXPECT_EQ(c.RecvExactly(8), Reply(91));
}

TEST(SOCKSConnect, UrgentDataGoesOnInline) {
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    ASSERT_TRUE(c.Send(Request(1, echo.Port())));
    ASSERT_EQ(c.RecvExactly(8), Reply(90));
    ASSERT_TRUE(c.Send("ab"));
    // MSG_OOB sends ! as urgent data between two ordinary writes.
    ASSERT_TRUE(c.Send("!", MSG_OOB));
    ASSERT_TRUE(c.Send("cd"));
    // Only the count and the presence of ! are checked, not where it lands among the five bytes.
    const std::string got = c.RecvExactly(5);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_NE(got.find('!'), std::string::npos);
    // Under 200 ms of processor time in 500 ms: the session must not spin on the pending
    // urgent-data condition.
    EXPECT_LT(CpuMsDuring(500), 200.0);
}

TEST(SOCKSConnect, OtherVersionIsIgnoredAndTheNextRequestServed) {
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    // 5 opens a SOCKS5 negotiation; any other version but 4 is not answered.
    ASSERT_TRUE(c.Send(Request(1, echo.Port(), "127.0.0.1", "u", 6)));
    // Nothing comes back within 500 ms, yet the connection stays open and usable.
    EXPECT_EQ(c.RecvSome(500), "");
    ASSERT_TRUE(c.Send(Request(1, echo.Port()) + "x"));
    // 9 bytes: the grant, then x; the ignored request left nothing behind that disturbs the next
    // one.
    EXPECT_EQ(c.RecvExactly(9), Reply(90) + "x");
}

TEST(SOCKSConnect, DeniedClientIsClosedWithoutReply) {
    // Type 0 matches the client's own address, so the loopback client is refused as it connects.
    SocksGateway gw(0, {{0, 1, "127.0.0.1"}});
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    c.Send(Request(1, 80));
    // RecvAll returns only what arrived before the close, and that must be nothing.
    EXPECT_EQ(c.RecvAll(3000), "");
}

TEST(SOCKSConnect, IncompleteRequestEndsAfterTheLimit) {
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    // Three bytes, well short of the eight-byte fixed part.
    ASSERT_TRUE(c.Send(Bytes({4, 1, 0})));
    // Closed without a reply once 10 s have passed since the first bytes.
    EXPECT_FALSE(c.ClosedWithin(8000));
    // Still open at 8 s and closed by 13 s, which brackets the limit.
    EXPECT_TRUE(c.ClosedWithin(5000));
    EXPECT_EQ(c.RecvSome(100), "");
}

TEST(SOCKSConnect, UnknownCommandIsNotAnsweredAndTheNextRequestServed) {
    Server echo(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    // Command 3 is neither CONNECT nor BIND and gets no reply.
    ASSERT_TRUE(c.Send(Request(3, echo.Port())));
    EXPECT_EQ(c.RecvSome(500), "");
    ASSERT_TRUE(c.Send(Request(1, echo.Port()) + "y"));
    EXPECT_EQ(c.RecvExactly(9), Reply(90) + "y");
    // Both requests in one write: the one after the unanswered request is served as well.
    Client both(gw.port);
    // The unknown request and a CONNECT in one write: the reader consumes the first up to its
    // zero, and the second is read from the bytes that remain.
    ASSERT_TRUE(both.Send(Request(3, echo.Port()) + Request(1, echo.Port()) + "z"));
    EXPECT_EQ(both.RecvExactly(9), Reply(90) + "z");
}

TEST(SOCKSConnect, RequestLimitCountsFromTheFirstByte) {
    // Idle time-out 13 s: past the 10 s request limit, a client that has sent nothing and
    // one whose unknown command went unanswered are both still connected; the idle
    // time-out then ends them.
    SocksGateway gw(0, {}, [](StoreText& s) { s.Number("Port0", "KillOnTimeout", 1).Number("Port0", "Timeout", 13); });
    ASSERT_TRUE(gw.app->Started());
    Client silent(gw.port);
    Client unknown(gw.port);
    // Command 7 is unknown, so a full request is read but the session goes on waiting.
    ASSERT_TRUE(unknown.Send(Request(7, 80)));
    // Timeline: both clients are still connected at about 11.5 s, past the 10 s request limit;
    // silent must then close by about 15.5 s, and unknown within a further second, so both close
    // at the 13 s idle time-out.
    EXPECT_FALSE(silent.ClosedWithin(11500));
    EXPECT_FALSE(unknown.ClosedWithin(0));
    EXPECT_TRUE(silent.ClosedWithin(4000));
    EXPECT_TRUE(unknown.ClosedWithin(1000));
    EXPECT_EQ(unknown.RecvSome(100), "");
}

TEST(SOCKSConnect, CurlFetchesFiftyMegabytesByteExact) {
    // Skipped where the shell cannot find curl.
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    // 50u << 20 is 52428800 bytes.
    const std::string body = RandomBytes(50u << 20, 11);
    // A one-request HTTP/1.0 server.
    Server http([&](int fd) {
        // Reading one byte at a time stops exactly at the blank line that ends the request head.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        size_t sent = 0;
        // send may write fewer bytes than asked; the loop resumes from the offset and stops on an
        // error or a zero return.
        while (sent < body.size()) {
            ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    });
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    const std::string out = gw.dir.File("fetched");
    // --socks4 sends the HTTP request through the gateway's port, and -m 60 bounds curl's whole
    // run.
    const std::string cmd = "curl -s -m 60 --socks4 127.0.0.1:" + std::to_string(gw.port) + " http://127.0.0.1:" +
                            std::to_string(http.Port()) + "/file -o " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), body.size());
    // Sizes are compared first, so a mismatch reports two numbers rather than printing 50 MiB.
    EXPECT_TRUE(got == body);
}

// ---------------------------------------------------------------------------------------
// BIND

TEST(SOCKSBind, TwoRepliesThenBytesBothWaysInOrder) {
    Server app(Server::Echo);  // the application server of the BIND request
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    ASSERT_TRUE(c.Send(Request(2, app.Port())));
    // The first reply grants and names the bind socket: bytes 2 and 3 hold its port, high byte
    // first, and bytes 4 to 7 the address 127.0.0.1.
    const std::string first = c.RecvExactly(8);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first.substr(0, 2), Bytes({0, 90}));
    const unsigned bindPort = static_cast<uint8_t>(first[2]) << 8 | static_cast<uint8_t>(first[3]);
    EXPECT_EQ(first.substr(4), Bytes({127, 0, 0, 1}));

    // Sent before the application server connects: kept and delivered first, and the
    // session waits for the peer without polling.
    ASSERT_TRUE(c.Send("early"));
    // Under 200 ms of processor time while the session holds early and waits for the peer.
    EXPECT_LT(CpuMsDuring(500), 200.0);
    Client peer(bindPort);
    EXPECT_EQ(c.RecvExactly(8), Reply(90));
    EXPECT_EQ(peer.RecvExactly(5), "early");
    ASSERT_TRUE(peer.Send("from peer"));
    EXPECT_EQ(c.RecvExactly(9), "from peer");
    ASSERT_TRUE(c.Send("late"));
    EXPECT_EQ(peer.RecvExactly(4), "late");

    // One connection per BIND: the bind socket is gone.
    Client second;
    // After its one peer connection, the bind port no longer accepts.
    EXPECT_FALSE(second.Connect(bindPort));

    peer.Close();
    // Closing the peer ends the session, and the gateway then closes the client.
    EXPECT_TRUE(c.ClosedWithin(3000));
}

TEST(SOCKSBind, OnlyTheApplicationServerMayConnect) {
    Server app(Server::Echo, "127.0.0.3");
    SocksGateway gw(1);  // 127.0.0.3 has no reverse name
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    ASSERT_TRUE(c.Send(Request(2, app.Port(), "127.0.0.3")));
    const std::string first = c.RecvExactly(8);
    ASSERT_EQ(first.substr(0, 2), Bytes({0, 90}));
    const unsigned bindPort = static_cast<uint8_t>(first[2]) << 8 | static_cast<uint8_t>(first[3]);

    // A stranger is turned away and the client hears nothing of it.
    Client stranger(bindPort, "127.0.0.4");
    EXPECT_TRUE(stranger.ClosedWithin(3000));
    // The client hears nothing for 300 ms, and the session keeps waiting for the right peer.
    EXPECT_EQ(c.RecvSome(300), "");

    Client peer(bindPort, "127.0.0.3");
    EXPECT_EQ(c.RecvExactly(8), Reply(90));
    ASSERT_TRUE(peer.Send("hi"));
    EXPECT_EQ(c.RecvExactly(2), "hi");
}

TEST(SOCKSBind, UnreachableApplicationServerIsRejected) {
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.port);
    // A free port with nothing listening: the BIND is answered with 91 and the session ends.
    ASSERT_TRUE(c.Send(Request(2, FreePort())));
    EXPECT_EQ(c.RecvExactly(8), Reply(91));
    EXPECT_TRUE(c.ClosedWithin(3000));
}

TEST(SOCKSBind, ClientLeavingBeforeThePeerEndsTheSession) {
    Server app(Server::Echo);
    SocksGateway gw;
    ASSERT_TRUE(gw.app->Started());
    {
        Client c(gw.port);
        ASSERT_TRUE(c.Send(Request(2, app.Port())));
        ASSERT_EQ(c.RecvExactly(8).size(), 8u);
        // One session while the client waits for the peer.
        EXPECT_EQ(gw.Sessions(), 1u);
    }
    // The client's close at the end of the block must remove the session even though no peer ever
    // came.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
}
