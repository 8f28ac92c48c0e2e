#include "platform/Thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace {

// Internal message numbers: the first message of every strand, and a task posted
// without waiting (lParam owns a std::function).
constexpr unsigned kStartMsg = 0x7FFD;
constexpr unsigned kAsyncTask = 0x7FFE;

// A task whose poster waits for it (RunOnThread).
struct Task {
    const std::function<void()>* fn = nullptr;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
    void Finish(bool didRun) {
        std::lock_guard<std::mutex> g(lock);
        ran = didRun;
        finished = true;
        done.notify_all();
    }
};

// A message that will never be handled must not leave a waiting poster behind or leak
// its task.
void DropMessage(const ThreadMessage& m) {
    if (m.msg == WM_RUNTASK) reinterpret_cast<Task*>(m.lParam)->Finish(false);
    else if (m.msg == kAsyncTask) delete reinterpret_cast<std::function<void()>*>(m.lParam);
}

uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void Fatal(const char* what) {
    std::perror(what);
    std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Strands

struct CWinThread::Strand {
    ThreadId id = 0;
    CWinThread* obj = nullptr;

    // Shared with posters, under lock.
    std::mutex lock;
    std::vector<ThreadMessage> queue;
    bool open = true;
    bool scheduled = false;
    CEventLoop* loop = nullptr;

    // Used on the loop thread only.
    bool counted = false;
    bool ended = false;
    int exitCode = 0;
    int nextTimer = 0;
    std::vector<int> timers;   // live timer ids
};

using Strand = CWinThread::Strand;

namespace {

std::shared_mutex g_registryLock;
std::unordered_map<ThreadId, std::shared_ptr<Strand>>& Registry() {
    static auto* map = new std::unordered_map<ThreadId, std::shared_ptr<Strand>>();
    return *map;
}
std::atomic<ThreadId> g_nextThreadId{1};

std::shared_ptr<Strand> Lookup(ThreadId id) {
    std::shared_lock<std::shared_mutex> g(g_registryLock);
    auto it = Registry().find(id);
    return it == Registry().end() ? nullptr : it->second;
}

std::mutex g_liveLock;
std::condition_variable g_liveChanged;
int g_live = 0;

thread_local CEventLoop* t_loop = nullptr;
thread_local Strand* t_strand = nullptr;

// Makes s the running strand for the scope, restoring the previous one after.
class CurrentStrand {
public:
    explicit CurrentStrand(Strand* s) : saved_(t_strand) { t_strand = s; }
    ~CurrentStrand() { t_strand = saved_; }

private:
    Strand* saved_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The loop

struct CEventLoop::Impl {
    explicit Impl(CEventLoop* owner) : self(owner) {}

    CEventLoop* self;
    int epfd = -1;
    int wakeFd = -1;
    int timerFd = -1;

    // Strands with messages waiting, filled by posters.
    std::mutex readyLock;
    std::vector<std::shared_ptr<Strand>> ready;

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

    Strand* stopWhenEnded = nullptr;

    static constexpr uint64_t kWakeToken = ~0ull;
    static constexpr uint64_t kTimerToken = ~0ull - 1;

    void Open();
    void Close();
    void Schedule(const std::shared_ptr<Strand>& s);  // called with s->lock held
    void Run();
    void DrainReady(bool woken);
    bool HaveReady() {
        std::lock_guard<std::mutex> g(readyLock);
        return !ready.empty();
    }
    void FireTimers();
    void Rearm();
    void AddTimer(uint64_t due, const TimerEntry& e);
    void RunMessage(Strand& s, const ThreadMessage& m);
    void Start(Strand& s);
    void End(Strand& s, int code);
    void HandlerFailed(Strand& s, const ThreadMessage& m);
};

void CEventLoop::Impl::Open() {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epfd < 0 || wakeFd < 0 || timerFd < 0) Fatal("event loop");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) Fatal("epoll_ctl wake");
    ev.data.u64 = kTimerToken;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, timerFd, &ev) != 0) Fatal("epoll_ctl timer");
}

void CEventLoop::Impl::Close() {
    for (int* fd : {&timerFd, &wakeFd, &epfd})
        if (*fd >= 0) ::close(*fd), *fd = -1;
}

