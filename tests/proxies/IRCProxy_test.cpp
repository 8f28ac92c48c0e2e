// IRC proxy: NICK-line parsing, the session against a scripted server on port 6667 of a
// loopback address, and a real ngircd reached through the gateway by two clients.

#include <gtest/gtest.h>

#include <filesystem>

#include "ProxyTestSupport.h"
#include "proxies/IRCProxy.h"

using namespace tvtest;

TEST(IRCParse, NickLine) {
    // IsNickLine checks only the first four letters, in any case, so "NiCkname" counts and "NIC"
    // does not.
    EXPECT_TRUE(irc::IsNickLine("NICK a@b\r\n"));
    EXPECT_TRUE(irc::IsNickLine("nick a@b\r\n"));
    EXPECT_TRUE(irc::IsNickLine("NiCkname"));
    EXPECT_FALSE(irc::IsNickLine("NIC"));
    EXPECT_FALSE(irc::IsNickLine("USER a 0 * :A\r\n"));

    // ParseNickLine splits at the first '@', so "alice@irc@odd " gives the server "irc@odd" with
    // the trailing blank dropped. The nickname may be up to 63 characters, and both sides must be
    // non-empty.
    const std::string long63(63, 'n'), long64(64, 'n');
    struct Case {
        std::string line;
        bool ok;
        std::string nickname, server;
    } cases[] = {
        {"NICK alice@irc.example.org\r\n", true, "alice", "irc.example.org"},
        {"nick alice@127.0.0.1\n", true, "alice", "127.0.0.1"},
        {"NICK alice@irc@odd \r\n", true, "alice", "irc@odd"},
        {"NICK " + long63 + "@irc\r\n", true, long63, "irc"},
        {"NICK " + long64 + "@irc\r\n", false, "", ""},
        {"NICK alice\r\n", false, "", ""},
        {"NICK\r\n", false, "", ""},
        {"NICK @irc\r\n", false, "", ""},
        {"NICK alice@\r\n", false, "", ""},
    };
    for (const auto& c : cases) {
        irc::Nick nick;
        ASSERT_EQ(irc::ParseNickLine(c.line, nick), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(nick.nickname, c.nickname) << c.line;
        EXPECT_EQ(nick.server, c.server) << c.line;
    }
}

namespace {

// Store with the IRC port; the server port is fixed at 6667, so servers bind a loopback
// address of their own where that port is free.
struct IrcGateway {
    // Members are built in order: dir and store first, then app from the written store.
    TempDir dir;
    ProxyStore store{"CIRCPort"};
    std::unique_ptr<RunningApp> app;
    // The deny rule is added before Write so that it is in the settings the app starts with; a
    // denyType of -1 adds none.
    explicit IrcGateway(int denyType = -1, const std::string& deny = "") {
        if (denyType >= 0) store.Deny(denyType, deny);
        app = std::make_unique<RunningApp>(store.Write(dir));
    }
};

}  // namespace

TEST(IRCProxy, NickLineConnectsAndLaterLinesPassUnchanged) {
    // The server port is fixed, so the test finds a loopback address where port 6667 is free and
    // binds the listener there.
    const std::string address = LoopbackWithFreePort(irc::kServerPort);
    ASSERT_FALSE(address.empty()) << "port 6667 is taken on every 127.0.66.x address (a system IRC daemon on 0.0.0.0?)";
    Listener server(address.c_str(), irc::kServerPort);
    ASSERT_TRUE(server.Ok());
    IrcGateway gw;
    ASSERT_TRUE(gw.app->Started());

    Client c(gw.store.port);
    // Lines before a usable NICK line are dropped, and nothing is connected for them.
    c.Send("USER alice 0 * :Alice\r\nNICK alice\r\nNICKalice@" + address + "\r\n");
    EXPECT_LT(server.Accept(300), 0);
    c.Send("nick alice@" + address + "\r\n");
    const int fd = server.Accept(5000);
    ASSERT_GE(fd, 0);
    // The server gets the nickname without "@server" and with a bare LF ending, though the client
    // sent CRLF. Later lines go through with their own endings.
    EXPECT_EQ(RecvLine(fd), "NICK alice\n");
    c.Send("USER alice 0 * :Alice Example\r\n");
    EXPECT_EQ(RecvLine(fd), "USER alice 0 * :Alice Example\r\n");
    SendAll(fd, ":irc.test 001 alice :Welcome\r\n:irc.test 002 alice :more");
    // Server output reaches the client unchanged, including a last line that has no CRLF.
    EXPECT_EQ(c.RecvUntil("more"), ":irc.test 001 alice :Welcome\r\n:irc.test 002 alice :more");

    // Once connected, NICK lines are nickname changes on that server and go there as they are.
    c.Send("NICK bob@elsewhere\r\nNICK carol\r\nPRIVMSG #x :hi\r\n");
    EXPECT_EQ(RecvLine(fd), "NICK bob@elsewhere\r\n");
    EXPECT_EQ(RecvLine(fd), "NICK carol\r\n");
    EXPECT_EQ(RecvLine(fd), "PRIVMSG #x :hi\r\n");
    // The NICK that names another server opens no second connection.
    EXPECT_LT(server.Accept(200), 0);

    // The server's close closes the client.
    ::close(fd);
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.app->Manager().SessionCount() == 0; }));
}

