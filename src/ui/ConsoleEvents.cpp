/*
 * Keeps the last 256 events, numbered from 1, under one mutex, and wakes every waiting stream when
 * an event is published, the users mark moves, or Stop is called. A stream calls Wait with the
 * last sequence and users mark it saw, and gets back the kept events newer than that sequence.
 */
#include "ui/ConsoleEvents.h"

#include <chrono>

namespace ui {

void CConsoleEvents::Publish(std::string name, std::string data) {
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        m_recent.push_back({++m_nSeq, std::move(name), std::move(data)});
        // Beyond kKept the oldest event is dropped; a stream that falls that far behind misses it.
        if (m_recent.size() > kKept) m_recent.pop_front();
    }
    m_changed.notify_all();
}

void CConsoleEvents::UsersChanged() {
    m_nUsers.fetch_add(1);
    m_changed.notify_all();
}

uint64_t CConsoleEvents::LastSeq() {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_nSeq;
}

std::vector<CConsoleEvents::Event> CConsoleEvents::Wait(uint64_t seq, uint64_t usersSeen, int ms) {
    tv::WaitLock g(m_lock);
    m_changed.wait_for(g.get(), std::chrono::milliseconds(ms), [&]() NO_THREAD_SAFETY_ANALYSIS {
        // The predicate is tested under the lock, so a Publish between two waits is never missed.
        return m_nSeq > seq || m_nUsers.load() != usersSeen || m_bStopped.load();
    });
    std::vector<Event> out;
    for (const Event& e : m_recent)
        if (e.seq > seq) out.push_back(e);
    return out;
}

void CConsoleEvents::Stop() {
    // Taking the lock before notifying means a waiter is either before its predicate test or
    // already asleep, so the stop is seen.
    m_bStopped.store(true);
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_changed.notify_all();
}

}  // namespace ui
