#pragma once
// CRASManager: the dial-on-demand manager. It brings the link up when a client needs it
// (retrying failed attempts), keeps a one-line status text, and hangs up after a number of
// idle minutes a link that it dialled itself. The dial-up service is a CDialBackend: pppd
// on a real machine, a simulated one in tests. Without a usable backend the status reads
// "Not Installed" and every operation does nothing.
//
// Threads: the manager's own thread runs the attempts, their timers and the hang-ups; no
// step of it blocks. Every public operation is safe from any thread and never blocks.
// The state for display (installed, connected, status text) is readable from any thread.
// The application owns the object (m_bAutoDelete is off) and deletes it once its thread
// has ended.

#include "platform/ThreadSafety.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dialler/DialBackend.h"
#include "platform/SettingsStore.h"
#include "platform/Thread.h"

// Password scrambling of the store: byte i XOR ((2 i + 2) mod 256); its own inverse.
std::string ScramblePassword(const std::string& text);
// The status text of a progress state, "" for states that change nothing.
std::string DialStateText(int state, const std::string& deviceType, const std::string& deviceName);

class CRASManager : public CWinThread {
public:
    using LinkDone = std::function<void(int code, const std::string& text)>;

    CRASManager();
    ~CRASManager() override;

    // The manager in use (null when none exists), for the application alone: it hands the
    // manager to the session manager, and everything below reaches the dialler through that
    // (CGatewayHost).
    static CRASManager* Instance();
    // Tests put a backend in place before LoadRAS; otherwise pppd is used.
    static void SetBackendFactory(std::function<std::unique_ptr<CDialBackend>()> factory);

    // Thread messages.
    static constexpr unsigned WM_RAS_DIAL = WM_USER + 4;      // one attempt, no retry
    static constexpr unsigned WM_RAS_HANGUP = WM_USER + 5;
    static constexpr unsigned WM_RAS_KICK = WM_USER + 6;      // attempts for the waiting callers
    static constexpr unsigned WM_RAS_POLL = WM_USER + 7;      // the backend has news
    static constexpr unsigned WM_RAS_IDLE = WM_USER + 8;      // hang up if dialled and idle

    static constexpr int kAttemptWaitMs = 60000;
    static constexpr int kPauseMs = 500;
    static constexpr int kHangUpWaitMs = 3000;
    static constexpr unsigned kPollMs = 100;
    static constexpr unsigned kRefreshMs = 1000;
    static constexpr uint32_t kMaxSites = 10000;
    static constexpr int kDialFailed = 1;

    // Finds the backend; true when dialling is possible. Then the application starts the
    // manager's thread.
    bool LoadRAS();
    bool IsInstalled() const { return m_bInstalled.load(); }
    // Automatic connection is on and a backend can dial.
    bool AutoConnect() const { return IsInstalled() && m_nAutoConnect.load() != 0; }
    // 1 if host contains one of the excluded site strings (case-sensitive).
    bool IsExcludedSite(const std::string& host) const;
    // The profile's link is up (and no attempt is under way).
    bool IsConnected() const { return !m_bDialling.load() && m_bConnected.load(); }
    // The link was brought up by this manager.
    bool IsDialled() const { return m_bDialled.load(); }
    std::string StatusText() const;

    // A connect to host needs the link: done(0, "") at once when no dial is needed (no
    // backend, auto-connect off, an excluded site, the link up), else once the link is up,
    // or done(kDialFailed, "Dialler could not connect to PROFILE") when every attempt
    // failed. done runs exactly once, on the manager's thread or the caller's. Callers
    // that arrive during a dial wait for the same dial.
    void RequestLink(const std::string& host, LinkDone done);
    // The same without the auto-connect and site checks (dial commands, the DNS server).
    void RequestDial(LinkDone done);
    // Starts a dial when one is wanted (as RequestDial, nobody waiting); never waits.
    void KickDialler();
    // One attempt without retries (the dialling page's "Dial Now").
    void DialOnce();
    // Hangs up the profile's link, whoever brought it up; abandons an attempt.
    void HangUp();
    // The same; done runs once the hang-up is over (or there was nothing to hang up), on
    // the manager's thread or the caller's.
    void HangUp(std::function<void()> done);
    // Idle deadline = now + DisconnectAfter minutes. Called with the session manager's
    // locks held: touches only atomics.
    void ResetIdleTimer();
    // Hangs up a link that this manager dialled once the idle deadline has passed.
    void CheckIdleDisconnect();
    // Milliseconds of the monotonic clock at which the link counts as idle.
    int64_t IdleDeadline() const { return m_nIdleDeadline.load(); }
    int ResetCount() const { return m_nResets.load(); }
    std::vector<std::string> EnumEntries();

