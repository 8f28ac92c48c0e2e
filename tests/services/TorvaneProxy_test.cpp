// Control protocol: the command matcher, and the server end to end with plain sockets, a
// real gateway and real peers on loopback.

#include <gtest/gtest.h>

#include "dialler/RASManager.h"
#include "dialler/SimDialBackend.h"
#include "proxies/ProxyTestSupport.h"
#include "services/TorvaneProxy.h"
#include "services/UdpTestSupport.h"

using namespace tvtest;
using tvpp::Command;

namespace {

// A gateway with one control port and no dialler (the pppd it would use is missing).
struct ControlGateway {
    TempDir dir;
    ProxyStore store;
    std::unique_ptr<RunningApp> app;

    // ProxyStore gets the port type and the idle values; the pppd path names a file never created
    // in the temp dir, and the tests below see the dialler report Not Installed.
    explicit ControlGateway(int kill = 1, int timeout = 60,
                            const std::function<void(ProxyStore&)>& more = {})
        : store("CTorvaneProxyPort", kill, timeout) {
        store.store.Text("Dialler", "PppdPath", dir.File("no-such-pppd"));
        // Extra rules or values are added before the store is written and the app started.
        if (more) more(store);
        app = std::make_unique<RunningApp>(store.Write(dir));
    }
    unsigned Port() const { return store.port; }
    size_t Sessions() { return app->Manager().SessionCount(); }
};

// Reads up to and including the next CRLF, waiting at most ms.
std::string Line(Client& c, int ms = 5000) { return c.RecvUntil("\r\n", ms); }

std::string Format(const char* format, const std::string& text, unsigned n) {
    char buf[256];
    // format takes one %s and one %u, filled from text and n in that order.
    std::snprintf(buf, sizeof buf, format, text.c_str(), n);
    return buf;
}

std::string Listening(unsigned port) { return "200 Listening on port " + std::to_string(port) + "\r\n"; }

// The port of a "200 Listening on port N\r\n" line, 0 when it is not one.
unsigned ListeningPort(const std::string& line) {
    unsigned port = 0;
    // sscanf matches any blanks for the \r\n in the format and ignores whatever follows, so the
    // line is rebuilt and compared: 200 Listening on port 080\r\n scans 80 but differs from the
    // rebuilt line and yields 0.
    if (std::sscanf(line.c_str(), "200 Listening on port %u\r\n", &port) != 1) return 0;
    return Listening(port) == line ? port : 0;
}

// The local port of fd's connection, or the peer's.
unsigned PortOf(int fd, bool peer) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    // peer chooses getpeername, otherwise getsockname; a failing call gives 0.
    if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &sl)
              : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl)) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Command lines

