#pragma once
// The console's event stream: changes of ports, rules, state, dialler status and messages
// to the administrator, and a cheap "users changed" mark that session threads set with the
// users lock held. Streams wait here; any thread may publish.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ThreadSafety.h"

namespace ui {

class CConsoleEvents {
public:
    struct Event {
        uint64_t seq = 0;
        std::string name;
        std::string data;  // one line of JSON
    };

    void Publish(std::string name, std::string data);
    // Takes no lock but the wake-up's: safe with the session manager's locks held.
    void UsersChanged();
    uint64_t UsersMark() const { return m_nUsers.load(); }
    uint64_t LastSeq();

    // Waits up to ms for events after seq, a users change after usersSeen, or Stop; returns
    // the events after seq (those that have fallen out of the recent list are lost).
    std::vector<Event> Wait(uint64_t seq, uint64_t usersSeen, int ms);
    void Stop();
    bool Stopped() const { return m_bStopped.load(); }

private:
    static constexpr size_t kKept = 256;
    tv::Mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Event> m_recent GUARDED_BY(m_lock);
    uint64_t m_nSeq GUARDED_BY(m_lock) = 0;
    std::atomic<uint64_t> m_nUsers{0};
    std::atomic<bool> m_bStopped{false};
};

}  // namespace ui
