#pragma once
// Thread objects with a message queue and a readiness loop of their own.
//
// Every thread object owns one OS thread, one epoll set, an eventfd that wakes the loop
// when a message is posted, and the timers (timerfd) it starts. Messages are posted by a
// 32-bit thread identifier that is handed out once and never reused, so a post to a
// thread that has ended fails recognisably instead of reaching a newcomer.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// Posts a message to a thread by identifier; safe from any thread.
PostResult PostThreadMessage(ThreadId id, unsigned msg, uintptr_t wParam, intptr_t lParam);

// Runs task on the thread's loop and waits for it to finish (unless it is the calling
// thread, where it runs at once). Returns false when the thread is gone.
bool RunOnThread(ThreadId id, const std::function<void()>& task);

// Milliseconds of CLOCK_MONOTONIC cut to 32 bits (wraps after about 49.7 days).
uint32_t GetTickCount32();

// Number of thread objects whose threads are running (the main loop not counted).
int LiveThreadCount();
// Waits up to ms for LiveThreadCount() to reach 0; returns true when it did.
bool WaitForThreadsToEnd(int ms);

class CEventLoop;

// Something that the loop notifies when its fd is ready.
class CLoopHandler {
public:
    virtual ~CLoopHandler() = default;
    virtual void OnLoopEvent(uint32_t epollEvents) = 0;
};

// One thread's readiness loop. Used only on its own thread, except Post.
class CEventLoop {
public:
    CEventLoop();
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // Registers or changes fd's interest; events 0 removes the fd from the set.
    // Returns 0 or an errno value.
    int Watch(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token);
    void Unwatch(int fd, uint64_t& token);

    // Waits for and dispatches one batch. Messages go to onMessage.
    void RunOnce(const std::function<void(const ThreadMessage&)>& onMessage);

    // The loop of the calling thread, or null.
    static CEventLoop* Current();
    static void SetCurrent(CEventLoop* loop);

    int StartTimer(unsigned ms);   // returns the timer id (> 0) or 0
    void StopTimer(int id);

    struct Queue;
    std::shared_ptr<Queue> queue;

private:
    struct Slot { CLoopHandler* handler = nullptr; uint32_t generation = 0; };
    struct Timer;
    int epfd_ = -1;
    std::vector<Slot> slots_;
    std::vector<uint32_t> freeSlots_;
    std::vector<std::unique_ptr<Timer>> timers_;
    const std::function<void(const ThreadMessage&)>* onMessage_ = nullptr;
    bool DrainQueue();   // true when the quit message was handled
    friend struct Timer;
};

// A thread object: create it, then CreateThread(); it deletes itself after ExitInstance
// when its thread ends (m_bAutoDelete). The main thread may run one with RunHere().
class CWinThread {
public:
    CWinThread();
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Starts the thread. Returns when messages can be posted to it.
    bool CreateThread();
    // Runs InitInstance and the loop on the calling thread (the main thread's form).
    // Returns the exit code.
    int RunHere();

    ThreadId GetThreadId() const { return m_nThreadID; }

    // Run on the object's own thread.
    virtual bool InitInstance() { return false; }
    virtual int ExitInstance() { return 0; }
    virtual void OnThreadMessage(const ThreadMessage&) {}
    // An exception escaped a handler: by default the thread posts itself quit (-1).
    virtual void ProcessHandlerException(const ThreadMessage& msg);

    // Per-thread timers; expiry arrives as WM_TIMER with wParam = id.
    int SetTimer(unsigned ms);
    void KillTimer(int id);

    bool m_bAutoDelete = true;

protected:
    ThreadId m_nThreadID = 0;

private:
    std::unique_ptr<CEventLoop> loop_;
    bool counted_ = false;
    int Run();
    static void ThreadMain(CWinThread* self);
    static void* WorkerMain(void* first);
};
