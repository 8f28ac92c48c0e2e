/*
 * Implements the scripted test backend: each method except Release takes the one lock, so a test
 * thread scripting it and the manager's thread driving it do not interleave mid-update.
 * StartAttempt takes the next queued Attempt, or a default one that connects at once, and stamps
 * the start time. PollAttempt then measures the elapsed milliseconds against that script to report
 * progress, link up or ended, and reports the end only once. StopChild and DropLink clear the
 * running flag and the gateway's own link, while the outside link changes only through
 * SetOutsideLink and HangUpOther.
 */
#include "dialler/SimDialBackend.h"

#include <algorithm>
#include <chrono>

namespace {
// Milliseconds of the steady clock, so elapsed times in PollAttempt are not affected by changes to
// the wall clock.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
}  // namespace

void CSimDialBackend::SetAvailable(bool on) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_bAvailable = on;
}

void CSimDialBackend::SetEntries(std::vector<std::string> entries) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_entries = std::move(entries);
}

void CSimDialBackend::QueueAttempt(Attempt a) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_script.push_back(std::move(a));
}

void CSimDialBackend::SetOutsideLink(bool up) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_bOutsideLink = up;
}

void CSimDialBackend::DropLink() {
    tv::LockGuard<tv::Mutex> g(m_lock);
    m_bOurLink = false;
    m_bRunning = false;
}

int CSimDialBackend::AttemptCount() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_nAttempts;
}

int CSimDialBackend::StopCount() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_nStops;
}

int CSimDialBackend::OtherHangUpCount() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_nOtherHangUps;
}

std::string CSimDialBackend::LastCredentials() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_strCredentials;
}

bool CSimDialBackend::LinkUp() const {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_bOurLink || m_bOutsideLink;
}

bool CSimDialBackend::IsAvailable() {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_bAvailable;
}

std::vector<std::string> CSimDialBackend::Entries() {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_entries;
}

bool CSimDialBackend::StartAttempt(const std::string& entry, const std::string& user, const std::string& password,
                                   std::string& error) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    // Only one attempt "process" at a time: a start fails while an attempt runs, and also while a
    // link it brought up is still held.
    if (m_bRunning) {
        error = "The port is already in use";
        return false;
    }
    ++m_nAttempts;
    m_strCredentials = entry + " " + user + " " + password;
    // An empty script gives a default Attempt with delay 0 and kConnects, so the first poll
    // reports the link up.
    m_current = Attempt{};
    if (!m_script.empty()) {
        m_current = std::move(m_script.front());
        m_script.pop_front();
    }
    m_bRunning = true;
    // Cleared so this attempt's outcome gets reported; it starts true, so a poll before any
    // attempt returns an empty DialProgress.
    m_bEndReported = false;
    m_nStartMs = NowMs();
    return true;
}

DialProgress CSimDialBackend::PollAttempt(const std::string&) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    DialProgress p;
    // Once an end or a link-up has been reported, later polls return a default DialProgress, so
    // the manager sees each outcome once.
    if (m_bEndReported) return p;
    const uint64_t elapsed = NowMs() - m_nStartMs;
    if (!m_bRunning) {
        // Stopped before its outcome: the process ended.
        m_bEndReported = true;
        p.phase = DialProgress::kEnded;
        p.errorText = "The dialler was stopped";
        return p;
    }
    // Example: delayMs 2000 with kFails reports running until 2000 ms have passed, then ended with
    // errorText; kNeverEnds stays running until it is stopped.
    if (m_current.outcome != Attempt::kNeverEnds && elapsed >= static_cast<uint64_t>(m_current.delayMs)) {
        m_bEndReported = true;
        if (m_current.outcome == Attempt::kConnects) {
            // The running flag stays set, so the "process" keeps holding the link until StopChild
            // or DropLink clears it.
            m_bOurLink = true;
            p.phase = DialProgress::kUp;
        } else {
            m_bRunning = false;
            p.phase = DialProgress::kEnded;
            p.errorText = m_current.errorText;
        }
        return p;
    }
    p.phase = DialProgress::kRunning;
    // The last due entry in list order wins: with (100, 3) and (500, 5), a poll at 300 ms gives
    // state 3.
    for (const auto& [at, state] : m_current.progress)
        if (elapsed >= static_cast<uint64_t>(at)) p.state = state;
    p.deviceType = m_current.deviceType;
    p.deviceName = m_current.deviceName;
    return p;
}

bool CSimDialBackend::ChildRunning() {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_bRunning;
}

// Counts and notifies only when something was running; Changed is called after the lock is
// released.
void CSimDialBackend::StopChild(bool) {
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        if (!m_bRunning) return;
        ++m_nStops;
        m_bRunning = false;
        m_bOurLink = false;
    }
    Changed();
}

LinkInfo CSimDialBackend::QueryLink(const std::string& entry) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    LinkInfo info;
    // An unknown entry gives a default LinkInfo; the gateway's own link gives {true, true}; an
    // outside link sets only up.
    if (std::find(m_entries.begin(), m_entries.end(), entry) == m_entries.end()) return info;
    if (m_bOurLink) return {true, true};
    if (m_bOutsideLink) info.up = true;
    return info;
}

// Acts only on a link raised outside the gateway; the gateway's own link is left as it is.
void CSimDialBackend::HangUpOther(const std::string&) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    if (!m_bOutsideLink) return;
    ++m_nOtherHangUps;
    m_bOutsideLink = false;
}

void CSimDialBackend::Release() {}
