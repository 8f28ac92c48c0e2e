// Sessions and users: registration, kills, tick pacing, ended threads.

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/Session.h"
#include "manager/SessionManager.h"

using tvtest::RunningApp;

namespace {

// A session that registers nothing by itself; the test drives the manager.
class IdleSession : public CSession {
public:
    IdleSession(std::string client, std::atomic<int>& ended) : m_nEnded(ended) { m_strClientAddress = std::move(client); }
    ~IdleSession() override { ++m_nEnded; }
    bool InitInstance() override { return true; }
    // Holds the thread's end while the test still uses the object.
    int ExitInstance() override {
        while (!m_bReleased) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    void OnTick(uintptr_t, intptr_t) override { ++m_nTicks; }
    std::atomic<int> m_nTicks{0};
    std::atomic<bool> m_bReleased{true};

private:
    std::atomic<int>& m_nEnded;
};

}  // namespace

TEST(SessionManager, UsersCountSessionsPerAddress) {
    CSessionManager sm;
    std::atomic<int> ended{0};
    auto* a = new IdleSession("192.168.0.5", ended);
    auto* b = new IdleSession("192.168.0.5", ended);
    auto* c = new IdleSession("192.168.0.7", ended);
    for (auto* s : {a, b, c}) ASSERT_TRUE(s->CreateThread());
    for (auto* s : {a, b, c}) sm.AddSession(s);
    sm.AddSession(a);  // a second registration changes nothing
    EXPECT_EQ(sm.SessionCount(), 3u);
    auto lines = sm.UserLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "User on 192.168.0.5 has 2 open sessions");
    EXPECT_EQ(lines[1], "User on 192.168.0.7 has 1 open session");

    a->m_bReleased = false;
    sm.KillSession(a);
    sm.KillSession(a);  // killed once only
    EXPECT_EQ(sm.UserCounts()["192.168.0.5"], 1u);
    a->m_bReleased = true;
    ASSERT_TRUE(RunningApp::WaitFor([&] { return ended == 1; }));
    sm.KillAllSessions();
    ASSERT_TRUE(RunningApp::WaitFor([&] { return ended == 3; }));
    EXPECT_EQ(sm.SessionCount(), 0u);
}

TEST(SessionManager, TickPacingAndEndedThreads) {
    CSessionManager sm;
    std::atomic<int> ended{0};
    auto* s = new IdleSession("10.0.0.1", ended);
    ASSERT_TRUE(s->CreateThread());
    sm.AddSession(s);
    // Without acknowledgement the session gets one tick, however often the timer runs.
    for (int i = 0; i < 5; ++i) sm.TickSessions();
    ASSERT_TRUE(RunningApp::WaitFor([&] { return s->m_nTicks >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s->m_nTicks, 1);
    sm.AcknowledgeTick(s->GetThreadId());
    sm.TickSessions();
    ASSERT_TRUE(RunningApp::WaitFor([&] { return s->m_nTicks == 2; }));

    // The thread ends without unregistering: the next tick drops its entry, the user keeps
    // its count.
    sm.AcknowledgeTick(s->GetThreadId());
    PostThreadMessage(s->GetThreadId(), WM_QUIT, 0, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return ended == 1; }));
    sm.TickSessions();
    EXPECT_EQ(sm.SessionCount(), 0u);
    EXPECT_EQ(sm.UserCounts()["10.0.0.1"], 1u);
}

TEST(SessionCap, OneClientBeyondItsCapIsClosedAtOnceWhileOthersAreServed) {
    using namespace tvtest;
    TempDir dir;
    const unsigned port = FreePort();
    StoreText()
        .Number("Settings", "MaxSessionsPerClient", 50)
        .Number("Settings", "NumPorts", 1)
        .Text("Port0", "PortType", "CTelnetPort")
        .Number("Port0", "PortNumber", port)
        .Number("Port0", "IsListening", 1)
        .WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    std::vector<Client> held;
    for (int i = 0; i < 50; ++i) {
        held.emplace_back(port);
        ASSERT_EQ(held.back().RecvUntil("Torvane>"), "Torvane>") << i;
    }
    Client over(port);
    EXPECT_EQ(over.RecvAll(3000), "");
    EXPECT_TRUE(over.ClosedWithin(0));
    Client other(port, "127.0.0.2");
    EXPECT_EQ(other.RecvUntil("Torvane>"), "Torvane>");
    EXPECT_EQ(app.Manager().UserCounts()["127.0.0.1"], 50u);
    EXPECT_EQ(app.Manager().UserRefusals()["127.0.0.1"], 1u);
    // Once one of its sessions has gone, the client is served again.
    held.pop_back();
    ASSERT_TRUE(RunningApp::WaitFor([&] { return app.Manager().UserCounts()["127.0.0.1"] == 49u; }));
    Client again(port);
    EXPECT_EQ(again.RecvUntil("Torvane>"), "Torvane>");
}
