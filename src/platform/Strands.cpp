// Strands: the registry of identifiers, posting messages and tasks, waiting for a task,
// and the thread object's start and end.

#include <cstdio>
#include <cstdlib>
#include <condition_variable>

#include "platform/ThreadInternal.h"

using Strand = CWinThread::Strand;
using namespace strands;

namespace {

// A task whose poster waits for it (RunOnThread).
struct Task {
    const std::function<void()>* fn = nullptr;
    tv::Mutex lock;
    std::condition_variable done;
    bool finished GUARDED_BY(lock) = false;
    bool ran GUARDED_BY(lock) = false;
    void Finish(bool didRun) {
        tv::LockGuard<tv::Mutex> g(lock);
        ran = didRun;
        finished = true;
        done.notify_all();
    }
    bool Wait() {
        tv::WaitLock g(lock);
        done.wait(g.get(), [&]() NO_THREAD_SAFETY_ANALYSIS { return finished; });
        return ran;
    }
};

// The registry, in shards by identifier so that strands starting and ending on different
// loops rarely meet on one lock.
constexpr size_t kShards = 64;
struct RegistryShard {
    tv::SharedMutex lock;
    std::unordered_map<ThreadId, std::shared_ptr<Strand>> map GUARDED_BY(lock);
};
RegistryShard& ShardOf(ThreadId id) {
    // Never destroyed: strands may be posted to until the process exits.
    static auto* shards = new RegistryShard[kShards];
    return shards[id % kShards];
}
std::atomic<ThreadId> g_nextThreadId{1};

std::shared_ptr<Strand> Lookup(ThreadId id) {
    RegistryShard& shard = ShardOf(id);
    tv::SharedLock g(shard.lock);
    auto it = shard.map.find(id);
    return it == shard.map.end() ? nullptr : it->second;
}

// Strands started with CreateThread and not ended; the lock is only for waiters. Never
// destroyed: the loop threads may still end strands while the process exits.
std::atomic<int> g_live{0};
tv::Mutex& g_liveLock = *new tv::Mutex();
std::condition_variable& g_liveChanged = *new std::condition_variable();

PostResult Post(ThreadId id, const ThreadMessage& m) {
    std::shared_ptr<Strand> s = Lookup(id);
    if (!s) return PostResult::NoSuchThread;
    tv::LockGuard<tv::Mutex> g(s->lock);
    if (!s->open) return PostResult::NoSuchThread;
    s->queue.push_back(m);
    // Scheduling happens under the strand's lock, so its loop cannot go away meanwhile
    // (a loop of its own ends only after closing its strand under this lock).
    if (!s->scheduled && s->loop) {
        s->scheduled = true;
        s->loop->m_pImpl->Schedule(s);
    }
    return PostResult::Ok;
}

}  // namespace

namespace strands {

thread_local CEventLoop* t_loop = nullptr;
thread_local Strand* t_strand = nullptr;

void DropMessage(const ThreadMessage& m) {
    if (m.msg == WM_RUNTASK) reinterpret_cast<Task*>(m.lParam)->Finish(false);
    else if (m.msg == kAsyncTask) delete reinterpret_cast<std::function<void()>*>(m.lParam);
}

void Unregister(ThreadId id, const Strand* only) {
    RegistryShard& shard = ShardOf(id);
    tv::LockGuard<tv::SharedMutex> g(shard.lock);
    auto it = shard.map.find(id);
    if (it != shard.map.end() && (!only || it->second.get() == only)) shard.map.erase(it);
}

void CountStarted() { g_live.fetch_add(1); }

void CountEnded() {
    if (g_live.fetch_sub(1) == 1) {
        // Taken so that a waiter between its check and its wait is not missed.
        tv::LockGuard<tv::Mutex> g(g_liveLock);
        g_liveChanged.notify_all();
    }
}

void RunWaitedTask(Strand& s, const ThreadMessage& m) {
    auto* task = reinterpret_cast<Task*>(m.lParam);
    CurrentStrand current(&s);
    try {
        (*task->fn)();
    } catch (...) {
        // The waiting poster learns only whether the task ran; what it threw is its own.
    }
    task->Finish(true);
}

void Fatal(const char* what) {
    std::perror(what);
    std::abort();
}

}  // namespace strands

