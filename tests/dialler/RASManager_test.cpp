// The dial-on-demand manager against the simulated backend.

#include "dialler/RASManager.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "TestSupport.h"
#include "platform/LogTestSupport.h"
#include "dialler/SimDialBackend.h"

using namespace tvtest;

namespace {

using Attempt = CSimDialBackend::Attempt;

// Leaves outcome at kFails after delayMs (0 by default, so it fails at once) with a modem error
// text, which the manager turns into a retry after its pause.
Attempt Fails(int delayMs = 0) {
    Attempt a;
    a.delayMs = delayMs;
    a.outcome = Attempt::kFails;
    a.errorText = "The modem hung up";
    return a;
}

// Keeps every field but the delay at its default; the tests below treat such an attempt as one
// that connects once delayMs has passed.
Attempt Connects(int delayMs) {
    Attempt a;
    a.delayMs = delayMs;
    return a;
}

// Each test gets a fresh manager wired to one simulated backend through the static factory, and a
// raw pointer to that backend so the test can script and inspect it after the manager owns it.
class DiallerTest : public ::testing::Test {
protected:
    // Not owned here: ownership passes to the manager through the factory, so the pointer is only
    // good while the manager keeps the backend.
    CSimDialBackend* m_pSim = nullptr;
    CRASManager* m_pMgr = nullptr;
    // True only after Start got through both steps, so TearDown posts WM_QUIT only when a worker
    // thread exists.
    bool m_bStarted = false;

    void SetUp() override {
        auto backend = std::make_unique<CSimDialBackend>();
        m_pSim = backend.get();
        // std::function needs a copyable callable, and a lambda holding a unique_ptr is move-only,
        // so the pointer sits behind a shared_ptr; the first call moves the backend out and any
        // later call gets an empty pointer.
        auto shared = std::make_shared<std::unique_ptr<CSimDialBackend>>(std::move(backend));
        CRASManager::SetBackendFactory([shared]() -> std::unique_ptr<CDialBackend> { return std::move(*shared); });
        m_pMgr = new CRASManager();
        m_pMgr->SetProfile("Sim");
        m_pMgr->SetCredentials("alice", "s3cret");
        // Auto-connect on by default so RequestLink dials;
        // AutoConnectAndExcludedSitesDecideWhetherToDial shows that 0 makes it answer without a
        // dial.
        m_pMgr->m_nAutoConnect = 1;
    }
    // An ASSERT inside a void helper returns only from the helper, so on failure m_bStarted stays
    // false and the test body carries on without a thread.
    void Start() {
        ASSERT_TRUE(m_pMgr->LoadRAS());
        ASSERT_TRUE(m_pMgr->CreateThread());
        m_bStarted = true;
    }
    // The thread is stopped before the manager is deleted so it never runs on freed memory, and
    // the factory is cleared so no later test gets this fixture's lambda.
    void TearDown() override {
        StopThread();
        delete m_pMgr;
        CRASManager::SetBackendFactory(nullptr);
    }
    // Clearing the flag first makes a second call, from TearDown after a test already called it,
    // do nothing.
    void StopThread() {
        if (!m_bStarted) return;
        m_bStarted = false;
        PostThreadMessage(m_pMgr->GetThreadId(), WM_QUIT, 0, 0);
        ASSERT_TRUE(WaitForThreadsToEnd(5000));
    }
    // RequestLink's result, waited for.
    std::pair<int, std::string> Link(const std::string& host = "www.example.org", int ms = 10000) {
        // The promise is shared with the callback because the manager may answer after a timeout
        // has already returned; set_value then still lands on a live promise.
        auto p = std::make_shared<std::promise<std::pair<int, std::string>>>();
        auto f = p->get_future();
        m_pMgr->RequestLink(host, [p](int code, const std::string& text) { p->set_value({code, text}); });
        // A missing answer is reported as code -1, a value no test expects, so it fails the
        // comparison instead of hanging.
        if (f.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return {-1, "no answer"};
        return f.get();
    }
    bool StatusBecomes(const std::string& text, int ms = 3000) {
        return RunningApp::WaitFor([&] { return m_pMgr->StatusText() == text; }, ms);
    }
};

}  // namespace

// With an unusable backend LoadRAS fails and every request answers at once with code 0 and no
// text, meaning go ahead without a dial.
TEST_F(DiallerTest, WithoutBackendNothingDials) {
    m_pSim->SetAvailable(false);
    EXPECT_FALSE(m_pMgr->LoadRAS());
    // LoadRAS rejected the backend and did not keep it, so the pointer would dangle.
    m_pSim = nullptr;   // an unusable backend is not kept
    EXPECT_EQ(m_pMgr->StatusText(), "Not Installed");
    EXPECT_FALSE(m_pMgr->AutoConnect());
    EXPECT_EQ(Link(), (std::pair<int, std::string>{0, ""}));
    EXPECT_NO_THROW(m_pMgr->KickDialler());
    EXPECT_FALSE(m_pMgr->IsConnected());
}

// Two scripted failures, then the queue is empty and the third attempt connects; one pause follows
// each failure, so at least 2 × kPauseMs pass.
TEST_F(DiallerTest, RetriesAfterFailuresWithPauseAndSucceeds) {
    m_pSim->QueueAttempt(Fails());
    m_pSim->QueueAttempt(Fails());
    Start();
    EXPECT_EQ(m_pMgr->StatusText(), "Off line");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Link().first, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 2 * CRASManager::kPauseMs);
    EXPECT_EQ(m_pSim->AttemptCount(), 3);
    // The backend sees profile, user name and password, joined by spaces.
    EXPECT_EQ(m_pSim->LastCredentials(), "Sim alice s3cret");
    EXPECT_TRUE(m_pMgr->IsConnected());
    EXPECT_TRUE(m_pMgr->IsDialled());
    EXPECT_EQ(m_pMgr->StatusText(), "On line to Sim");
    // Up: later callers get the link without a dial.
    EXPECT_EQ(Link().first, 0);
    EXPECT_EQ(m_pSim->AttemptCount(), 3);
}

