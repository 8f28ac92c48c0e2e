// The Settings and Dialling pages against the live DNS server and the dial manager, over
// real HTTP on loopback: the DNS server is switched through the API and answers (or not)
// on its port, with a scripted upstream; the Dialling page works on the manager with the
// simulated backend, its values reach the store on save, and Dial Now and Reset reach the
// manager with their outcome in the events stream.

#include <gtest/gtest.h>

#include "ConsoleTestSupport.h"
#include "dialler/RASManager.h"
#include "dialler/SimDialBackend.h"
#include "dns/DnsTestSupport.h"

using namespace tvtest;
using nlohmann::json;

namespace {

unsigned FreeUdpPort() {
    for (;;) {
        const unsigned p = FreePort();
        if (!UdpPortTaken(p)) return p;
    }
}

// One query to the gateway's DNS port; "" when nothing came back within ms.
std::string Ask(unsigned port, const std::string& name, int ms) {
    UdpSocket client;
    client.SendTo(DnsQuery(name), port);
    std::string reply;
    return client.Recv(reply, nullptr, ms) ? reply : "";
}

}  // namespace

TEST(ConsoleServices, DNSServerFollowsTheSettingsPage) {
    ScriptedUpstream upstream;
    const unsigned dns = FreeUdpPort();
    StoreText store;
    store.Number("Settings", "DNSPort", dns).Text("Settings", "DNSServers", "127.0.0.1:" + std::to_string(upstream.Port()));
    ConsoleGateway gw(store);
    EventListener events(gw);
    const std::string port = std::to_string(dns);

    ApiReply s = gw.Call("GET", "/api/settings");
    EXPECT_EQ(s.body["DNSEnabled"], "0");
    EXPECT_EQ(s.body["DNSRunning"], false);
    EXPECT_EQ(s.body["DNSStatus"], "The DNS server is stopped.");
    EXPECT_EQ(Ask(dns, "ok.test", 300), "");

    // Enabled: it serves by the time the answer comes, and the answer says so.
    ApiReply on = gw.Call("PUT", "/api/settings", {{"DNSEnabled", "1"}, {"DNSKicksDialler", "1"}});
    ASSERT_EQ(on.status, 200);
    EXPECT_EQ(on.body["DNSRunning"], true);
    EXPECT_EQ(on.body["DNSStatus"],
              "The DNS server is running on port " + port + ". Cache: 0 entries, 0% of lookups answered from it.");
    EXPECT_EQ(DnsAnCount(Ask(dns, "ok.test", 3000)), 1u);
    EXPECT_EQ(upstream.SeenCount("ok.test/1"), 1u);
    EXPECT_TRUE(events.Heard("\"DNSRunning\":true"));

    // Disabled: it stops at once.
    ApiReply off = gw.Call("PUT", "/api/settings", {{"DNSEnabled", "0"}});
    ASSERT_EQ(off.status, 200);
    EXPECT_EQ(off.body["DNSRunning"], false);
    EXPECT_EQ(off.body["DNSKicksDialler"], "1");
    EXPECT_EQ(Ask(dns, "ok.test", 300), "");
    EXPECT_EQ(upstream.SeenCount("ok.test/1"), 1u);

    // A port it cannot take: the flag stays set, the page says it does not run, and a
    // message goes with the answer and to the events.
    {
        UdpSocket holder(dns);
        ASSERT_TRUE(holder.Bound());
        ApiReply busy = gw.Call("PUT", "/api/settings", {{"DNSEnabled", "1"}});
        ASSERT_EQ(busy.status, 200);
        const std::string text = "The DNS server is not running: it could not listen on port " + port + ".";
        EXPECT_EQ(busy.body["DNSEnabled"], "1");
        EXPECT_EQ(busy.body["DNSRunning"], false);
        EXPECT_EQ(busy.body["DNSStatus"], text);
        EXPECT_EQ(busy.body["messages"], json::array({{{"title", "Torvane"}, {"text", text}}}));
        EXPECT_TRUE(events.Heard("event: message\ndata: {\"text\":\"" + text));
    }
    // Applying again once the port is free starts it.
    EXPECT_EQ(gw.Call("PUT", "/api/settings", json::object()).body["DNSRunning"], true);
    EXPECT_EQ(DnsAnCount(Ask(dns, "ok.test", 3000)), 1u);

    // The flags reach the store on save, written by the DNS server's own settings.
    EXPECT_EQ(gw.StoreFile().find("\"DNSEnabled\""), std::string::npos);
    ASSERT_EQ(gw.Call("POST", "/api/save").status, 200);
    const std::string saved = gw.StoreFile();
    EXPECT_NE(saved.find("\"DNSEnabled\"=dword:00000001"), std::string::npos);
    EXPECT_NE(saved.find("\"DNSKicksDialler\"=dword:00000001"), std::string::npos);
    EXPECT_NE(saved.find("\"DNSPort\"=dword:" + Hex8(dns)), std::string::npos);
}