TEST(ControlCommands, LinesMatchAsTheFormatsScanThem) {
    // Each case: the raw line and the command, host and ports it must parse to.
    struct Case {
        const char* name;
        std::string line;  // as received; upper-cased before matching
        Command command;
        std::string host;
        unsigned port;
        unsigned listenPort;
    };
    // 255 H's is the longest host that parses; one more makes the line Unknown.
    const std::string longest(255, 'H');
    // 4294967376 is 2^32 + 80, so a parse that wrapped at 32 bits would give port 80. In the multi
    // case the first number, 2000, becomes listenPort and the last, 25, becomes port.
    const std::vector<Case> cases = {
        {"plain connect, lower case", "connect example.test 80\r\n", Command::Connect, "EXAMPLE.TEST", 80, 0},
        {"runs of blanks and a tab", "CONNECT   H\t 8080\r\n", Command::Connect, "H", 8080, 0},
        {"line feed alone ends a scanned line", "TVPP1.0 CONNECT TCP h 1\n", Command::ConnectTcp, "H", 1, 0},
        {"no line end at all", "TVPP1.0 CONNECT UDP h 53", Command::ConnectUdp, "H", 53, 0},
        {"words after the last field are ignored", "CONNECT h 25 please\r\n", Command::Connect, "H", 25, 0},
        {"a plus sign", "CONNECT h +80\r\n", Command::Connect, "H", 80, 0},
        {"blanks in the format match none", "TVPP1.0CONNECTTCP h 2\r\n", Command::ConnectTcp, "H", 2, 0},
        {"listen on any port", "TVPP1.0 LISTEN TCP 0\r\n", Command::ListenTcp, "", 0, 0},
        {"listen udp", "tvpp1.0 listen udp 5000\r\n", Command::ListenUdp, "", 5000, 0},
        {"multi", "TVPP1.0 LISTEN MULTI 2000 LINK TO mail.test 25\r\n", Command::ListenMulti, "MAIL.TEST", 25, 2000},
        {"interface", "TVPP1.0 GET INTERFACE h 80\r\n", Command::GetInterface, "H", 80, 0},
        {"status", "tvpp1.0 dial query status\r\n", Command::DialQueryStatus, "", 0, 0},
        {"dial now", "TVPP1.0 DIAL NOW\r\n", Command::DialNow, "", 0, 0},
        {"reset", "TVPP1.0 DIAL RESET\r\n", Command::DialReset, "", 0, 0},
        {"dial command with a line feed alone", "TVPP1.0 DIAL NOW\n", Command::Unknown, "", 0, 0},
        {"dial command with a trailing blank", "TVPP1.0 DIAL NOW \r\n", Command::Unknown, "", 0, 0},
        {"leading blank", " CONNECT h 80\r\n", Command::Unknown, "", 0, 0},
        {"port missing", "CONNECT h\r\n", Command::Unknown, "", 0, 0},
        {"port not a number", "CONNECT h x80\r\n", Command::Unknown, "", 0, 0},
        {"255-character host", "CONNECT " + longest + " 80\r\n", Command::Connect, longest, 80, 0},
        {"256-character host", "CONNECT " + longest + "H 80\r\n", Command::Unknown, "", 0, 0},
        // A scan with a field width would split this word into a host and a port.
        {"host over 255 whose tail is digits", "CONNECT " + longest + "80\r\n", Command::Unknown, "", 0, 0},
        {"largest port", "CONNECT h 65535\r\n", Command::Connect, "H", 65535, 0},
        {"port too large", "CONNECT h 65536\r\n", Command::Unknown, "", 0, 0},
        {"port that overflows 32 bits", "CONNECT h 4294967376\r\n", Command::Unknown, "", 0, 0},
        {"negative port", "CONNECT h -1\r\n", Command::Unknown, "", 0, 0},
        {"multi port too large", "TVPP1.0 LISTEN MULTI 70000 LINK TO h 25\r\n", Command::Unknown, "", 0, 0},
        {"listen port too large", "TVPP1.0 LISTEN UDP 65536\r\n", Command::Unknown, "", 0, 0},
        {"other protocol tag", "TVPP2.0 DIAL NOW\r\n", Command::Unknown, "", 0, 0},
        {"empty line", "\r\n", Command::Unknown, "", 0, 0},
    };
    for (const Case& c : cases) {
        // Upper-casing comes first, which is why every expected host is in capitals.
        const tvpp::Request r = tvpp::ParseCommand(tvpp::UpperCase(c.line));
        EXPECT_EQ(r.command, c.command) << c.name;
        // Fields are compared only when the command matched and is not Unknown; for Unknown they
        // are left unchecked.
        if (r.command != c.command || c.command == Command::Unknown) continue;
        EXPECT_EQ(r.host, c.host) << c.name;
        EXPECT_EQ(r.port, c.port) << c.name;
        EXPECT_EQ(r.listenPort, c.listenPort) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Port

TEST(ControlPort, ListsAndSavesItsValues) {
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    gw.app->OnMain([&] {
        auto* p = dynamic_cast<CTorvaneProxyPort*>(gw.app->Manager().Ports().at(0));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetListText(), std::to_string(gw.Port()) + "\tTorvane Proxy\tEnabled");
        p->StopListening();
        EXPECT_EQ(p->GetListText(), std::to_string(gw.Port()) + "\tTorvane Proxy\tDisabled");
        // IsListening is read back with default 9, so the 0 can only be the saved value after
        // StopListening.
        p->SaveSettings("Port5");
        EXPECT_EQ(gw.app->App().ReadText("Port5", "PortType", ""), "CTorvaneProxyPort");
        EXPECT_EQ(gw.app->App().ReadNumber("Port5", "PortNumber", 0), gw.Port());
        EXPECT_EQ(gw.app->App().ReadNumber("Port5", "IsListening", 9), 0u);
    });
}

TEST(ControlPort, AbsentValuesTakeTheirDefaults) {
    // Kill idle sessions after 180 seconds; not listening.
    TempDir dir;
    StoreText bare;
    // Only the type and the pppd path are written: no port number, listening flag or idle values.
    bare.Number("Settings", "NumPorts", 1)
        .Text("Port0", "PortType", "CTorvaneProxyPort")
        .Text("Dialler", "PppdPath", dir.File("no-such-pppd"));
    bare.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    app.OnMain([&] {
        CPort* p = app.Manager().Ports().at(0);
        // These defaults differ from the SOCKS port's 60-second timeout.
        EXPECT_EQ(p->KillOnTimeout, 1);
        EXPECT_EQ(p->Timeout, 180);
        EXPECT_EQ(p->IsListening, 0);
        EXPECT_EQ(p->PortNumber, 0u);
    });
}

// ---------------------------------------------------------------------------------------
// CONNECT

TEST(ControlConnect, PlainConnectRelaysByteExact) {
    Server echo(Server::Echo);
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    // The first data follows the command in the same segment.
    ASSERT_TRUE(c.Send("connect 127.0.0.1 " + std::to_string(echo.Port()) + "\r\nearly"));
    // early shares the segment with the command line and must reach the target; the client gets
    // the 18-byte 200 Connected OK\r\n, then the 5 echoed bytes.
    EXPECT_EQ(c.RecvExactly(18 + 5), "200 Connected OK\r\nearly");
    const std::string data = RandomBytes(400000, 3);
    // A writer thread sends the 400000 bytes while this thread reads the echo, so neither side
    // stalls on full buffers.
    std::thread writer([&] { c.Send(data); });
    EXPECT_EQ(c.RecvExactly(data.size(), 15000), data);
    writer.join();
}

TEST(ControlConnect, TvppConnectTcpNamesTheDataSocketAndStopsParsing) {
    Listener server;
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    // A line feed alone ends this command, as the matcher table allows for scanned lines.
    ASSERT_TRUE(c.Send("TVPP1.0 CONNECT TCP 127.0.0.1 " + std::to_string(server.Port()) + "\n"));
    const int fd = server.Accept();
    ASSERT_GE(fd, 0);
    // The reply names the address and port of the gateway's own socket to the target, which the
    // accepted fd sees as its peer.
    EXPECT_EQ(Line(c), Format("200 Socket is %s %u\r\n", "127.0.0.1", PortOf(fd, true)));
    // From now on commands are data for the target.
    ASSERT_TRUE(c.Send("TVPP1.0 DIAL QUERY STATUS\r\n"));
    EXPECT_EQ(RecvLine(fd), "TVPP1.0 DIAL QUERY STATUS\r\n");
    ASSERT_TRUE(SendAll(fd, "from the target"));
    EXPECT_EQ(c.RecvExactly(15), "from the target");
    // The target's close ends the session and closes the client.
    ::close(fd);
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
}

TEST(ControlConnect, RefusalsAndFailuresAnswerThenEndTheSession) {
    Listener server;
    const unsigned closedPort = FreePort();
    // A target rule (type 1) denying 127.0.0.3.
    ControlGateway gw(1, 60, [](ProxyStore& s) { s.Deny(1, "127.0.0.3"); });
    ASSERT_TRUE(gw.app->Started());
    const std::string open = std::to_string(server.Port());
    struct Case {
        std::string command;
        std::string reply;
    };
    // Three rule violations, two connections to a port nothing listens on, and three LISTEN ports
    // that draw the same error; afterwards the listener must have no pending connection, so no
    // case reached it.
    const std::vector<Case> cases = {
        {"CONNECT 127.0.0.3 " + open + "\r\n", "500 Rule Violation\r\n"},
        {"TVPP1.0 CONNECT UDP 127.0.0.3 53\r\n", "500 Rule Violation\r\n"},
        {"TVPP1.0 GET INTERFACE 127.0.0.3 " + open + "\r\n", "500 Rule Violation\r\n"},
        {"TVPP1.0 CONNECT TCP 127.0.0.1 " + std::to_string(closedPort) + "\r\n", "500 TVPP Error 10061\r\n"},
        {"TVPP1.0 GET INTERFACE 127.0.0.1 " + std::to_string(closedPort) + "\r\n", "500 TVPP Error 10061\r\n"},
        {"TVPP1.0 LISTEN TCP 80\r\n", "500 TVPP Error 10013\r\n"},
        {"TVPP1.0 LISTEN UDP 1023\r\n", "500 TVPP Error 10013\r\n"},
        {"TVPP1.0 LISTEN MULTI 1 LINK TO 127.0.0.1 " + open + "\r\n", "500 TVPP Error 10013\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        Client c(gw.Port());
        ASSERT_TRUE(c.Send(k.command));
        // RecvAll waits for the close, so any bytes after the reply would fail the comparison.
        EXPECT_EQ(c.RecvAll(5000), k.reply);
        EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
    }
    // A refused target is never connected to.
    EXPECT_EQ(server.Accept(100), -1);
}

TEST(ControlConnect, RefusedClientGetsRuleViolation) {
    // Type 0 matches the client address, so the reply comes before any command is sent.
    ControlGateway gw(1, 60, [](ProxyStore& s) { s.Deny(0, "127.0.0.1"); });
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    EXPECT_EQ(c.RecvAll(5000), "500 Rule Violation\r\n");
    // The session is already gone once the reply has been read and the close seen.
    EXPECT_EQ(gw.Sessions(), 0u);
}

// ---------------------------------------------------------------------------------------
// Commands that keep the command stage

TEST(ControlCommands, RepliesKeepTheSessionInTheCommandStage) {
    Listener server;
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    const std::string target = "127.0.0.1 " + std::to_string(server.Port());
    struct Case {
        std::string command;
        std::string reply;
    };
    // Unrecognised lines, among them a DIAL command ended by a bare line feed, a 256-character
    // host and port 65616 (65536 + 80), get 400 and leave the session open; the dial commands
    // report the missing dialler.
    const std::vector<Case> cases = {
        {"HELLO\r\n", "400 Command not recognised\r\n"},
        {"TVPP1.0 GET INTERFACE " + target + "\r\n", "200 Interface is 127.0.0.1\r\n"},
        {"TVPP1.0 DIAL NOW\n", "400 Command not recognised\r\n"},
        {"CONNECT " + std::string(256, 'h') + " 80\r\n", "400 Command not recognised\r\n"},
        {"CONNECT 127.0.0.1 65616\r\n", "400 Command not recognised\r\n"},
        {"TVPP1.0 DIAL QUERY STATUS\r\n", "100 Dialler Status: Not Installed\r\n"},
        {"TVPP1.0 DIAL NOW\r\n", "100 Dial Finished - Status: Not Installed\r\n"},
        {"TVPP1.0 DIAL RESET\r\n", "100 Reset Finished - Status: Not Installed\r\n"},
    };
    // One at a time, then all in one segment: lines that wait behind a command that takes
    // its time (a probe connection, a dial) are carried out once it is over.
    std::string all, replies;
    // First pass: one command per write, each reply awaited before the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        ASSERT_TRUE(c.Send(k.command));
        EXPECT_EQ(Line(c), k.reply);
        all += k.command;
        replies += k.reply;
    }
    // Second pass: all eight commands in one write; the replies must come back in the same order.
    ASSERT_TRUE(c.Send(all));
    EXPECT_EQ(c.RecvExactly(replies.size()), replies);
    // GET INTERFACE connected for real, and closed again.
    for (int i = 0; i < 2; ++i) {
        // Two GET INTERFACE probes, one per pass.
        const int fd = server.Accept(1000);
        ASSERT_GE(fd, 0);
        // An empty line means the probe closed without sending anything.
        EXPECT_EQ(RecvLine(fd, 2000), "");
        ::close(fd);
    }

    // DIAL RESET hangs nothing up while another session exists.
    Client other(gw.Port());
    // A second session is what makes DIAL RESET refuse.
    ASSERT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 2; }));
    ASSERT_TRUE(c.Send("TVPP1.0 DIAL RESET\r\n"));
    EXPECT_EQ(Line(c), "500 Sorry, Connected Users, No can do\r\n");
    // A client that closes ends its session without a reply.
    other.Close();
    // Half a command, then a close: no reply is expected, and both sessions must go.
    c.Send("TVPP1.0 DIAL QUE");
    c.Close();
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));
}

