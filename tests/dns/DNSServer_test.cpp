// The DNS server against real clients (dig and raw datagrams) and a scripted upstream, all
// on loopback.

#include "dns/DNSServer.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>
#include <set>

#include "TestSupport.h"
#include "dialler/RASManager.h"
#include "dialler/SimDialBackend.h"
#include "dns/DnsTestSupport.h"

using namespace tvtest;

namespace {

unsigned FreeUdpPort() {
    for (;;) {
        unsigned p = FreePort();
        if (!UdpPortTaken(p)) return p;
    }
}

class DNSServerTest : public ::testing::Test {
protected:
    TempDir m_dir;
    ScriptedUpstream m_upstream;
    unsigned m_nPort = FreeUdpPort();
    std::unique_ptr<RunningApp> m_pApp;

    StoreText BaseStore(const std::string& servers) {
        StoreText s;
        s.Number("Settings", "DefaultConnIn", 0)
            .Number("Settings", "DNSEnabled", 1)
            .Number("Settings", "DNSPort", m_nPort)
            .Text("Settings", "DNSServers", servers)
            .Number("Settings", "NumRules", 1)
            .Number("Rule0", "RuleType", 0)
            .Number("Rule0", "Action", 1)
            .Number("Rule0", "Comparison", 0)
            .Text("Rule0", "Data", "127.0.0.2");
        return s;
    }
    void Start(const StoreText& store) {
        store.WriteTo(m_dir.File("torvane.reg"));
        m_pApp = std::make_unique<RunningApp>(m_dir.File("torvane.reg"));
        ASSERT_TRUE(m_pApp->Started());
        ASSERT_TRUE(RunningApp::WaitFor([&] { return m_pApp->App().DNSState()->m_bRunning.load(); }));
    }
    void Start() { Start(BaseStore("127.0.0.1:" + std::to_string(m_upstream.Port()))); }
    // One raw exchange from a client socket; "" when nothing came back within ms.
    std::string Ask(const std::string& datagram, int ms = 2000, const char* from = "127.0.0.1") {
        UdpSocket client(0, from);
        client.SendTo(datagram, m_nPort);
        std::string reply;
        return client.Recv(reply, nullptr, ms) ? reply : "";
    }
};

}  // namespace

TEST_F(DNSServerTest, DigGetsWhatTheUpstreamAnsweredForEveryType) {
    Start();
    struct Case {
        const char* args;
        const char* expect;
    };
    const Case cases[] = {
        {"ok.test", "ok.test.\t\t300\tIN\tA\t192.0.2.10"},
        {"AAAA ok.test", "ok.test.\t\t300\tIN\tAAAA\t2001:db8::10"},
        {"MX ok.test", "ok.test.\t\t300\tIN\tMX\t10 mail.test."},
        {"TXT ok.test", "ok.test.\t\t300\tIN\tTXT\t\"hello\""},
        {"-t TYPE65 ok.test", "ok.test.\t\t300\tIN\tHTTPS\t1 ."},
        {"-x 192.0.2.10", "10.2.0.192.in-addr.arpa. 300\tIN\tPTR\tok.test."},
        // The alias comes as the upstream gave it: the CNAME, then the A record of its target.
        {"alias.test", "alias.test.\t\t300\tIN\tCNAME\tok.test.\nok.test.\t\t300\tIN\tA\t192.0.2.10"},
        {"+tcp AAAA ok.test", "ok.test.\t\t300\tIN\tAAAA\t2001:db8::10"},
    };
    for (const auto& c : cases) {
        const std::string out = Dig(m_nPort, std::string(c.args) + " +noall +answer");
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.args << "\n" << out;
    }
    std::string out = Dig(m_nPort, "missing.test +noall +comments");
    EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
    out = Dig(m_nPort, "noaddr.test +noall +comments");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
    // dig's EDNS is answered with ours.
    EXPECT_NE(out.find("; EDNS: version: 0, flags:; udp: 1232"), std::string::npos) << out;
    // The client's ID and its spelling of the name come back.
    const std::string reply = Ask(DnsQuery("Ok.TeSt", 1, 1, 0x1357));
    EXPECT_EQ(reply.substr(0, 2), "\x13\x57");
    EXPECT_EQ(reply.substr(12, 9), DnsName("Ok.TeSt"));
}