void CEventLoop::Impl::Schedule(const std::shared_ptr<Strand>& s) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(readyLock);
        wake = ready.empty();
        ready.push_back(s);
    }
    // A post from the loop's own thread needs no wake: the loop looks at its ready list
    // before it waits again.
    if (wake && t_loop != self) {
        const uint64_t one = 1;
        // A full counter (EAGAIN) already wakes the loop.
        if (::write(wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) Fatal("eventfd write");
    }
}

void CEventLoop::Impl::HandlerFailed(Strand& s, const ThreadMessage& m) {
    if (s.ended || !s.obj) return;
    try {
        s.obj->ProcessHandlerException(m);
    } catch (...) {
        PostThreadMessage(s.id, WM_QUIT, static_cast<uintptr_t>(-1), 0);
    }
}

void CEventLoop::Impl::Start(Strand& s) {
    live[s.id] = &s;
    CurrentStrand current(&s);
    bool started = false;
    try {
        started = s.obj->InitInstance();
    } catch (...) {
        started = false;
    }
    if (!started && !s.ended) {
        // ExitInstance's code is the strand's exit code when it never started.
        End(s, INT32_MIN);
    }
}

void CEventLoop::Impl::End(Strand& s, int code) {
    if (s.ended) return;
    s.ended = true;
    CWinThread* obj = s.obj;
    {
        CurrentStrand current(&s);
        try {
            const int exitCode = obj->ExitInstance();
            s.exitCode = code == INT32_MIN ? exitCode : code;
        } catch (...) {
            s.exitCode = code == INT32_MIN ? 0 : code;
        }
    }
    // Once posts fail, an owner that keeps the object itself may delete it at any moment:
    // nothing of the object is touched after that.
    const bool autoDelete = obj->m_bAutoDelete;
    s.obj = nullptr;
    s.timers.clear();
    live.erase(s.id);
    load.fetch_sub(1, std::memory_order_relaxed);
    // No post reaches the strand from here on; whatever waits in its queue is dropped.
    std::vector<ThreadMessage> left;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.open = false;
        left.swap(s.queue);
    }
    {
        std::unique_lock<std::shared_mutex> g(g_registryLock);
        Registry().erase(s.id);
    }
    for (const auto& m : left) DropMessage(m);
    if (autoDelete) delete obj;
    if (s.counted) {
        std::lock_guard<std::mutex> g(g_liveLock);
        --g_live;
        g_liveChanged.notify_all();
    }
}

void CEventLoop::Impl::RunMessage(Strand& s, const ThreadMessage& m) {
    if (s.ended) {
        DropMessage(m);
        return;
    }
    switch (m.msg) {
        case kStartMsg: Start(s); return;
        case WM_QUIT: End(s, static_cast<int>(m.wParam)); return;
        case WM_RUNTASK: {
            auto* task = reinterpret_cast<Task*>(m.lParam);
            CurrentStrand current(&s);
            try {
                (*task->fn)();
            } catch (...) {
            }
            task->Finish(true);
            return;
        }
        case kAsyncTask: {
            std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(m.lParam));
            CurrentStrand current(&s);
            try {
                (*fn)();
            } catch (...) {
                HandlerFailed(s, m);
            }
            return;
        }
        default: {
            CurrentStrand current(&s);
            try {
                s.obj->OnThreadMessage(m);
            } catch (...) {
                HandlerFailed(s, m);
            }
        }
    }
}

void CEventLoop::Impl::DrainReady(bool woken) {
    uint64_t n;
    if (woken) (void)::read(wakeFd, &n, sizeof n);  // EAGAIN: already drained
    std::vector<std::shared_ptr<Strand>> batch;
    {
        std::lock_guard<std::mutex> g(readyLock);
        batch.swap(ready);
    }
    std::vector<ThreadMessage> messages;
    for (auto& s : batch) {
        {
            std::lock_guard<std::mutex> g(s->lock);
            messages.swap(s->queue);
            s->scheduled = false;
        }
        for (const auto& m : messages) RunMessage(*s, m);
        messages.clear();
    }
}

void CEventLoop::Impl::AddTimer(uint64_t due, const TimerEntry& e) {
    timers.emplace(due, e);
    Rearm();
}