TEST(IRCProxy, RefusalsAndFailures) {
    const std::string address = LoopbackWithFreePort(irc::kServerPort);
    ASSERT_FALSE(address.empty()) << "port 6667 is taken on every 127.0.66.x address (a system IRC daemon on 0.0.0.0?)";
    struct Case {
        const char* name;
        int denyType;
        std::string expected;
    } cases[] = {
        {"client refused", 0, "-ERR You are not authorised to talk to this server Goodbye!\r\n"},
        {"host refused", 1, "-ERR You are not authorised to connect to this host\r\n"},
        {"connect fails", -1, ""},  // nothing listens there: the session ends silently
    };
    for (const auto& k : cases) {
        IrcGateway gw(k.denyType, k.denyType == 0 ? "127.0.0.1" : address);
        ASSERT_TRUE(gw.app->Started());
        Client c(gw.store.port);
        c.Send("NICK alice@" + address + "\r\n");
        // No greeting comes first, so a refusal line is all the client gets, and a failed connect
        // sends nothing at all.
        EXPECT_EQ(c.RecvAll(5000), k.expected) << k.name;
        EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.app->Manager().SessionCount() == 0; })) << k.name;
    }
}

TEST(IRCProxy, ClientsTalkThroughARealServer) {
    ASSERT_TRUE(std::filesystem::exists("/usr/sbin/ngircd")) << "Debian package ngircd is needed";
    const std::string address = LoopbackWithFreePort(irc::kServerPort);
    ASSERT_FALSE(address.empty()) << "port 6667 is taken on every 127.0.66.x address (a system IRC daemon on 0.0.0.0?)";
    IrcGateway gw;
    ASSERT_TRUE(gw.app->Started());
    const std::string conf = gw.dir.File("ngircd.conf");
    // ngircd listens only on the loopback address found above, on port 6667, with DNS, Ident and
    // PAM switched off.
    WriteFile(conf,
              "[Global]\nName = irc.torvane.test\nInfo = Torvane test server\nListen = " + address +
                  "\nPorts = 6667\nMotdPhrase = Hello from the test server\n"
                  "[Limits]\nMaxConnectionsIP = 0\nPingTimeout = 120\n"
                  "[Options]\nDNS = no\nIdent = no\nPAM = no\n");
    // -n keeps ngircd in the foreground. Its log goes to the temporary directory and is printed if
    // the port never opens.
    Process ngircd({"/usr/sbin/ngircd", "-n", "-f", conf}, gw.dir.File("ngircd.log"), gw.dir.Path());
    ASSERT_TRUE(WaitForListener(address.c_str(), irc::kServerPort)) << ReadFile(gw.dir.File("ngircd.log"));

    Client alice(gw.store.port), bob(gw.store.port);
    // A command before NICK would get "451 not registered" from the server if it arrived.
    alice.Send("JOIN #early\r\n");
    alice.Send("NICK alice@" + address + "\r\nUSER alice 0 * :Alice\r\n");
    bob.Send("NICK bob@" + address + "\r\nUSER bob 0 * :Bob\r\n");
    // 376 ends the MOTD, the last reply of registration, so welcomeA holds the whole welcome.
    const std::string welcomeA = alice.RecvUntil(" 376 alice :End of MOTD command\r\n", 10000);
    EXPECT_NE(welcomeA.find(":irc.torvane.test 001 alice :Welcome"), std::string::npos) << welcomeA;
    EXPECT_EQ(welcomeA.find(" 451 "), std::string::npos) << welcomeA;
    EXPECT_NE(bob.RecvUntil(" 376 bob :End of MOTD command\r\n", 10000).find(" 001 bob "), std::string::npos);

    alice.Send("JOIN #torvane\r\n");
    EXPECT_NE(alice.RecvUntil(" 366 alice #torvane :End of NAMES list\r\n").find("JOIN :#torvane"), std::string::npos);
    bob.Send("JOIN #torvane\r\n");
    // bob's NAMES reply shows "@alice" because alice joined the empty channel first and became its
    // operator.
    EXPECT_NE(bob.RecvUntil(" 366 bob #torvane :End of NAMES list\r\n").find("@alice"), std::string::npos);
    // alice then sees bob's JOIN.
    EXPECT_NE(alice.RecvUntil("\r\n").find(":bob!"), std::string::npos);
    alice.Send("PRIVMSG #torvane :hello bob\r\n");
    const std::string said = bob.RecvUntil("\r\n");
    EXPECT_EQ(said.rfind(":alice!", 0), 0u) << said;
    EXPECT_NE(said.find(" PRIVMSG #torvane :hello bob\r\n"), std::string::npos) << said;

    alice.Send("QUIT :bye\r\n");
    // The server answers QUIT with an ERROR line and closes, and the gateway passes the close on,
    // which ends RecvAll.
    const std::string bye = alice.RecvAll(5000);
    EXPECT_NE(bye.find("\r\nERROR :"), std::string::npos) << bye;
    EXPECT_TRUE(alice.ClosedWithin(1000));
    // bob is told of alice's QUIT.
    EXPECT_NE(bob.RecvUntil("\r\n").find(" QUIT :"), std::string::npos);
}