// Retries counts attempts per dial: with 2 only the first two of four failures are used, and the
// kick uses the other two, bringing the count to 4.
TEST_F(DiallerTest, EveryAttemptFailingReportsTheProfile) {
    for (int i = 0; i < 4; ++i) m_pSim->QueueAttempt(Fails());
    m_pMgr->m_nRetries = 2;
    Start();
    EXPECT_EQ(Link(), (std::pair<int, std::string>{CRASManager::kDialFailed, "Dialler could not connect to Sim"}));
    EXPECT_EQ(m_pSim->AttemptCount(), 2);
    EXPECT_FALSE(m_pMgr->IsConnected());
    EXPECT_EQ(m_pMgr->StatusText(), "Off line");

    // A kick starts the same dial without waiting for it.
    m_pMgr->KickDialler();
    EXPECT_TRUE(RunningApp::WaitFor([&] { return m_pSim->AttemptCount() == 4; }));
    EXPECT_TRUE(StatusBecomes("Off line"));

    // With no retries nothing is dialled.
    m_pMgr->m_nRetries = 0;
    const int before = m_pSim->AttemptCount();
    // Zero attempts allowed means the dial fails at once with kDialFailed.
    EXPECT_EQ(Link().first, CRASManager::kDialFailed);
    EXPECT_EQ(m_pSim->AttemptCount(), before);
}

// Eight callers arrive while one 300 ms attempt is under way; all wait on that dial and get 0, and
// the backend sees one attempt.
TEST_F(DiallerTest, ConcurrentCallersShareOneDial) {
    m_pSim->QueueAttempt(Connects(300));
    Start();
    std::vector<std::future<std::pair<int, std::string>>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [&] { return Link(); }));
    for (auto& r : results) EXPECT_EQ(r.get().first, 0);
    EXPECT_EQ(m_pSim->AttemptCount(), 1);
}

