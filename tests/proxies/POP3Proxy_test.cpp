// POP3 proxy: login-line parsing, the gateway's own lines, and mail fetched by curl through
// the gateway from a POP3 server on loopback.

#include <gtest/gtest.h>

#include <filesystem>

#include "ProxyTestSupport.h"
#include "proxies/POP3Proxy.h"

using namespace tvtest;

TEST(POP3Parse, LoginLine) {
    // long255 is the longest mailbox that is accepted; one more character refuses the line.
    const std::string long255(255, 'm'), long256(256, 'm');
    struct Case {
        // Each case gives a line, the delimiter in force and the expected split. Port 110 applies
        // when the host has no ":port", and only ports 1 to 65535 written as plain digits are
        // accepted.
        std::string line;
        char delimiter;
        bool ok;
        std::string mailbox, host;
        unsigned port;
    } cases[] = {
        {"USER fred#mail.example.org\r\n", '#', true, "fred", "mail.example.org", 110},
        {"USER fred#mail.example.org:1110\r\n", '#', true, "fred", "mail.example.org", 1110},
        // Split at the last delimiter: the mailbox may hold delimiters and blanks.
        {"USER fred#home#mail.example.org\r\n", '#', true, "fred#home", "mail.example.org", 110},
        {"USER fred smith#mail\r\n", '#', true, "fred smith", "mail", 110},
        // The first line counts whatever its command word; without a blank four go.
        {"CAPA fred#mail\r\n", '#', true, "fred", "mail", 110},
        {"USERfred#mail\r\n", '#', true, "fred", "mail", 110},
        {"USER fred%mail:995\n", '%', true, "fred", "mail", 995},
        {"USER #mail\r\n", '#', true, "", "mail", 110},
        {"USER " + long255 + "#mail\r\n", '#', true, long255, "mail", 110},
        {"USER " + long256 + "#mail\r\n", '#', false, "", "", 0},
        {"USER fred@mail.example.org\r\n", '#', false, "", "", 0},
        {"CAPA\r\n", '#', false, "", "", 0},
        {"", '#', false, "", "", 0},
        {"USER fred#\r\n", '#', false, "", "", 0},
        {"USER fred#:110\r\n", '#', false, "", "", 0},
        // A port that is not a number is refused rather than connected to as port 0.
        {"USER fred#mail:pop\r\n", '#', false, "", "", 0},
        {"USER fred#mail:\r\n", '#', false, "", "", 0},
        {"USER fred#mail:0\r\n", '#', false, "", "", 0},
        {"USER fred#mail:65536\r\n", '#', false, "", "", 0},
        {"USER fred#mail:110x\r\n", '#', false, "", "", 0},
    };
    for (const auto& c : cases) {
        pop3::Login login;
        ASSERT_EQ(pop3::ParseLoginLine(c.line, c.delimiter, login), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(login.mailbox, c.mailbox) << c.line;
        EXPECT_EQ(login.host, c.host) << c.line;
        EXPECT_EQ(login.port, c.port) << c.line;
    }
}

// ValidDelimiter drops blanks and tabs and accepts exactly one remaining character: " % \t" gives
// '%', while "", blanks only, "##" and "# %" fail.
TEST(POP3Parse, Delimiter) {
    struct Case {
        const char* setting;
        bool ok;
        char delimiter;
    } cases[] = {{"#", true, '#'}, {" % \t", true, '%'}, {"", false, 0}, {"  ", false, 0}, {"##", false, 0}, {"# %", false, 0}};
    for (const auto& c : cases) {
        char d = 0;
        ASSERT_EQ(pop3::ValidDelimiter(c.setting, d), c.ok) << c.setting;
        if (c.ok) {
            EXPECT_EQ(d, c.delimiter);
        }
    }
}

// ---------------------------------------------------------------------------------------
// A POP3 server on loopback: one mailbox "fred", password "secret", two messages; every
// command line recorded. It speaks the protocol as a mail client expects (CAPA, USER, PASS,
// STAT, LIST, UIDL, RETR with dot-stuffing, DELE, NOOP, RSET, QUIT).

namespace {

// The last line starts with a dot, so RETR must send it stuffed as "..a line with a dot" and a
// client must unstuff it back.
const std::string kMessage1 = "From: ann@example.org\r\nSubject: one\r\n\r\nHello Fred\r\n.a line with a dot\r\n";
// 100000 'x' characters make the second message large enough to need many reads.
const std::string kMessage2 = "From: bob@example.org\r\nSubject: two\r\n\r\n" + std::string(100000, 'x') + "\r\n";

class PopServer {
public:
    // When afterUser is set, the server sends it right after its USER reply and ends the
    // connection, as the tail test needs.
    explicit PopServer(std::string afterUser = "") : m_strAfterUser(std::move(afterUser)), m_server([this](int fd) { Run(fd); }) {}
    unsigned Port() const { return m_server.Port(); }
    int Accepted() const { return m_server.Accepted(); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }

private:
    // Splits m after each CRLF and doubles a leading dot on each piece: ".a line with a dot\r\n"
    // becomes "..a line with a dot\r\n". A last piece without CRLF is copied as it is.
    static std::string Stuffed(const std::string& m) {
        std::string out;
        size_t start = 0;
        while (start < m.size()) {
            size_t end = m.find("\r\n", start);
            end = end == std::string::npos ? m.size() : end + 2;
            if (m[start] == '.') out += '.';
            out += m.substr(start, end - start);
            start = end;
        }
        return out;
    }
    void Run(int fd) {
        const std::vector<std::string> messages = {kMessage1, kMessage2};
        std::vector<bool> deleted(messages.size(), false);
        std::string user;
        bool authed = false;
        SendAll(fd, "+OK fixture POP3 server ready\r\n");
        for (;;) {
            std::string line = RecvLine(fd, 20000);
            if (line.empty()) return;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_lines.push_back(line);
            }
            // cmd is the word up to the first blank or line end, in upper case, and arg is the
            // rest after one blank with its line ending cut off: "RETR 2\r\n" gives "RETR", "2"
            // and n = 2.
            std::string cmd = line.substr(0, line.find_first_of(" \r\n"));
            for (auto& ch : cmd) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            std::string arg = line.size() > cmd.size() + 1 ? line.substr(cmd.size() + 1) : "";
            while (!arg.empty() && (arg.back() == '\r' || arg.back() == '\n')) arg.pop_back();
            // atoi gives 0 for text without a leading number, and valid rejects that along with
            // numbers past the message count and deleted messages.
            const int n = arg.empty() ? 0 : atoi(arg.c_str());
            const bool valid = n >= 1 && n <= static_cast<int>(messages.size()) && !deleted[static_cast<size_t>(n - 1)];
            std::string reply;
            if (cmd == "CAPA") reply = "+OK\r\nUSER\r\nUIDL\r\n.\r\n";
            else if (cmd == "QUIT") {
                SendAll(fd, "+OK bye\r\n");
                return;
            } else if (cmd == "USER") {
                user = arg;
                reply = user == "fred" ? "+OK fred is known here\r\n" : "-ERR no such mailbox\r\n";
                if (!m_strAfterUser.empty()) {
                    SendAll(fd, reply + m_strAfterUser);
                    return;
                }
            } else if (cmd == "PASS") {
                // PASS is checked against the name given by the latest USER.
                authed = user == "fred" && arg == "secret";
                reply = authed ? "+OK maildrop locked and ready\r\n" : "-ERR invalid password\r\n";
            } else if (!authed) reply = "-ERR log in first\r\n";
            else if (cmd == "STAT" || (cmd == "LIST" && arg.empty())) {
                // Only undeleted messages count: STAT gives their number and total octets, and
                // LIST gives the number, then one "n size" line per message and a closing ".".
                size_t count = 0, octets = 0;
                std::string list;
                for (size_t i = 0; i < messages.size(); ++i)
                    if (!deleted[i]) {
                        ++count;
                        octets += messages[i].size();
                        list += std::to_string(i + 1) + " " + std::to_string(messages[i].size()) + "\r\n";
                    }
                reply = cmd == "STAT" ? "+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n"
                                      : "+OK " + std::to_string(count) + " messages\r\n" + list + ".\r\n";
            } else if (cmd == "LIST" || cmd == "UIDL") {
                // With an argument, LIST gives one message's size and UIDL gives its uid ("uid"
                // followed by the number). Without one, this branch is only reached by UIDL, which
                // lists every undeleted message.
                if (!arg.empty()) {
                    reply = valid ? "+OK " + arg + " " +
                                        (cmd == "LIST" ? std::to_string(messages[static_cast<size_t>(n - 1)].size())
                                                       : "uid" + arg) +
                                        "\r\n"
                                  : "-ERR no such message\r\n";
                } else {
                    reply = "+OK\r\n";
                    for (size_t i = 0; i < messages.size(); ++i)
                        if (!deleted[i]) reply += std::to_string(i + 1) + " uid" + std::to_string(i + 1) + "\r\n";
                    reply += ".\r\n";
                }
            } else if (cmd == "RETR") {
                // The octet count is the size before stuffing; the stuffed body and the closing
                // "." follow it.
                reply = valid ? "+OK " + std::to_string(messages[static_cast<size_t>(n - 1)].size()) + " octets\r\n" +
                                    Stuffed(messages[static_cast<size_t>(n - 1)]) + ".\r\n"
                              : "-ERR no such message\r\n";
            } else if (cmd == "DELE") {
                // A deleted message disappears from STAT, LIST, UIDL and RETR for the rest of this
                // connection.
                if (valid) deleted[static_cast<size_t>(n - 1)] = true;
                reply = valid ? "+OK deleted\r\n" : "-ERR no such message\r\n";
            } else if (cmd == "NOOP" || cmd == "RSET") reply = "+OK\r\n";
            else reply = "-ERR unknown command\r\n";
            SendAll(fd, reply);
        }
    }
    std::string m_strAfterUser;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    // Members are built in declaration order, so m_server comes last and the lock, the lines and
    // m_strAfterUser already exist when it starts calling Run.
    Server m_server;
};

// The gateway's own first line, which every client receives before anything else.
constexpr char kReady[] = "+OK Torvane V1.3 POP3 Gateway ready\r\n";

}  // namespace

