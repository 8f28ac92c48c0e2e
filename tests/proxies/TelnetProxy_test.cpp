// The Telnet gateway: the command scan on a table of cases, then the whole gateway on
// loopback with a raw client typing at the prompt and real servers behind it.

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "platform/LogTestSupport.h"
#include "proxies/TelnetProxy.h"

using namespace tvtest;
using namespace tvweb;
using namespace std::string_literals;

namespace {

const std::string kPrompt = "Torvane>";
const std::string kTerminated = "Connection terminated by remote host\r\n";

// A line server: answers each line it reads in capitals, keeps every byte it was sent,
// and closes after the line "bye".
struct LineServer {
    Recorder bytes;
    Origin origin;
    LineServer(const char* address = "127.0.0.1", unsigned port = 0)
        : origin(
              [this](int fd) {
                  std::string line;
                  char c;
                  while (::recv(fd, &c, 1, 0) == 1) {
                      bytes.Add(std::string(1, c));
                      line += c;
                      if (c != '\n') continue;
                      if (line.rfind("bye", 0) == 0) return;
                      for (auto& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      SendAll(fd, line);
                      line.clear();
                  }
              },
              address, port) {}
    std::string Received() {
        std::string all;
        for (auto& b : bytes.Items()) all += b;
        return all;
    }
};

// Reads exactly what is expected, then makes sure nothing more follows at once.
void ExpectExactly(Client& c, const std::string& expected) {
    EXPECT_EQ(c.RecvExactly(expected.size()), expected);
    EXPECT_EQ(c.RecvSome(150), "");
}

}  // namespace

TEST(TelnetParse, CommandTable) {
    using telnet::Command;
    struct Case {
        std::string line;
        Command::Status status;
        std::string host;
        unsigned port;
    };
    const std::string h63(63, 'h');
    const Case cases[] = {
        {"host", Command::Ok, "host", 23},
        {"host 8023", Command::Ok, "host", 8023},
        {"host telnet", Command::Ok, "host", 23},
        {"host 25 more words", Command::Ok, "host", 25},
        {"  \thost\t 25x", Command::Ok, "host", 25},
        {"host +80", Command::Ok, "host", 80},
        {"host 65535", Command::Ok, "host", 65535},
        {h63 + " 1", Command::Ok, h63, 1},
        {"a\x7f\x01 2", Command::Ok, "a\x7f\x01", 2},
        {"host\0 99"s, Command::Ok, "host", 23},
        {"", Command::NoHost, "", 0},
        {"    \t ", Command::NoHost, "", 0},
        {"\0host"s, Command::NoHost, "", 0},
        {h63 + "h", Command::HostTooLong, "", 0},
        {"host 65536", Command::BadPort, "", 0},
        {"host 0", Command::BadPort, "", 0},
        {"host -1", Command::BadPort, "", 0},
        {"host 123456789012345678901234567890", Command::BadPort, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Command got = telnet::ParseCommand(c.line);
        ASSERT_EQ(got.status, c.status);
        if (c.status != Command::Ok) continue;
        EXPECT_EQ(got.host, c.host);
        EXPECT_EQ(got.port, c.port);
    }
}

TEST(TelnetGateway, LineEditingRefusalsThenAWorkingCommand) {
    LineServer server;
    LogCapture log;
    WebGateway gw([](WebStore& s) { s.Deny(1, 1, "denied.test"); });
    ASSERT_TRUE(gw.Started());
    Client c(gw.ports.telnet);
    ExpectExactly(c, kPrompt);

    // An empty line shows the prompt again; a line feed alone ends a line, a carriage
    // return never does.
    c.Send("\n");
    ExpectExactly(c, "\r\n" + kPrompt);
    c.Send("\r\r");
    EXPECT_EQ(c.RecvSome(150), "");

    // Backspace drops the last character; on an empty line it does nothing. A 255 byte and
    // the two after it are neither echoed nor kept.
    c.Send("xy\b\b\bden\xff\xfb\x01ied.tesz\bt 80\r\n");
    ExpectExactly(c, "xy\b \b\b \bdenied.tesz\b \bt 80\r\nYou are not authorised to connect to host denied.test\r\n");
    // The refusal is logged as every service's are, and the shell goes on.
    ASSERT_TRUE(log.WaitFor("refused", {{"service", "telnet"}}));
    auto refused = log.Find("refused", {{"service", "telnet"}}).at(0);
    EXPECT_EQ(refused["reason"], "target_rule");
    EXPECT_EQ(refused["data"], "denied.test");

    // Lines that cannot name a connection get a refusal of their own.
    const std::pair<std::string, std::string> refusals[] = {
        {"   ", "Please type a host name, optionally followed by a port\r\n"},
        {std::string(64, 'h'), "Host name too long (at most 63 characters)\r\n"},
        {"127.0.0.1 70000", "Port must be a number from 1 to 65535\r\n"},
    };
    for (auto& [line, text] : refusals) {
        c.Send(line + "\n");
        ExpectExactly(c, line + "\r\n" + text);
    }
    // A line stops growing at 1024 characters and is then refused whole, even when what
    // it began with would have been a command.
    const std::string padded = "127.0.0.1 " + std::to_string(server.origin.Port()) + std::string(1100, ' ');
    for (const std::string& line : {std::string(1100, 'h'), padded}) {
        c.Send(line + "\n");
        ExpectExactly(c, line.substr(0, 1024) + "\r\nLine too long (at most 1024 characters)\r\n");
    }
    EXPECT_EQ(server.origin.Accepted(), 0);

    // A failed connection gives the socket error's text with no line end and no prompt.
    c.Send("127.0.0.1 1\n");
    ExpectExactly(c, "127.0.0.1 1\r\nConnecting to host 127.0.0.1...Connection refused by Remote Host");

    // The next command works; anything after the port is ignored.
    const std::string cmd = "127.0.0.1 " + std::to_string(server.origin.Port()) + " extra words";
    c.Send(cmd + "\r\n");
    ExpectExactly(c, cmd + "\r\nConnecting to host 127.0.0.1...connected\r\n");
    EXPECT_EQ(server.origin.Accepted(), 1);
    // The session's line names the host the shell connected to.
    c.Close();
    ASSERT_TRUE(log.WaitFor("session", {{"service", "telnet"}}));
    auto session = log.Find("session", {{"service", "telnet"}}).at(0);
    EXPECT_EQ(session["target"], "127.0.0.1");
    EXPECT_EQ(session["addr"], "127.0.0.1");
    EXPECT_EQ(session["port"], std::to_string(server.origin.Port()));
}

TEST(TelnetGateway, ConnectedBytesPassUntouchedUntilTheHostCloses) {
    LineServer server;
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    Client c(gw.ports.telnet);
    ExpectExactly(c, kPrompt);
    const std::string cmd = "127.0.0.1 " + std::to_string(server.origin.Port());
    c.Send(cmd + "\n");
    ExpectExactly(c, cmd + "\r\nConnecting to host 127.0.0.1...connected\r\n");

    // No echo from the gateway: only the server's answer comes back. Every byte value
    // reaches the server as it was typed.
    const std::string typed = "hello \xff\xfb\x01\b\r\n"s;
    c.Send(typed);
    ExpectExactly(c, "HELLO \xff\xfb\x01\b\r\n"s);
    EXPECT_EQ(server.Received(), typed);

    // A long answer arrives whole.
    const std::string longLine = std::string(5000, 'a') + "\n";
    c.Send(longLine);
    EXPECT_EQ(c.RecvExactly(longLine.size()), std::string(5000, 'A') + "\n");

    c.Send("bye\n");
    EXPECT_EQ(c.RecvAll(), kTerminated);
    EXPECT_TRUE(gw.Idle());
}

TEST(TelnetGateway, HostAloneConnectsToPort23) {
    LineServer server("127.0.0.8", 23);
    if (!server.origin.Ok()) GTEST_SKIP() << "cannot listen on 127.0.0.8:23";
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    for (const std::string cmd : {"127.0.0.8", "127.0.0.8 telnet"}) {
        Client c(gw.ports.telnet);
        ExpectExactly(c, kPrompt);
        c.Send(cmd + "\n");
        ExpectExactly(c, cmd + "\r\nConnecting to host 127.0.0.8...connected\r\n");
        c.Send("ok\n");
        ExpectExactly(c, "OK\n");
    }
    EXPECT_EQ(server.origin.Accepted(), 2);
    // The clients have gone: their sessions and host connections with them.
    EXPECT_TRUE(gw.Idle());
}

TEST(TelnetGateway, RefusedClientIsToldAndDisconnected) {
    WebGateway gw([](WebStore& s) { s.Deny(0, 0, "127.0.0.2"); });
    ASSERT_TRUE(gw.Started());
    Client refused(gw.ports.telnet, "127.0.0.2");
    EXPECT_EQ(refused.RecvAll(), "You are not authorised to talk to this server\r\nGoodbye!\r\n");
    Client allowed(gw.ports.telnet, "127.0.0.3");
    ExpectExactly(allowed, kPrompt);
}

TEST(TelnetGateway, OnlyClientInputKeepsASessionAlive) {
    // A host that talks all the time, and one that never says anything.
    Origin chatty([](int fd) {
        for (int i = 0; i < 100; ++i) {
            if (!SendAll(fd, "tick\r\n")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    LineServer silent;
    WebGateway gw({}, 1, 60, 2);
    ASSERT_TRUE(gw.Started());

    Client listener(gw.ports.telnet);
    Client typist(gw.ports.telnet);
    auto connect = [](Client& c, unsigned port) {
        c.RecvExactly(kPrompt.size());
        c.Send("127.0.0.1 " + std::to_string(port) + "\n");
        return c.RecvUntil("connected\r\n").find("connected\r\n") != std::string::npos;
    };
    ASSERT_TRUE(connect(listener, chatty.Port()));
    ASSERT_TRUE(connect(typist, silent.origin.Port()));

    // Over four seconds (twice the time-out) the typist types a byte every half second;
    // the listener only reads.
    bool listenerClosed = false;
    for (int i = 0; i < 8; ++i) {
        typist.Send("x");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{listener.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[256];
                if (::recv(listener.Fd(), buf, sizeof buf, 0) <= 0) listenerClosed = true;
            }
        }
    }
    EXPECT_TRUE(listenerClosed);
    EXPECT_FALSE(typist.ClosedWithin(10));
    EXPECT_EQ(silent.Received(), "xxxxxxxx");
}

TEST(TelnetParse, HoldsOnArbitraryBytes) {
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        std::string line(rng() % 90, ' ');
        for (auto& c : line) c = "a1 \t\0+-9"[rng() % 8];
        const telnet::Command cmd = telnet::ParseCommand(line);
        if (cmd.status != telnet::Command::Ok) continue;
        ASSERT_FALSE(cmd.host.empty());
        ASSERT_LE(cmd.host.size(), telnet::kMaxHost);
        ASSERT_GE(cmd.port, 1u);
        ASSERT_LE(cmd.port, 65535u);
    }
}
