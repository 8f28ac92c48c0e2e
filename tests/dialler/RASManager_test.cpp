// The dial-on-demand manager against the simulated backend.

#include "dialler/RASManager.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "TestSupport.h"
#include "dialler/SimDialBackend.h"

using namespace tvtest;

namespace {

using Attempt = CSimDialBackend::Attempt;

Attempt Fails(int delayMs = 0) {
    Attempt a;
    a.delayMs = delayMs;
    a.outcome = Attempt::kFails;
    a.errorText = "The modem hung up";
    return a;
}

Attempt Connects(int delayMs) {
    Attempt a;
    a.delayMs = delayMs;
    return a;
}

class DiallerTest : public ::testing::Test {
protected:
    CSimDialBackend* sim = nullptr;
    CRASManager* mgr = nullptr;
    bool started = false;

    void SetUp() override {
        auto backend = std::make_unique<CSimDialBackend>();
        sim = backend.get();
        auto shared = std::make_shared<std::unique_ptr<CSimDialBackend>>(std::move(backend));
        CRASManager::SetBackendFactory([shared]() -> std::unique_ptr<CDialBackend> { return std::move(*shared); });
        mgr = new CRASManager();
        mgr->SetProfile("Sim");
        mgr->SetCredentials("alice", "s3cret");
        mgr->m_nAutoConnect = 1;
    }
    void Start() {
        ASSERT_TRUE(mgr->LoadRAS());
        ASSERT_TRUE(mgr->CreateThread());
        started = true;
    }
    void TearDown() override {
        StopThread();
        delete mgr;
        CRASManager::SetBackendFactory(nullptr);
    }
    void StopThread() {
        if (!started) return;
        started = false;
        PostThreadMessage(mgr->GetThreadId(), WM_QUIT, 0, 0);
        ASSERT_TRUE(WaitForThreadsToEnd(5000));
    }
    // RequestLink's result, waited for.
    std::pair<int, std::string> Link(const std::string& host = "www.example.org", int ms = 10000) {
        auto p = std::make_shared<std::promise<std::pair<int, std::string>>>();
        auto f = p->get_future();
        mgr->RequestLink(host, [p](int code, const std::string& text) { p->set_value({code, text}); });
        if (f.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return {-1, "no answer"};
        return f.get();
    }
    bool StatusBecomes(const std::string& text, int ms = 3000) {
        return RunningApp::WaitFor([&] { return mgr->StatusText() == text; }, ms);
    }
};

}  // namespace

TEST_F(DiallerTest, WithoutBackendNothingDials) {
    sim->SetAvailable(false);
    EXPECT_FALSE(mgr->LoadRAS());
    sim = nullptr;   // an unusable backend is not kept
    EXPECT_EQ(mgr->StatusText(), "Not Installed");
    EXPECT_FALSE(mgr->AutoConnect());
    EXPECT_EQ(Link(), (std::pair<int, std::string>{0, ""}));
    EXPECT_NO_THROW(mgr->KickDialler());
    EXPECT_FALSE(mgr->IsConnected());
}

TEST_F(DiallerTest, RetriesAfterFailuresWithPauseAndSucceeds) {
    sim->QueueAttempt(Fails());
    sim->QueueAttempt(Fails());
    Start();
    EXPECT_EQ(mgr->StatusText(), "Off line");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Link().first, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 2 * CRASManager::kPauseMs);
    EXPECT_EQ(sim->AttemptCount(), 3);
    EXPECT_EQ(sim->LastCredentials(), "Sim alice s3cret");
    EXPECT_TRUE(mgr->IsConnected());
    EXPECT_TRUE(mgr->IsDialled());
    EXPECT_EQ(mgr->StatusText(), "On line to Sim");
    // Up: later callers get the link without a dial.
    EXPECT_EQ(Link().first, 0);
    EXPECT_EQ(sim->AttemptCount(), 3);
}

TEST_F(DiallerTest, EveryAttemptFailingReportsTheProfile) {
    for (int i = 0; i < 4; ++i) sim->QueueAttempt(Fails());
    mgr->m_nRetries = 2;
    Start();
    EXPECT_EQ(Link(), (std::pair<int, std::string>{CRASManager::kDialFailed, "Dialler could not connect to Sim"}));
    EXPECT_EQ(sim->AttemptCount(), 2);
    EXPECT_FALSE(mgr->IsConnected());
    EXPECT_EQ(mgr->StatusText(), "Off line");

    // A kick starts the same dial without waiting for it.
    mgr->KickDialler();
    EXPECT_TRUE(RunningApp::WaitFor([&] { return sim->AttemptCount() == 4; }));
    EXPECT_TRUE(StatusBecomes("Off line"));

    // With no retries nothing is dialled.
    mgr->m_nRetries = 0;
    const int before = sim->AttemptCount();
    EXPECT_EQ(Link().first, CRASManager::kDialFailed);
    EXPECT_EQ(sim->AttemptCount(), before);
}