// The upstream servers, the cache size and the hosts file on the Settings page: values
// that do not parse are refused with 422 and change nothing; good ones reach the running
// server and the store; the cache's use is shown with the state.
TEST(ConsoleServices, DNSValuesOnTheSettingsPage) {
    ScriptedUpstream upstream;
    const unsigned dns = FreeUdpPort();
    StoreText store;
    store.Number("Settings", "DNSPort", dns).Number("Settings", "DNSEnabled", 1).Text("Settings", "DNSServers", "");
    ConsoleGateway gw(store);
    ApiReply s = gw.Call("GET", "/api/settings");
    EXPECT_EQ(s.body["DNSCacheSize"], "10000");
    EXPECT_EQ(s.body["DNSHostsFile"], "/etc/hosts");

    struct Bad {
        const char* field;
        const char* value;
    };
    const Bad bad[] = {{"DNSServers", "127.0.0.1:99999"}, {"DNSServers", "resolver.example"},
                       {"DNSCacheSize", "-1"},             {"DNSCacheSize", "ten"},
                       {"DNSCacheSize", "1000001"},        {"DNSHostsFile", "hosts"}};
    for (const auto& b : bad) {
        ApiReply r = gw.Call("PUT", "/api/settings", {{b.field, b.value}, {"DNSCacheSize", "5"}});
        EXPECT_EQ(r.status, 422) << b.field << " " << b.value;
        EXPECT_EQ(r.body["field"], b.field) << b.value;
    }
    EXPECT_EQ(gw.Call("GET", "/api/settings").body["DNSCacheSize"], "10000");

    const std::string servers = "127.0.0.1:" + std::to_string(upstream.Port());
    ApiReply ok = gw.Call("PUT", "/api/settings",
                          {{"DNSServers", servers}, {"DNSCacheSize", "500"}, {"DNSHostsFile", ""}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["DNSRunning"], true);
    // The new upstream is asked; the second query comes from the cache.
    EXPECT_EQ(DnsAnCount(Ask(dns, "ok.test", 3000)), 1u);
    EXPECT_EQ(DnsAnCount(Ask(dns, "ok.test", 3000)), 1u);
    EXPECT_EQ(upstream.SeenCount("ok.test/1"), 1u);
    const std::string status = gw.Call("GET", "/api/settings").body["DNSStatus"];
    EXPECT_NE(status.find("Cache: 1 entries, 50% of lookups answered from it."), std::string::npos) << status;

    ASSERT_EQ(gw.Call("POST", "/api/save").status, 200);
    const std::string saved = gw.StoreFile();
    EXPECT_NE(saved.find("\"DNSServers\"=\"" + servers + "\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"DNSCacheSize\"=dword:000001f4"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"DNSHostsFile\"=\"\""), std::string::npos) << saved;
}

// A gateway whose dial manager has the simulated backend, with the phone book "Sim" and
// "Work" and a stale profile in the store.
class ConsoleDialling : public ::testing::Test {
protected:
    CSimDialBackend* m_pSim = nullptr;
    std::unique_ptr<ConsoleGateway> m_pGw;

    void SetUp() override {
        auto backend = std::make_unique<CSimDialBackend>();
        m_pSim = backend.get();
        m_pSim->SetEntries({"Work", "Sim"});
        auto shared = std::make_shared<std::unique_ptr<CSimDialBackend>>(std::move(backend));
        CRASManager::SetBackendFactory([shared]() -> std::unique_ptr<CDialBackend> { return std::move(*shared); });
        StoreText store;
        store.Text("Dialler", "Profile", "Gone").Number("Dialler", "Retries", 2).Number("Dialler", "AutoConnect", 0);
        m_pGw = std::make_unique<ConsoleGateway>(store);
        ASSERT_TRUE(m_pGw->App().Started());
    }
    void TearDown() override {
        m_pGw.reset();
        CRASManager::SetBackendFactory(nullptr);
    }
    // Reads the manager on the gateway's main thread.
    template <class F> auto Dialler(F f) {
        decltype(f(std::declval<CRASManager&>())) out{};
        m_pGw->App().OnMain([&] { out = f(*m_pGw->App().App().Dialler()); });
        return out;
    }
};

TEST_F(ConsoleDialling, PageWorksOnTheManagerAndSavesThroughIt) {
    EXPECT_EQ(m_pGw->Call("GET", "/api/state").body["tabs"], json({"Proxies", "Rules", "Users", "Settings", "Dialling"}));

    ApiReply page = m_pGw->Call("GET", "/api/dialling");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body["entries"], json({"Sim", "Work"}));
    EXPECT_EQ(page.body["Profile"], "Gone");
    EXPECT_EQ(page.body["Retries"], "2");
    EXPECT_EQ(page.body["status"], "Off line");
    EXPECT_EQ(page.body["messages"],
              json::array({{{"title", "Dialler error"},
                            {"text", "Your previously selected phone book entry is no longer valid, please select another"}}}));

    // Refused values change nothing on the manager.
    struct Bad {
        json body;
        const char* field;
    };
    for (const Bad& b : {Bad{{{"Profile", "Nowhere"}, {"Retries", "4"}}, "Profile"},
                         Bad{{{"Profile", "Work"}, {"Retries", "0"}}, "Retries"},
                         Bad{{{"Profile", "Work"}, {"DisconnectAfter", "-1"}}, "DisconnectAfter"}}) {
        ApiReply r = m_pGw->Call("PUT", "/api/dialling", b.body);
        EXPECT_EQ(r.status, 422) << b.body.dump();
        EXPECT_EQ(r.body["field"], b.field);
    }
    EXPECT_EQ(Dialler([](CRASManager& d) { return d.Profile() + "/" + std::to_string(d.m_nRetries.load()); }), "Gone/2");

    ApiReply set = m_pGw->Call("PUT", "/api/dialling", {{"Profile", "Work"}, {"Retries", "4"}, {"AutoConnect", "1"},
                                                     {"AutoDisconnect", "1"}, {"DisconnectAfter", "7"}});
    ASSERT_EQ(set.status, 200) << set.body.dump();
    EXPECT_EQ(Dialler([](CRASManager& d) {
                  return d.Profile() + " " + std::to_string(d.m_nRetries.load()) + " " + std::to_string(d.m_nAutoConnect.load()) +
                         " " + std::to_string(d.m_nAutoDisconnect.load()) + " " + std::to_string(d.m_nDisconnectAfter.load());
              }),
              "Work 4 1 1 7");
    EXPECT_FALSE(m_pGw->Call("GET", "/api/dialling").body.contains("messages"));

    // The options dialog: the password goes in and never comes back; sites change at once.
    ApiReply opts = m_pGw->Call("PUT", "/api/dialling/options", {{"Username", "alice"}, {"Password", "abc"},
                                                              {"Domain", "HOME"}, {"SavePassword", "1"}});
    ASSERT_EQ(opts.status, 200);
    EXPECT_EQ(opts.body["Password"], "");
    EXPECT_EQ(opts.body["Domain"], "HOME");
    m_pGw->Call("PUT", "/api/dialling/options", {{"addSite", "sample"}});
    m_pGw->Call("PUT", "/api/dialling/options", {{"addSite", "intranet"}});
    EXPECT_EQ(m_pGw->Call("PUT", "/api/dialling/options", {{"removeSite", "intranet"}}).body["sites"], json({"sample"}));
    EXPECT_EQ(Dialler([](CRASManager& d) { return d.UserName() + ":" + d.Password() + ":" + d.Domain(); }), "alice:abc:HOME");
    EXPECT_TRUE(Dialler([](CRASManager& d) { return d.IsExcludedSite("www.sample.org"); }));

    // A change made to the manager elsewhere is what the save writes: the console keeps no
    // copy of its own that could write over it.
    m_pGw->App().OnMain([&] { m_pGw->App().App().Dialler()->m_bSynchronous = true; });
    EXPECT_EQ(m_pGw->StoreFile().find("\"Profile\"=\"Work\""), std::string::npos);
    ASSERT_EQ(m_pGw->Call("POST", "/api/save").status, 200);
    const std::string saved = m_pGw->StoreFile();
    for (const char* line : {"\"Profile\"=\"Work\"", "\"Retries\"=dword:00000004", "\"AutoConnect\"=dword:00000001",
                             "\"AutoDisconnect\"=dword:00000001", "\"DisconnectAfter\"=dword:00000007",
                             "\"Username\"=\"alice\"", "\"SavePassword\"=dword:00000001", "\"Password\"=\"cfe\"",
                             "\"UseSynchronousRASDial\"=dword:00000001", "\"NumSites\"=dword:00000001",
                             "\"ConnectedSite0\"=\"sample\""})
        EXPECT_NE(saved.find(line), std::string::npos) << line;
    EXPECT_EQ(saved.find("HOME"), std::string::npos);  // the domain is never stored
}

