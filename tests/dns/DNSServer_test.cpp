// The DNS server against real clients (dig and raw datagrams) and a scripted upstream, all
// on loopback.

#include "dns/DNSServer.h"

#include <gtest/gtest.h>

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
    TempDir dir;
    ScriptedUpstream upstream;
    unsigned port = FreeUdpPort();
    std::unique_ptr<RunningApp> app;

    StoreText BaseStore(const std::string& servers) {
        StoreText s;
        s.Number("Settings", "DefaultConnIn", 0)
            .Number("Settings", "DNSEnabled", 1)
            .Number("Settings", "DNSPort", port)
            .Text("Settings", "DNSServers", servers)
            .Number("Settings", "NumRules", 1)
            .Number("Rule0", "RuleType", 0)
            .Number("Rule0", "Action", 1)
            .Number("Rule0", "Comparison", 0)
            .Text("Rule0", "Data", "127.0.0.2");
        return s;
    }
    void Start(const StoreText& store) {
        store.WriteTo(dir.File("torvane.reg"));
        app = std::make_unique<RunningApp>(dir.File("torvane.reg"));
        ASSERT_TRUE(app->Started());
        ASSERT_TRUE(RunningApp::WaitFor([&] { return app->App().DNSState()->m_bRunning.load() != 0; }));
    }
    void Start() { Start(BaseStore("127.0.0.1:" + std::to_string(upstream.Port()))); }
    // One raw exchange from a client socket; "" when nothing came back within ms.
    std::string Ask(const std::string& datagram, int ms = 2000, const char* from = "127.0.0.1") {
        UdpSocket client(0, from);
        client.SendTo(datagram, port);
        std::string reply;
        return client.Recv(reply, nullptr, ms) ? reply : "";
    }
};

}  // namespace

TEST_F(DNSServerTest, DigGetsAddressAliasNameErrorAndNoData) {
    Start();
    std::string out = Dig(port, "ok.test +noall +answer +comments");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("ok.test.\t\t0\tIN\tA\t192.0.2.10"), std::string::npos) << out;

    // The alias comes as a CNAME from the asked name, then the A record of its target.
    out = Dig(port, "alias.test +noall +answer");
    const size_t cname = out.find("alias.test.\t\t0\tIN\tCNAME\tok.test.");
    const size_t a = out.find("ok.test.\t\t0\tIN\tA\t192.0.2.10");
    ASSERT_NE(cname, std::string::npos) << out;
    ASSERT_NE(a, std::string::npos) << out;
    EXPECT_LT(cname, a);

    out = Dig(port, "missing.test +noall +comments");
    EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;

    out = Dig(port, "noaddr.test +noall +comments");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
    // dig's EDNS record after the question is not echoed back.
    EXPECT_NE(out.find("ADDITIONAL: 0"), std::string::npos) << out;
}

TEST_F(DNSServerTest, QueriesItDoesNotForwardAreAnsweredAtOnce) {
    Start();
    std::string out = Dig(port, "mail.test MX +noall +comments");
    EXPECT_NE(out.find("status: NOTIMP"), std::string::npos) << out;

    std::string reply = Ask(DnsQuery("ok.test", 1, 3));   // class CH
    EXPECT_EQ(DnsRcode(reply), 1);
    reply = Ask(DnsQuery("10.1.2.3"));                     // already an address
    EXPECT_EQ(DnsRcode(reply), 3);
    EXPECT_EQ(DnsAnCount(reply), 0u);
    EXPECT_TRUE(upstream.Seen().empty());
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
    const std::string out = Dig(port, "silent.test +noall +comments", 12);
    EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
    EXPECT_GE(upstream.SeenCount("silent.test/1"), 1u);
}

TEST_F(DNSServerTest, ReplyThatWouldPass512BytesIsNotSent) {
    Start();
    const std::string name = std::string(50, 'a') + "." + std::string(50, 'b') + ".long.test";
    EXPECT_EQ(Ask(DnsQuery(name), 1500), "");
    EXPECT_EQ(upstream.SeenCount(name + "/1"), 1u);
}

TEST_F(DNSServerTest, RefusedSenderGetsNoReply) {
    Start();
    EXPECT_EQ(Ask(DnsQuery("ok.test"), 500, "127.0.0.2"), "");
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"), 2000, "127.0.0.3")), 1u);
    EXPECT_EQ(upstream.SeenCount("ok.test/1"), 1u);
}