    // The store the settings are loaded from and saved to; set before LoadSettings.
    void SetStore(CSettingsStore* store) { m_pStore = store; }
    void LoadSettings();
    void SaveSettings();

    bool InitInstance() override;
    int ExitInstance() override;
    void OnThreadMessage(const ThreadMessage& msg) override;

    // Settings. Strings are read and written with their accessors.
    std::atomic<int32_t> m_nAutoConnect{0};
    std::atomic<int32_t> m_nAutoDisconnect{0};
    std::atomic<int32_t> m_nRetries{3};
    std::atomic<int32_t> m_nDisconnectAfter{5};
    std::atomic<bool> m_bSavePassword{false};
    std::atomic<bool> m_bSynchronous{false};
    // How long one attempt may take to bring the link up (tests shorten it).
    std::atomic<int32_t> m_nAttemptWaitMs{kAttemptWaitMs};
    std::string Profile() const;
    void SetProfile(const std::string& profile);
    void SetCredentials(const std::string& user, const std::string& password);
    std::string UserName() const;
    std::string Password() const;
    // The logon domain: set from the options dialog, never stored.
    std::string Domain() const;
    void SetDomain(const std::string& domain);
    std::vector<std::string> ExcludedSites() const;
    void SetExcludedSites(std::vector<std::string> sites);

private:
    enum class Phase { kIdle, kAttempt, kEnding, kPause };

    mutable tv::Mutex m_settingsLock;
    std::string m_strProfile GUARDED_BY(m_settingsLock), m_strUser GUARDED_BY(m_settingsLock),
        m_strPassword GUARDED_BY(m_settingsLock), m_strDomain GUARDED_BY(m_settingsLock);
    std::vector<std::string> m_sites GUARDED_BY(m_settingsLock);
    std::string m_strPppdPath GUARDED_BY(m_settingsLock), m_strPeersDir GUARDED_BY(m_settingsLock),
        m_strPidDir GUARDED_BY(m_settingsLock);

    mutable tv::Mutex m_statusLock;
    std::string m_strStatus GUARDED_BY(m_statusLock) = "Not Installed";

    std::atomic<bool> m_bInstalled{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bDialled{false};
    std::atomic<bool> m_bDialling{false};
    std::atomic<int64_t> m_nIdleDeadline{0};
    std::atomic<int> m_nResets{0};

    // Callers waiting for the dial under way; closed once the thread ends.
    tv::Mutex m_waitLock;
    std::vector<LinkDone> m_waiters GUARDED_BY(m_waitLock);
    // Callers waiting for a hang-up to end.
    std::vector<std::function<void()>> m_hangUpWaiters GUARDED_BY(m_waitLock);
    bool m_bAccepting GUARDED_BY(m_waitLock) = false;

    // The manager's thread only.
    std::unique_ptr<CDialBackend> m_pBackend;
    Phase m_phase = Phase::kIdle;
    int m_nAttemptsLeft = 0;
    int64_t m_nPhaseEnd = 0;
    bool m_bForced = false;
    bool m_bHangingUp = false;
    int64_t m_nHangUpEnd = 0;
    std::string m_strHangUpProfile;
    int m_nPollTimer = 0;
    int m_nRefreshTimer = 0;

    void SetStatus(const std::string& text);
    void StartCycle(int attempts);
    void BeginAttempt();
    void AttemptOver();
    void FinishCycle(bool ok);
    void Poll();
    void RefreshLink();
    void DoHangUp();
    void HangUpOver();
    void NeedPolling(bool on);
    std::string DialFailureText() const;
    CSettingsStore* m_pStore = nullptr;
};