TEST_F(ConsoleDialling, DialNowAndResetReachTheManagerAndReportInTheEvents) {
    EventListener events(*m_pGw);
    ASSERT_EQ(m_pGw->Call("PUT", "/api/dialling", {{"Profile", "Sim"}, {"Retries", "2"}}).status, 200);

    // The page's Dial Now: one attempt, whose progress and end the status line follows.
    CSimDialBackend::Attempt slow;
    slow.delayMs = 2500;
    slow.progress = {{0, kStateOpenPort}, {200, kStateConnectDevice}};
    m_pSim->QueueAttempt(slow);
    ApiReply dial = m_pGw->Call("POST", "/api/dialling/dial", json::object());
    EXPECT_EQ(dial.status, 202);
    EXPECT_TRUE(events.Heard("event: dialler\ndata: {\"status\":\"Connecting to Sim Modem\"}"));
    EXPECT_TRUE(events.Heard("event: dialler\ndata: {\"status\":\"On line to Sim\"}"));
    EXPECT_EQ(m_pSim->AttemptCount(), 1);
    // On line: Dial Now does nothing.
    EXPECT_EQ(m_pGw->Call("POST", "/api/dialling/dial", json::object()).status, 200);
    EXPECT_EQ(m_pGw->Call("POST", "/api/dial-now", json::object()).status, 200);
    EXPECT_EQ(m_pSim->AttemptCount(), 1);

    // Reset without users hangs up without asking; its end is reported.
    EXPECT_EQ(m_pGw->Call("POST", "/api/dialling/reset", json::object()).status, 202);
    EXPECT_TRUE(events.Heard("event: dialler\ndata: {\"status\":\"Disconnected from Sim\"}"));
    EXPECT_FALSE(m_pSim->LinkUp());

    // The tray's Dial Now makes the manager's attempts, retries included; when all fail
    // the administrator is told.
    CSimDialBackend::Attempt fails;
    fails.outcome = CSimDialBackend::Attempt::kFails;
    m_pSim->QueueAttempt(fails);
    m_pSim->QueueAttempt(fails);
    EXPECT_EQ(m_pGw->Call("POST", "/api/dial-now", json::object()).status, 202);
    EXPECT_TRUE(events.Heard("event: message\ndata: {\"text\":\"Command failed.\",\"title\":\"Torvane\"}"));
    EXPECT_EQ(m_pSim->AttemptCount(), 3);
    EXPECT_FALSE(m_pSim->LinkUp());

    // And when one succeeds, the link is up and the event says so; the tray's Reset hangs up.
    EXPECT_EQ(m_pGw->Call("POST", "/api/dial-now", json::object()).status, 202);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return m_pSim->LinkUp(); }));
    EXPECT_EQ(m_pSim->AttemptCount(), 4);
    EXPECT_EQ(m_pGw->Call("POST", "/api/reset", json::object()).status, 202);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return !m_pSim->LinkUp(); }));
    EXPECT_EQ(events.Count("Command failed."), 1u);
}