TEST_F(DNSServerTest, QueriesItDoesNotForwardAreAnsweredAtOnce) {
    Start();
    std::string reply = Ask(DnsQuery("ok.test", 1, 3));    // class CH
    EXPECT_EQ(DnsRcode(reply), 1);
    reply = Ask(DnsQuery("10.1.2.3"));                     // already an address
    EXPECT_EQ(DnsRcode(reply), 3);
    EXPECT_EQ(DnsAnCount(reply), 0u);
    reply = Ask(DnsQuery("ok.test", 252));                 // zone transfer
    EXPECT_EQ(DnsRcode(reply), 4);
    reply = Ask(DnsQuery("ok.test", 1, 1, 5, 0x2100));     // opcode 4 (notify)
    EXPECT_EQ(DnsRcode(reply), 4);
    EXPECT_TRUE(m_upstream.Seen().empty());
}

TEST_F(DNSServerTest, MalformedDatagramsGetFormatErrorOrNothing) {
    Start();
    // A length byte of 0xFF: format error, and the next query is served at once.
    std::string bad = DnsQuery("x.test");
    bad[12] = static_cast<char>(0xFF);
    std::string reply = Ask(bad);
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(DnsRcode(reply), 1);
    EXPECT_EQ(reply.substr(0, 2), bad.substr(0, 2));
    reply = Ask(DnsQuery("ok.test"), 1000);
    EXPECT_EQ(DnsRcode(reply), 0);
    EXPECT_EQ(DnsAnCount(reply), 1u);

    // A name that runs past the datagram.
    EXPECT_EQ(DnsRcode(Ask(DnsQuery("ok.test").substr(0, 16))), 1);
    // No reply to a response, a short datagram or one over 512 bytes.
    EXPECT_EQ(Ask(DnsQuery("ok.test", 1, 1, 7, 0x8100), 300), "");
    EXPECT_EQ(Ask(std::string("\x12\x34\x01\x00\x00", 5), 300), "");
    EXPECT_EQ(Ask(DnsQuery("ok.test") + std::string(520, '\0'), 300), "");
    // The server is still there.
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
}

TEST_F(DNSServerTest, UpstreamThatNeverAnswersGivesServerFailure) {
    Start();
    const std::string out = Dig(m_nPort, "silent.test +noall +comments", 12);
    EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
    EXPECT_GE(m_upstream.SeenCount("silent.test/1"), 1u);
}

TEST_F(DNSServerTest, RefusedSenderGetsNoReply) {
    Start();
    EXPECT_EQ(Ask(DnsQuery("ok.test"), 500, "127.0.0.2"), "");
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"), 2000, "127.0.0.3")), 1u);
    EXPECT_EQ(m_upstream.SeenCount("ok.test/1"), 1u);
}

TEST_F(DNSServerTest, OwnPortIsNeverAskedAsUpstream) {
    // Named as its own upstream, the server answers server failure instead of looping.
    Start(BaseStore("127.0.0.1:" + std::to_string(m_nPort)));
    EXPECT_EQ(DnsRcode(Ask(DnsQuery("ok.test"))), 2);
    EXPECT_EQ(m_pApp->App().DNSState()->Pending(), 0u);
}