void CEventLoop::Impl::Rearm() {
    const uint64_t first = timers.empty() ? 0 : timers.begin()->first;
    if (first == armedFor) return;
    itimerspec at{};
    if (first != 0) {
        at.it_value.tv_sec = static_cast<time_t>(first / 1000);
        at.it_value.tv_nsec = static_cast<long>(first % 1000) * 1000000L;
    }
    if (::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) Fatal("timerfd_settime");
    armedFor = first;
}

void CEventLoop::Impl::FireTimers() {
    uint64_t expirations;
    (void)::read(timerFd, &expirations, sizeof expirations);
    armedFor = 0;  // the kernel has disarmed it
    const uint64_t now = NowMs();
    // Entries due now are taken first, so that a handler that starts a timer of 0 ms
    // does not keep this loop from returning.
    std::vector<TimerEntry> due;
    while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(timers.begin()->second);
        timers.erase(timers.begin());
    }
    for (const TimerEntry& e : due) {
        if (e.strand == 0) {
            auto it = calls.find(e.callId);
            if (it == calls.end()) continue;
            auto fn = std::move(it->second);
            calls.erase(it);
            try {
                fn();
            } catch (...) {
            }
            continue;
        }
        auto it = live.find(e.strand);
        if (it == live.end()) continue;
        Strand& s = *it->second;
        if (std::find(s.timers.begin(), s.timers.end(), e.timerId) == s.timers.end()) continue;
        timers.emplace(now + e.period, e);
        RunMessage(s, {WM_TIMER, static_cast<uintptr_t>(e.timerId), 0});
    }
    Rearm();
}