TEST(ControlCommands, HalfALineThenSilenceEndsAtTheTimeOutWithoutKillOnTimeout) {
    // The inactivity check is off; the wait for the line end is bounded all the same.
    ControlGateway gw(0, 1);
    // Kill off and a 1-second time-out.
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    // A whole command, then half of a CONNECT line with no line end.
    ASSERT_TRUE(c.Send("TVPP1.0 DIAL QUERY STATUS\r\nCONNECT 127.0.0.1"));
    EXPECT_EQ(Line(c), "100 Dialler Status: Not Installed\r\n");
    const auto start = std::chrono::steady_clock::now();
    // No bytes and a close within 5 s, although the idle check is off.
    EXPECT_EQ(c.RecvAll(6000), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 0; }));

    // A session that waits for a whole command, with nothing half sent, is left alone.
    Client idle(gw.Port());
    ASSERT_TRUE(idle.Send("TVPP1.0 DIAL QUERY STATUS\r\n"));
    EXPECT_EQ(Line(idle), "100 Dialler Status: Not Installed\r\n");
    // A session with no partial line stays open past 2.5 s, more than twice the time-out.
    EXPECT_FALSE(idle.ClosedWithin(2500));
}

// ---------------------------------------------------------------------------------------
// The dial commands against the simulated dial-up service

