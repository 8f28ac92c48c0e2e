#pragma once
// CSimDialBackend: a scripted dial-up service for tests. Each attempt takes the next
// scripted outcome (progress states over time, then up, failed, or never finishing); a
// link can be brought up or dropped "outside the gateway". Scripting and counters are safe
// from any thread; the manager drives it on its own thread.

#include "platform/ThreadSafety.h"
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dialler/DialBackend.h"

class CSimDialBackend : public CDialBackend {
public:
    struct Attempt {
        int delayMs = 0;                            // until the outcome
        enum Outcome { kConnects, kFails, kNeverEnds } outcome = kConnects;
        std::string errorText = "The remote computer did not respond";
        std::vector<std::pair<int, int>> progress;  // (ms after start, state)
        std::string deviceType = "modem";
        std::string deviceName = "Sim Modem";
    };

    // Scripting.
    void SetAvailable(bool on);
    void SetEntries(std::vector<std::string> entries);
    void QueueAttempt(Attempt a);          // attempts without a script connect at once
    void SetOutsideLink(bool up);          // a link brought up (or dropped) outside the gateway
    void DropLink();                       // the gateway's link goes down by itself

    // What happened.
    int AttemptCount() const;
    int StopCount() const;
    int OtherHangUpCount() const;
    std::string LastCredentials() const;   // "entry user password"
    bool LinkUp() const;

    bool IsAvailable() override;
    std::vector<std::string> Entries() override;
    bool StartAttempt(const std::string& entry, const std::string& user, const std::string& password,
                      std::string& error) override;
    DialProgress PollAttempt(const std::string& entry) override;
    bool ChildRunning() override;
    void StopChild(bool force) override;
    LinkInfo QueryLink(const std::string& entry) override;
    void HangUpOther(const std::string& entry) override;
    void Release() override;

private:
    mutable tv::Mutex m_lock;
    bool m_bAvailable GUARDED_BY(m_lock) = true;
    std::vector<std::string> m_entries GUARDED_BY(m_lock){"Sim"};
    std::deque<Attempt> m_script GUARDED_BY(m_lock);
    bool m_bRunning GUARDED_BY(m_lock) = false;       // the attempt's "process" exists
    bool m_bOurLink GUARDED_BY(m_lock) = false;
    bool m_bOutsideLink GUARDED_BY(m_lock) = false;
    bool m_bEndReported GUARDED_BY(m_lock) = true;
    Attempt m_current;
    uint64_t m_nStartMs = 0;
    int m_nAttempts = 0;
    int m_nStops = 0;
    int m_nOtherHangUps = 0;
    std::string m_strCredentials;
};
