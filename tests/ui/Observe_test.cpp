// What the running gateway says about itself, with real clients: one log line per session
// and per refusal with its fields and no secrets, a line for a port that cannot listen, the
// bound under a flood of refused clients, the figures of /metrics (checked by promtool, or
// by a reader of the format where it is missing) moving with traffic, and the status API's
// sessions table from which one session is ended; the DNS server's and the dialler's lines.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>
#include <regex>

#include "dialler/RASManager.h"
#include "dialler/SimDialBackend.h"
#include "platform/LogTestSupport.h"
#include "ui/ConsoleTestSupport.h"

using namespace tvtest;

namespace {

// A gateway with a SOCKS port, a WWW port and a port whose number another socket holds;
// clients from 127.0.0.2 are refused by rule 0, URLs containing "forbidden" by rule 1.
struct ObservedGateway {
    unsigned socks = FreePort();
    unsigned www = FreePort();
    Server holder{Server::Echo};
    std::unique_ptr<ConsoleGateway> gw;

    explicit ObservedGateway(bool logSessions = true) {
        StoreText s;
        s.Number("Settings", "NumPorts", 3)
            .Number("Settings", "NumRules", 2)
            .Number("Settings", "LogSessions", logSessions ? 1 : 0)
            .Text("Port0", "PortType", "CSOCKSPort")
            .Number("Port0", "PortNumber", socks)
            .Number("Port0", "IsListening", 1)
            .Number("Port0", "AllowUnresolvedConnects", 1)
            .Text("Port1", "PortType", "CWWWProxyPort")
            .Number("Port1", "PortNumber", www)
            .Number("Port1", "IsListening", 1)
            .Text("Port2", "PortType", "CTelnetPort")
            .Number("Port2", "PortNumber", holder.Port())
            .Number("Port2", "IsListening", 1)
            .Number("Rule0", "RuleType", 0)
            .Number("Rule0", "Action", 1)
            .Number("Rule0", "Comparison", 0)
            .Text("Rule0", "Data", "127.0.0.2")
            .Number("Rule1", "RuleType", 2)
            .Number("Rule1", "Action", 1)
            .Number("Rule1", "Comparison", 1)
            .Text("Rule1", "Data", "forbidden");
        gw = std::make_unique<ConsoleGateway>(s);
    }
};

std::string Socks4Connect(unsigned port, const std::string& user) {
    std::string r = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF), 127, 0, 0, 1};
    return r + user + std::string(1, '\0');
}

// An origin server that answers every request with a short page.
void Origin(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
    }
    const std::string page = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    (void)!::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
}

httplib::Result GetMetrics(ConsoleGateway& gw, bool withToken = true) {
    httplib::Client cli("127.0.0.1", static_cast<int>(gw.ConsolePort()));
    cli.set_read_timeout(10, 0);
    httplib::Headers h;
    if (withToken) h.emplace("Authorization", "Bearer " + gw.Token());
    return cli.Get("/metrics", h);
}

// The samples of an exposition, by name with labels ("x{a=\"b\"}") -> value. Fails on a line
// that is neither a comment nor a sample of the format.
std::map<std::string, double> ParseExposition(const std::string& text) {
    static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? (-?[0-9.eE+-]+|\+Inf|NaN)$)");
    static const std::regex comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
    std::map<std::string, double> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        if (std::regex_match(line, comment)) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, sample)) << "not a sample: " << line;
        if (m.empty()) continue;
        const size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    EXPECT_EQ(start, text.size()) << "the text ends with a line end";
    return out;
}

// promtool's verdict on the text, when promtool is installed: "" when it passes.
bool PromtoolCheck(const std::string& text, std::string& verdict) {
    if (::access("/usr/bin/promtool", X_OK) != 0) return false;
    TempDir dir;
    WriteFile(dir.File("m.txt"), text);
    FILE* p = ::popen(("/usr/bin/promtool check metrics < " + dir.File("m.txt") + " 2>&1; echo rc=$?").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) verdict.append(buf, n);
    if (p) ::pclose(p);
    return true;
}

}  // namespace