TEST(ControlDial, DialNowAndResetReportTheDiallersStatus) {
    // The static factory makes the dialler build the simulated backend.
    CRASManager::SetBackendFactory([]() -> std::unique_ptr<CDialBackend> { return std::make_unique<CSimDialBackend>(); });
    {
        // Profile Sim appears in every status text below.
        ControlGateway gw(1, 60, [](ProxyStore& s) { s.store.Text("Dialler", "Profile", "Sim"); });
        ASSERT_TRUE(gw.app->Started());
        Client c(gw.Port());
        ASSERT_TRUE(c.Send("TVPP1.0 DIAL NOW\r\n"));
        EXPECT_EQ(Line(c, 10000), "100 Dial Finished - Status: On line to Sim\r\n");
        ASSERT_TRUE(c.Send("TVPP1.0 DIAL NOW\r\n"));
        // A second DIAL NOW while on line answers 300 and does not dial again.
        EXPECT_EQ(Line(c), "300 Already Connected - Status: On line to Sim\r\n");
        // The reply comes once the link is down; the dialler's next refresh may already
        // have changed its text to the idle one.
        ASSERT_TRUE(c.Send("TVPP1.0 DIAL RESET\r\n"));
        const std::string reset = Line(c, 10000);
        EXPECT_TRUE(reset == "100 Reset Finished - Status: Disconnected from Sim\r\n" ||
                    reset == "100 Reset Finished - Status: Off line\r\n")
            << reset;
        // Dialling again after the reset must succeed, so the reset left the dialler usable.
        ASSERT_TRUE(c.Send("TVPP1.0 DIAL NOW\r\n"));
        EXPECT_EQ(Line(c, 10000), "100 Dial Finished - Status: On line to Sim\r\n");
    }
    // The braces end the gateway before the static factory is cleared, so later tests build no
    // simulated backend.
    CRASManager::SetBackendFactory(nullptr);
}