TEST(POP3Proxy, LogsInWithTheMailboxAndHidesTheServerGreeting) {
    TempDir dir;
    PopServer server;
    ProxyStore store("CPOP3Port");
    store.Text("Delimiter", "#");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    // Delimiter, host and port of the scripted server; each test line puts the mailbox in front.
    const std::string target = "#127.0.0.1:" + std::to_string(server.Port()) + "\r\n";

    Client c(store.port);
    EXPECT_EQ(c.RecvUntil("\r\n"), kReady);
    // Lines without the delimiter are refused and the session waits for another.
    c.Send("CAPA\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "-ERR bad username\r\n");
    // A port that is not a number is refused without any connection being made.
    c.Send("USER fred#127.0.0.1:pop3\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "-ERR bad username\r\n");
    EXPECT_EQ(server.Accepted(), 0);

    c.Send("USER fred" + target);
    // The first answer from the server is its reply to USER, never its greeting.
    EXPECT_EQ(c.RecvUntil("\r\n"), "+OK fred is known here\r\n");
    // PASS and STAT are sent together; the gateway passes both on and their replies come back in
    // order.
    c.Send("PASS secret\r\nSTAT\r\n");
    EXPECT_EQ(c.RecvUntil("ready\r\n"), "+OK maildrop locked and ready\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "+OK 2 " + std::to_string(kMessage1.size() + kMessage2.size()) + "\r\n");
    c.Send("QUIT\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "+OK bye\r\n");
    EXPECT_TRUE(c.ClosedWithin(3000));
    // The server saw USER with only the mailbox; neither refused line reached it.
    const std::vector<std::string> expected = {"USER fred\r\n", "PASS secret\r\n", "STAT\r\n", "QUIT\r\n"};
    EXPECT_EQ(server.Lines(), expected);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; }));
}

TEST(POP3Proxy, ServerWithoutPortIsReachedOnPort110) {
    // Without a port the gateway connects to 110. Binding a port below 1024 needs privileges, so
    // the test is skipped wherever that fails.
    const std::string address = LoopbackWithFreePort(pop3::kDefaultPort);
    Listener server(address.c_str(), pop3::kDefaultPort);
    if (address.empty() || !server.Ok()) GTEST_SKIP() << "port 110 cannot be bound here (not root)";
    TempDir dir;
    ProxyStore store("CPOP3Port");
    store.Text("Delimiter", "#");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    Client c(store.port);
    ASSERT_EQ(c.RecvUntil("\r\n"), kReady);
    c.Send("USER fred#" + address + "\r\n");
    const int fd = server.Accept();
    ASSERT_GE(fd, 0);
    SendAll(fd, "+OK ready\r\n");
    EXPECT_EQ(RecvLine(fd), "USER fred\r\n");
    SendAll(fd, "+OK\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n"), "+OK\r\n");
    ::close(fd);
}