TEST_F(DNSServerTest, StopAndStartMessages) {
    Start();
    const ThreadId dns = m_pApp->App().DNSServerThread();
    auto state = m_pApp->App().DNSState();
    PostThreadMessage(dns, CDNSServer::WM_DNS_STOP, 0, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return !state->m_bRunning.load(); }));
    EXPECT_EQ(Ask(DnsQuery("ok.test"), 300), "");
    PostThreadMessage(dns, CDNSServer::WM_DNS_START, 0, 0);
    PostThreadMessage(dns, CDNSServer::WM_DNS_START, 0, 0);   // a second start changes nothing
    ASSERT_TRUE(RunningApp::WaitFor([&] { return state->m_bRunning.load(); }));
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
}

// With two loop threads the server answers on both: queries from many source ports are all
// answered and served by every instance, and the cache is one: a name that one instance
// stored is a hit on the others.
TEST_F(DNSServerTest, EveryLoopThreadAnswersAndTheCacheIsShared) {
    Start(BaseStore("127.0.0.1:" + std::to_string(m_upstream.Port())).Number("Settings", "Threads", 2));
    if (LoopThreadCount() < 2) GTEST_SKIP() << "needs two loop threads";
    auto state = m_pApp->App().DNSState();
    ASSERT_GE(state->InstanceCount(), 2u);

    std::vector<std::unique_ptr<UdpSocket>> clients;
    for (unsigned i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<UdpSocket>());
        clients.back()->SendTo(DnsQuery("p" + std::to_string(i) + ".ok.test", 1, 1, i), m_nPort);
    }
    unsigned answered = 0;
    for (auto& c : clients) {
        std::string reply;
        answered += c->Recv(reply, nullptr, 3000) && DnsAnCount(reply) == 1;
    }
    EXPECT_EQ(answered, 64u);

    // One name asked with many IDs from many ports: the first is forwarded, every other one
    // is answered from the cache, whichever instance takes it.
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(DnsAnCount(Ask(DnsQuery("shared.ok.test", 1, 1, 100 + i))), 1u) << i;
    EXPECT_EQ(m_upstream.SeenCount("shared.ok.test/1"), 1u);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return state->CacheHits() == 15; })) << state->CacheHits();
    for (size_t i = 0; i < state->InstanceCount(); ++i) {
        auto& f = state->FiguresOf(i);
        EXPECT_GT(f.m_nCacheMisses.load(), 0u) << "instance " << i << " forwarded nothing";
        EXPECT_GT(f.m_nCacheHits.load(), 0u) << "instance " << i << " found nothing in the cache";
    }
    EXPECT_EQ(state->CacheEntries(), 65u);
}

// Stop and start, posted to any instance, reach them all: once stopped, no instance holds the
// port; a start that finds the port taken leaves none holding it either.
TEST_F(DNSServerTest, EveryInstanceStopsAndStartsTogether) {
    Start(BaseStore("127.0.0.1:" + std::to_string(m_upstream.Port())).Number("Settings", "Threads", 2));
    auto state = m_pApp->App().DNSState();
    const std::vector<ThreadId> instances = state->Instances();
    ASSERT_EQ(instances.size(), state->InstanceCount());
    // Waits until every instance has handled what was posted to it before now.
    auto settle = [&] {
        for (ThreadId t : instances) ASSERT_TRUE(RunOnThread(t, [] {}));
        for (ThreadId t : instances) ASSERT_TRUE(RunOnThread(t, [] {}));
    };
    auto tcpFree = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = Loopback(m_nPort);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    };

    PostThreadMessage(instances.back(), CDNSServer::WM_DNS_STOP, 0, 0);
    settle();
    EXPECT_FALSE(state->m_bRunning.load());
    EXPECT_FALSE(UdpPortTaken(m_nPort));
    EXPECT_TRUE(tcpFree());

    {
        UdpSocket holder(m_nPort, "0.0.0.0");
        ASSERT_TRUE(holder.Bound());
        PostThreadMessage(instances.back(), CDNSServer::WM_DNS_START, 0, 0);
        settle();
        EXPECT_FALSE(state->m_bRunning.load());
    }
    settle();
    EXPECT_FALSE(UdpPortTaken(m_nPort));
    EXPECT_TRUE(tcpFree());

    PostThreadMessage(instances.back(), CDNSServer::WM_DNS_START, 0, 0);
    settle();
    EXPECT_TRUE(state->m_bRunning.load());
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test", 1, 1, i))), 1u) << i;
}