// ---------------------------------------------------------------------------------------
// LISTEN

TEST(ControlListen, ListenTcpTakesOneConnectionAndRelaysIt) {
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    // An earlier LISTEN MULTI's socket is closed by LISTEN TCP.
    ASSERT_TRUE(c.Send("TVPP1.0 LISTEN MULTI 0 LINK TO 127.0.0.1 9\r\n"));
    // The link target is never used: no one connects to this port before LISTEN TCP closes it.
    const unsigned multi = ListeningPort(Line(c));
    ASSERT_NE(multi, 0u);
    // written early follows the command and is held until a peer connects.
    ASSERT_TRUE(c.Send("TVPP1.0 LISTEN TCP 0\r\nwritten early"));
    const unsigned port = ListeningPort(Line(c));
    ASSERT_NE(port, 0u);
    // LISTEN TCP closed the LISTEN MULTI socket, so connecting to it fails.
    EXPECT_FALSE(Client().Connect(multi));

    Client peer(port);
    // The reported port is the peer's own local port, the source the gateway sees.
    EXPECT_EQ(Line(c), Format("100 Connection from %s on port %u\r\n", "127.0.0.1", PortOf(peer.Fd(), false)));
    EXPECT_EQ(peer.RecvExactly(13), "written early");
    const std::string down = RandomBytes(200000, 5), up = RandomBytes(200000, 6);
    // Both directions at once, 200000 bytes each, the peer's writes on another thread so neither
    // side blocks.
    std::thread writer([&] { peer.Send(down); });
    ASSERT_TRUE(c.Send(up));
    EXPECT_EQ(c.RecvExactly(down.size(), 10000), down);
    EXPECT_EQ(peer.RecvExactly(up.size(), 10000), up);
    writer.join();
    // Only one connection per LISTEN TCP.
    EXPECT_FALSE(Client().Connect(port));
    // After its one connection the listening socket is gone; closing the peer then closes the
    // client.
    peer.Close();
    EXPECT_TRUE(c.ClosedWithin(3000));
}