#ifndef NDEBUG
void LoopAffinityFailed(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: called off the loop thread of %s\n", file, line, what);
    std::abort();
}
#endif

PostResult PostThreadMessage(ThreadId id, unsigned msg, uintptr_t wParam, intptr_t lParam) {
    return Post(id, {msg, wParam, lParam});
}

bool PostTask(ThreadId id, std::function<void()> task) {
    auto* fn = new std::function<void()>(std::move(task));
    if (Post(id, {kAsyncTask, 0, reinterpret_cast<intptr_t>(fn)}) == PostResult::Ok) return true;
    delete fn;
    return false;
}

ThreadId CurrentThreadId() { return t_strand ? t_strand->id : 0; }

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
            tv::LockGuard<tv::Mutex> g(s->lock);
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
        // A pool loop that waited for another loop could wait for one that waits for it,
        // and would hold every strand of its own meanwhile.
        if (t_loop->m_pImpl->pooled) return false;
    }
    Task task;
    task.fn = &fn;
    if (Post(id, {WM_RUNTASK, 0, reinterpret_cast<intptr_t>(&task)}) != PostResult::Ok) return false;
    return task.Wait();
}

int LiveThreadCount() { return g_live.load(); }

bool WaitForThreadsToEnd(int ms) {
    tv::WaitLock g(g_liveLock);
    return g_liveChanged.wait_for(g.get(), std::chrono::milliseconds(ms), [] { return g_live.load() == 0; });
}

// ---------------------------------------------------------------------------------------
// Thread objects

CWinThread::CWinThread() : m_pStrand(std::make_shared<Strand>()) {
    m_nThreadID = g_nextThreadId.fetch_add(1);
    m_pStrand->id = m_nThreadID;
    m_pStrand->obj = this;
    RegistryShard& shard = ShardOf(m_nThreadID);
    tv::LockGuard<tv::SharedMutex> g(shard.lock);
    shard.map[m_nThreadID] = m_pStrand;
}

CWinThread::~CWinThread() {
    // An object that never ran still holds its registry entry and maybe messages.
    Unregister(m_nThreadID, m_pStrand.get());
    std::vector<ThreadMessage> left;
    {
        tv::LockGuard<tv::Mutex> g(m_pStrand->lock);
        m_pStrand->open = false;
        left.swap(m_pStrand->queue);
    }
    for (const auto& m : left) DropMessage(m);
}

void CWinThread::ProcessHandlerException(const ThreadMessage&) {
    PostThreadMessage(m_nThreadID, WM_QUIT, static_cast<uintptr_t>(-1), 0);
}

bool CWinThread::CreateThread() {
    // A strand made on a pool loop stays there: an accepted connection's session is served
    // by the loop that accepted it, without a hop.
    CEventLoop* loop = t_loop && t_loop->m_pImpl->pooled ? t_loop : LeastLoaded();
    tv::LockGuard<tv::Mutex> g(m_pStrand->lock);
    if (!m_pStrand->open || m_pStrand->loop) return false;
    loop->m_pImpl->load.fetch_add(1, std::memory_order_relaxed);
    m_pStrand->counted = true;
    CountStarted();
    m_pStrand->loop = loop;
    // The start comes before anything posted while the object was being set up.
    m_pStrand->queue.insert(m_pStrand->queue.begin(), ThreadMessage{kStartMsg, 0, 0});
    m_pStrand->scheduled = true;
    loop->m_pImpl->Schedule(m_pStrand);
    return true;
}

int CWinThread::RunHere() {
    auto loop = std::make_unique<CEventLoop>();
    CEventLoop* savedLoop = t_loop;
    t_loop = loop.get();
    std::shared_ptr<Strand> s = m_pStrand;  // the object may delete itself when it ends
    loop->m_pImpl->load.fetch_add(1, std::memory_order_relaxed);
    {
        tv::LockGuard<tv::Mutex> g(s->lock);
        s->loop = loop.get();
        if (!s->queue.empty()) {
            s->scheduled = true;
            loop->m_pImpl->Schedule(s);
        }
    }
    loop->m_pImpl->stopWhenEnded = s.get();
    loop->m_pImpl->Start(*s);
    loop->m_pImpl->Run();
    t_loop = savedLoop;
    return s->exitCode;
}
