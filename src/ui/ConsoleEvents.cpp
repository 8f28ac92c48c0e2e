#include "ui/ConsoleEvents.h"

#include <chrono>

namespace ui {

void CConsoleEvents::Publish(std::string name, std::string data) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_recent.push_back({++m_nSeq, std::move(name), std::move(data)});
        if (m_recent.size() > kKept) m_recent.pop_front();
    }
    m_changed.notify_all();
}

void CConsoleEvents::UsersChanged() {
    m_nUsers.fetch_add(1);
    m_changed.notify_all();
}

uint64_t CConsoleEvents::LastSeq() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nSeq;
}

std::vector<CConsoleEvents::Event> CConsoleEvents::Wait(uint64_t seq, uint64_t usersSeen, int ms) {
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait_for(g, std::chrono::milliseconds(ms),
                       [&] { return m_nSeq > seq || m_nUsers.load() != usersSeen || m_bStopped.load(); });
    std::vector<Event> out;
    for (const Event& e : m_recent)
        if (e.seq > seq) out.push_back(e);
    return out;
}

void CConsoleEvents::Stop() {
    m_bStopped.store(true);
    std::lock_guard<std::mutex> g(m_lock);
    m_changed.notify_all();
}

}  // namespace ui