TEST(ControlListen, ListenUdpBindsToItsFirstSender) {
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    ASSERT_TRUE(c.Send("TVPP1.0 LISTEN UDP 0\r\n"));
    const unsigned port = ListeningPort(Line(c));
    ASSERT_NE(port, 0u);

    UdpSocket sender, stranger;
    // Too long for the waiting stage: dropped whole, and the wait goes on.
    ASSERT_TRUE(sender.SendTo(std::string(3000, 'x'), port));
    ASSERT_TRUE(sender.SendTo("first", port));
    // The announcement and the first datagram's payload come as one stream.
    EXPECT_EQ(c.RecvExactly(Format("100 Connection from %s on port %u\r\n", "127.0.0.1", sender.Port()).size() + 5),
              Format("100 Connection from %s on port %u\r\n", "127.0.0.1", sender.Port()) + "first");
    // Only the first sender is heard from now on; its datagrams arrive whole.
    ASSERT_TRUE(stranger.SendTo("stranger", port));
    // The stranger's datagram comes from another port; the final check shows it never reached the
    // client.
    const std::string big = RandomBytes(5000, 9);
    ASSERT_TRUE(sender.SendTo(big, port));
    // The 5000 bytes of one datagram reach the client unchanged.
    EXPECT_EQ(c.RecvExactly(big.size()), big);
    // The client's bytes go back as datagrams of at most 256 bytes.
    const std::string reply = RandomBytes(600, 4);
    ASSERT_TRUE(c.Send(reply));
    std::string got, d;
    size_t largest = 0;
    // Collects datagrams until the 600 bytes have arrived, tracking the largest; at 256 bytes at
    // most each, that takes at least three datagrams.
    while (got.size() < reply.size() && sender.Recv(d)) {
        largest = std::max(largest, d.size());
        got += d;
    }
    EXPECT_EQ(got, reply);
    EXPECT_LE(largest, 256u);
    // Nothing more reaches the client, so the stranger's datagram was dropped.
    EXPECT_EQ(c.RecvSome(300), "");
}