void CEventLoop::Impl::Run() {
    epoll_event events[256];
    while (!(stopWhenEnded && stopWhenEnded->ended)) {
        // Posts made on this thread need no wake: what is ready already is only looked at,
        // and handled after the events, so that neither can starve the other.
        const int n = ::epoll_wait(epfd, events, 256, HaveReady() ? 0 : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fatal("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t t = events[i].data.u64;
            if (t == kWakeToken) {
                DrainReady(true);
                continue;
            }
            if (t == kTimerToken) {
                FireTimers();
                continue;
            }
            const uint32_t index = static_cast<uint32_t>(t);
            if (index >= slots.size()) continue;
            // Tokens carry the slot's generation, so an event for a handler that went
            // away earlier in the same batch is recognised and dropped.
            Slot slot = slots[index];
            if (slot.generation != static_cast<uint32_t>(t >> 32) || !slot.handler) continue;
            Strand* s = nullptr;
            if (slot.strand != 0) {
                auto it = live.find(slot.strand);
                if (it == live.end() || it->second->ended) continue;
                s = it->second;
            }
            CurrentStrand current(s);
            try {
                slot.handler->OnLoopEvent(events[i].events);
            } catch (...) {
                // A handler that throws ends its strand, never the loop or the process.
                if (s) HandlerFailed(*s, ThreadMessage{});
            }
        }
        if (HaveReady()) DrainReady(false);
    }
}

CEventLoop::CEventLoop() : impl(std::make_unique<Impl>(this)) {
    impl->Open();
    impl->slots.reserve(64);
}

CEventLoop::~CEventLoop() { impl->Close(); }

CEventLoop* CEventLoop::Current() { return t_loop; }

int CEventLoop::WatchForLoop(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token) {
    CurrentStrand none(nullptr);
    return Watch(fd, handler, events, token);
}

int CEventLoop::Watch(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token) {
    if (events == 0) {
        Unwatch(fd, token);
        return 0;
    }
    epoll_event ev{};
    ev.events = events;
    if (token != 0) {
        ev.data.u64 = token;
        return ::epoll_ctl(impl->epfd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
    }
    uint32_t index;
    if (!impl->freeSlots.empty()) {
        index = impl->freeSlots.back();
        impl->freeSlots.pop_back();
    } else {
        index = static_cast<uint32_t>(impl->slots.size());
        impl->slots.push_back({});
    }
    Impl::Slot& s = impl->slots[index];
    s.handler = handler;
    s.strand = t_strand ? t_strand->id : 0;
    ++s.generation;
    const uint64_t t = (static_cast<uint64_t>(s.generation) << 32) | index;
    ev.data.u64 = t;
    if (::epoll_ctl(impl->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const int err = errno;
        s.handler = nullptr;
        impl->freeSlots.push_back(index);
        return err;
    }
    token = t;
    return 0;
}

void CEventLoop::Unwatch(int fd, uint64_t& token) {
    if (token == 0) return;
    const uint32_t index = static_cast<uint32_t>(token);
    if (index < impl->slots.size() && impl->slots[index].generation == static_cast<uint32_t>(token >> 32)) {
        impl->slots[index].handler = nullptr;
        ++impl->slots[index].generation;
        impl->freeSlots.push_back(index);
    }
    // A descriptor that is being closed leaves the set with its close; an error here
    // (ENOENT, EBADF) changes nothing for the loop.
    if (fd >= 0) (void)::epoll_ctl(impl->epfd, EPOLL_CTL_DEL, fd, nullptr);
    token = 0;
}

uint64_t CEventLoop::CallAfter(unsigned ms, std::function<void()> fn) {
    const uint64_t id = impl->nextCall++;
    impl->calls.emplace(id, std::move(fn));
    Impl::TimerEntry e;
    e.callId = id;
    impl->AddTimer(NowMs() + std::max(1u, ms), e);
    return id;
}

void CEventLoop::CancelCall(uint64_t id) { impl->calls.erase(id); }

// ---------------------------------------------------------------------------------------
// The loop threads

namespace {

std::atomic<int> g_loopCount{0};
std::once_flag g_poolOnce;
std::vector<CEventLoop*>* g_pool = nullptr;

const std::vector<CEventLoop*>& Pool() {
    std::call_once(g_poolOnce, [] {
        int n = g_loopCount.load();
        if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
        if (n <= 0) n = 1;
        g_loopCount = n;
        // The loops live as long as the process: strands may be posted to until exit.
        g_pool = new std::vector<CEventLoop*>();
        for (int i = 0; i < n; ++i) {
            auto* loop = new CEventLoop();
            g_pool->push_back(loop);
            std::thread([loop] {
                t_loop = loop;
                loop->impl->Run();
            }).detach();
        }
    });
    return *g_pool;
}

CEventLoop* LeastLoaded() {
    const auto& pool = Pool();
    CEventLoop* best = pool[0];
    for (CEventLoop* l : pool)
        if (l->impl->load.load(std::memory_order_relaxed) < best->impl->load.load(std::memory_order_relaxed))
            best = l;
    return best;
}

}  // namespace

void SetLoopThreadCount(int count) {
    if (!g_pool) g_loopCount = count;
}

int LoopThreadCount() { return static_cast<int>(Pool().size()); }

// ---------------------------------------------------------------------------------------
// Posting

uint32_t GetTickCount32() { return static_cast<uint32_t>(NowMs()); }

ThreadId CurrentThreadId() { return t_strand ? t_strand->id : 0; }

namespace {
PostResult Post(ThreadId id, const ThreadMessage& m) {
    std::shared_ptr<Strand> s = Lookup(id);
    if (!s) return PostResult::NoSuchThread;
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->open) return PostResult::NoSuchThread;
    s->queue.push_back(m);
    // Scheduling happens under the strand's lock, so its loop cannot go away meanwhile
    // (a loop of its own ends only after closing its strand under this lock).
    if (!s->scheduled && s->loop) {
        s->scheduled = true;
        s->loop->impl->Schedule(s);
    }
    return PostResult::Ok;
}
}  // namespace

PostResult PostThreadMessage(ThreadId id, unsigned msg, uintptr_t wParam, intptr_t lParam) {
    return Post(id, {msg, wParam, lParam});
}

bool PostTask(ThreadId id, std::function<void()> task) {
    auto* fn = new std::function<void()>(std::move(task));
    if (Post(id, {kAsyncTask, 0, reinterpret_cast<intptr_t>(fn)}) == PostResult::Ok) return true;
    delete fn;
    return false;
}

bool RunOnThread(ThreadId id, const std::function<void()>& fn) {
    if (t_strand && t_strand->id == id) {
        fn();
        return true;
    }
    std::shared_ptr<Strand> s = Lookup(id);
    if (!s) return false;
    if (t_loop) {
        CEventLoop* loop;
        {
            std::lock_guard<std::mutex> g(s->lock);
            loop = s->loop;
        }
        if (loop == t_loop) {
            // Waiting for a strand of this very loop thread would wait for ever; no
            // handler of it is running now, so it runs here, as that strand.
            if (s->ended) return false;
            CurrentStrand current(s.get());
            fn();
            return true;
        }
    }
    Task task;
    task.fn = &fn;
    if (Post(id, {WM_RUNTASK, 0, reinterpret_cast<intptr_t>(&task)}) != PostResult::Ok) return false;
    std::unique_lock<std::mutex> g(task.lock);
    task.done.wait(g, [&] { return task.finished; });
    return task.ran;
}

int LiveThreadCount() {
    std::lock_guard<std::mutex> g(g_liveLock);
    return g_live;
}

bool WaitForThreadsToEnd(int ms) {
    std::unique_lock<std::mutex> g(g_liveLock);
    return g_liveChanged.wait_for(g, std::chrono::milliseconds(ms), [] { return g_live == 0; });
}

// ---------------------------------------------------------------------------------------
// Thread objects

CWinThread::CWinThread() : strand_(std::make_shared<Strand>()) {
    m_nThreadID = g_nextThreadId.fetch_add(1);
    strand_->id = m_nThreadID;
    strand_->obj = this;
    std::unique_lock<std::shared_mutex> g(g_registryLock);
    Registry()[m_nThreadID] = strand_;
}

CWinThread::~CWinThread() {
    // An object that never ran still holds its registry entry and maybe messages.
    {
        std::unique_lock<std::shared_mutex> g(g_registryLock);
        auto it = Registry().find(m_nThreadID);
        if (it != Registry().end() && it->second == strand_) Registry().erase(it);
    }
    std::vector<ThreadMessage> left;
    {
        std::lock_guard<std::mutex> g(strand_->lock);
        strand_->open = false;
        left.swap(strand_->queue);
    }
    for (const auto& m : left) DropMessage(m);
}

int CWinThread::SetTimer(unsigned ms) {
    CEventLoop* loop;
    {
        std::lock_guard<std::mutex> g(strand_->lock);
        loop = strand_->loop;
    }
    if (!loop || loop != t_loop) return 0;
    const int id = ++strand_->nextTimer;
    strand_->timers.push_back(id);
    CEventLoop::Impl::TimerEntry e;
    e.strand = m_nThreadID;
    e.timerId = id;
    e.period = std::max(1u, ms);
    loop->impl->AddTimer(NowMs() + e.period, e);
    return id;
}

void CWinThread::KillTimer(int id) {
    auto& t = strand_->timers;
    t.erase(std::remove(t.begin(), t.end(), id), t.end());
}

void CWinThread::ProcessHandlerException(const ThreadMessage&) {
    PostThreadMessage(m_nThreadID, WM_QUIT, static_cast<uintptr_t>(-1), 0);
}

bool CWinThread::CreateThread() {
    CEventLoop* loop = LeastLoaded();
    std::lock_guard<std::mutex> g(strand_->lock);
    if (!strand_->open || strand_->loop) return false;
    loop->impl->load.fetch_add(1, std::memory_order_relaxed);
    strand_->counted = true;
    {
        std::lock_guard<std::mutex> live(g_liveLock);
        ++g_live;
    }
    strand_->loop = loop;
    // The start comes before anything posted while the object was being set up.
    strand_->queue.insert(strand_->queue.begin(), ThreadMessage{kStartMsg, 0, 0});
    strand_->scheduled = true;
    loop->impl->Schedule(strand_);
    return true;
}

int CWinThread::RunHere() {
    auto loop = std::make_unique<CEventLoop>();
    CEventLoop* savedLoop = t_loop;
    t_loop = loop.get();
    std::shared_ptr<Strand> s = strand_;  // the object may delete itself when it ends
    loop->impl->load.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->loop = loop.get();
        if (!s->queue.empty()) {
            s->scheduled = true;
            loop->impl->Schedule(s);
        }
    }
    loop->impl->stopWhenEnded = s.get();
    loop->impl->Start(*s);
    loop->impl->Run();
    t_loop = savedLoop;
    return s->exitCode;
}
