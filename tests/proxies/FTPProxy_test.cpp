// FTP gateway: the parsing of untrusted lines, and the gateway's own behaviour against a
// scripted FTP server on loopback (login, refusals, PORT and 227 rewriting, data sessions).

#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "proxies/FTPProxy.h"

using namespace tvtest;

// ---------------------------------------------------------------------------------------
// Parsing

TEST(FTPParse, UserLine) {
    // The 63-character user and host are the longest accepted in each field; 64 characters in
    // either one makes the whole line fail, as the last two cases show.
    const std::string user63(63, 'u'), user64(64, 'u'), host63(63, 'h'), host64(64, 'h');
    // Each case pairs a raw USER line with its expected parse. Port 21 is expected whenever the
    // line names no port, and user, host and port are only compared for lines that should be
    // accepted.
    struct Case {
        std::string line;
        bool ok;
        std::string user, host;
        unsigned port;
    } cases[] = {
        {"USER alice@ftp.example.org\r\n", true, "alice", "ftp.example.org", 21},
        {"user alice@ftp.example.org:2121\r\n", true, "alice", "ftp.example.org", 2121},
        {"USER   alice@10.0.0.1 \r\n", true, "alice", "10.0.0.1", 21},
        {"USER john smith@host\r\n", true, "john smith", "host", 21},
        {"USER a@host:65535\r\n", true, "a", "host", 65535},
        {"USER " + user63 + "@" + host63 + "\r\n", true, user63, host63, 21},
        {"USER alice\r\n", false, "", "", 0},
        {"USER\r\n", false, "", "", 0},
        {"USER \r\n", false, "", "", 0},
        {"", false, "", "", 0},
        {"USER @host\r\n", false, "", "", 0},
        {"USER alice@\r\n", false, "", "", 0},
        {"USER alice@:21\r\n", false, "", "", 0},
        {"USER alice@host:\r\n", false, "", "", 0},
        {"USER alice@host:ftp\r\n", false, "", "", 0},
        {"USER alice@host:0\r\n", false, "", "", 0},
        {"USER alice@host:65536\r\n", false, "", "", 0},
        {"USER alice@host:21x\r\n", false, "", "", 0},
        {"USER " + user64 + "@host\r\n", false, "", "", 0},
        {"USER alice@" + host64 + "\r\n", false, "", "", 0},
    };
    // ASSERT stops at the first line whose accept or refuse verdict is wrong. The fields of a
    // refused line are not compared at all, since no case defines them.
    for (const auto& c : cases) {
        ftp::Login login;
        ASSERT_EQ(ftp::ParseUserLine(c.line, login), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(login.user, c.user) << c.line;
        EXPECT_EQ(login.host, c.host) << c.line;
        EXPECT_EQ(login.port, c.port) << c.line;
    }
}

// In firewall mode the whole argument, port included, becomes the user that is passed on, while
// host is still pulled out for the access rules; text after a blank is dropped. long255 is 2 + 253
// = 255 characters and passes, and long256 is 256 and fails, so the limit applies to the whole
// user@host string rather than to each part.
TEST(FTPParse, FirewallUser) {
    const std::string long255 = "a@" + std::string(253, 'h'), long256 = "a@" + std::string(254, 'h');
    struct Case {
        std::string line;
        bool ok;
        std::string user, host;
    } cases[] = {
        {"USER alice@ftp.example.org:2121\r\n", true, "alice@ftp.example.org:2121", "ftp.example.org"},
        {"USER alice@ftp.example.org extra\r\n", true, "alice@ftp.example.org", "ftp.example.org"},
        {"USER " + long255 + "\r\n", true, long255, std::string(253, 'h')},
        {"USER " + long256 + "\r\n", false, "", ""},
        {"USER alice\r\n", false, "", ""},
        {"USER\r\n", false, "", ""},
        {"USER @host\r\n", false, "", ""},
        {"USER alice@:21\r\n", false, "", ""},
    };
    for (const auto& c : cases) {
        ftp::Login login;
        ASSERT_EQ(ftp::ParseFirewallUser(c.line, login), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(login.user, c.user);
        EXPECT_EQ(login.host, c.host);
    }
}

// Six comma-separated numbers give four address bytes and a port of high*256+low: 4,1 gives
// 4*256+1 = 1025, 200,10 gives 51210 and 0,99 gives 99. A PORT line is refused with five numbers,
// a byte above 255, a port of 0 (0,0), a blank before a comma, or letters; blanks after a comma
// are allowed. A 227 reply needs its code and a parenthesised list of six, with any text before
// the parenthesis.
TEST(FTPParse, PortAndPassiveNumbers) {
    struct Case {
        std::string line;
        bool passive;
        bool ok;
        std::string address;
        unsigned port;
    } cases[] = {
        {"PORT 192,168,0,5,4,1\r\n", false, true, "192.168.0.5", 1025},
        {"port 10,0,0,1,255,255\r\n", false, true, "10.0.0.1", 65535},
        {"PORT 1, 2, 3, 4, 0, 21\r\n", false, true, "1.2.3.4", 21},
        {"PORT 192,168,0,5,4\r\n", false, false, "", 0},
        {"PORT 192,168,0,256,4,1\r\n", false, false, "", 0},
        {"PORT 192,168,0,5,4,1000\r\n", false, false, "", 0},
        {"PORT 192,168,0,5,0,0\r\n", false, false, "", 0},
        {"PORT 192 ,168,0,5,4,1\r\n", false, false, "", 0},
        {"PORT\r\n", false, false, "", 0},
        {"PORT a,b,c,d,e,f\r\n", false, false, "", 0},
        {"227 Entering Passive Mode (127,0,0,1,200,10).\r\n", true, true, "127.0.0.1", 51210},
        {"227 =(10,1,2,3,0,99)\r\n", true, true, "10.1.2.3", 99},
        {"227 Entering Passive Mode 127,0,0,1,200,10\r\n", true, false, "", 0},
        {"227 (1,2,3,4,5)\r\n", true, false, "", 0},
        {"(1,2,3,4,5,6)\r\n", true, false, "", 0},
        {"227 Passive (1,2,3,4,5,999)\r\n", true, false, "", 0},
    };
    // passive chooses the parser for each line; both fill the same HostPort, and Address() gives
    // its dotted form.
    for (const auto& c : cases) {
        ftp::HostPort hp;
        const bool ok = c.passive ? ftp::ParsePassiveReply(c.line, hp) : ftp::ParsePortCommand(c.line, hp);
        ASSERT_EQ(ok, c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(hp.Address(), c.address) << c.line;
        EXPECT_EQ(hp.port, c.port) << c.line;
    }
}

// ReplyCode reads the three digits at the start of a line, both on a last line ("220 ") and on a
// continuation line ("227-"). A leading blank, fewer than three digits or an empty string gives
// -1.
TEST(FTPParse, ReplyCodesCommandClassesAndBrowserLines) {
    EXPECT_EQ(ftp::ReplyCode("220 ready\r\n"), 220);
    EXPECT_EQ(ftp::ReplyCode("227-x\r\n"), 227);
    EXPECT_EQ(ftp::ReplyCode(" EPSV\r\n"), -1);
    EXPECT_EQ(ftp::ReplyCode(" 211 indented\r\n"), -1);
    EXPECT_EQ(ftp::ReplyCode("21\r\n"), -1);
    EXPECT_EQ(ftp::ReplyCode(""), -1);

    // Command words match in any case. An empty string is a class of its own, while a bare CRLF is
    // Other, and "USE" is not taken for USER. EPSV, EPRT, LPSV and LPRT all fall into the
    // extended-data class.
    struct Case {
        const char* line;
        int cls;
    } classes[] = {
        {"", ftp::kCommandEmpty},        {"\r\n", ftp::kCommandOther},   {"USER a@b\r\n", ftp::kCommandUser},
        {"user a@b\r\n", ftp::kCommandUser}, {"Port 1\r\n", ftp::kCommandPort}, {"pasv\r\n", ftp::kCommandPasv},
        {"EPSV\r\n", ftp::kCommandExtendedData}, {"eprt |1|1.2.3.4|5|\r\n", ftp::kCommandExtendedData},
        {"LPSV\r\n", ftp::kCommandExtendedData}, {"LPRT 4,4,1,2,3,4,2,0,20\r\n", ftp::kCommandExtendedData},
        {"USE\r\n", ftp::kCommandOther}, {"RETR x\r\n", ftp::kCommandOther},
    };
    for (const auto& c : classes) EXPECT_EQ(CFTPGWSession::ClassifyCommand(c.line), c.cls) << c.line;

    EXPECT_TRUE(ftp::IsBrowserRequest("GET ftp://host/ HTTP/1.0\r\n"));
    EXPECT_TRUE(ftp::IsBrowserRequest("get FTP://"));
    EXPECT_FALSE(ftp::IsBrowserRequest("GET FTP:/"));
    EXPECT_FALSE(ftp::IsBrowserRequest("GET http://host/ HTTP/1.0\r\n"));
}

// ---------------------------------------------------------------------------------------
// A scripted FTP server: a multi-line greeting, then one reply per command line, every line
// recorded. "QUIT" is answered and the connection closed.

namespace {

// m_lines is filled by Run for each accepted connection and read by the test through Lines and
// WaitLine; m_lock guards it between the two.
class ScriptedFtp {
public:
    using Reply = std::function<std::string(const std::string& line)>;
    // extra is asked first for every line. An empty answer falls back to the built-in replies, so
    // a test overrides only the commands it needs, such as PASV in the passive test. address is
    // the loopback address the server listens on.
    explicit ScriptedFtp(Reply extra = nullptr, const char* address = "127.0.0.1")
        : m_extra(std::move(extra)), m_server([this](int fd) { Run(fd); }, address) {}
    unsigned Port() const { return m_server.Port(); }
    int Accepted() const { return m_server.Accepted(); }
    // Returns a copy taken under the lock, so the caller can iterate over it while Run keeps
    // appending.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    // Waits for a recorded line that starts with prefix.
    std::string WaitLine(const std::string& prefix, int ms = 5000) {
        // found is set by the predicate on the first match. If the wait runs out, the empty string
        // comes back, which is how a test checks that a line never arrived (WaitLine("PORT",
        // 300)).
        std::string found;
        RunningApp::WaitFor(
            [&] {
                // rfind(prefix, 0) == 0 is a starts-with test, because only a match beginning at
                // position 0 counts.
                for (auto& l : Lines())
                    if (l.rfind(prefix, 0) == 0) return found = l, true;
                return false;
            },
            ms);
        return found;
    }

private:
    void Run(int fd) {
        // The greeting is multi-line and its middle line carries no number. The gateway shows
        // clients its own greeting instead, so none of this one should reach the client.
        SendAll(fd, "220-Welcome\r\n to the scripted server\r\n220 Ready\r\n");
        for (;;) {
            // An empty result from RecvLine ends the script for this connection.
            std::string line = RecvLine(fd, 20000);
            if (line.empty()) return;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_lines.push_back(line);
            }
            std::string reply = m_extra ? m_extra(line) : "";
            if (reply.empty()) {
                if (line.rfind("USER ", 0) == 0) reply = "331 Password required\r\n";
                else if (line.rfind("PASS ", 0) == 0) reply = "230-Welcome aboard\r\n no number here\r\n230 Logged in\r\n";
                else if (line.rfind("QUIT", 0) == 0) {
                    // QUIT is answered and the script stops reading; the login test then expects
                    // the gateway to end the session.
                    SendAll(fd, "221 Goodbye\r\n");
                    return;
                } else reply = "200 OK\r\n";
            }
            SendAll(fd, reply);
        }
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    Reply m_extra;
    Server m_server;
};

// The gateway's own first line: ftp::kGreeting with CRLF added, which every accepted client
// receives before anything else.
std::string Greeting() { return std::string(ftp::kGreeting) + "\r\n"; }

// Logs a client in through the gateway; true when the server's 230 arrived.
bool LogIn(Client& c, const ScriptedFtp& server, const std::string& user = "alice") {
    if (c.RecvUntil("\r\n") != Greeting()) return false;
    c.Send("USER " + user + "@127.0.0.1:" + std::to_string(server.Port()) + "\r\n");
    if (c.RecvUntil("\r\n") != "331 Password required\r\n") return false;
    c.Send("PASS secret\r\n");
    // RecvUntil reads up to the final 230 line, so the whole multi-line reply is consumed and the
    // next read starts at the next reply.
    return c.RecvUntil("230 Logged in\r\n").find("230 Logged in") != std::string::npos;
}

// Gives true when a connection from address from to address to on port cannot be made; the tests
// use it to show that a data listener has closed.
bool ConnectRefused(const char* from, const char* to, unsigned port) {
    Client c;
    return !c.Connect(port, from, to);
}

}  // namespace

TEST(FTPGateway, LogsInUnderThePlainUserAndHidesTheServerGreeting) {
    TempDir dir;
    ScriptedFtp server;
    ProxyStore store("CFTPPort");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());

    Client c(store.port);
    EXPECT_EQ(c.RecvUntil("\r\n"), "220 Torvane V1.3 FTP Gateway ready, enter user@host[:port]\r\n");
    c.Send("USER alice@127.0.0.1:" + std::to_string(server.Port()) + "\r\n");
    // The first thing the client hears after USER is the server's answer to it.
    EXPECT_EQ(c.RecvUntil("\r\n"), "331 Password required\r\n");
    // The gateway cuts "@host:port" off before passing USER on, so the server records the plain
    // user name as its first line.
    EXPECT_EQ(server.Lines().at(0), "USER alice\r\n");
    c.Send("PASS secret\r\n");
    // Only the lines of a multi-line reply that begin with a number pass.
    EXPECT_EQ(c.RecvUntil("230 Logged in\r\n"), "230-Welcome aboard\r\n230 Logged in\r\n");
    c.Send("NOOP\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "200 OK\r\n");

    // A second USER does not reopen the server connection.
    c.Send("USER bob@127.0.0.1:" + std::to_string(server.Port()) + "\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "500 Already connected to a server\r\n");
    // Accepted stays at 1, because the refused second USER opened no new connection.
    EXPECT_EQ(server.Accepted(), 1);

    // The server's close ends the session after its last reply.
    c.Send("QUIT\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "221 Goodbye\r\n");
    EXPECT_TRUE(c.ClosedWithin(3000));
    // WaitFor polls until the manager holds no session, showing that the gateway dropped the
    // session after the server closed.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; }));
}

TEST(FTPGateway, AnswersWhatItCannotPassOnWithoutConnecting) {
    TempDir dir;
    ScriptedFtp server;
    ProxyStore store("CFTPPort");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());

    Client c(store.port);
    ASSERT_EQ(c.RecvUntil("\r\n"), Greeting());
    const std::string port = std::to_string(server.Port());
    struct Case {
        std::string line, reply;
    } cases[] = {
        {"USER alice\r\n", "500 enter user@host[:port]\r\n"},
        {"USER\r\n", "500 enter user@host[:port]\r\n"},
        {"USER @127.0.0.1\r\n", "500 enter user@host[:port]\r\n"},
        {"USER alice@\r\n", "500 enter user@host[:port]\r\n"},
        {"USER alice@127.0.0.1:ftp\r\n", "500 enter user@host[:port]\r\n"},
        {"USER " + std::string(64, 'a') + "@127.0.0.1:" + port + "\r\n", "500 enter user@host[:port]\r\n"},
        {"USER alice@" + std::string(64, 'h') + "\r\n", "500 enter user@host[:port]\r\n"},
        // Before the server is reached nobody else could answer these.
        {"FEAT\r\n", "500 enter user@host[:port]\r\n"},
        {"PASV\r\n", "500 enter user@host[:port]\r\n"},
        {"PORT 127,0,0,1,4,1\r\n", "500 enter user@host[:port]\r\n"},
        // Extended and long data commands name addresses the gateway cannot rewrite.
        {"EPSV\r\n", "502 Command not implemented\r\n"},
        {"EPRT |1|127.0.0.1|2000|\r\n", "502 Command not implemented\r\n"},
        {"LPSV\r\n", "502 Command not implemented\r\n"},
        {"LPRT 4,4,127,0,0,1,2,7,208\r\n", "502 Command not implemented\r\n"},
    };
    // Each case is answered with one line and the session stays open for the next. After all of
    // them the scripted server has accepted nothing.
    for (const auto& k : cases) {
        ASSERT_TRUE(c.Send(k.line));
        EXPECT_EQ(c.RecvUntil("\r\n"), k.reply) << k.line;
    }
    EXPECT_EQ(server.Accepted(), 0);

    // The session is still there: a usable USER line logs in.
    c.Send("USER alice@127.0.0.1:" + port + "\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "331 Password required\r\n");
    c.Send("EPSV\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "502 Command not implemented\r\n");
    // Only the USER line reached the server; the gateway answered the EPSV after login itself with
    // 502.
    EXPECT_EQ(server.Lines().size(), 1u);
}

TEST(FTPGateway, RefusalsAndFailuresEndTheSessionWithTheirLines) {
    ScriptedFtp server;
    // A port that FreePort reports as free, so the connect case expects nothing to be listening
    // there.
    const unsigned deadPort = FreePort();
    struct Case {
        const char* name;
        int denyType;
        std::string user;
        std::string expected;
    } cases[] = {
        {"client refused", 0, "", "500 You are not authorised to talk to this server Goodbye!\r\n"},
        {"host refused", 1, "alice@127.0.0.1:" + std::to_string(server.Port()),
         Greeting() + "500 You are not authorised to connect to this host\r\n"},
        {"connect fails", -1, "alice@127.0.0.1:" + std::to_string(deadPort),
         Greeting() + "500 Connection refused by Remote Host\r\n"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        ProxyStore store("CFTPPort");
        if (k.denyType >= 0) store.Deny(k.denyType, "127.0.0.1");
        RunningApp app(store.Write(dir));
        ASSERT_TRUE(app.Started());
        Client c(store.port);
        // In the client-refused case nothing is sent: the refusal line takes the place of the
        // greeting and RecvAll reads until the close. The other cases read the greeting first and
        // prepend it again, so expected covers the whole stream.
        if (!k.user.empty()) {
            ASSERT_EQ(c.RecvUntil("\r\n"), Greeting()) << k.name;
            c.Send("USER " + k.user + "\r\n");
            EXPECT_EQ(Greeting() + c.RecvAll(5000), k.expected) << k.name;
        } else {
            EXPECT_EQ(c.RecvAll(5000), k.expected) << k.name;
        }
        EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; })) << k.name;
    }
    // None of the cases reached the scripted server: the client rule acts before USER, the host
    // rule before connecting, and the failing case aims at deadPort.
    EXPECT_EQ(server.Accepted(), 0);
}

TEST(FTPGateway, FirewallGetsTheWholeUserAndTheRulesStillSeeTheHost) {
    ScriptedFtp firewall;
    // The same login runs without and with a host rule. The rule names ftp.example.org, which is
    // not where the gateway connects in firewall mode, so it can only match the host parsed out of
    // the user line.
    for (bool denied : {false, true}) {
        TempDir dir;
        ProxyStore store("CFTPPort");
        // The store setters chain. The firewall is the scripted server itself, so whatever the
        // gateway sends upstream shows up in firewall.Lines().
        store.Number("UseFirewall", 1).Text("FirewallHost", "127.0.0.1").Number("FirewallPort", firewall.Port());
        if (denied) store.Deny(1, "ftp.example.org");
        RunningApp app(store.Write(dir));
        ASSERT_TRUE(app.Started());
        Client c(store.port);
        ASSERT_EQ(c.RecvUntil("\r\n"), Greeting());
        // A user line without "@host" is refused in firewall mode as well.
        c.Send("USER alice\r\n");
        EXPECT_EQ(c.RecvUntil("\r\n"), "500 enter user@host[:port]\r\n");
        c.Send("USER alice@ftp.example.org:2121\r\n");
        if (denied) {
            EXPECT_EQ(c.RecvAll(5000), "500 You are not authorised to connect to this host\r\n");
            EXPECT_EQ(firewall.Accepted(), 1);  // only the allowed round's connection
        } else {
            EXPECT_EQ(c.RecvUntil("\r\n"), "331 Password required\r\n");
            // The firewall gets the USER argument as it was typed, host and port included.
            EXPECT_EQ(firewall.Lines().at(0), "USER alice@ftp.example.org:2121\r\n");
        }
    }
}

TEST(FTPGateway, BrowserRequestGetsTheBadRequestPage) {
    TempDir dir;
    ProxyStore store("CFTPPort");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    Client c(store.port);
    c.Send("GET ftp://ftp.example.org/pub/ HTTP/1.0\r\nHost: ftp.example.org\r\nUser-Agent: test\r\n\r\n");
    const std::string all = c.RecvAll(5000);
    // The gateway sends its bad-request page after the usual greeting and then closes, which lets
    // RecvAll end. The second check pins how the page starts.
    EXPECT_EQ(all, Greeting() + ftp::kBadRequestPage);
    EXPECT_EQ(all.rfind(Greeting() + "400 Bad Request\r\n\r\n<HTML><HEAD><TITLE>Bad browser setup</TITLE></HEAD>", 0), 0u);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; }));
}

TEST(FTPGateway, ActiveModePortIsRewrittenAndRelaysOneConnection) {
    TempDir dir;
    ScriptedFtp server;
    ProxyStore store("CFTPPort");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    Client c(store.port, "127.0.0.1");
    ASSERT_TRUE(LogIn(c, server));

    // A PORT that names another host than the client is refused.
    c.Send("PORT 127,0,0,5,4,1\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "500 Bad Port command\r\n");
    // Only five numbers, so the command is refused as malformed.
    c.Send("PORT 127,0,0,1,4\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "500 Bad Port command\r\n");
    // Neither refused PORT reached the server: WaitLine gives an empty string after 300.
    EXPECT_TRUE(server.WaitLine("PORT", 300).empty());

    Listener clientData("127.0.0.1");
    const unsigned cp = clientData.Port();
    // The client's listening port is split into a high and a low byte: port 40001 gives 156,65,
    // since 156*256+65 = 40001.
    c.Send("PORT 127,0,0,1," + std::to_string(cp / 256) + "," + std::to_string(cp % 256) + "\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "200 OK\r\n");
    const std::string rewritten = server.WaitLine("PORT ");
    ftp::HostPort gw;
    ASSERT_TRUE(ftp::ParsePortCommand(rewritten, gw)) << rewritten;
    EXPECT_EQ(rewritten.substr(0, 15), "PORT 127,0,0,1,");  // the gateway's server-side address
    // A port different from the client's shows that the server was handed the gateway's own data
    // listener, not the client's.
    EXPECT_NE(gw.port, cp);

    // Only the server may use the gateway's data port; a stranger is cut off.
    Client stranger(gw.port, "127.0.0.3");
    EXPECT_TRUE(stranger.ClosedWithin(3000));

    Client fromServer(gw.port, "127.0.0.1");
    std::string peer;
    const int toClient = clientData.Accept(5000, &peer);
    ASSERT_GE(toClient, 0);
    fromServer.Send("listing line 1\r\nlisting line 2\r\n");
    EXPECT_EQ(RecvLine(toClient), "listing line 1\r\n");
    EXPECT_EQ(RecvLine(toClient), "listing line 2\r\n");
    SendAll(toClient, "upload\n");
    EXPECT_EQ(fromServer.RecvUntil("\n"), "upload\n");

    // One data connection per PORT: the listener is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ConnectRefused("127.0.0.1", "127.0.0.1", gw.port));

    // The server's end of the data closes; what it sent still reaches the client first.
    fromServer.Send("tail");
    fromServer.Close();
    char buf[16];
    std::string rest;
    // Reads until recv gives 0 or an error, so rest holds everything sent before the close, and
    // the loop ending shows that the close was passed on.
    for (ssize_t n; (n = ::recv(toClient, buf, sizeof buf, 0)) > 0;) rest.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(rest, "tail");
    ::close(toClient);
}

TEST(FTPGateway, PassiveReplyIsRewrittenAndTheDataSessionOutlivesItsControl) {
    TempDir dir;
    Listener serverData("127.0.0.1");
    const unsigned sp = serverData.Port();
    // The reply names a host other than the server; the gateway uses the server's address.
    ScriptedFtp server([sp](const std::string& line) -> std::string {
        if (line.rfind("PASV", 0) == 0)
            return "227 Entering Passive Mode (127,0,0,9," + std::to_string(sp / 256) + "," + std::to_string(sp % 256) +
                   ").\r\n";
        return "";
    });
    ProxyStore store("CFTPPort");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());

    // The client reaches the gateway at 127.0.0.2: that is the address the 227 must name.
    Client c(store.port, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(LogIn(c, server));
    c.Send("PASV\r\n");
    const std::string reply = c.RecvUntil("\r\n");
    EXPECT_EQ(server.WaitLine("PASV"), "PASV\r\n");
    ASSERT_EQ(reply.rfind("227 Entering passive mode (127,0,0,2,", 0), 0u) << reply;
    ftp::HostPort gw;
    ASSERT_TRUE(ftp::ParsePassiveReply(reply, gw)) << reply;
    // The rewritten line has no trailing period, unlike the server's reply.
    EXPECT_EQ(reply, "227 Entering passive mode (127,0,0,2," + std::to_string(gw.port / 256) + "," +
                         std::to_string(gw.port % 256) + ")\r\n");

    Client stranger(gw.port, "127.0.0.3", "127.0.0.2");
    EXPECT_TRUE(stranger.ClosedWithin(3000));

    // Client arguments here are port, source and destination, the same order as in ConnectRefused.
    Client data(gw.port, "127.0.0.1", "127.0.0.2");
    std::string peer;
    const int atServer = serverData.Accept(5000, &peer);
    ASSERT_GE(atServer, 0);
    EXPECT_EQ(peer, "127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // As in active mode, the listener accepts one data connection and is then gone.
    EXPECT_TRUE(ConnectRefused("127.0.0.1", "127.0.0.2", gw.port));

    // The control connection ends first; the data session carries on on its own.
    c.Close();
    // One session remains: the data session carries on after its control session has ended.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 1; }));
    const std::string payload = RandomBytes(300000, 7);
    // The write runs on its own thread because 300000 bytes can exceed what the socket buffers
    // hold, and SendAll would then block until RecvExactly drains them on this thread.
    std::thread writer([&] { SendAll(atServer, payload); });
    EXPECT_EQ(data.RecvExactly(payload.size(), 10000), payload);
    writer.join();
    data.Send("stored\n");
    EXPECT_EQ(RecvLine(atServer), "stored\n");
    ::close(atServer);
    EXPECT_TRUE(data.ClosedWithin(3000));
    // Closing the server's end closes the client's data connection and removes the last session.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; }));
}

TEST(FTPGateway, UrgentDataOnTheControlConnectionGoesOnAsUrgentData) {
    TempDir dir;
    Listener server("127.0.0.1");
    ProxyStore store("CFTPPort");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    Client c(store.port);
    ASSERT_EQ(c.RecvUntil("\r\n"), Greeting());
    c.Send("USER alice@127.0.0.1:" + std::to_string(server.Port()) + "\r\n");
    // A plain Listener is the server here, so the test can read the urgent byte itself with
    // MSG_OOB.
    const int fd = server.Accept();
    ASSERT_GE(fd, 0);
    SendAll(fd, "220 ready\r\n");
    EXPECT_EQ(RecvLine(fd), "USER alice\r\n");

    // The synch a client sends before ABOR: one urgent byte, then the command.
    ASSERT_TRUE(c.Send("!", MSG_OOB));
    ASSERT_TRUE(c.Send("ABOR\r\n"));
    pollfd p{fd, POLLPRI, 0};
    // POLLPRI reports urgent data waiting on the server socket. poll returning 1 within 5000 ms
    // shows that the gateway sent an urgent byte of its own.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char urgent = 0;
    // recv with MSG_OOB takes the single urgent byte, which leaves the ordinary stream starting
    // with ABOR.
    EXPECT_EQ(::recv(fd, &urgent, 1, MSG_OOB), 1);
    EXPECT_EQ(urgent, '!');
    EXPECT_EQ(RecvLine(fd), "ABOR\r\n");
    SendAll(fd, "226 Abort successful\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "226 Abort successful\r\n");
    ::close(fd);
}