TEST(POP3Proxy, ServerDataSentBeforeItsCloseStillReachesTheClient) {
    TempDir dir;
    const std::string tail = RandomBytes(500000, 3);
    PopServer server(tail);  // answers USER, sends the tail and closes at once
    ProxyStore store("CPOP3Port");
    store.Text("Delimiter", "#");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    Client c(store.port);
    ASSERT_EQ(c.RecvUntil("\r\n"), kReady);
    c.Send("USER fred#127.0.0.1:" + std::to_string(server.Port()) + "\r\n");
    // Everything the server sent before it closed reaches the client. EXPECT_TRUE keeps the 500000
    // bytes out of any failure message.
    EXPECT_TRUE(c.RecvAll(10000) == "+OK fred is known here\r\n" + tail);
}

TEST(POP3Proxy, RefusedClientsHostsAndDelimitersGetTheirLines) {
    PopServer server;
    const std::string target = "USER fred#127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
    struct Case {
        const char* name;
        std::string delimiter;
        int denyType;
        std::string login;
        std::string expected;
    } cases[] = {
        {"two-character delimiter", "##", -1, "", "-ERR Torvane V1.3 POP3 Gateway invalid delimiter\r\n"},
        {"empty delimiter", " ", -1, "", "-ERR Torvane V1.3 POP3 Gateway invalid delimiter\r\n"},
        {"client refused", "#", 0, "", "-ERR You are not authorised to talk to this server Goodbye!\r\n"},
        {"host refused", "#", 1, target, std::string(kReady) + "-ERR You are not authorised to connect to this host\r\n"},
        {"connect fails", "#", -1, "USER fred#127.0.0.1:" + std::to_string(FreePort()) + "\r\n", kReady},
    };
    for (const auto& k : cases) {
        TempDir dir;
        ProxyStore store("CPOP3Port");
        store.Text("Delimiter", k.delimiter);
        if (k.denyType >= 0) store.Deny(k.denyType, "127.0.0.1");
        RunningApp app(store.Write(dir));
        ASSERT_TRUE(app.Started());
        Client c(store.port);
        std::string got;
        if (!k.login.empty()) {
            got = c.RecvUntil("\r\n");
            c.Send(k.login);
        }
        got += c.RecvAll(5000);
        EXPECT_EQ(got, k.expected) << k.name;
        EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; })) << k.name;
    }
    EXPECT_EQ(server.Accepted(), 0);
}

