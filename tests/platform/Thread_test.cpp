// Thread objects: posting by identifier, ticks, the end of a thread in its three ways.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "TestSupport.h"
#include "core/SocketManager.h"

using tvtest::RunningApp;

namespace {

struct Probe {
    std::atomic<int> exits{0};
    std::atomic<int> deleted{0};
    std::atomic<int> ticks{0};
    std::atomic<uintptr_t> lastW{0};
    std::atomic<intptr_t> lastL{0};
};

class ProbeThread : public CSocketManager {
public:
    ProbeThread(Probe& p, bool start) : p_(p), start_(start) {}
    ~ProbeThread() override { ++p_.deleted; }
    bool InitInstance() override { return start_; }
    int ExitInstance() override {
        ++p_.exits;
        return 0;
    }
    void OnTick(uintptr_t w, intptr_t l) override {
        p_.lastW = w;
        p_.lastL = l;
        ++p_.ticks;
        if (w == 99) throw std::runtime_error("handler failure");
    }

private:
    Probe& p_;
    bool start_;
};

}  // namespace

TEST(Thread, TickReachesOnTickWithItsArgumentsAndQuitEndsOnce) {
    Probe p;
    auto* t = new ProbeThread(p, true);
    ASSERT_TRUE(t->CreateThread());
    const ThreadId id = t->GetThreadId();
    // Posted right after creation: the queue exists already.
    ASSERT_EQ(PostThreadMessage(id, WM_TICK, 7, -3), PostResult::Ok);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return p.ticks == 1; }));
    EXPECT_EQ(p.lastW, 7u);
    EXPECT_EQ(p.lastL, -3);
    ASSERT_EQ(PostThreadMessage(id, WM_QUIT, 0, 0), PostResult::Ok);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return p.deleted == 1; }));
    EXPECT_EQ(p.exits, 1);
    // The identifier is never handed out again: posting now fails recognisably.
    EXPECT_EQ(PostThreadMessage(id, WM_TICK, 0, 0), PostResult::NoSuchThread);
}

TEST(Thread, FailedStartRunsExitInstanceAndNoLoop) {
    Probe p;
    auto* t = new ProbeThread(p, false);
    const ThreadId id = t->GetThreadId();
    ASSERT_TRUE(t->CreateThread());
    ASSERT_TRUE(RunningApp::WaitFor([&] { return p.deleted == 1; }));
    EXPECT_EQ(p.exits, 1);
    EXPECT_EQ(p.ticks, 0);
    EXPECT_EQ(PostThreadMessage(id, WM_TICK, 0, 0), PostResult::NoSuchThread);
}

TEST(Thread, ExceptionInHandlerEndsOnlyThatThread) {
    Probe a, b;
    auto* ta = new ProbeThread(a, true);
    auto* tb = new ProbeThread(b, true);
    ASSERT_TRUE(ta->CreateThread());
    ASSERT_TRUE(tb->CreateThread());
    const ThreadId idb = tb->GetThreadId();
    PostThreadMessage(ta->GetThreadId(), WM_TICK, 99, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return a.deleted == 1; }));
    EXPECT_EQ(a.exits, 1);
    // The other thread still answers.
    PostThreadMessage(idb, WM_TICK, 1, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return b.ticks == 1; }));
    EXPECT_EQ(b.deleted, 0);
    PostThreadMessage(idb, WM_QUIT, 0, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return b.deleted == 1; }));
}

TEST(Thread, DeadlineFollowsTimeout) {
    Probe p;
    ProbeThread t(p, true);
    t.m_bAutoDelete = false;
    const uint32_t before = GetTickCount32();
    t.SetTimeout(1, 60);
    const uint32_t after = GetTickCount32();
    EXPECT_GE(t.Deadline() - before, 60000u);
    EXPECT_LE(t.Deadline() - after, 60000u);
}
