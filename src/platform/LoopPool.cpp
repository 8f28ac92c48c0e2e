// The pool of loop threads that carry the strands: started on first use, one per core
// unless set otherwise, and kept for the life of the process.

#include <mutex>
#include <thread>

#include "platform/ThreadInternal.h"

using namespace strands;

namespace {
std::atomic<int> g_loopCount{0};
std::once_flag g_poolOnce;
std::atomic<std::vector<CEventLoop*>*> g_pool{nullptr};
}  // namespace

const std::vector<CEventLoop*>& CEventLoop::Pool() {
    std::call_once(g_poolOnce, [] {
        int n = g_loopCount.load();
        if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
        if (n <= 0) n = 1;
        g_loopCount = n;
        // The loops live as long as the process: strands may be posted to until exit.
        auto* pool = new std::vector<CEventLoop*>();
        for (int i = 0; i < n; ++i) {
            auto* loop = new CEventLoop();
            loop->m_pImpl->pooled = true;
            pool->push_back(loop);
        }
        for (CEventLoop* loop : *pool) {
            std::thread([loop] {
                t_loop = loop;
                loop->m_pImpl->Run();
            }).detach();
        }
        g_pool.store(pool);
    });
    return *g_pool.load();
}

namespace strands {
CEventLoop* LeastLoaded() {
    const auto& pool = CEventLoop::Pool();
    CEventLoop* best = pool[0];
    for (CEventLoop* l : pool)
        if (l->m_pImpl->load.load(std::memory_order_relaxed) < best->m_pImpl->load.load(std::memory_order_relaxed))
            best = l;
    return best;
}
}  // namespace strands

void SetLoopThreadCount(int count) {
    if (!g_pool.load()) g_loopCount = count;
}

int LoopThreadCount() { return static_cast<int>(CEventLoop::Pool().size()); }