TEST_F(DiallerTest, ConcurrentCallersShareOneDial) {
    sim->QueueAttempt(Connects(300));
    Start();
    std::vector<std::future<std::pair<int, std::string>>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [&] { return Link(); }));
    for (auto& r : results) EXPECT_EQ(r.get().first, 0);
    EXPECT_EQ(sim->AttemptCount(), 1);
}

TEST_F(DiallerTest, ProgressStatesAndNotConnectedWhileDialling) {
    Attempt a = Connects(600);
    a.progress = {{0, kStateOpenPort}, {150, kStateConnectDevice}, {300, kStateAuthenticate}, {450, 42}};
    a.deviceType = "isdn";
    a.deviceName = "ISDN1-1";
    sim->QueueAttempt(a);
    sim->SetOutsideLink(false);
    Start();
    std::set<std::string> seen;
    std::atomic<bool> stop{false};
    bool connectedWhileDialling = false;
    std::thread watch([&] {
        while (!stop) {
            const std::string s = mgr->StatusText();
            seen.insert(s);
            if (s != "On line to Sim" && s != "Off line" && mgr->IsConnected()) connectedWhileDialling = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(Link().first, 0);
    stop = true;
    watch.join();
    EXPECT_FALSE(connectedWhileDialling);
    for (const char* s : {"Dialling Sim", "Opening Port", "Connecting (ISDN) to ISDN1-1",
                          "Verifying username and password"})
        EXPECT_TRUE(seen.count(s)) << s;
    EXPECT_EQ(mgr->StatusText(), "On line to Sim");
}

TEST_F(DiallerTest, AttemptThatNeverConnectsIsHungUpAfterItsWait) {
    Attempt never;
    never.outcome = Attempt::kNeverEnds;
    sim->QueueAttempt(never);
    mgr->m_nAttemptWaitMs = 300;
    mgr->m_nRetries = 2;
    Start();
    EXPECT_EQ(Link().first, 0);   // the second, unscripted attempt connects
    EXPECT_EQ(sim->AttemptCount(), 2);
    EXPECT_EQ(sim->StopCount(), 1);
}

TEST_F(DiallerTest, AutoConnectAndExcludedSitesDecideWhetherToDial) {
    mgr->SetExcludedSites({"sample"});
    sim->QueueAttempt(Fails());
    mgr->m_nRetries = 1;
    Start();
    EXPECT_TRUE(mgr->IsExcludedSite("ftp.sample.org"));
    EXPECT_FALSE(mgr->IsExcludedSite("FTP.SAMPLE.ORG"));
    EXPECT_EQ(Link("ftp.sample.org").first, 0);
    EXPECT_EQ(sim->AttemptCount(), 0);
    EXPECT_EQ(Link("FTP.SAMPLE.ORG").first, CRASManager::kDialFailed);
    EXPECT_EQ(sim->AttemptCount(), 1);

    mgr->m_nAutoConnect = 0;
    EXPECT_EQ(Link().first, 0);
    EXPECT_EQ(sim->AttemptCount(), 1);
    // An explicit dial does not look at auto-connect.
    auto p = std::make_shared<std::promise<int>>();
    mgr->RequestDial([p](int code, const std::string&) { p->set_value(code); });
    EXPECT_EQ(p->get_future().get(), 0);
    EXPECT_EQ(sim->AttemptCount(), 2);
}

TEST_F(DiallerTest, ProfileMustNameAnEntry) {
    sim->SetEntries({"Sim", "-opt"});
    mgr->m_nRetries = 1;
    Start();
    for (const char* bad : {"Other", "-opt", "../Sim", ""}) {
        mgr->SetProfile(bad);
        EXPECT_EQ(Link().first, CRASManager::kDialFailed) << bad;
    }
    EXPECT_EQ(sim->AttemptCount(), 0);
}

TEST_F(DiallerTest, IdleHangUpOnlyForALinkItDialled) {
    mgr->m_nAutoDisconnect = 1;
    mgr->m_nDisconnectAfter = 5;
    Start();
    ASSERT_EQ(Link().first, 0);
    mgr->CheckIdleDisconnect();   // five minutes are not up
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim->StopCount(), 0);

    mgr->m_nDisconnectAfter = 0;
    mgr->ResetIdleTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mgr->CheckIdleDisconnect();
    EXPECT_TRUE(StatusBecomes("Disconnected from Sim"));
    EXPECT_EQ(sim->StopCount(), 1);
    EXPECT_TRUE(StatusBecomes("Off line"));
    EXPECT_FALSE(mgr->IsConnected());

    // A link brought up outside the gateway is on line but never idle-hung-up.
    sim->SetOutsideLink(true);
    EXPECT_TRUE(StatusBecomes("On line to Sim"));
    EXPECT_TRUE(mgr->IsConnected());
    EXPECT_FALSE(mgr->IsDialled());
    mgr->CheckIdleDisconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim->OtherHangUpCount(), 0);
    EXPECT_TRUE(sim->LinkUp());
    // An explicit hang-up takes it down.
    mgr->HangUp();
    EXPECT_TRUE(StatusBecomes("Disconnected from Sim"));
    EXPECT_EQ(sim->OtherHangUpCount(), 1);
}

TEST_F(DiallerTest, ShutdownHangsUpOnlyItsOwnLink) {
    Start();
    ASSERT_EQ(Link().first, 0);
    StopThread();
    EXPECT_EQ(sim->StopCount(), 1);
    EXPECT_EQ(Link().first, 0) << "connected flag still set: no dial needed";
}

TEST_F(DiallerTest, ShutdownLeavesAnOutsideLinkAndFailsWaiters) {
    Attempt never;
    never.outcome = Attempt::kNeverEnds;
    sim->QueueAttempt(never);
    Start();
    auto p = std::make_shared<std::promise<int>>();
    mgr->RequestDial([p](int code, const std::string&) { p->set_value(code); });
    ASSERT_TRUE(StatusBecomes("Dialling Sim"));
    sim->SetOutsideLink(true);
    StopThread();
    EXPECT_EQ(p->get_future().get(), CRASManager::kDialFailed);
    EXPECT_EQ(sim->OtherHangUpCount(), 0);
    EXPECT_EQ(sim->StopCount(), 1);   // the attempt under way is ended
}

TEST(DiallerPassword, ScrambleTable) {
    EXPECT_EQ(ScramblePassword("abc"), "cfe");
    EXPECT_EQ(ScramblePassword("cfe"), "abc");
    // Byte i equal to its mask scrambles to a zero byte.
    const std::string zeroing{'\x02', 'x', '\x06'};
    EXPECT_EQ(ScramblePassword(zeroing), std::string("\0|\0", 3));
    EXPECT_EQ(ScramblePassword(ScramblePassword(zeroing)), zeroing);
}

TEST(DiallerSettings, StoreRoundTrip) {
    TempDir dir;
    StoreText()
        .Text("Dialler", "Profile", "isp")
        .Number("Dialler", "DisconnectAfter", 0xFFFFFFFB)   // -5
        .Number("Dialler", "NumSites", 3)
        .Text("Dialler", "ConnectedSite0", "sample")
        .Text("Dialler", "ConnectedSite1", "")
        .Text("Dialler", "ConnectedSite2", "intranet")
        .Text("Dialler", "ConnectedSite3", "left.over")
        .Text("Dialler", "PppdPath", dir.File("no-pppd"))
        .WriteTo(dir.File("torvane.reg"));
    RunningApp app(dir.File("torvane.reg"));
    ASSERT_TRUE(app.Started());
    CRASManager* ras = app.App().Dialler();
    EXPECT_EQ(ras->StatusText(), "Not Installed");
    EXPECT_EQ(ras->m_nDisconnectAfter.load(), 0);
    EXPECT_EQ(ras->ExcludedSites(), (std::vector<std::string>{"sample", "intranet"}));

    // A password whose scrambled form has a zero byte reads back whole.
    const std::string password{'\x02', 'p', 'w'};
    app.OnMain([&] {
        ras->SetCredentials("bob", password);
        ras->m_bSavePassword = true;
        ras->SetExcludedSites({"one"});
        app.App().SaveSettings();
        ras->SetCredentials("", "");
        ras->LoadSettings();
    });
    EXPECT_EQ(ras->UserName(), "bob");
    EXPECT_EQ(ras->Password(), password);
    std::string stored;
    app.OnMain([&] { stored = app.App().ReadText("Dialler", "Password", "?"); });
    EXPECT_NE(stored, ScramblePassword(password));   // not a text: a binary value
    EXPECT_EQ(ras->ExcludedSites(), (std::vector<std::string>{"one"}));
    app.OnMain([&] { EXPECT_EQ(app.App().ReadNumber("Dialler", "NumSites", 9), 1u); });
}