TEST_F(DNSServerTest, OwnPortIsNeverAskedAsUpstream) {
    // Named as its own upstream, the server answers server failure instead of looping.
    Start(BaseStore("127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(DnsRcode(Ask(DnsQuery("ok.test"))), 2);
    EXPECT_EQ(app->App().DNSState()->m_nPending.load(), 0u);
}

TEST_F(DNSServerTest, StopAndStartMessages) {
    Start();
    const ThreadId dns = app->App().DNSServerThread();
    auto state = app->App().DNSState();
    PostThreadMessage(dns, CDNSServer::WM_DNS_STOP, 0, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return state->m_bRunning.load() == 0; }));
    EXPECT_EQ(Ask(DnsQuery("ok.test"), 300), "");
    PostThreadMessage(dns, CDNSServer::WM_DNS_START, 0, 0);
    PostThreadMessage(dns, CDNSServer::WM_DNS_START, 0, 0);   // a second start changes nothing
    ASSERT_TRUE(RunningApp::WaitFor([&] { return state->m_bRunning.load() != 0; }));
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
}

TEST_F(DNSServerTest, PendingQueriesAreBounded) {
    Start();
    UdpSocket client;
    auto state = app->App().DNSState();
    // Paced, and kept up until the table is full: the kernel's receive buffer of a busy
    // server may drop some of them.
    for (unsigned i = 0; i < 3000 && state->m_nPending.load() < CDNSServer::kMaxPending; ++i) {
        client.SendTo(DnsQuery("silent.test", 1, 1, static_cast<uint16_t>(i)), port);
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(RunningApp::WaitFor([&] { return state->m_nPending.load() == CDNSServer::kMaxPending; }, 3000));
    // Queries beyond the bound are dropped: the count stays at it.
    for (unsigned i = 0; i < 100; ++i) client.SendTo(DnsQuery("silent.test", 1, 1, static_cast<uint16_t>(3000 + i)), port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(state->m_nPending.load(), CDNSServer::kMaxPending);
    // Once the upstream lookups have failed the table empties and queries are served again.
    ASSERT_TRUE(RunningApp::WaitFor([&] { return state->m_nPending.load() == 0; }, 15000));
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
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
        ASSERT_TRUE(client.SendTo(DnsQuery("n" + std::to_string(i) + ".test", 1, 1, 7), port));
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
            clients.back()->SendTo(DnsQuery("c" + std::to_string(c) + "n" + std::to_string(i) + ".test", 1, 1, i), port);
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
        client.SendTo(DnsQuery("f" + std::to_string(i) + ".test", 1, 1, i), port);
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
    CSimDialBackend* sim = nullptr;
    void SetUp() override {
        auto backend = std::make_unique<CSimDialBackend>();
        sim = backend.get();
        auto shared = std::make_shared<std::unique_ptr<CSimDialBackend>>(std::move(backend));
        CRASManager::SetBackendFactory([shared]() -> std::unique_ptr<CDialBackend> { return std::move(*shared); });
    }
    void TearDown() override {
        app.reset();
        CRASManager::SetBackendFactory(nullptr);
    }
    StoreText DialStore(int kicks) {
        StoreText s = BaseStore("127.0.0.1:" + std::to_string(upstream.Port()));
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
    sim->QueueAttempt(slow);
    Start(DialStore(1));
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"), 3000)), 1u);
    EXPECT_EQ(sim->AttemptCount(), 1);
    // Link up: no more dialling.
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
    EXPECT_EQ(sim->AttemptCount(), 1);
}

TEST_F(DNSDialTest, FailedDialDropsTheQueryAndLaterOnesAreServed) {
    CSimDialBackend::Attempt fail;
    fail.outcome = CSimDialBackend::Attempt::kFails;
    sim->QueueAttempt(fail);
    Start(DialStore(1));
    EXPECT_EQ(Ask(DnsQuery("ok.test"), 2000), "");
    EXPECT_EQ(upstream.SeenCount("ok.test/1"), 0u);
    // The next attempt (unscripted) connects.
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"), 3000)), 1u);
    EXPECT_EQ(sim->AttemptCount(), 2);
}

TEST_F(DNSDialTest, NoDialWithoutDNSKicksDialler) {
    Start(DialStore(0));
    EXPECT_EQ(DnsAnCount(Ask(DnsQuery("ok.test"))), 1u);
    EXPECT_EQ(sim->AttemptCount(), 0);
}