// A long answer: truncated over UDP (TC, cut at a record boundary), whole over TCP; the
// upstream is asked over TCP when its own UDP answer is truncated.
TEST_F(DNSServerTest, LongAnswerIsTruncatedOverUdpAndWholeOverTcp) {
    Start();
    ASSERT_TRUE(m_upstream.TcpListening());
    const std::string reply = Ask(DnsQuery("big.test", 16));
    ASSERT_GE(reply.size(), 12u);
    EXPECT_LE(reply.size(), 512u);
    EXPECT_TRUE(reply[2] & 0x02) << "TC";
    EXPECT_EQ(DnsRcode(reply), 0);
    EXPECT_GE(m_upstream.TcpQueries(), 1u);
    std::string out = Dig(m_nPort, "+tcp big.test TXT +noall +answer +comments");
    EXPECT_NE(out.find("ANSWER: 12"), std::string::npos) << out;
    EXPECT_EQ(out.find(" tc"), std::string::npos) << out;
    // dig without EDNS retries over TCP by itself and gets all of it.
    out = Dig(m_nPort, "+noedns big.test TXT +noall +comments");
    EXPECT_NE(out.find("Truncated, retrying in TCP mode"), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER: 12"), std::string::npos) << out;
}

// Several queries on one TCP connection are answered as their answers come.
TEST_F(DNSServerTest, SeveralQueriesOnOneTcpConnection) {
    Start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(m_nPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string out;
    const char* names[] = {"silent.test", "ok.test", "a.ok.test", "missing.test"};
    for (unsigned i = 0; i < 4; ++i) {
        const std::string q = DnsQuery(names[i], 1, 1, 100 + i);
        out += Be16(q.size()) + q;
    }
    ASSERT_EQ(::send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    std::string in;
    std::set<unsigned> ids;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ids.size() < 3 && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        while (in.size() >= 2) {
            const size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
            if (in.size() < 2 + len) break;
            ids.insert((static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]));
            in.erase(0, 2 + len);
        }
    }
    ::close(fd);
    // The silent one has not come; the three after it have.
    EXPECT_EQ(ids, (std::set<unsigned>{101, 102, 103}));
}

// A client that closes its side after its queries still gets their answers, then the end.
TEST_F(DNSServerTest, TcpAnswersComeAfterTheClientClosesItsSide) {
    Start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(m_nPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string a = DnsQuery("b.ok.test", 1, 1, 1), b = DnsQuery("c.ok.test", 1, 1, 2);
    const std::string out = Be16(a.size()) + a + Be16(b.size()) + b;
    ASSERT_EQ(::send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    ::shutdown(fd, SHUT_WR);
    std::string in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t at = 0, answers = 0;
    while (in.size() - at >= 2) {
        const size_t len = (static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]);
        if (in.size() - at - 2 < len) break;
        answers += DnsAnCount(in.substr(at + 2, len)) == 1;
        at += 2 + len;
    }
    EXPECT_EQ(answers, 2u);
}

// TCP connections are bounded per client address: one beyond the bound is closed at once.
TEST_F(DNSServerTest, TcpConnectionsPerClientAreBounded) {
    Start();
    std::vector<int> fds;
    auto open = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = Loopback(m_nPort);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        fds.push_back(fd);
        return fd;
    };
    for (size_t i = 0; i < CDNSServer::kMaxTcpPerClient; ++i) open();
    const int extra = open();
    pollfd p{extra, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char c;
    EXPECT_LE(::recv(extra, &c, 1, 0), 0);   // closed by the server
    // The ones within the bound still work.
    const std::string q = DnsQuery("ok.test");
    const std::string framed = Be16(q.size()) + q;
    ASSERT_EQ(::send(fds[0], framed.data(), framed.size(), 0), static_cast<ssize_t>(framed.size()));
    pollfd r{fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&r, 1, 3000), 1);
    char buf[512];
    EXPECT_GT(::recv(fds[0], buf, sizeof buf, 0), 12);
    for (int fd : fds) ::close(fd);
}

// One client flooding an upstream that never answers holds only its share of the table:
// another client is answered throughout.
TEST_F(DNSServerTest, OneClientsFloodLeavesOthersServed) {
    Start();
    auto state = m_pApp->App().DNSState();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        UdpSocket flooder(0, "127.0.0.3");
        // About 5,000 queries a second for two seconds.
        for (unsigned i = 0; i < 10000 && !stop; ++i) {
            flooder.SendTo(DnsQuery("silent.test", 1, 1, static_cast<uint16_t>(i)), m_nPort);
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UdpSocket other(0, "127.0.0.4");
    unsigned answered = 0;
    for (unsigned i = 0; i < 40; ++i) {
        other.SendTo(DnsQuery("q" + std::to_string(i) + ".ok.test", 1, 1, i), m_nPort);
        std::string reply;
        answered += other.Recv(reply, nullptr, 2000) && DnsAnCount(reply) == 1;
        EXPECT_LE(state->Pending(), CDNSServer::kMaxPerClient + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop = true;
    flood.join();
    EXPECT_EQ(answered, 40u);
}

// A client's bound holds for all instances together, whichever instances its queries come
// to: spread over all of them, it has exactly its share out; all to one instance (every ID
// even, with two), more than that instance's part of it and never more than the share.
TEST_F(DNSServerTest, OneClientsBoundHoldsOverEveryInstance) {
    Start(BaseStore("127.0.0.1:" + std::to_string(m_upstream.Port())).Number("Settings", "Threads", 2));
    auto state = m_pApp->App().DNSState();
    const size_t share = CDNSServer::kMaxPerClient;
    struct Case {
        const char* from;
        unsigned idStep;
        size_t atLeast;
    };
    const Case cases[] = {{"127.0.0.5", 1, share}, {"127.0.0.6", 2, share / 2 + 1}};
    for (const auto& c : cases) {
        // The silent name's queries stay out until the forwarder gives up on them.
        ASSERT_TRUE(RunningApp::WaitFor([&] { return state->Pending() == 0; }, 10000));
        UdpSocket client(0, c.from);
        for (unsigned i = 0; i < 2 * share; ++i) client.SendTo(DnsQuery("silent.test", 1, 1, i * c.idStep), m_nPort);
        EXPECT_TRUE(RunningApp::WaitFor([&] { return state->Pending() >= c.atLeast; }, 1000)) << c.from;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_GE(state->Pending(), c.atLeast) << c.from;
        EXPECT_LE(state->Pending(), share) << c.from;
    }
}

// Answers are kept for their TTL and served with the TTL counted down; a name error for
// the SOA's minimum; "DNSCacheSize" 0 keeps nothing.
TEST_F(DNSServerTest, CacheServesRepeatsWithinTheirTtl) {
    Start();
    std::string out = Dig(m_nPort, "ok.test +noall +answer");
    EXPECT_NE(out.find("ok.test.\t\t300\tIN\tA"), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    out = Dig(m_nPort, "OK.test +noall +answer");
    EXPECT_NE(out.find("OK.test.\t\t299\tIN\tA\t192.0.2.10"), std::string::npos) << out;
    EXPECT_EQ(m_upstream.SeenCount("ok.test/1"), 1u);

    EXPECT_EQ(DnsRcode(Ask(DnsQuery("missing.test"))), 3);
    EXPECT_EQ(DnsRcode(Ask(DnsQuery("missing.test"))), 3);
    EXPECT_EQ(m_upstream.SeenCount("missing.test/1"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(DnsRcode(Ask(DnsQuery("missing.test"))), 3);
    EXPECT_EQ(m_upstream.SeenCount("missing.test/1"), 2u);
    EXPECT_GE(m_pApp->App().DNSState()->CacheHits(), 2u);
}

TEST_F(DNSServerTest, CacheSizeZeroForwardsEveryQuery) {
    Start(BaseStore("127.0.0.1:" + std::to_string(m_upstream.Port())).Number("Settings", "DNSCacheSize", 0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
    EXPECT_EQ(m_upstream.SeenCount("ok.test/1"), 3u);
}

// Names of the hosts file are answered by the gateway, and an edit is seen on the tick.
TEST_F(DNSServerTest, HostsFileNamesAreAnsweredAndEditsSeen) {
    const std::string hosts = m_dir.File("hosts");
    { std::ofstream(hosts) << "# local names\n192.168.7.7  printer.lan printer\n::1 six.lan\n"; }
    Start(BaseStore("127.0.0.1:" + std::to_string(m_upstream.Port())).Text("Settings", "DNSHostsFile", hosts));
    std::string out = Dig(m_nPort, "Printer.LAN +noall +answer");
    EXPECT_NE(out.find("Printer.LAN.\t\t10\tIN\tA\t192.168.7.7"), std::string::npos) << out;
    out = Dig(m_nPort, "-x 192.168.7.7 +noall +answer");
    EXPECT_NE(out.find("PTR\tprinter.lan."), std::string::npos) << out;
    out = Dig(m_nPort, "AAAA printer.lan +noall +comments");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_TRUE(m_upstream.Seen().empty());

    { std::ofstream(hosts) << "192.168.7.8  printer.lan\n"; }
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = Dig(m_nPort, "printer.lan +short").find("192.168.7.8") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

namespace {
bool HasAddress(const std::string& reply, const char* address) {
    return reply.find(std::string(address, 4)) != std::string::npos;
}
}  // namespace

// Upstream queries cannot be guessed: each has a fresh ID and a fresh source port, one at a
// time and with many outstanding at once.
TEST_F(DNSServerTest, UpstreamQueriesHaveRandomIdsAndSourcePorts) {
    RecordingUpstream rec;
    Start(BaseStore("127.0.0.1:" + std::to_string(rec.Port())));
    UdpSocket client;
    for (unsigned i = 0; i < 500; ++i) {
        ASSERT_TRUE(client.SendTo(DnsQuery("n" + std::to_string(i) + ".test", 1, 1, 7), m_nPort));
        std::string reply;
        ASSERT_TRUE(client.Recv(reply, nullptr, 2000)) << i;
        ASSERT_TRUE(HasAddress(reply, "\xC0\x00\x02\x0A")) << i;
    }
    std::set<uint16_t> ids;
    std::set<unsigned> ports;
    for (const auto& q : rec.Queries()) ids.insert(q.id), ports.insert(q.port);
    EXPECT_EQ(rec.Queries().size(), 500u);
    EXPECT_GE(ids.size(), 490u);
    EXPECT_GE(ports.size(), 100u);
}

TEST_F(DNSServerTest, ManyOutstandingUpstreamQueriesEachHaveTheirOwnIdAndPort) {
    RecordingUpstream rec(250);
    Start(BaseStore("127.0.0.1:" + std::to_string(rec.Port())));
    // Five clients with 50 queries each: all 250 are outstanding before any is answered.
    std::vector<std::unique_ptr<UdpSocket>> clients;
    for (int c = 0; c < 5; ++c) {
        const std::string from = "127.0.0." + std::to_string(3 + c);
        clients.push_back(std::make_unique<UdpSocket>(0, from.c_str()));
        for (unsigned i = 0; i < 50; ++i)
            clients.back()->SendTo(DnsQuery("c" + std::to_string(c) + "n" + std::to_string(i) + ".test", 1, 1, i), m_nPort);
    }
    size_t answered = 0;
    for (auto& c : clients) {
        std::string reply;
        while (c->Recv(reply, nullptr, 4000)) {
            answered += HasAddress(reply, "\xC0\x00\x02\x0A");
            if (answered % 50 == 0) break;
        }
    }
    EXPECT_EQ(answered, 250u);
    const auto seen = rec.Queries();
    std::set<uint16_t> ids;
    std::set<unsigned> ports;
    for (const auto& q : seen) ids.insert(q.id), ports.insert(q.port);
    EXPECT_EQ(seen.size(), 250u);
    EXPECT_GE(ids.size(), 240u);
    EXPECT_GE(ports.size(), 240u);
}

// Forged answers (the right ID from another port, another ID from the right port, the right
// ID and port for another name) come before each real one: none is ever passed on.
TEST_F(DNSServerTest, ForgedUpstreamAnswersAreNeverPassedOn) {
    RecordingUpstream rec(0, true);
    Start(BaseStore("127.0.0.1:" + std::to_string(rec.Port())));
    UdpSocket client;
    for (unsigned i = 0; i < 20; ++i) {
        client.SendTo(DnsQuery("f" + std::to_string(i) + ".test", 1, 1, i), m_nPort);
        std::string reply;
        ASSERT_TRUE(client.Recv(reply, nullptr, 3000)) << i;
        EXPECT_TRUE(HasAddress(reply, "\xC0\x00\x02\x0A")) << i;
        EXPECT_FALSE(HasAddress(reply, "\x06\x06\x06\x06")) << i;
    }
    std::string extra;
    EXPECT_FALSE(client.Recv(extra, nullptr, 300));
}

// The dialler, when asked to, brings the link up before a lookup.
class DNSDialTest : public DNSServerTest {
protected:
    CSimDialBackend* m_pSim = nullptr;
    void SetUp() override {
        auto backend = std::make_unique<CSimDialBackend>();
        m_pSim = backend.get();
        auto shared = std::make_shared<std::unique_ptr<CSimDialBackend>>(std::move(backend));
        CRASManager::SetBackendFactory([shared]() -> std::unique_ptr<CDialBackend> { return std::move(*shared); });
    }
    void TearDown() override {
        m_pApp.reset();
        CRASManager::SetBackendFactory(nullptr);
    }
    StoreText DialStore(int kicks) {
        StoreText s = BaseStore("127.0.0.1:" + std::to_string(m_upstream.Port()));
        s.Number("Settings", "DNSKicksDialler", kicks)
            .Text("Dialler", "Profile", "Sim")
            .Number("Dialler", "AutoConnect", 1)
            .Number("Dialler", "Retries", 1);
        return s;
    }
};

TEST_F(DNSDialTest, QueryDialsFirstWhenTheLinkIsDown) {
    CSimDialBackend::Attempt slow;
    slow.delayMs = 300;
    m_pSim->QueueAttempt(slow);
    Start(DialStore(1));
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"), 3000)), 1u);
    EXPECT_EQ(m_pSim->AttemptCount(), 1);
    // Link up: no more dialling.
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
    EXPECT_EQ(m_pSim->AttemptCount(), 1);
}

TEST_F(DNSDialTest, FailedDialDropsTheQueryAndLaterOnesAreServed) {
    CSimDialBackend::Attempt fail;
    fail.outcome = CSimDialBackend::Attempt::kFails;
    m_pSim->QueueAttempt(fail);
    Start(DialStore(1));
    EXPECT_EQ(Ask(DnsQuery("ok.test"), 2000), "");
    EXPECT_EQ(m_upstream.SeenCount("ok.test/1"), 0u);
    // The next attempt (unscripted) connects.
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"), 3000)), 1u);
    EXPECT_EQ(m_pSim->AttemptCount(), 2);
}

TEST_F(DNSDialTest, NoDialWithoutDNSKicksDialler) {
    Start(DialStore(0));
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
    EXPECT_EQ(m_pSim->AttemptCount(), 0);
}
