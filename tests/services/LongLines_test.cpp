// A line longer than the line collector's bound is refused whole by every line service: a
// valid command that follows the first 64 KB on the same line never runs, and the session
// goes on with the next line. (The Telnet shell keeps lines of its own; its bound is tested
// with the Telnet gateway.)

#include <gtest/gtest.h>

#include "core/SafeSocket.h"
#include "proxies/ProxyTestSupport.h"

using namespace tvtest;

namespace {

struct LineService {
    const char* name;
    const char* type;
    bool ircPort;
    // What the client reads before it sends anything (a greeting), "" for none.
    const char* greeting;
    // A command that would connect to host:port.
    std::function<std::string(const std::string& host, unsigned port)> command;
    // The answer to the line too long.
    const char* refusal;
    std::function<void(ProxyStore&)> store = {};
};

std::vector<LineService> LineServices() {
    return {
        {"Control", "CTorvaneProxyPort", false, "",
         [](const std::string& h, unsigned p) { return "CONNECT " + h + " " + std::to_string(p) + "\r\n"; },
         "400 Command not recognised\r\n"},
        {"FTP", "CFTPPort", false, "\r\n",
         [](const std::string& h, unsigned p) { return "USER alice@" + h + ":" + std::to_string(p) + "\r\n"; },
         "500 Command line too long\r\n"},
        {"POP3", "CPOP3Port", false, "\r\n",
         [](const std::string& h, unsigned p) { return "USER box#" + h + ":" + std::to_string(p) + "\r\n"; },
         "-ERR bad username\r\n", [](ProxyStore& s) { s.Text("Delimiter", "#"); }},
        // IRC drops every line before the NICK line without a word.
        {"IRC", "CIRCPort", true, "", [](const std::string& h, unsigned) { return "NICK nick@" + h + "\r\n"; }, ""},
    };
}

}  // namespace

TEST(LongLines, ALineOverTheBoundRunsNothingInAnyLineService) {
    for (const LineService& svc : LineServices()) {
        SCOPED_TRACE(svc.name);
        const std::string address = svc.ircPort ? LoopbackWithFreePort(6667) : "127.0.0.1";
        Listener server(address.c_str(), svc.ircPort ? 6667 : 0);
        ProxyStore store(svc.type);
        if (svc.store) svc.store(store);
        TempDir dir;
        RunningApp app(store.Write(dir));
        ASSERT_TRUE(app.Started());
        const std::string command = svc.command(address, server.Port());
        // Exactly the bound, and more than it, before the command.
        for (size_t padding : {CSafeSocket::kMaxLine, CSafeSocket::kMaxLine + 3000}) {
            SCOPED_TRACE(padding);
            Client c(store.port);
            if (*svc.greeting) c.RecvUntil(svc.greeting);
            ASSERT_TRUE(c.Send(std::string(padding, 'X') + command));
            if (*svc.refusal) {
                EXPECT_EQ(c.RecvUntil(svc.refusal), svc.refusal);
            }
            EXPECT_EQ(c.RecvSome(300), "");
            EXPECT_LT(server.Accept(200), 0);
            // The session goes on: the same command on a line of its own connects.
            ASSERT_TRUE(c.Send(command));
            const int fd = server.Accept(5000);
            EXPECT_GE(fd, 0);
            if (fd >= 0) ::close(fd);
        }
    }
}