TEST_F(DiallerTest, ProgressStatesAndNotConnectedWhileDialling) {
    Attempt a = Connects(600);
    // Each progress entry pairs a time in milliseconds into the attempt with a state the backend
    // reports.
    a.progress = {{0, kStateOpenPort}, {150, kStateConnectDevice}, {300, kStateAuthenticate}, {450, 42}};
    a.deviceType = "isdn";
    a.deviceName = "ISDN1-1";
    m_pSim->QueueAttempt(a);
    m_pSim->SetOutsideLink(false);
    // Every status change leaves a log line, so none is missed however busy the machine.
    LogCapture log;
    Start();
    std::atomic<bool> stop{false};
    bool connectedWhileDialling = false;
    // Polls every 5 ms: whenever the status shows an in-between dialling text, IsConnected must be
    // false.
    std::thread watch([&] {
        while (!stop) {
            const std::string s = m_pMgr->StatusText();
            if (s != "On line to Sim" && s != "Off line" && m_pMgr->IsConnected()) connectedWhileDialling = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(Link().first, 0);
    stop = true;
    watch.join();
    EXPECT_FALSE(connectedWhileDialling);
    // The final status may be logged after Link returns, so the check waits for that line before
    // reading the set of statuses seen.
    ASSERT_TRUE(log.WaitFor("dial", {{"status", "On line to Sim"}})) << log.Text();
    std::set<std::string> seen;
    for (auto& line : log.Find("dial")) seen.insert(line["status"]);
    for (const char* s : {"Dialling Sim", "Opening Port", "Connecting (ISDN) to ISDN1-1",
                          "Verifying username and password"})
        EXPECT_TRUE(seen.count(s)) << s << "\n" << log.Text();
    EXPECT_EQ(m_pMgr->StatusText(), "On line to Sim");
}

// The first attempt never ends, so after m_nAttemptWaitMs (300 ms) the manager stops it (one stop)
// and uses its second and last attempt.
TEST_F(DiallerTest, AttemptThatNeverConnectsIsHungUpAfterItsWait) {
    Attempt never;
    never.outcome = Attempt::kNeverEnds;
    m_pSim->QueueAttempt(never);
    m_pMgr->m_nAttemptWaitMs = 300;
    m_pMgr->m_nRetries = 2;
    Start();
    EXPECT_EQ(Link().first, 0);   // the second, unscripted attempt connects
    EXPECT_EQ(m_pSim->AttemptCount(), 2);
    EXPECT_EQ(m_pSim->StopCount(), 1);
}

// The excluded site matches as a part of the host and is case-sensitive: ftp.sample.org is
// answered with 0 and no dial, while the upper-case name dials its one allowed attempt and fails.
TEST_F(DiallerTest, AutoConnectAndExcludedSitesDecideWhetherToDial) {
    m_pMgr->SetExcludedSites({"sample"});
    m_pSim->QueueAttempt(Fails());
    m_pMgr->m_nRetries = 1;
    Start();
    EXPECT_TRUE(m_pMgr->IsExcludedSite("ftp.sample.org"));
    EXPECT_FALSE(m_pMgr->IsExcludedSite("FTP.SAMPLE.ORG"));
    EXPECT_EQ(Link("ftp.sample.org").first, 0);
    EXPECT_EQ(m_pSim->AttemptCount(), 0);
    EXPECT_EQ(Link("FTP.SAMPLE.ORG").first, CRASManager::kDialFailed);
    EXPECT_EQ(m_pSim->AttemptCount(), 1);

    m_pMgr->m_nAutoConnect = 0;
    EXPECT_EQ(Link().first, 0);
    EXPECT_EQ(m_pSim->AttemptCount(), 1);
    // An explicit dial does not look at auto-connect.
    auto p = std::make_shared<std::promise<int>>();
    m_pMgr->RequestDial([p](int code, const std::string&) { p->set_value(code); });
    EXPECT_EQ(p->get_future().get(), 0);
    EXPECT_EQ(m_pSim->AttemptCount(), 2);
}

// A profile must be one of the backend's entries and also a valid name: "-opt" is listed yet
// refused, and "" or a path never reaches the backend.
TEST_F(DiallerTest, ProfileMustNameAnEntry) {
    m_pSim->SetEntries({"Sim", "-opt"});
    m_pMgr->m_nRetries = 1;
    Start();
    for (const char* bad : {"Other", "-opt", "../Sim", ""}) {
        m_pMgr->SetProfile(bad);
        EXPECT_EQ(Link().first, CRASManager::kDialFailed) << bad;
    }
    EXPECT_EQ(m_pSim->AttemptCount(), 0);
}

// The idle check hangs up only a link this manager dialled; with DisconnectAfter 0 the 5 ms sleep
// after resetting the timer is enough to count as idle.
TEST_F(DiallerTest, IdleHangUpOnlyForALinkItDialled) {
    m_pMgr->m_nAutoDisconnect = 1;
    m_pMgr->m_nDisconnectAfter = 5;
    Start();
    ASSERT_EQ(Link().first, 0);
    m_pMgr->CheckIdleDisconnect();   // five minutes are not up
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_pSim->StopCount(), 0);

    m_pMgr->m_nDisconnectAfter = 0;
    m_pMgr->ResetIdleTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_pMgr->CheckIdleDisconnect();
    EXPECT_TRUE(StatusBecomes("Disconnected from Sim"));
    EXPECT_EQ(m_pSim->StopCount(), 1);
    EXPECT_TRUE(StatusBecomes("Off line"));
    EXPECT_FALSE(m_pMgr->IsConnected());

    // A link brought up outside the gateway is on line but never idle-hung-up.
    m_pSim->SetOutsideLink(true);
    // An outside link is seen as on line but not dialled, so CheckIdleDisconnect leaves it up and
    // only the explicit HangUp takes it down.
    EXPECT_TRUE(StatusBecomes("On line to Sim"));
    EXPECT_TRUE(m_pMgr->IsConnected());
    EXPECT_FALSE(m_pMgr->IsDialled());
    m_pMgr->CheckIdleDisconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_pSim->OtherHangUpCount(), 0);
    EXPECT_TRUE(m_pSim->LinkUp());
    // An explicit hang-up takes it down.
    m_pMgr->HangUp();
    EXPECT_TRUE(StatusBecomes("Disconnected from Sim"));
    EXPECT_EQ(m_pSim->OtherHangUpCount(), 1);
}

// Stopping the thread hangs up the dialled link (one stop) but leaves the connected flag set, so a
// later Link still answers 0 without dialling.
TEST_F(DiallerTest, ShutdownHangsUpOnlyItsOwnLink) {
    Start();
    ASSERT_EQ(Link().first, 0);
    StopThread();
    EXPECT_EQ(m_pSim->StopCount(), 1);
    EXPECT_EQ(Link().first, 0) << "connected flag still set: no dial needed";
}

// A link that comes up from outside during a dial is left alone at shutdown: only the attempt
// under way is stopped and the waiting caller gets kDialFailed.
TEST_F(DiallerTest, ShutdownLeavesAnOutsideLinkAndFailsWaiters) {
    Attempt never;
    never.outcome = Attempt::kNeverEnds;
    m_pSim->QueueAttempt(never);
    Start();
    auto p = std::make_shared<std::promise<int>>();
    m_pMgr->RequestDial([p](int code, const std::string&) { p->set_value(code); });
    ASSERT_TRUE(StatusBecomes("Dialling Sim"));
    m_pSim->SetOutsideLink(true);
    StopThread();
    EXPECT_EQ(p->get_future().get(), CRASManager::kDialFailed);
    EXPECT_EQ(m_pSim->OtherHangUpCount(), 0);
    EXPECT_EQ(m_pSim->StopCount(), 1);   // the attempt under way is ended
}

// Scrambling is its own inverse, as the abc/cfe pair shows, and keeps the length even when bytes
// become zero.
TEST(DiallerPassword, ScrambleTable) {
    EXPECT_EQ(ScramblePassword("abc"), "cfe");
    EXPECT_EQ(ScramblePassword("cfe"), "abc");
    // Byte i equal to its mask scrambles to a zero byte.
    const std::string zeroing{'\x02', 'x', '\x06'};
    EXPECT_EQ(ScramblePassword(zeroing), std::string("\0|\0", 3));
    EXPECT_EQ(ScramblePassword(ScramblePassword(zeroing)), zeroing);
}

// DisconnectAfter stored as 0xFFFFFFFB reads back as 0; NumSites 3 reads only sites 0 to 2, drops
// the empty one and ignores site 3; the missing pppd path gives "Not Installed".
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
    // Credentials are cleared between saving and loading so the values read back can only have
    // come from the store.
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
    // The password is stored as a binary value, so reading it as text does not return the
    // scrambled string.
    EXPECT_NE(stored, ScramblePassword(password));   // not a text: a binary value
    EXPECT_EQ(ras->ExcludedSites(), (std::vector<std::string>{"one"}));
    // Saving rewrites NumSites to the one site now set.
    app.OnMain([&] { EXPECT_EQ(app.App().ReadNumber("Dialler", "NumSites", 9), 1u); });
}
