#include "platform/Thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <unordered_map>

// The message queue of one thread. It outlives the thread object while a poster holds it,
// so a late post finds it closed rather than freed.
struct CEventLoop::Queue {
    std::mutex lock;
    std::deque<ThreadMessage> messages;
    int wakeFd = -1;
    bool open = true;
    ~Queue() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

namespace {

struct Task {
    std::function<void()> fn;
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

std::shared_mutex g_registryLock;
std::unordered_map<ThreadId, std::shared_ptr<CEventLoop::Queue>>& Registry() {
    static auto* map = new std::unordered_map<ThreadId, std::shared_ptr<CEventLoop::Queue>>();
    return *map;
}
std::atomic<ThreadId> g_nextThreadId{1};

std::mutex g_liveLock;
std::condition_variable g_liveChanged;
int g_live = 0;

thread_local CEventLoop* t_currentLoop = nullptr;
thread_local ThreadId t_currentThreadId = 0;

void ReleaseQueue(ThreadId id, const std::shared_ptr<CEventLoop::Queue>& q) {
    {
        std::unique_lock<std::shared_mutex> g(g_registryLock);
        Registry().erase(id);
    }
    std::deque<ThreadMessage> left;
    {
        std::lock_guard<std::mutex> g(q->lock);
        q->open = false;
        left.swap(q->messages);
    }
    // Tasks that will never run must not leave their callers waiting.
    for (auto& m : left)
        if (m.msg == WM_RUNTASK) reinterpret_cast<Task*>(m.lParam)->Finish(false);
}

}  // namespace

uint32_t GetTickCount32() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

PostResult PostThreadMessage(ThreadId id, unsigned msg, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<CEventLoop::Queue> q;
    {
        std::shared_lock<std::shared_mutex> g(g_registryLock);
        auto it = Registry().find(id);
        if (it == Registry().end()) return PostResult::NoSuchThread;
        q = it->second;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> g(q->lock);
        if (!q->open) return PostResult::NoSuchThread;
        wake = q->messages.empty();
        q->messages.push_back({msg, wParam, lParam});
    }
    if (wake) {
        uint64_t one = 1;
        if (::write(q->wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) return PostResult::Failed;
    }
    return PostResult::Ok;
}

bool RunOnThread(ThreadId id, const std::function<void()>& fn) {
    if (id == t_currentThreadId && id != 0) {
        fn();
        return true;
    }
    Task task;
    task.fn = fn;
    if (PostThreadMessage(id, WM_RUNTASK, 0, reinterpret_cast<intptr_t>(&task)) != PostResult::Ok)
        return false;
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
// The loop

struct CEventLoop::Timer : CLoopHandler {
    CEventLoop* loop = nullptr;
    int id = 0;
    int fd = -1;
    uint64_t token = 0;
    void OnLoopEvent(uint32_t) override {
        uint64_t expirations = 0;
        if (::read(fd, &expirations, sizeof expirations) != sizeof expirations) return;
        if (loop->onMessage_) (*loop->onMessage_)({WM_TIMER, static_cast<uintptr_t>(id), 0});
    }
};

namespace {
// Tokens carry the slot index in the low half and its generation in the high half, so an
// event for a handler that went away earlier in the same batch is recognised and dropped.
constexpr uint64_t kQueueToken = ~0ull;
}

CEventLoop::CEventLoop() : queue(std::make_shared<Queue>()) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    queue->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kQueueToken;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, queue->wakeFd, &ev);
    slots_.reserve(8);
}

CEventLoop::~CEventLoop() {
    for (auto& t : timers_)
        if (t && t->fd >= 0) ::close(t->fd);
    if (epfd_ >= 0) ::close(epfd_);
}

CEventLoop* CEventLoop::Current() { return t_currentLoop; }
void CEventLoop::SetCurrent(CEventLoop* loop) { t_currentLoop = loop; }

int CEventLoop::Watch(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token) {
    if (events == 0) {
        Unwatch(fd, token);
        return 0;
    }
    epoll_event ev{};
    ev.events = events;
    if (token != 0) {
        ev.data.u64 = token;
        return ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
    }
    uint32_t index;
    if (!freeSlots_.empty()) {
        index = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        index = static_cast<uint32_t>(slots_.size());
        slots_.push_back({});
    }
    Slot& s = slots_[index];
    s.handler = handler;
    ++s.generation;
    uint64_t t = (static_cast<uint64_t>(s.generation) << 32) | index;
    ev.data.u64 = t;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        s.handler = nullptr;
        freeSlots_.push_back(index);
        return err;
    }
    token = t;
    return 0;
}

void CEventLoop::Unwatch(int fd, uint64_t& token) {
    if (token == 0) return;
    uint32_t index = static_cast<uint32_t>(token);
    if (index < slots_.size() && slots_[index].generation == static_cast<uint32_t>(token >> 32)) {
        slots_[index].handler = nullptr;
        ++slots_[index].generation;
        freeSlots_.push_back(index);
    }
    if (fd >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    token = 0;
}

bool CEventLoop::DrainQueue() {
    uint64_t n;
    (void)::read(queue->wakeFd, &n, sizeof n);
    std::deque<ThreadMessage> batch;
    {
        std::lock_guard<std::mutex> g(queue->lock);
        batch.swap(queue->messages);
    }
    while (!batch.empty()) {
        ThreadMessage m = batch.front();
        batch.pop_front();
        (*onMessage_)(m);
        if (m.msg == WM_QUIT) {
            // Whatever was queued behind the quit message is handed back to the queue,
            // which the thread's end then releases (failing any waiting tasks).
            std::lock_guard<std::mutex> g(queue->lock);
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue->messages.push_front(*it);
            return true;
        }
    }
    return false;
}

void CEventLoop::RunOnce(const std::function<void(const ThreadMessage&)>& onMessage) {
    onMessage_ = &onMessage;
    epoll_event events[64];
    int n = ::epoll_wait(epfd_, events, 64, -1);
    // A handler that throws does not keep the rest of the batch (the message queue
    // among it) from running; the first failure is raised once the batch is done.
    std::exception_ptr failure;
    for (int i = 0; i < n; ++i) {
        uint64_t t = events[i].data.u64;
        if (t == kQueueToken) {
            if (DrainQueue()) break;
            continue;
        }
        uint32_t index = static_cast<uint32_t>(t);
        if (index >= slots_.size()) continue;
        Slot& s = slots_[index];
        if (s.generation != static_cast<uint32_t>(t >> 32) || !s.handler) continue;
        try {
            s.handler->OnLoopEvent(events[i].events);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    onMessage_ = nullptr;
    if (failure) std::rethrow_exception(failure);
}

int CEventLoop::StartTimer(unsigned ms) {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return 0;
    itimerspec period{};
    period.it_value.tv_sec = ms / 1000;
    period.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (ms == 0) period.it_value.tv_nsec = 1;
    period.it_interval = period.it_value;
    ::timerfd_settime(fd, 0, &period, nullptr);
    auto timer = std::make_unique<Timer>();
    timer->loop = this;
    timer->fd = fd;
    timer->id = static_cast<int>(timers_.size()) + 1;
    if (Watch(fd, timer.get(), EPOLLIN, timer->token) != 0) {
        ::close(fd);
        return 0;
    }
    int id = timer->id;
    timers_.push_back(std::move(timer));
    return id;
}

void CEventLoop::StopTimer(int id) {
    if (id <= 0 || static_cast<size_t>(id) > timers_.size()) return;
    auto& t = timers_[static_cast<size_t>(id) - 1];
    if (t->fd < 0) return;
    Unwatch(t->fd, t->token);
    ::close(t->fd);
    t->fd = -1;
}

// ---------------------------------------------------------------------------------------
// Thread objects

CWinThread::CWinThread() : loop_(std::make_unique<CEventLoop>()) {
    m_nThreadID = g_nextThreadId.fetch_add(1);
    std::unique_lock<std::shared_mutex> g(g_registryLock);
    Registry()[m_nThreadID] = loop_->queue;
}

CWinThread::~CWinThread() {
    // A thread object that never ran still holds its registry entry.
    ReleaseQueue(m_nThreadID, loop_->queue);
}

int CWinThread::SetTimer(unsigned ms) { return loop_->StartTimer(ms); }
void CWinThread::KillTimer(int id) { loop_->StopTimer(id); }

void CWinThread::ProcessHandlerException(const ThreadMessage&) {
    PostThreadMessage(m_nThreadID, WM_QUIT, static_cast<uintptr_t>(-1), 0);
}

int CWinThread::Run() {
    CEventLoop::SetCurrent(loop_.get());
    t_currentThreadId = m_nThreadID;
    bool started = false;
    try {
        started = InitInstance();
    } catch (...) {
        started = false;
    }
    int exitCode = 0;
    if (started) {
        bool quit = false;
        std::function<void(const ThreadMessage&)> dispatch = [&](const ThreadMessage& m) {
            if (quit) return;
            if (m.msg == WM_QUIT) {
                quit = true;
                exitCode = static_cast<int>(m.wParam);
                return;
            }
            if (m.msg == WM_RUNTASK) {
                auto* task = reinterpret_cast<Task*>(m.lParam);
                try {
                    task->fn();
                } catch (...) {
                }
                task->Finish(true);
                return;
            }
            try {
                OnThreadMessage(m);
            } catch (...) {
                ProcessHandlerException(m);
            }
        };
        while (!quit) {
            // A socket or timer handler that throws ends this thread like a message
            // handler does, never the process.
            try {
                loop_->RunOnce(dispatch);
            } catch (...) {
                ProcessHandlerException(ThreadMessage{});
            }
        }
    }
    try {
        int code = ExitInstance();
        if (!started) exitCode = code;
    } catch (...) {
    }
    ReleaseQueue(m_nThreadID, loop_->queue);
    CEventLoop::SetCurrent(nullptr);
    t_currentThreadId = 0;
    return exitCode;
}

int CWinThread::RunHere() { return Run(); }

void CWinThread::ThreadMain(CWinThread* self) {
    self->Run();
    if (self->m_bAutoDelete) delete self;
    std::lock_guard<std::mutex> g(g_liveLock);
    --g_live;
    g_liveChanged.notify_all();
}

namespace {
// OS threads whose thread object has ended wait here a short while for the next object, so
// that a burst of short connections does not pay for creating and tearing down a thread
// each. Every object still gets its own identifier, queue and loop.
struct IdleWorkers {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<CWinThread*> handed;
    int idle = 0;
};
IdleWorkers& Workers() {
    static auto* w = new IdleWorkers();
    return *w;
}
constexpr int kMaxIdleWorkers = 64;
constexpr auto kIdleWorkerLinger = std::chrono::milliseconds(1000);
}  // namespace

void* CWinThread::WorkerMain(void* first) {
    auto* next = static_cast<CWinThread*>(first);
    IdleWorkers& w = Workers();
    while (next) {
        ThreadMain(next);
        next = nullptr;
        std::unique_lock<std::mutex> g(w.lock);
        if (w.idle >= kMaxIdleWorkers) break;
        ++w.idle;
        w.wake.wait_for(g, kIdleWorkerLinger, [&] { return !w.handed.empty(); });
        if (!w.handed.empty()) {
            next = w.handed.front();
            w.handed.pop_front();  // the hand-over already took this worker off the idle count
        } else {
            --w.idle;
        }
    }
    return nullptr;
}

bool CWinThread::CreateThread() {
    {
        std::lock_guard<std::mutex> g(g_liveLock);
        ++g_live;
    }
    // The queue already exists, so a message posted right after this call is delivered.
    IdleWorkers& w = Workers();
    {
        std::lock_guard<std::mutex> g(w.lock);
        if (w.idle > 0) {
            w.handed.push_back(this);
            --w.idle;
            w.wake.notify_one();
            return true;
        }
    }
    // Threads are detached: the object ends its own thread and deletes itself.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Sessions keep little on their stacks; a smaller stack keeps thousands of them cheap.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &CWinThread::WorkerMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::lock_guard<std::mutex> g(g_liveLock);
        --g_live;
        g_liveChanged.notify_all();
        return false;
    }
    return true;
}