TEST(SessionLog, SocksWwwAndRefusedClientsLeaveOneLineEach) {
    LogCapture log;
    Server echo(Server::Echo);
    Server origin(Origin);
    ObservedGateway g;
    ASSERT_TRUE(g.gw->App().Started());

    // The port whose number is taken: named with its type and the system's reason.
    const auto failed = log.Find("port-failed", {{"port", std::to_string(g.holder.Port())}});
    ASSERT_EQ(failed.size(), 1u) << log.Text();
    EXPECT_EQ(failed[0].at("type"), "CTelnetPort");
    EXPECT_EQ(failed[0].at("reason"), "Address already in use");
    ASSERT_EQ(log.Find("start").size(), 1u);
    EXPECT_EQ(log.Find("start")[0]["failed"], "1");

    {
        Client c(g.socks);
        c.Send(Socks4Connect(echo.Port(), "alice"));
        ASSERT_EQ(c.RecvExactly(8).substr(0, 2), std::string("\0\x5a", 2));
        c.Send("ping!");
        EXPECT_EQ(c.RecvExactly(5), "ping!");
    }
    ASSERT_TRUE(log.WaitFor("session", {{"service", "socks"}}));
    auto s = log.Find("session", {{"service", "socks"}}).at(0);
    EXPECT_EQ(s["listen"], std::to_string(g.socks));
    EXPECT_EQ(s["client"], "127.0.0.1");
    EXPECT_EQ(s["target"], "127.0.0.1");
    EXPECT_EQ(s["addr"], "127.0.0.1");
    EXPECT_EQ(s["port"], std::to_string(echo.Port()));
    EXPECT_EQ(s["up"], std::to_string(8 + 6 + 5));  // the request, the user id and its end, the data
    EXPECT_EQ(s["down"], std::to_string(8 + 5));
    EXPECT_EQ(s["end"], "client_closed");
    EXPECT_TRUE(std::regex_match(s["duration"], std::regex(R"(\d+\.\d{3})")));

    {
        Client c(g.www);
        c.Send("GET http://bob:secret@127.0.0.1:" + std::to_string(origin.Port()) + "/page?token=abc HTTP/1.0\r\n\r\n");
        EXPECT_NE(c.RecvAll().find("hello"), std::string::npos);
    }
    ASSERT_TRUE(log.WaitFor("session", {{"service", "www"}}));
    s = log.Find("session", {{"service", "www"}}).at(0);
    EXPECT_EQ(s["client"], "127.0.0.1");
    EXPECT_EQ(s["target"], "127.0.0.1");
    EXPECT_EQ(s["addr"], "127.0.0.1");
    EXPECT_EQ(s["port"], std::to_string(origin.Port()));
    EXPECT_GT(std::stoull(s["up"]), 40u);
    EXPECT_GT(std::stoull(s["down"]), 60u);

    // A URL the rules refuse: which rule, the condition, the URL without what may be secret.
    {
        Client c(g.www);
        c.Send("GET http://carol:hunter2@127.0.0.1:" + std::to_string(origin.Port()) + "/forbidden?key=k3y HTTP/1.0\r\n\r\n");
        c.RecvAll();
    }
    ASSERT_TRUE(log.WaitFor("refused", {{"reason", "url_rule"}}));
    auto r = log.Find("refused", {{"reason", "url_rule"}}).at(0);
    EXPECT_EQ(r["by"], "Rule1");
    EXPECT_EQ(r["condition"], "url");
    EXPECT_EQ(r["data"], "http://127.0.0.1:" + std::to_string(origin.Port()) + "/forbidden");

    // A refused client: one line, no session line.
    {
        Client c(g.socks, "127.0.0.2");
        c.Send(Socks4Connect(echo.Port(), "mallory"));
        EXPECT_TRUE(c.ClosedWithin(3000));
    }
    ASSERT_TRUE(log.WaitFor("refused", {{"client", "127.0.0.2"}}));
    r = log.Find("refused", {{"client", "127.0.0.2"}}).at(0);
    EXPECT_EQ(r["service"], "socks");
    EXPECT_EQ(r["reason"], "client_rule");
    EXPECT_EQ(r["by"], "Rule0");
    EXPECT_EQ(r["condition"], "from-host");
    EXPECT_EQ(r["data"], "127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(log.Find("session", {{"client", "127.0.0.2"}}).empty());
    EXPECT_EQ(log.Find("refused", {{"client", "127.0.0.2"}}).size(), 1u);

    // Every line is of the form; nothing a client may have meant as a secret is in any.
    for (const auto& line : log.Lines()) {
        bool ok = false;
        ParseLogLine(line, &ok);
        EXPECT_TRUE(ok) << line;
        for (const char* secret : {"secret", "token=abc", "hunter2", "k3y", "carol", "bob:", g.gw->Token().c_str()})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    g.gw->App().Stop();
    EXPECT_EQ(log.Find("stop").size(), 1u);
}

TEST(SessionLog, LogSessionsOffKeepsRefusalsAndEvents) {
    LogCapture log;
    Server echo(Server::Echo);
    ObservedGateway g(false);
    ASSERT_TRUE(g.gw->App().Started());
    {
        Client c(g.socks);
        c.Send(Socks4Connect(echo.Port(), "alice"));
        ASSERT_EQ(c.RecvExactly(8).size(), 8u);
    }
    {
        Client c(g.socks, "127.0.0.2");
        EXPECT_TRUE(c.ClosedWithin(3000));
    }
    ASSERT_TRUE(log.WaitFor("refused", {{"client", "127.0.0.2"}}));
    ASSERT_TRUE(RunningApp::WaitFor([&] { return g.gw->App().Manager().SessionCount() == 0; }));
    g.gw->App().Stop();
    EXPECT_TRUE(log.Find("session").empty()) << log.Text();
    EXPECT_EQ(log.Find("start").at(0)["sessions_logged"], "0");
    EXPECT_EQ(log.Find("stop").size(), 1u);
}

TEST(SessionLog, TwentyThousandRefusedClientsLeaveAFewHundredLines) {
    LogCapture log;
    ObservedGateway g;
    ASSERT_TRUE(g.gw->App().Started());
    constexpr int kClients = 20000;
    const double refusedBefore = ParseExposition(GetMetrics(*g.gw)->body)["torvane_refused_total{kind=\"client_rule\"}"];
    const auto start = std::chrono::steady_clock::now();
    // In waves: each client waits until the gateway has refused it (a client that resets
    // before it is accepted is gone before anyone could refuse it).
    constexpr int kWave = 250;
    for (int i = 0; i < kClients; i += kWave) {
        std::vector<Client> wave(kWave);
        for (auto& c : wave) ASSERT_TRUE(c.Connect(g.socks, "127.0.0.2")) << i;
        for (auto& c : wave) {
            EXPECT_TRUE(c.ClosedWithin(10000)) << i;
            // Closed with a reset: no TIME_WAIT left behind on the client's side.
            linger l{1, 0};
            ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }
    // Every one has been refused, and counted, by the gateway.
    auto refusedCount = [&] {
        auto m = ParseExposition(GetMetrics(*g.gw)->body);
        return m["torvane_refused_total{kind=\"client_rule\"}"] - refusedBefore;
    };
    ASSERT_TRUE(RunningApp::WaitFor([&] { return refusedCount() >= kClients; }, 60000)) << refusedCount();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last report of lines not logged comes within a second or two.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    tvlog::Flush(2000);
    const auto lines = log.Lines();
    const auto logged = log.Find("refused", {{"client", "127.0.0.2"}});
    uint64_t notLogged = 0;
    for (auto& l : log.Find("log-dropped")) notLogged += std::stoull(l["lines"]);
    std::printf("%d refused clients in %.1f s: %zu lines, %zu refusal lines, %llu not logged\n", kClients, seconds,
                lines.size(), logged.size(), static_cast<unsigned long long>(notLogged));
    EXPECT_LE(logged.size(), static_cast<size_t>(tvlog::kBurst + tvlog::kRatePerSecond * (seconds + 3)));
    if (seconds <= 10) {
        EXPECT_LE(lines.size(), 400u);
    }
    // Nothing is lost without a word: every refusal is a line or part of a count.
    EXPECT_EQ(logged.size() + notLogged, static_cast<uint64_t>(kClients));
}

TEST(Metrics, PrometheusTextThatMovesWithTraffic) {
    Server echo(Server::Echo);
    ObservedGateway g;
    ASSERT_TRUE(g.gw->App().Started());

    auto denied = GetMetrics(*g.gw, false);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);
    EXPECT_EQ(denied->body.find("torvane_"), std::string::npos);

    auto before = GetMetrics(*g.gw);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);
    EXPECT_EQ(before->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto m0 = ParseExposition(before->body);
    std::string verdict;
    if (PromtoolCheck(before->body, verdict)) {
        EXPECT_EQ(verdict, "rc=0\n");
    }
    EXPECT_EQ(m0["torvane_port_state{port=\"" + std::to_string(g.holder.Port()) + "\",service=\"telnet\",state=\"failed\"}"], 1);
    EXPECT_EQ(m0["torvane_port_state{port=\"" + std::to_string(g.socks) + "\",service=\"socks\",state=\"listening\"}"], 1);
    EXPECT_EQ(m0["torvane_dial_status{status=\"Not Installed\"}"], 1);
    EXPECT_GT(m0["process_open_fds"], 0);
    EXPECT_GT(m0["process_resident_memory_bytes"], 1e6);

    // One session open with 1000 bytes each way, then a refused client.
    Client c(g.socks);
    c.Send(Socks4Connect(echo.Port(), "u"));
    ASSERT_EQ(c.RecvExactly(8).size(), 8u);
    const std::string data(1000, 'x');
    c.Send(data);
    ASSERT_EQ(c.RecvExactly(1000), data);
    {
        Client refused(g.socks, "127.0.0.2");
        EXPECT_TRUE(refused.ClosedWithin(3000));
    }
    // The figures are the process's: what this test did is the difference.
    const std::string open = "torvane_sessions_open{service=\"socks\"}";
    const std::string total = "torvane_sessions_total{service=\"socks\"}";
    const std::string refusedClients = "torvane_refused_total{kind=\"client_rule\"}";
    const std::string up = "torvane_session_bytes_total{service=\"socks\",direction=\"up\"}";
    const std::string down = "torvane_session_bytes_total{service=\"socks\",direction=\"down\"}";
    std::map<std::string, double> m1;
    ASSERT_TRUE(RunningApp::WaitFor([&] {
        m1 = ParseExposition(GetMetrics(*g.gw)->body);
        return m1[refusedClients] - m0[refusedClients] == 1;
    }));
    EXPECT_EQ(m1[open] - m0[open], 1);
    EXPECT_EQ(m1[total] - m0[total], 1);
    EXPECT_EQ(m1[up] - m0[up], 8 + 2 + 1000);
    EXPECT_EQ(m1[down] - m0[down], 8 + 1000);
    verdict.clear();
    if (PromtoolCheck(GetMetrics(*g.gw)->body, verdict)) {
        EXPECT_EQ(verdict, "rc=0\n");
    }

    c.Close();
    ASSERT_TRUE(RunningApp::WaitFor([&] { return ParseExposition(GetMetrics(*g.gw)->body)[open] == m0[open]; }));
    EXPECT_EQ(ParseExposition(GetMetrics(*g.gw)->body)[total] - m0[total], 1);
}

TEST(StatusApi, ListsPortsAndSessionsAndEndsOneAfterConfirmation) {
    Server echo(Server::Echo);
    ObservedGateway g;
    ASSERT_TRUE(g.gw->App().Started());
    ConsoleGateway& gw = *g.gw;
    EXPECT_EQ(gw.Call("GET", "/api/status", nullptr, {{"Authorization", ""}}).status, 401);

    // Two sessions, the second started later: the table lists the oldest first.
    Client keep(g.socks);
    keep.Send(Socks4Connect(echo.Port(), "u"));
    ASSERT_EQ(keep.RecvExactly(8).size(), 8u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client end(g.socks);
    end.Send(Socks4Connect(echo.Port(), "u"));
    ASSERT_EQ(end.RecvExactly(8).size(), 8u);
    ApiReply st = gw.Call("GET", "/api/status");
    ASSERT_EQ(st.status, 200);
    bool sawFailed = false;
    for (auto& p : st.body["ports"])
        if (p["port"] == g.holder.Port()) {
            EXPECT_EQ(p["state"], "failed");
            EXPECT_EQ(p["reason"], "Address already in use");
            EXPECT_EQ(p["type"], "Telnet Proxy");
            sawFailed = true;
        }
    EXPECT_TRUE(sawFailed);
    EXPECT_EQ(st.body["sessions"]["open"], 2);
    EXPECT_EQ(st.body["sessions"]["perService"]["socks"], 2);
    ASSERT_EQ(st.body["table"].size(), 2u);
    for (auto& row : st.body["table"]) {
        EXPECT_EQ(row["client"], "127.0.0.1");
        EXPECT_EQ(row["service"], "socks");
        EXPECT_EQ(row["target"], "127.0.0.1:" + std::to_string(echo.Port()));
    }
    EXPECT_FALSE(st.body["log"].empty());

    // Ending one asks first; the answer names it; then its client is closed, the other's not.
    const auto id = st.body["table"][1]["id"].get<uint32_t>();
    const std::string path = "/api/sessions/" + std::to_string(id);
    ApiReply ask = gw.Call("DELETE", path, nlohmann::json::object());
    ASSERT_EQ(ask.status, 409);
    EXPECT_EQ(ask.body["title"], "End Session");
    EXPECT_NE(ask.body["text"].get<std::string>().find("socks session of 127.0.0.1"), std::string::npos);
    EXPECT_FALSE(end.ClosedWithin(200));
    EXPECT_FALSE(keep.ClosedWithin(0));
    ASSERT_EQ(gw.Call("DELETE", path, {{"confirmed", true}}).status, 202);
    EXPECT_TRUE(end.ClosedWithin(3000));
    EXPECT_FALSE(keep.ClosedWithin(0));
    ASSERT_TRUE(RunningApp::WaitFor([&] { return gw.Call("GET", "/api/status").body["table"].size() == 1; }));
    EXPECT_EQ(gw.Call("DELETE", path, {{"confirmed", true}}).status, 404);
    EXPECT_EQ(gw.Call("DELETE", "/api/sessions/notanumber", {{"confirmed", true}}).status, 404);
    keep.Send("still");
    EXPECT_EQ(keep.RecvExactly(5), "still");
}

TEST(SessionLog, DnsServerStateAndQueriesAreSeen) {
    LogCapture log;
    const unsigned dnsPort = FreePort();
    StoreText s;
    s.Number("Settings", "DNSEnabled", 1).Number("Settings", "DNSPort", dnsPort).Text("Settings", "DNSServers", "127.0.0.1");
    ConsoleGateway gw(s);
    ASSERT_TRUE(gw.App().Started());
    ASSERT_TRUE(log.WaitFor("dns", {{"state", "running"}, {"port", std::to_string(dnsPort)}}, 5000)) << log.Text();
    const auto before = ParseExposition(GetMetrics(gw)->body);
    EXPECT_EQ(before.at("torvane_dns_running"), 1);

    // One query for an A record; whatever the upstream makes of it, it is counted.
    const std::string query = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                              std::string("\x07" "example\x03" "com\x00\x00\x01\x00\x01", 17);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(dnsPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(query.size()));
    ::close(fd);
    const std::string queries = "torvane_dns_queries_total";
    EXPECT_TRUE(RunningApp::WaitFor([&] { return ParseExposition(GetMetrics(gw)->body)[queries] - before.at(queries) == 1; }));
}

TEST(SessionLog, DialStatusChangesAreLoggedWithoutTheCredentials) {
    LogCapture log;
    auto backend = std::make_unique<CSimDialBackend>();
    CSimDialBackend::Attempt fails;
    fails.outcome = CSimDialBackend::Attempt::kFails;
    fails.errorText = "The modem hung up";
    backend->QueueAttempt(fails);
    backend->QueueAttempt(CSimDialBackend::Attempt{});
    auto shared = std::make_shared<std::unique_ptr<CSimDialBackend>>(std::move(backend));
    CRASManager::SetBackendFactory([shared]() -> std::unique_ptr<CDialBackend> { return std::move(*shared); });
    auto* mgr = new CRASManager();
    mgr->SetProfile("Sim");
    mgr->SetCredentials("alice", "s3cret");
    mgr->m_nAutoConnect = 1;
    ASSERT_TRUE(mgr->LoadRAS());
    ASSERT_TRUE(mgr->CreateThread());
    auto done = std::make_shared<std::promise<int>>();
    auto got = done->get_future();
    mgr->RequestLink("www.example.org", [done](int code, const std::string&) { done->set_value(code); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(got.get(), 0);
    PostThreadMessage(mgr->GetThreadId(), WM_QUIT, 0, 0);
    ASSERT_TRUE(WaitForThreadsToEnd(5000));
    delete mgr;
    CRASManager::SetBackendFactory(nullptr);

    std::vector<std::string> statuses;
    for (auto& l : log.Find("dial")) statuses.push_back(l["status"]);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Dialling Sim"), statuses.end()) << log.Text();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "On line to Sim"), statuses.end()) << log.Text();
    // One line per change, never the same status twice in a row.
    for (size_t i = 1; i < statuses.size(); ++i) EXPECT_NE(statuses[i], statuses[i - 1]);
    EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
}
