// The console's HTTP front: how a request read so far is judged, and the running gateway
// (the real program) against a second one on its port, oversized requests and clients that
// never finish theirs.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ui/ConsoleHttp.h"

using namespace tvtest;
using ui::CheckRequest;
using ui::RequestState;

namespace {

// Each case is the buffer as read so far. The length is checked only for Complete, and counts the
// first request alone. Worked numbers: "Content-Length: 2\r\n" is 19 bytes, plus the blank line
// and "{}" makes 23. "Transfer-Encoding: chunked\r\n" is 28, and "\r\n2\r\n{}\r\n0\r\n\r\n" is 14.
// Chunk size "10000" is hex 65536, so one more chunk byte gives 65537, like the refused
// Content-Length. "100000000" has nine hex digits and is Bad rather than TooLong.
TEST(ConsoleHttp, RequestsAreJudgedWithinTheirBounds) {
    const ui::CConsoleHttp::Limits limits;
    const std::string host = "Host: 127.0.0.1:8131\r\n";
    const std::string post = "POST /api/rules HTTP/1.1\r\n" + host;
    struct Case {
        const char* what;
        std::string data;
        RequestState state;
        size_t length = 0;
    };
    const std::string get = "GET / HTTP/1.1\r\n" + host + "\r\n";
    const Case cases[] = {
        {"a whole GET", get, RequestState::Complete, get.size()},
        {"a GET with bytes after it", get + "GET /x", RequestState::Complete, get.size()},
        {"a GET without its blank line", "GET / HTTP/1.1\r\n" + host, RequestState::Incomplete},
        {"bare line feeds", "GET / HTTP/1.1\n\n", RequestState::Complete, 16},
        {"a body still coming", post + "Content-Length: 10\r\n\r\n{\"a\":", RequestState::Incomplete},
        {"a whole body", post + "Content-Length: 2\r\n\r\n{}", RequestState::Complete, post.size() + 23},
        {"a body over the limit", post + "Content-Length: 65537\r\n\r\n", RequestState::TooLong},
        {"a huge length", post + "Content-Length: 99999999999999999\r\n\r\n", RequestState::TooLong},
        {"a length that is no number", post + "Content-Length: 1e3\r\n\r\n", RequestState::Bad},
        {"two lengths that differ", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", RequestState::Bad},
        {"a length and chunks", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", RequestState::Bad},
        {"another coding", post + "Transfer-Encoding: gzip\r\n\r\n", RequestState::NotImplemented},
        {"whole chunks", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", RequestState::Complete,
         post.size() + 28 + 14},
        {"chunks with an extension and a trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\n{}\r\n0\r\nT: 1\r\n\r\n", RequestState::Complete,
         post.size() + 28 + 24},
        {"chunks still coming", post + "Transfer-Encoding: chunked\r\n\r\n10\r\n{}", RequestState::Incomplete},
        {"chunks over the limit", post + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(65536, 'a') +
                                      "\r\n1\r\n", RequestState::TooLong},
        {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", RequestState::Bad},
        {"a chunk size too wide", post + "Transfer-Encoding: chunked\r\n\r\n100000000\r\n", RequestState::Bad},
        {"a chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}xx", RequestState::Bad},
        {"a request line too long", "GET /" + std::string(9000, 'a'), RequestState::LineTooLong},
        {"a whole request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", RequestState::LineTooLong},
        {"headers too long", "GET / HTTP/1.1\r\n" + std::string(17000, 'h'), RequestState::HeadTooLong},
        {"many headers", "GET / HTTP/1.1\r\n" + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "A: b\r\n"; return s; }(),
         RequestState::HeadTooLong},
        {"a folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", RequestState::Bad},
        {"a header without a colon", "GET / HTTP/1.1\r\nAb\r\n\r\n", RequestState::Bad},
        {"an empty request line", "\r\n\r\n", RequestState::Bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ui::RequestCheck r = CheckRequest(c.data, limits);
        // Cast to int so a mismatch prints as a number.
        EXPECT_EQ(static_cast<int>(r.state), static_cast<int>(c.state));
        if (c.state == RequestState::Complete) {
            EXPECT_EQ(r.length, c.length);
        }
    }
    // A client that waits for "100 Continue" gets it once the head is whole.
    EXPECT_TRUE(CheckRequest(post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n", limits).expectContinue);
    // Without the closing blank line the head is not whole, so no continue is asked for.
    EXPECT_FALSE(CheckRequest(post + "Expect: 100-continue\r\nContent-Length: 2\r\n", limits).expectContinue);
}

// The gateway program on a store of its own, its standard error kept in a file.
class Gateway {
public:
    // Writes a store that holds only the console port, then forks. The child sends its standard
    // error into the dir's "stderr" file and runs TORVANE_BIN on that store, exiting 127 if exec
    // fails. The parent returns at once without waiting for the program to be ready, so callers
    // wait with SaidWithin.
    explicit Gateway(unsigned consolePort) : m_nConsolePort(consolePort) {
        StoreText().Number("Settings", "ConsolePort", consolePort).WriteTo(m_dir.File("torvane.reg"));
        const char* bin = std::getenv("TORVANE_BIN");
        m_nPid = ::fork();
        if (m_nPid == 0) {
            const int err = ::open(m_dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::execl(bin, bin, "--store", m_dir.File("torvane.reg").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Gateway() { Stop(); }

    // Rereads the whole stderr file on each poll until text shows up or ms run out.
    bool SaidWithin(const std::string& text, int ms) {
        return RunningApp::WaitFor([&] { return Stderr().find(text) != std::string::npos; }, ms);
    }
    std::string Stderr() const { return ReadFile(m_dir.File("stderr")); }
    std::string TokenFile() const { return m_dir.File("console.token"); }
    // Trailing newlines are cut so the token can go straight into a Bearer header.
    std::string Token() const {
        std::string t = ReadFile(TokenFile());
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }
    // Resident memory in KB.
    long Rss() const {
        std::ifstream in("/proc/" + std::to_string(m_nPid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    // The status of GET /api/state with this gateway's token, or 0 without an answer in 3 s.
    int State() {
        httplib::Client cli("127.0.0.1", static_cast<int>(m_nConsolePort));
        cli.set_connection_timeout(3, 0);
        cli.set_read_timeout(3, 0);
        auto r = cli.Get("/api/state", {{"Authorization", "Bearer " + Token()}});
        return r ? r->status : 0;
    }
    // Returns the raw waitpid status, so 0 means the program exited with code 0 after SIGTERM.
    // Clearing the pid makes a later call, such as the destructor's, return -1 without signalling
    // again.
    int Stop() {
        if (m_nPid <= 0) return -1;
        ::kill(m_nPid, SIGTERM);
        int status = 0;
        ::waitpid(m_nPid, &status, 0);
        m_nPid = -1;
        return status;
    }

private:
    TempDir m_dir;
    unsigned m_nConsolePort;
    pid_t m_nPid = -1;
};

class ConsoleProcess : public ::testing::Test {
protected:
    // Waits up to 10 s for the startup line, then checks that the token works, so each test starts
    // on a console that answers.
    void SetUp() override {
        if (!std::getenv("TORVANE_BIN")) GTEST_SKIP() << "TORVANE_BIN not set";
        m_nPort = FreePort();
        m_pGw = std::make_unique<Gateway>(m_nPort);
        ASSERT_TRUE(m_pGw->SaidWithin("console at http://127.0.0.1:" + std::to_string(m_nPort), 10000)) << m_pGw->Stderr();
        ASSERT_EQ(m_pGw->State(), 200);
    }
    unsigned m_nPort = 0;
    std::unique_ptr<Gateway> m_pGw;
};

// Both gateways run as real processes. The second is started on the port the first already holds.
TEST_F(ConsoleProcess, ASecondGatewayOnThePortIsToldAndTheFirstKeepsAnswering) {
    Gateway second(m_nPort);
    ASSERT_TRUE(second.SaidWithin("the console is off: port " + std::to_string(m_nPort) + " on 127.0.0.1 is taken", 10000))
        << second.Stderr();
    // One line about the console (beside the log's key=value lines), and the second
    // gateway leaves no token that would make a dead link.
    const std::string said = second.Stderr();
    std::istringstream lines(said);
    int consoleLines = 0;
    // Lines that start with "time=" are the log's own, so only other mentions of the console are
    // counted.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("time=", 0) != 0 && line.find("console") != std::string::npos) ++consoleLines;
    EXPECT_EQ(consoleLines, 1) << said;
    EXPECT_FALSE(std::filesystem::exists(second.TokenFile()));
    // Every request reaches the first: with a shared port some would go to the second.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(m_pGw->State(), 200) << i;
    // A status of 0 shows the second gateway ended cleanly on SIGTERM even though its console
    // never started.
    EXPECT_EQ(second.Stop(), 0);

    // The token is gone once the gateway has ended.
    ASSERT_TRUE(std::filesystem::exists(m_pGw->TokenFile()));
    // The token file is checked before and after the stop, so its removal is tied to the gateway's
    // end.
    EXPECT_EQ(m_pGw->Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_pGw->TokenFile()));
}

TEST_F(ConsoleProcess, OversizedRequestsAreRefusedBeforeTheyGrowTheGateway) {
    const long before = m_pGw->Rss();
    // Sends head then up to total bytes of filler, and returns the status line answered.
    auto send = [&](const std::string& head, size_t total) {
        Client c(m_nPort);
        c.Send(head);
        const std::string filler(64 * 1024, 'a');
        for (size_t sent = 0; sent < total; sent += filler.size())
            if (!c.Send(filler)) break;
        const std::string answer = c.RecvUntil("\r\n", 5000);
        return answer.substr(0, answer.find("\r\n"));
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(m_nPort) + "\r\n";
    // 64u << 20 is 64 MiB of 'a' added to a URI that never ends its line.
    EXPECT_EQ(send("GET /", 64u << 20), "HTTP/1.1 414 URI Too Long");
    EXPECT_EQ(send("GET / HTTP/1.1\r\n" + host + "X: ", 16u << 20), "HTTP/1.1 431 Request Header Fields Too Large");
    // 1073741824 is 1 GiB. No body follows, so the refusal must come from the head alone.
    EXPECT_EQ(send("POST /api/rules HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", 0),
              "HTTP/1.1 413 Payload Too Large");
    // The chunk size 40000000 is hex for 1 GiB.
    EXPECT_EQ(send("POST /api/rules HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n40000000\r\n", 16u << 20),
              "HTTP/1.1 413 Payload Too Large");
    // 'a' is a hex digit, so the filler reads as a chunk size far too wide. That gives 400, as in
    // the "too wide" case above, rather than 413.
    EXPECT_EQ(send("POST /api/rules HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 16u << 20),
              "HTTP/1.1 400 Bad Request");
    const long after = m_pGw->Rss();
    // Up to 64 MiB was sent in all, but resident memory may grow by under 4096 KB (4 MiB).
    EXPECT_LT(after - before, 4096) << before << " KB before, " << after << " KB after";
    EXPECT_EQ(m_pGw->State(), 200);
}

// Each of the 200 clients leaves its request unfinished. Odd ones send the whole head without the
// blank line, and even ones send only its first 10 bytes.
TEST_F(ConsoleProcess, HalfSentRequestsDoNotKeepTheConsoleFromAnswering) {
    const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) + "\r\n";
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<Client>(m_nPort));
        ASSERT_TRUE(held.back()->Send(i % 2 ? head : head.substr(0, 10))) << i;
    }
    // Answered while every one of them is still held open (they are given 5 s).
    EXPECT_EQ(m_pGw->State(), 200);
    EXPECT_EQ(m_pGw->State(), 200);
    for (auto& c : held) {
        char b;
        // With MSG_DONTWAIT, -1 means the socket is still open with nothing to read. A 0 would
        // mean closed, and 1 would mean something was already answered.
        ASSERT_EQ(::recv(c->Fd(), &b, 1, MSG_DONTWAIT), -1) << "a held request was closed too early";
    }
    // Then each is answered "408" and closed, and the console goes on.
    EXPECT_NE(held.front()->RecvUntil("\r\n", 10000).find("408 Request Timeout"), std::string::npos);
    // After the 408 the console still answers a new request.
    EXPECT_EQ(m_pGw->State(), 200);
}

}  // namespace