TEST(POP3Proxy, CurlFetchesMailThroughTheGateway) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/curl")) << "Debian package curl is needed";
    TempDir dir;
    PopServer server;
    ProxyStore store("CPOP3Port");
    store.Text("Delimiter", "#");
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    // The user name is mailbox, "#", host and port; in the URL "#" and ":" are escaped.
    const std::string base = "pop3://fred%23127.0.0.1%3A" + std::to_string(server.Port()) + ":secret@127.0.0.1:" +
                             std::to_string(store.port) + "/";
    auto curl = [&](const std::string& path, const std::string& out) {
        return RunTool({"/usr/bin/curl", "-sS", "--max-time", "30", "-o", dir.File(out), base + path}, dir,
                       dir.File(out + ".log"));
    };
    // With an empty path curl lists the mailbox and writes the LIST lines, without "+OK" and the
    // closing dot.
    ASSERT_EQ(curl("", "list"), 0) << ReadFile(dir.File("list.log"));
    EXPECT_EQ(ReadFile(dir.File("list")),
              "1 " + std::to_string(kMessage1.size()) + "\r\n2 " + std::to_string(kMessage2.size()) + "\r\n");
    ASSERT_EQ(curl("1", "one"), 0) << ReadFile(dir.File("one.log"));
    // The message comes back equal to kMessage1, so the dot-stuffed line was restored on the way.
    EXPECT_EQ(ReadFile(dir.File("one")), kMessage1);
    ASSERT_EQ(curl("2", "two"), 0) << ReadFile(dir.File("two.log"));
    EXPECT_TRUE(ReadFile(dir.File("two")) == kMessage2);
    // Every session logged in with the plain mailbox name.
    for (const auto& l : server.Lines())
        if (l.rfind("USER", 0) == 0) {
            EXPECT_EQ(l, "USER fred\r\n");
        }
}
