// One loop thread's readiness loop: its poller, the wake descriptor that posters use, the
// ready list of strands with messages, and the dispatch of notifications to handlers.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/ThreadInternal.h"

using Strand = CWinThread::Strand;
using namespace strands;

namespace strands {
void RunWaitedTask(Strand& s, const ThreadMessage& m);
}

void CEventLoop::Impl::Open() {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) Fatal("eventfd");
    if (poller->Add(wakeFd, kLoopRead, kWakeToken) != 0) Fatal("poller: wake");
    OpenTimer();
}

void CEventLoop::Impl::Close() {
    for (int* fd : {&timerFd, &wakeFd})
        if (*fd >= 0) ::close(*fd), *fd = -1;
}

void CEventLoop::Impl::Wake() {
    const uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the loop.
    if (::write(wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) Fatal("eventfd write");
}

void CEventLoop::Impl::Schedule(const std::shared_ptr<Strand>& s) {
    bool wake;
    {
        tv::LockGuard<tv::Mutex> g(readyLock);
        wake = ready.empty() && posted.empty();
        ready.push_back(s);
    }
    // A post from the loop's own thread needs no wake: the loop looks at its ready list
    // before it waits again.
    if (wake && t_loop != self) Wake();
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
        tv::LockGuard<tv::Mutex> g(s.lock);
        s.open = false;
        left.swap(s.queue);
    }
    Unregister(s.id);
    for (const auto& m : left) DropMessage(m);
    if (autoDelete) delete obj;
    if (s.counted) CountEnded();
    if (!strandEndHooks.empty()) {
        std::vector<std::function<void()>> hooks;
        hooks.swap(strandEndHooks);
        for (auto& hook : hooks) hook();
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
        case WM_RUNTASK: RunWaitedTask(s, m); return;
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
    // The ready list and the strands' queues are swapped with spare lists that keep their
    // room, so that posting to a strand does not allocate afresh on every round.
    std::vector<std::shared_ptr<Strand>> batch = std::move(spareBatch);
    std::vector<std::function<void()>> calls;
    {
        tv::LockGuard<tv::Mutex> g(readyLock);
        batch.swap(ready);
        calls.swap(posted);
    }
    for (auto& fn : calls) {
        CurrentStrand none(nullptr);
        try {
            fn();
        } catch (...) {
            // A loop call that fails ends nothing: the loop goes on with the next.
        }
    }
    std::vector<ThreadMessage> messages = std::move(spareMessages);
    for (auto& s : batch) {
        {
            tv::LockGuard<tv::Mutex> g(s->lock);
            messages.swap(s->queue);
            s->scheduled = false;
        }
        for (const auto& m : messages) RunMessage(*s, m);
        messages.clear();
    }
    batch.clear();
    spareBatch = std::move(batch);
    spareMessages = std::move(messages);
}

void CEventLoop::Impl::Dispatch(const PollEvent& e) {
    const uint64_t t = e.token;
    const uint32_t index = static_cast<uint32_t>(t);
    if (index >= slots.size()) return;
    // Tokens carry the slot's generation, so an event for a handler that went away earlier
    // in the same batch is recognised and dropped.
    const Slot slot = slots[index];
    if (slot.generation != static_cast<uint32_t>(t >> 32) || !slot.handler) return;
    Strand* s = nullptr;
    if (slot.strand != 0) {
        auto it = live.find(slot.strand);
        if (it == live.end() || it->second->ended) return;
        s = it->second;
    }
    CurrentStrand current(s);
    try {
        slot.handler->OnLoopEvent(e.events);
    } catch (...) {
        // A handler that throws ends its strand, never the loop or the process.
        if (s) HandlerFailed(*s, ThreadMessage{});
    }
}

void CEventLoop::Impl::Round(int timeoutMs) {
    PollEvent events[256];
    // Posts made on this thread need no wake: what is ready already is only looked at, and
    // handled after the events, so that neither can starve the other.
    const int n = poller->Wait(events, 256, HaveReady() ? 0 : timeoutMs);
    if (n < 0) {
        if (n == -EINTR) return;
        Fatal("poller wait");
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t t = events[i].token;
        if (t == kWakeToken) DrainReady(true);
        else if (t == kTimerToken) FireTimers();
        else Dispatch(events[i]);
    }
    if (HaveReady()) DrainReady(false);
}

void CEventLoop::Impl::Run() {
    while (!(stopWhenEnded && stopWhenEnded->ended)) Round(-1);
}

void CEventLoop::RunOnce(int timeoutMs) {
    CEventLoop* saved = t_loop;
    t_loop = this;
    m_pImpl->Round(timeoutMs);
    t_loop = saved;
}

CEventLoop::CEventLoop() : CEventLoop(MakeSystemPoller()) {}

CEventLoop::CEventLoop(std::unique_ptr<CPoller> poller) : m_pImpl(std::make_unique<Impl>(this, std::move(poller))) {
    m_pImpl->Open();
    m_pImpl->slots.reserve(64);
}

CEventLoop::~CEventLoop() { m_pImpl->Close(); }

CEventLoop* CEventLoop::Current() { return t_loop; }

void CEventLoop::Post(std::function<void()> fn) {
    bool wake;
    {
        tv::LockGuard<tv::Mutex> g(m_pImpl->readyLock);
        wake = m_pImpl->ready.empty() && m_pImpl->posted.empty();
        m_pImpl->posted.push_back(std::move(fn));
    }
    if (wake && t_loop != this) m_pImpl->Wake();
}

void CEventLoop::WhenStrandEnds(std::function<void()> fn) {
    TV_ASSERT_ON_LOOP(this);
    m_pImpl->strandEndHooks.push_back(std::move(fn));
}

int CEventLoop::WatchForLoop(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token) {
    CurrentStrand none(nullptr);
    return Watch(fd, handler, events, token);
}

int CEventLoop::Watch(int fd, CLoopHandler* handler, uint32_t events, uint64_t& token) {
    TV_ASSERT_ON_LOOP(this);
    if (events == 0) {
        Unwatch(fd, token);
        return 0;
    }
    if (token != 0) return m_pImpl->poller->Modify(fd, events, token);
    uint32_t index;
    if (!m_pImpl->freeSlots.empty()) {
        index = m_pImpl->freeSlots.back();
        m_pImpl->freeSlots.pop_back();
    } else {
        index = static_cast<uint32_t>(m_pImpl->slots.size());
        m_pImpl->slots.push_back({});
    }
    Impl::Slot& s = m_pImpl->slots[index];
    s.handler = handler;
    s.strand = t_strand ? t_strand->id : 0;
    ++s.generation;
    const uint64_t t = (static_cast<uint64_t>(s.generation) << 32) | index;
    if (const int err = m_pImpl->poller->Add(fd, events, t); err != 0) {
        s.handler = nullptr;
        m_pImpl->freeSlots.push_back(index);
        return err;
    }
    token = t;
    return 0;
}

bool CEventLoop::StillWatched(uint64_t token) const {
    const uint32_t index = static_cast<uint32_t>(token);
    return token != 0 && index < m_pImpl->slots.size() &&
           m_pImpl->slots[index].generation == static_cast<uint32_t>(token >> 32) && m_pImpl->slots[index].handler;
}

void CEventLoop::Unwatch(int fd, uint64_t& token) {
    TV_ASSERT_ON_LOOP(this);
    if (token == 0) return;
    const uint32_t index = static_cast<uint32_t>(token);
    if (index < m_pImpl->slots.size() && m_pImpl->slots[index].generation == static_cast<uint32_t>(token >> 32)) {
        m_pImpl->slots[index].handler = nullptr;
        ++m_pImpl->slots[index].generation;
        m_pImpl->freeSlots.push_back(index);
    }
    // A descriptor that is being closed leaves the set with its close; an error here
    // (ENOENT, EBADF) changes nothing for the loop.
    if (fd >= 0) (void)m_pImpl->poller->Remove(fd);
    token = 0;
}