TEST(ControlListen, ListenMultiLinksEveryConnectionAndKeepsTheCommandStage) {
    Server echo(Server::Echo);
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    // Held in a unique_ptr so the control connection can be closed while the links live on.
    auto c = std::make_unique<Client>(gw.Port());
    ASSERT_TRUE(c->Send("tvpp1.0 listen multi 0 link to 127.0.0.1 " + std::to_string(echo.Port()) + "\r\n"));
    const unsigned port = ListeningPort(Line(*c));
    ASSERT_NE(port, 0u);
    std::vector<std::unique_ptr<Client>> links;
    // Each of three connections is announced with its source port and linked to the echo server.
    for (int i = 0; i < 3; ++i) {
        links.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(Line(*c), Format("100 Connection from %s on port %u - Creating link\r\n", "127.0.0.1",
                                   PortOf(links.back()->Fd(), false)));
    }
    // The control session still takes commands after LISTEN MULTI.
    ASSERT_TRUE(c->Send("TVPP1.0 DIAL QUERY STATUS\r\n"));
    EXPECT_EQ(Line(*c), "100 Dialler Status: Not Installed\r\n");
    // The links outlive the control session.
    c.reset();
    for (size_t i = 0; i < links.size(); ++i) {
        const std::string data = "link " + std::to_string(i);
        ASSERT_TRUE(links[i]->Send(data));
        EXPECT_EQ(links[i]->RecvExactly(data.size()), data);
    }
    // Three sessions remain, one per link, with the control session gone.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Sessions() == 3; }));
}

// ---------------------------------------------------------------------------------------
// TVPP CONNECT UDP

TEST(ControlConnectUdp, ClientBytesGoAsDatagramsAndDatagramsComeBackWhole) {
    UdpSocket target;
    ControlGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client c(gw.Port());
    ASSERT_TRUE(c.Send("TVPP1.0 CONNECT UDP 127.0.0.1 " + std::to_string(target.Port()) + "\r\n"));
    const std::string line = Line(c);
    unsigned local = 0;
    char address[32] = {};
    // %31s fits the 32-byte buffer; the reply names the local address and port of the gateway's
    // UDP socket.
    ASSERT_EQ(std::sscanf(line.c_str(), "200 Socket is %31s %u", address, &local), 2) << line;
    EXPECT_STREQ(address, "127.0.0.1");

    const std::string up = RandomBytes(600, 2);
    ASSERT_TRUE(c.Send(up));
    std::string got, d;
    unsigned from = 0;
    std::vector<size_t> sizes;
    // The 600 bytes from the stream arrive as datagrams of at most 256 bytes, all from the port
    // named in the reply.
    while (got.size() < up.size() && target.Recv(d, &from)) {
        sizes.push_back(d.size());
        got += d;
    }
    EXPECT_EQ(got, up);
    EXPECT_EQ(from, local);
    for (size_t s : sizes) EXPECT_LE(s, 256u);

    const std::string big = RandomBytes(9000, 3);
    // A 9000-byte datagram sent to that port reaches the client with its bytes unchanged.
    ASSERT_TRUE(target.SendTo(big, local));
    EXPECT_EQ(c.RecvExactly(big.size()), big);
}

// ---------------------------------------------------------------------------------------
// Rules on every address the control protocol reaches

