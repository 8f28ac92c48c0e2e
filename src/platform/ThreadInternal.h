#pragma once
// What the strand registry, the loop, its timers and the pool share inside the platform
// layer. Nothing outside src/platform includes this.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/Thread.h"
#include "platform/ThreadSafety.h"

namespace strands {

// Internal message numbers: the first message of every strand, and a task posted
// without waiting (lParam owns a std::function).
constexpr unsigned kStartMsg = 0x7FFD;
constexpr unsigned kAsyncTask = 0x7FFE;

// A message that will never be handled must not leave a waiting poster behind or leak
// its task.
void DropMessage(const ThreadMessage& m);

// Removes the strand from the registry (posts to it fail from then on).
void Unregister(ThreadId id, const CWinThread::Strand* only = nullptr);

// Counts of strands started with CreateThread.
void CountStarted();
void CountEnded();

uint64_t NowMs();
[[noreturn]] void Fatal(const char* what);

// The loop and strand whose handler runs on this thread.
extern thread_local CEventLoop* t_loop;
extern thread_local CWinThread::Strand* t_strand;

// Makes s the running strand for the scope, restoring the previous one after.
class CurrentStrand {
public:
    explicit CurrentStrand(CWinThread::Strand* s) : m_pSaved(t_strand) { t_strand = s; }
    ~CurrentStrand() { t_strand = m_pSaved; }
    CurrentStrand(const CurrentStrand&) = delete;
    CurrentStrand& operator=(const CurrentStrand&) = delete;

private:
    CWinThread::Strand* m_pSaved;
};

// The pool loop with the fewest strands.
CEventLoop* LeastLoaded();

}  // namespace strands

struct CWinThread::Strand {
    ThreadId id = 0;
    // Set on construction; cleared on the loop thread as the strand ends.
    CWinThread* obj = nullptr;

    // Shared with posters.
    tv::Mutex lock;
    std::vector<ThreadMessage> queue GUARDED_BY(lock);
    bool open GUARDED_BY(lock) = true;
    bool scheduled GUARDED_BY(lock) = false;
    CEventLoop* loop GUARDED_BY(lock) = nullptr;

    // Used on the loop thread only.
    bool counted = false;
    bool ended = false;
    int exitCode = 0;
    int nextTimer = 0;
    std::vector<int> timers;   // live timer ids
};

struct CEventLoop::Impl {
    Impl(CEventLoop* owner, std::unique_ptr<CPoller> p) : self(owner), poller(std::move(p)) {}

    using Strand = CWinThread::Strand;

    CEventLoop* self;
    std::unique_ptr<CPoller> poller;
    int wakeFd = -1;
    int timerFd = -1;
    // One of the pool's loop threads (not a loop of RunHere).
    bool pooled = false;

    // Strands with messages waiting, and the loop's own posted calls, filled by posters.
    tv::Mutex readyLock;
    std::vector<std::shared_ptr<Strand>> ready GUARDED_BY(readyLock);
    std::vector<std::function<void()>> posted GUARDED_BY(readyLock);

    // Everything below is used on the loop thread only.
    // Spare lists for DrainReady, with the room of earlier rounds.
    std::vector<std::shared_ptr<Strand>> spareBatch;
    std::vector<ThreadMessage> spareMessages;
    struct Slot {
        CLoopHandler* handler = nullptr;
        uint32_t generation = 0;
        ThreadId strand = 0;   // 0: the loop's own (no strand)
    };
    std::vector<Slot> slots;
    std::vector<uint32_t> freeSlots;

    // Strands living on this loop, by identifier.
    std::unordered_map<ThreadId, Strand*> live;
    std::atomic<int> load{0};

    struct TimerEntry {
        ThreadId strand = 0;   // 0: a loop call
        int timerId = 0;
        unsigned period = 0;
        uint64_t callId = 0;
    };
    std::multimap<uint64_t, TimerEntry> timers;
    uint64_t armedFor = 0;
    std::unordered_map<uint64_t, std::function<void()>> calls;
    uint64_t nextCall = 1;
    std::vector<std::function<void()>> strandEndHooks;

    Strand* stopWhenEnded = nullptr;

    static constexpr uint64_t kWakeToken = ~0ull;
    static constexpr uint64_t kTimerToken = ~0ull - 1;

    void Open();
    void Close();
    // Puts s on the ready list and wakes the loop when it sleeps; called with s->lock held.
    void Schedule(const std::shared_ptr<Strand>& s);
    // Wakes the loop from its poller; from another thread.
    void Wake();
    void Run();
    // One wait of the poller and the handling of what it reported and what was posted.
    void Round(int timeoutMs);
    // Runs what posters left: the loop's own calls, then the ready strands' messages.
    void DrainReady(bool woken);
    bool HaveReady() {
        tv::LockGuard<tv::Mutex> g(readyLock);
        return !ready.empty() || !posted.empty();
    }
    void Dispatch(const PollEvent& e);

    // Timers (LoopTimers.cpp).
    void OpenTimer();
    void FireTimers();
    void Rearm();
    void AddTimer(uint64_t due, const TimerEntry& e);

    void RunMessage(Strand& s, const ThreadMessage& m);
    void Start(Strand& s);
    void End(Strand& s, int code);
    void HandlerFailed(Strand& s, const ThreadMessage& m);
};
