// Thread objects: posting by identifier, ticks, the end of a thread in its three ways.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "TestSupport.h"
#include "core/SocketManager.h"

using tvtest::RunningApp;

namespace {

// Atomics because the probe thread writes these counters while the test thread polls them through
// WaitFor.
struct Probe {
    std::atomic<int> exits{0};
    std::atomic<int> deleted{0};
    std::atomic<int> ticks{0};
    std::atomic<uintptr_t> lastW{0};
    std::atomic<intptr_t> lastL{0};
};

class ProbeThread : public CSocketManager {
public:
    ProbeThread(Probe& p, bool start) : m_probe(p), m_bStart(start) {}
    // Counting destruction lets the tests see that the thread object deleted itself after it
    // ended.
    ~ProbeThread() override { ++m_probe.deleted; }
    // Passing false for start makes InitInstance fail, which FailedStartRunsExitInstanceAndNoLoop
    // uses to check that no message loop runs.
    bool InitInstance() override { return m_bStart; }
    int ExitInstance() override {
        ++m_probe.exits;
        return 0;
    }
    // Each WM_TICK lands here with the posted arguments; the tick is counted before the throw, so
    // the failing tick still shows in ticks.
    void OnTick(uintptr_t w, intptr_t l) override {
        m_probe.lastW = w;
        m_probe.lastL = l;
        ++m_probe.ticks;
        // 99 is the value ExceptionInHandlerEndsOnlyThatThread posts to make the handler fail.
        if (w == 99) throw std::runtime_error("handler failure");
    }

private:
    Probe& m_probe;
    bool m_bStart;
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
    // 7 and -3 come back unchanged, so the sign of the second argument survives the post.
    EXPECT_EQ(p.lastW, 7u);
    EXPECT_EQ(p.lastL, -3);
    ASSERT_EQ(PostThreadMessage(id, WM_QUIT, 0, 0), PostResult::Ok);
    // Waiting for deletion rather than for exits, because deletion comes after ExitInstance; exits
    // equal to 1 then shows WM_QUIT ended the thread once.
    ASSERT_TRUE(RunningApp::WaitFor([&] { return p.deleted == 1; }));
    EXPECT_EQ(p.exits, 1);
    // The identifier is never handed out again: posting now fails recognisably.
    EXPECT_EQ(PostThreadMessage(id, WM_TICK, 0, 0), PostResult::NoSuchThread);
}

TEST(Thread, FailedStartRunsExitInstanceAndNoLoop) {
    Probe p;
    auto* t = new ProbeThread(p, false);
    // The identifier is read before CreateThread and is still rejected once the failed start has
    // deleted the object.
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
    // 99 makes ta's OnTick throw, while tb keeps running.
    PostThreadMessage(ta->GetThreadId(), WM_TICK, 99, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return a.deleted == 1; }));
    EXPECT_EQ(a.exits, 1);
    // The other thread still answers.
    PostThreadMessage(idb, WM_TICK, 1, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return b.ticks == 1; }));
    // b not deleted shows the exception in a did not take b down.
    EXPECT_EQ(b.deleted, 0);
    PostThreadMessage(idb, WM_QUIT, 0, 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return b.deleted == 1; }));
}

TEST(Thread, DeadlineFollowsTimeout) {
    Probe p;
    ProbeThread t(p, true);
    // The object lives on the stack and no thread is created, so auto-deletion must be off; only
    // SetTimeout and Deadline are exercised.
    t.m_bAutoDelete = false;
    const uint32_t before = GetTickCount32();
    t.SetTimeout(1, 60);
    const uint32_t after = GetTickCount32();
    // Bracketing with readings taken before and after puts Deadline at the current tick plus 60000
    // ms, e.g. before 1000 and after 1005 allow 61000 to 61005; unsigned subtraction keeps this
    // true across a wrap of the 32-bit tick count.
    EXPECT_GE(t.Deadline() - before, 60000u);
    EXPECT_LE(t.Deadline() - after, 60000u);
}

namespace {

// A poller that records what the loop asks of it and reports what the test scripts.
class FakePoller : public CPoller {
public:
    // op is 'A', 'M' or 'R' for Add, Modify and Remove, so the test can check the order the loop
    // called them in.
    struct Call {
        char op;
        int fd;
        uint32_t events;
    };
    std::vector<Call> m_calls;
    std::vector<PollEvent> m_next;
    // The latest token per descriptor, so the test can script events carrying exactly the token
    // the loop registered.
    std::map<int, uint64_t> m_tokens;

    int Add(int fd, uint32_t events, uint64_t token) override {
        m_calls.push_back({'A', fd, events});
        m_tokens[fd] = token;
        return 0;
    }
    int Modify(int fd, uint32_t events, uint64_t token) override {
        m_calls.push_back({'M', fd, events});
        m_tokens[fd] = token;
        return 0;
    }
    int Remove(int fd) override {
        m_calls.push_back({'R', fd, 0});
        return 0;
    }
    // Scripted events are returned once and then cleared, so later RunOnce calls see an empty
    // batch; the timeout is ignored.
    int Wait(PollEvent* out, int max, int) override {
        int n = 0;
        for (; n < max && n < static_cast<int>(m_next.size()); ++n) out[n] = m_next[static_cast<size_t>(n)];
        m_next.clear();
        return n;
    }
};

struct Recorder : CLoopHandler {
    std::vector<uint32_t> seen;
    void OnLoopEvent(uint32_t events) override { seen.push_back(events); }
};

}  // namespace