TEST(ControlRules, NoSpellingOfADeniedTargetGetsThroughAnyCommand) {
    // The server denied as its address, and as a name that leads there.
    const std::vector<std::string> spellings = {"127.0.0.1", "127.1", "2130706433", "0x7f.1", "0x7f000001",
                                                "017700000001", "127.0.0.1.", "localhost", "LocalHost."};
    // Denies first the address, then the name, each with a fresh gateway, listener and UDP socket.
    for (const char* denied : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(denied);
        Listener server;
        UdpSocket udp;
        ControlGateway gw(1, 60, [&](ProxyStore& s) { s.Deny(1, denied); });
        ASSERT_TRUE(gw.app->Started());
        const std::string tcp = std::to_string(server.Port()), dgram = std::to_string(udp.Port());
        for (const std::string& host : spellings) {
            SCOPED_TRACE(host);
            // Every command that names a target host, with ports that are open, so only the rule
            // can stop them.
            const std::string commands[] = {
                "CONNECT " + host + " " + tcp,
                "TVPP1.0 CONNECT TCP " + host + " " + tcp,
                "TVPP1.0 CONNECT UDP " + host + " " + dgram,
                "TVPP1.0 GET INTERFACE " + host + " " + tcp,
                "TVPP1.0 LISTEN MULTI 0 LINK TO " + host + " " + tcp,
            };
            for (const std::string& command : commands) {
                SCOPED_TRACE(command);
                Client c(gw.Port());
                // Data after the command would go to the target if the command had passed.
                ASSERT_TRUE(c.Send(command + "\r\nafter"));
                const std::string reply = Line(c);
                // Refused at the command: the session must close, and the next command is tried.
                if (reply == "500 Rule Violation\r\n") {
                    EXPECT_TRUE(c.ClosedWithin(3000));
                    continue;
                }
                // Only a link's target given as a name that leads to a denied address is
                // known to be refused no sooner than each link connects: every link closes.
                EXPECT_TRUE(command.rfind("TVPP1.0 LISTEN MULTI", 0) == 0 && std::string(denied) == "127.0.0.1" &&
                            host.find("ocal") != std::string::npos)
                    << reply;
                // Any other reply must come from the one allowed case, LISTEN MULTI with the
                // address denied and the host spelled as a name; it must be a listening line.
                const unsigned multi = ListeningPort(reply);
                ASSERT_NE(multi, 0u) << reply;
                // The link is announced, then closed without data, because its target is refused
                // when the link connects.
                Client link(multi);
                EXPECT_EQ(Line(c), Format("100 Connection from %s on port %u - Creating link\r\n", "127.0.0.1",
                                          PortOf(link.Fd(), false)));
                EXPECT_EQ(link.RecvAll(3000), "");
            }
        }
        // After every spelling and command, the TCP listener has no pending connection and the UDP
        // socket receives nothing within 200 ms.
        EXPECT_LT(server.Accept(200), 0);
        std::string d;
        EXPECT_FALSE(udp.Recv(d, nullptr, 200));
    }
}

TEST(ControlRules, PeersThatARuleRefusesAreClosedAndTheWaitGoesOn) {
    // The client is 127.0.0.1; peers come from 127.0.0.2 (refused) and 127.0.0.3.
    Server echo(Server::Echo);
    ControlGateway gw(1, 60, [](ProxyStore& s) { s.Deny(0, "127.0.0.2"); });
    ASSERT_TRUE(gw.app->Started());
    {
        Client c(gw.Port());
        ASSERT_TRUE(c.Send("TVPP1.0 LISTEN TCP 0\r\n"));
        const unsigned port = ListeningPort(Line(c));
        ASSERT_NE(port, 0u);
        // The refused peer is closed, and the session keeps waiting.
        Client refused(port, "127.0.0.2");
        EXPECT_TRUE(refused.ClosedWithin(3000));
        Client peer(port, "127.0.0.3");
        EXPECT_EQ(Line(c), Format("100 Connection from %s on port %u\r\n", "127.0.0.3", PortOf(peer.Fd(), false)));
    }
    {
        Client c(gw.Port());
        ASSERT_TRUE(c.Send("TVPP1.0 LISTEN UDP 0\r\n"));
        const unsigned port = ListeningPort(Line(c));
        ASSERT_NE(port, 0u);
        UdpSocket refused(0, "127.0.0.2"), sender(0, "127.0.0.3");
        ASSERT_TRUE(refused.SendTo("refused", port));
        // The refused datagram puts nothing on the control stream.
        EXPECT_EQ(c.RecvSome(300), "");
        ASSERT_TRUE(sender.SendTo("first", port));
        const std::string from = Format("100 Connection from %s on port %u\r\n", "127.0.0.3", sender.Port());
        EXPECT_EQ(c.RecvExactly(from.size() + 5), from + "first");
    }
    {
        Client c(gw.Port());
        ASSERT_TRUE(c.Send("TVPP1.0 LISTEN MULTI 0 LINK TO 127.0.0.1 " + std::to_string(echo.Port()) + "\r\n"));
        const unsigned port = ListeningPort(Line(c));
        ASSERT_NE(port, 0u);
        Client refused(port, "127.0.0.2");
        EXPECT_TRUE(refused.ClosedWithin(3000));
        Client link(port, "127.0.0.3");
        EXPECT_EQ(Line(c), Format("100 Connection from %s on port %u - Creating link\r\n", "127.0.0.3",
                                  PortOf(link.Fd(), false)));
        // The link from the allowed peer relays to the echo server.
        ASSERT_TRUE(link.Send("echo"));
        EXPECT_EQ(link.RecvExactly(4), "echo");
    }
}
