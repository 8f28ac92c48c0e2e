// Timers of a loop: one timer descriptor per loop, armed for the earliest entry of an
// ordered table that holds the strands' periodic timers and the loop's one-shot calls.

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/ThreadInternal.h"

using Strand = CWinThread::Strand;
using namespace strands;

namespace strands {
uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace strands

uint32_t GetTickCount32() { return static_cast<uint32_t>(NowMs()); }

void CEventLoop::Impl::OpenTimer() {
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0) Fatal("timerfd_create");
    if (poller->Add(timerFd, kLoopRead, kTimerToken) != 0) Fatal("poller: timer");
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
                // A loop call that fails ends nothing: the loop goes on.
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

uint64_t CEventLoop::CallAfter(unsigned ms, std::function<void()> fn) {
    TV_ASSERT_ON_LOOP(this);
    const uint64_t id = m_pImpl->nextCall++;
    m_pImpl->calls.emplace(id, std::move(fn));
    Impl::TimerEntry e;
    e.callId = id;
    m_pImpl->AddTimer(NowMs() + std::max(1u, ms), e);
    return id;
}

void CEventLoop::CancelCall(uint64_t id) {
    TV_ASSERT_ON_LOOP(this);
    m_pImpl->calls.erase(id);
}

int CWinThread::SetTimer(unsigned ms) {
    CEventLoop* loop;
    {
        tv::LockGuard<tv::Mutex> g(m_pStrand->lock);
        loop = m_pStrand->loop;
    }
    if (!loop || loop != t_loop) return 0;
    const int id = ++m_pStrand->nextTimer;
    m_pStrand->timers.push_back(id);
    CEventLoop::Impl::TimerEntry e;
    e.strand = m_nThreadID;
    e.timerId = id;
    e.period = std::max(1u, ms);
    loop->m_pImpl->AddTimer(NowMs() + e.period, e);
    return id;
}

void CWinThread::KillTimer(int id) {
    auto& t = m_pStrand->timers;
    t.erase(std::remove(t.begin(), t.end(), id), t.end());
}