TEST(EventLoop, WatchesInItsOwnBitsAndDropsEventsOfHandlersThatWent) {
    auto owned = std::make_unique<FakePoller>();
    FakePoller& poller = *owned;
    CEventLoop loop(std::move(owned));
    // The loop's constructor already registered its own descriptors; clearing makes index 0 the
    // test's first Watch.
    poller.m_calls.clear();  // the loop's own wake and timer descriptors

    Recorder a, b;
    uint64_t ta = 0, tb = 0;
    bool posted = false;
    loop.Post([&] {
        EXPECT_EQ(loop.Watch(100, &a, kLoopRead | kLoopPeerClosed, ta), 0);
        // Watching an already watched descriptor with a new mask must become a Modify, not a
        // second Add.
        EXPECT_EQ(loop.Watch(100, &a, kLoopRead | kLoopWrite, ta), 0);
        EXPECT_EQ(loop.Watch(101, &b, kLoopRead, tb), 0);
        posted = true;
    });
    // RunOnce runs the posted task, so the Watch calls happen on the loop's side.
    loop.RunOnce(0);
    ASSERT_TRUE(posted);
    ASSERT_EQ(poller.m_calls.size(), 3u);
    EXPECT_EQ(poller.m_calls[0].op, 'A');
    EXPECT_EQ(poller.m_calls[0].events, kLoopRead | kLoopPeerClosed);
    EXPECT_EQ(poller.m_calls[1].op, 'M');
    EXPECT_EQ(poller.m_calls[2].fd, 101);

    // b goes while an event for it is already in the batch: a's event arrives, b's not.
    const uint64_t staleB = poller.m_tokens[101];
    loop.Post([&] { loop.Unwatch(101, tb); });
    loop.RunOnce(0);
    EXPECT_EQ(poller.m_calls.back().op, 'R');
    // One batch holds a's event and an event under b's old token; the loop must drop the latter
    // since b is no longer watched.
    poller.m_next = {{kLoopRead | kLoopHangUp, poller.m_tokens[100]}, {kLoopRead, staleB}};
    loop.RunOnce(0);
    EXPECT_EQ(a.seen, std::vector<uint32_t>{kLoopRead | kLoopHangUp});
    EXPECT_TRUE(b.seen.empty());
}

namespace {
// A strand that stays up until told; records the loop thread it runs on.
class Parked : public CWinThread {
public:
    bool InitInstance() override {
        // Records which loop runs this strand; stored atomically because the test thread reads it.
        m_pLoop = CEventLoop::Current();
        return true;
    }
    std::atomic<CEventLoop*> m_pLoop{nullptr};
};
}  // namespace

TEST(EventLoop, ALoopThreadNeverWaitsForAnotherLoopAndStrandsStayOnTheirLoop) {
    if (LoopThreadCount() < 2) GTEST_SKIP() << "needs two loop threads";
    // Two strands on two different loop threads.
    std::vector<Parked*> parked;
    // Eight strands make it likely that at least two loops are used; ASSERT_NE fails otherwise.
    for (int i = 0; i < 8; ++i) {
        auto* p = new Parked();
        ASSERT_TRUE(p->CreateThread());
        parked.push_back(p);
    }
    ASSERT_TRUE(RunningApp::WaitFor([&] {
        for (auto* p : parked)
            if (!p->m_pLoop) return false;
        return true;
    }));
    Parked* first = parked[0];
    Parked* other = nullptr;
    for (auto* p : parked)
        if (p->m_pLoop != first->m_pLoop) other = p;
    ASSERT_NE(other, nullptr);

    std::atomic<int> refused{-1}, sameLoop{-1}, childLoopSame{-1};
    const ThreadId otherId = other->GetThreadId();
    PostTask(first->GetThreadId(), [&] {
        bool ran = false;
        // refused becomes 1 only when RunOnThread returned false and the task never ran, i.e. a
        // loop thread was not allowed to wait on another loop.
        refused = RunOnThread(otherId, [&] { ran = true; }) || ran ? 0 : 1;
        // A strand made on a loop thread stays on that loop.
        auto* child = new Parked();
        child->CreateThread();
        // The child's task compares the loop it actually runs on with the loop of first, the one
        // that created it.
        PostTask(child->GetThreadId(), [&, child] {
            childLoopSame = CEventLoop::Current() == first->m_pLoop.load() ? 1 : 0;
            PostThreadMessage(child->GetThreadId(), WM_QUIT, 0, 0);
        });
        sameLoop = 1;
    });
    // All three start at -1, so the wait ends only after every one was set.
    ASSERT_TRUE(RunningApp::WaitFor([&] { return refused >= 0 && sameLoop >= 0 && childLoopSame >= 0; }));
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(childLoopSame, 1);
    // From a thread that is no loop, waiting is fine.
    bool ran = false;
    // The test thread runs no loop, so here RunOnThread is expected to wait and run the task.
    EXPECT_TRUE(RunOnThread(otherId, [&] { ran = true; }));
    EXPECT_TRUE(ran);
    for (auto* p : parked) PostThreadMessage(p->GetThreadId(), WM_QUIT, 0, 0);
}
