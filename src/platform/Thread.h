#pragma once
// Thread objects as strands on a fixed set of loop threads.
//
// A thread object (CWinThread) is a strand: a 32-bit identifier handed out once and never
// reused, an ordered message queue of its own, timers, and handlers that run one at a time.
// Strands do not own OS threads: they run on a few loop threads (one per core unless set
// otherwise), each with one poller, one wake descriptor and one timer descriptor for all
// its strands. A strand's socket notifications, messages and timers arrive on its loop
// thread, so nothing that runs on a strand may block.
//
// The main thread runs its own strand (the application) on a loop of its own: RunHere.
//
// Where the pieces live: Strands.cpp (the registry, posting, waiting for a task, the thread
// object), EventLoop.cpp (one loop's poll and dispatch), LoopTimers.cpp (strand timers and
// the loop's own delayed calls), LoopPool.cpp (the loop threads).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Poller.h"

using ThreadId = uint32_t;

// Message numbers, as the gateway's threads know them.
constexpr unsigned WM_QUIT = 0x0012;
constexpr unsigned WM_TIMER = 0x0113;
constexpr unsigned WM_USER = 1024;
constexpr unsigned WM_TICK = WM_USER + 20;   // the one-second tick
constexpr unsigned WM_RUNTASK = 0x7FFF;      // internal: run a posted task (lParam)

struct ThreadMessage {
    unsigned msg = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

enum class PostResult { Ok, NoSuchThread, Failed };

// Posts a message to a strand by identifier; safe from any thread.
PostResult PostThreadMessage(ThreadId id, unsigned msg, uintptr_t wParam, intptr_t lParam);

// Runs task on the strand and waits for it to finish. On the strand itself, or on a strand
// of the calling loop thread (which would otherwise wait for itself), it runs at once.
// A loop thread of the pool never waits for another loop: there it returns false unrun.
// Returns false when the strand is gone.
bool RunOnThread(ThreadId id, const std::function<void()>& task);

// Queues task to run on the strand without waiting. False when the strand is gone (the
// task is then dropped unrun).
bool PostTask(ThreadId id, std::function<void()> task);

// The strand whose handler runs on the calling thread, 0 outside any strand.
ThreadId CurrentThreadId();

// Milliseconds of CLOCK_MONOTONIC cut to 32 bits (wraps after about 49.7 days).
uint32_t GetTickCount32();

// Number of strands started with CreateThread that have not ended.
int LiveThreadCount();
// Waits up to ms for LiveThreadCount() to reach 0; returns true when it did.
bool WaitForThreadsToEnd(int ms);

// How many loop threads carry the strands. Takes effect only before the first strand
// starts; 0 means one per core.
void SetLoopThreadCount(int count);
int LoopThreadCount();

// Something that a loop notifies when its fd is ready (kLoop* bits).
class CLoopHandler {
public:
    virtual ~CLoopHandler() = default;
    virtual void OnLoopEvent(uint32_t events) = 0;
};

class CWinThread;

// One loop thread's readiness loop. Used only on its own thread, except by posters.
class CEventLoop {
public:
    CEventLoop();
    // A loop over another poller (a test's fake).
    explicit CEventLoop(std::unique_ptr<CPoller> poller);
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // Registers or changes fd's interest (kLoop* bits) for the strand running now; events 0
    // removes the fd. Returns 0 or an errno value. On the loop's own thread only.
    int Watch(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token);
    void Unwatch(int fd, uint64_t& token);
    // True while token still names a watched handler: a handler that was closed or
    // destroyed during its own notification has let its token go.
    bool StillWatched(uint64_t token) const;
    // As Watch, for a handler that belongs to the loop itself rather than to a strand.
    int WatchForLoop(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token);

    // The loop of the calling thread, or null.
    static CEventLoop* Current();
    // True on this loop's own thread.
    bool IsCurrent() const { return Current() == this; }
    // The loop threads of the pool (started on first use).
    static const std::vector<CEventLoop*>& Pool();

    // Runs fn on this loop's thread as the loop's own (no strand), without waiting; safe
    // from any thread.
    void Post(std::function<void()> fn);

    // A one-shot callback after ms, owned by the loop and not by any strand (lingering
    // closes use it). Returns an id for CancelCall. On the loop's own thread only.
    uint64_t CallAfter(unsigned ms, std::function<void()> fn);
    void CancelCall(uint64_t id);
    // A one-shot callback run right after the next strand of this loop has ended (its
    // sockets are closed by then). On the loop's own thread only.
    void WhenStrandEnds(std::function<void()> fn);

    // One round of the loop on the calling thread: waits up to timeoutMs for events and
    // handles them and what was posted. For a loop that no thread runs (a test's).
    void RunOnce(int timeoutMs);

    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Debug builds check that calls with loop affinity come on the right thread.
#ifdef NDEBUG
#define TV_ASSERT_ON_LOOP(loop) ((void)0)
#else
void LoopAffinityFailed(const char* file, int line, const char* what);
#define TV_ASSERT_ON_LOOP(loop)                                                              \
    ((!(loop) || (loop)->IsCurrent()) ? (void)0 : LoopAffinityFailed(__FILE__, __LINE__, #loop))
#endif

// A thread object: create it, then CreateThread(); it deletes itself after ExitInstance
// when it ends (m_bAutoDelete). The main thread may run one with RunHere().
class CWinThread {
public:
    CWinThread();
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Starts the strand: on the calling loop thread when it is one of the pool (a session
    // stays on the loop that accepted it), else on the least-loaded loop thread. Messages
    // can be posted to it from the moment the object exists; they are handled after
    // InitInstance.
    bool CreateThread();
    // Runs InitInstance and a loop of its own on the calling thread until this strand
    // ends (the main thread's form). Returns the exit code.
    int RunHere();

    ThreadId GetThreadId() const { return m_nThreadID; }

    // Run on the object's own strand.
    virtual bool InitInstance() { return false; }
    virtual int ExitInstance() { return 0; }
    virtual void OnThreadMessage(const ThreadMessage&) {}
    // An exception escaped a handler: by default the strand posts itself quit (-1).
    virtual void ProcessHandlerException(const ThreadMessage& msg);

    // Periodic strand timers; expiry arrives as WM_TIMER with wParam = id. Call on the
    // strand's own loop thread.
    int SetTimer(unsigned ms);
    void KillTimer(int id);

    bool m_bAutoDelete = true;

    struct Strand;

protected:
    ThreadId m_nThreadID = 0;

private:
    std::shared_ptr<Strand> m_pStrand;
    friend struct CEventLoop::Impl;
};
