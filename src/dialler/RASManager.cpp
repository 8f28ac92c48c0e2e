/*
 * Dial-up control: settings live behind a lock, and calls from any thread either answer at once or
 * queue a callback and post a message to the manager's thread, which alone drives the backend.
 * That thread runs a cycle of attempts through the phases kAttempt, kEnding and kPause, moved on
 * by a poll timer that runs only while a cycle or a hang-up needs it, and the refresh timer
 * updates the on-line status while idle. A hang-up is tracked apart from the phases through
 * m_bHangingUp, and a dial requested during it starts once it is over. ExitInstance stops the
 * queueing and answers every waiting caller before releasing the backend.
 */
#include "dialler/RASManager.h"

#include <chrono>

#include "dialler/PppdBackend.h"
#include "platform/Log.h"

namespace {
// The one registered manager: the constructor stores it and the destructor clears it only if it
// still points at that object.
std::atomic<CRASManager*> g_instance{nullptr};
tv::Mutex g_factoryLock;
// Set through SetBackendFactory; when it is empty or yields null, LoadRAS builds a CPppdBackend
// from the stored paths instead.
std::function<std::unique_ptr<CDialBackend>()> g_factory;

// Steady clock, unaffected by wall-clock changes; every deadline here (idle, phase end, hang-up
// end) is compared with this value.
int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr const char* kSection = "Dialler";
}  // namespace

// XORs byte i with (2*i+2)%256, so applying it twice gives the text back and the same call both
// scrambles and unscrambles. Example: 'A' (0x41) at index 0 with key 2 becomes 0x43 'C'; the key
// at index 127 is 256%256 = 0, so that byte is kept. A byte equal to its key becomes zero, which
// is why the stored form may need binary storage.
std::string ScramblePassword(const std::string& text) {
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<uint8_t>(out[i]) ^ static_cast<uint8_t>((2 * i + 2) % 256));
    return out;
}

// Unknown states, and connect states with an unknown device type, give an empty text, which Poll
// leaves off the status.
std::string DialStateText(int state, const std::string& deviceType, const std::string& deviceName) {
    switch (state) {
        case kStateOpenPort: return "Opening Port";
        case kStatePortOpened: return "Port Opened";
        case kStateConnectDevice:
            if (deviceType == "modem" || deviceType == "pad" || deviceType == "null")
                return "Connecting to " + deviceName;
            if (deviceType == "isdn") return "Connecting (ISDN) to " + deviceName;
            if (deviceType == "switch") return "Postconnecting through " + deviceName;
            return "";
        case kStateDeviceConnected: return "Connected";
        case kStateAllDevicesConnected: return "All devices connected";
        case kStateAuthenticate: return "Verifying username and password";
        case kStateAuthRetry: return "Retry Authentication";
        case kStatePasswordExpired: return "Change Password";
        case kStateProjection: return "Registering your computer on the network";
        case kStateLinkSpeed: return "Calculating Link Speed";
        case kStateReAuthenticate: return "Re-authenticating";
        default: return "";
    }
}

CRASManager::CRASManager() {
    m_bAutoDelete = false;
    // Registers this object as the one Instance() returns; a later manager replaces it.
    g_instance.store(this);
}

CRASManager::~CRASManager() {
    CRASManager* self = this;
    // Compare-and-swap, so a newer manager that took the slot is not cleared by an older one
    // ending.
    g_instance.compare_exchange_strong(self, nullptr);
}

CRASManager* CRASManager::Instance() { return g_instance.load(); }

void CRASManager::SetBackendFactory(std::function<std::unique_ptr<CDialBackend>()> factory) {
    tv::LockGuard<tv::Mutex> g(g_factoryLock);
    g_factory = std::move(factory);
}

// ---------------------------------------------------------------------------------------
// Settings

std::string CRASManager::Profile() const {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    return m_strProfile;
}

void CRASManager::SetProfile(const std::string& profile) {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    m_strProfile = profile;
}

void CRASManager::SetCredentials(const std::string& user, const std::string& password) {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    m_strUser = user;
    m_strPassword = password;
}

std::string CRASManager::UserName() const {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    return m_strUser;
}

std::string CRASManager::Password() const {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    return m_strPassword;
}

std::string CRASManager::Domain() const {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    return m_strDomain;
}

void CRASManager::SetDomain(const std::string& domain) {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    m_strDomain = domain;
}

std::vector<std::string> CRASManager::ExcludedSites() const {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    return m_sites;
}

void CRASManager::SetExcludedSites(std::vector<std::string> sites) {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    m_sites = std::move(sites);
}

// Does nothing without a store. DisconnectAfter is clamped to at least 0 minutes; the password is
// cleared first and read back only when SavePassword is set.
void CRASManager::LoadSettings() {
    if (!m_pStore) return;
    CSettingsStore& app = *m_pStore;
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    m_strProfile = app.ReadText(kSection, "Profile", "");
    m_nRetries = static_cast<int32_t>(app.ReadNumber(kSection, "Retries", 3));
    m_nDisconnectAfter = std::max<int32_t>(0, static_cast<int32_t>(app.ReadNumber(kSection, "DisconnectAfter", 5)));
    m_nAutoConnect = static_cast<int32_t>(app.ReadNumber(kSection, "AutoConnect", 0));
    m_nAutoDisconnect = static_cast<int32_t>(app.ReadNumber(kSection, "AutoDisconnect", 0));
    m_bSynchronous = app.ReadNumber(kSection, "UseSynchronousRASDial", 0) != 0;
    m_strUser = app.ReadText(kSection, "Username", "");
    m_bSavePassword = app.ReadNumber(kSection, "SavePassword", 0) != 0;
    m_strPassword.clear();
    if (m_bSavePassword) {
        // A scrambled password with a zero byte is stored as a binary value, read whole.
        if (auto raw = app.ReadRawValue(kSection, "Password")) {
            std::string stored;
            if (raw->type == kRegBinary) stored.assign(raw->bytes.begin(), raw->bytes.end());
            else stored = RegValueAsText(*raw).value_or("");
            // The stored bytes are unscrambled with the same XOR that SaveSettings applied.
            m_strPassword = ScramblePassword(stored);
        }
    }
    // Empty site values are skipped, so m_sites may hold fewer entries than the stored count.
    const uint32_t sites = CheckedCount(app.ReadNumber(kSection, "NumSites", 0), kSection, "NumSites", kMaxSites);
    m_sites.clear();
    for (uint32_t i = 0; i < sites; ++i) {
        std::string site = app.ReadText(kSection, "ConnectedSite" + std::to_string(i), "");
        if (!site.empty()) m_sites.push_back(std::move(site));
    }
    // These paths are used only when LoadRAS builds the default backend; an empty value there
    // falls back to the built-in default.
    m_strPppdPath = app.ReadText(kSection, "PppdPath", CPppdBackend::kDefaultPppd);
    m_strPeersDir = app.ReadText(kSection, "PeersDir", CPppdBackend::kDefaultPeersDir);
    m_strPidDir = app.ReadText(kSection, "PidDir", CPppdBackend::kDefaultPidDir);
}

void CRASManager::SaveSettings() {
    if (!m_pStore) return;
    CSettingsStore& app = *m_pStore;
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    app.WriteText(kSection, "Profile", m_strProfile);
    app.WriteNumber(kSection, "Retries", static_cast<uint32_t>(m_nRetries.load()));
    app.WriteNumber(kSection, "DisconnectAfter", static_cast<uint32_t>(m_nDisconnectAfter.load()));
    app.WriteNumber(kSection, "AutoConnect", static_cast<uint32_t>(m_nAutoConnect.load()));
    app.WriteNumber(kSection, "AutoDisconnect", static_cast<uint32_t>(m_nAutoDisconnect.load()));
    app.WriteNumber(kSection, "UseSynchronousRASDial", m_bSynchronous.load() ? 1u : 0u);
    app.WriteText(kSection, "Username", m_strUser);
    app.WriteNumber(kSection, "SavePassword", m_bSavePassword.load() ? 1u : 0u);
    // Text is used unless the scrambled form holds a zero byte, in which case the binary value
    // that LoadSettings reads whole is written.
    if (m_bSavePassword) {
        const std::string stored = ScramblePassword(m_strPassword);
        if (stored.find('\0') == std::string::npos) {
            app.WriteText(kSection, "Password", stored);
        } else {
            CRegValue v;
            v.type = kRegBinary;
            v.bytes.assign(stored.begin(), stored.end());
            app.WriteRawValue(kSection, "Password", std::move(v));
        }
    } else {
        // With SavePassword off, an empty text overwrites any password stored before.
        app.WriteText(kSection, "Password", "");
    }
    // ConnectedSite values beyond the current count stay in the store, but NumSites, written after
    // them, keeps LoadSettings from reading them.
    for (size_t i = 0; i < m_sites.size(); ++i)
        app.WriteText(kSection, "ConnectedSite" + std::to_string(i), m_sites[i]);
    app.WriteNumber(kSection, "NumSites", static_cast<uint32_t>(m_sites.size()));
}

// ---------------------------------------------------------------------------------------
// Operations from any thread

bool CRASManager::LoadRAS() {
    // A second call after a successful one does nothing and succeeds.
    if (IsInstalled()) return true;
    std::unique_ptr<CDialBackend> backend;
    {
        tv::LockGuard<tv::Mutex> g(g_factoryLock);
        if (g_factory) backend = g_factory();
    }
    if (!backend) {
        tv::LockGuard<tv::Mutex> g(m_settingsLock);
        backend = std::make_unique<CPppdBackend>(m_strPppdPath.empty() ? CPppdBackend::kDefaultPppd : m_strPppdPath,
                                                 m_strPeersDir.empty() ? CPppdBackend::kDefaultPeersDir : m_strPeersDir,
                                                 m_strPidDir.empty() ? CPppdBackend::kDefaultPidDir : m_strPidDir);
    }
    // An unavailable backend is dropped and the manager stays uninstalled, so later requests are
    // answered at once.
    if (!backend->IsAvailable()) return false;
    const ThreadId self = GetThreadId();
    // Backend changes post WM_RAS_POLL to the manager's thread, where Poll and RefreshLink pick
    // them up.
    backend->SetChangeHook([self] { PostThreadMessage(self, WM_RAS_POLL, 0, 0); });
    m_pBackend = std::move(backend);
    m_bInstalled = true;
    {
        // Requests queue from now on; the thread serves them once it runs.
        tv::LockGuard<tv::Mutex> g(m_waitLock);
        m_bAccepting = true;
    }
    // The initial status, a first link check and a fresh idle deadline, so a link already up shows
    // at once.
    SetStatus("Off-Line");
    RefreshLink();
    ResetIdleTimer();
    return true;
}

std::string CRASManager::StatusText() const {
    tv::LockGuard<tv::Mutex> g(m_statusLock);
    return m_strStatus;
}

// Text is cut to 255 characters before comparing and storing; the log line is written only when
// the stored text changes.
void CRASManager::SetStatus(const std::string& text) {
    tv::LockGuard<tv::Mutex> g(m_statusLock);
    if (m_strStatus != text.substr(0, 255)) tvlog::Write(tvlog::Kind::Event, tvlog::Line("dial").Add("status", text.substr(0, 255)));
    m_strStatus = text.substr(0, 255);
}

// Substring match: a site "example" excludes any host that contains it, and an empty site would
// exclude every host.
bool CRASManager::IsExcludedSite(const std::string& host) const {
    tv::LockGuard<tv::Mutex> g(m_settingsLock);
    for (const auto& site : m_sites)
        if (host.find(site) != std::string::npos) return true;
    return false;
}

std::string CRASManager::DialFailureText() const { return "Dialler could not connect to " + Profile(); }

// Answers at once with success when auto-connect is off, the host is excluded or a link is already
// up.
void CRASManager::RequestLink(const std::string& host, LinkDone done) {
    if (!AutoConnect() || IsExcludedSite(host) || IsConnected()) {
        done(0, "");
        return;
    }
    RequestDial(std::move(done));
}

void CRASManager::RequestDial(LinkDone done) {
    // Not installed also answers with code 0, the same as connected.
    if (!IsInstalled() || IsConnected()) {
        done(0, "");
        return;
    }
    bool accepting;
    {
        tv::LockGuard<tv::Mutex> g(m_waitLock);
        accepting = m_bAccepting;
        // The waiter is queued only while accepting, checked under the same lock ExitInstance uses
        // to stop accepting, so no waiter can be queued after the final answer.
        if (accepting) m_waiters.push_back(std::move(done));
    }
    if (!accepting) {
        done(kDialFailed, DialFailureText());
        return;
    }
    // A failed post means the thread is ending: its end answers every waiter.
    PostThreadMessage(GetThreadId(), WM_RAS_KICK, 0, 0);
}

// A full retry cycle whose result nobody waits for.
void CRASManager::KickDialler() {
    RequestDial([](int, const std::string&) {});
}

// A single attempt with no waiter queued; StartCycle(1) ignores it while a cycle runs.
void CRASManager::DialOnce() {
    if (IsInstalled()) PostThreadMessage(GetThreadId(), WM_RAS_DIAL, 0, 0);
}

void CRASManager::HangUp() {
    if (IsInstalled()) PostThreadMessage(GetThreadId(), WM_RAS_HANGUP, 0, 0);
}

void CRASManager::HangUp(std::function<void()> done) {
    bool queued = false;
    {
        tv::LockGuard<tv::Mutex> g(m_waitLock);
        // Queued only while installed and accepting; otherwise done runs at once on the caller's
        // thread.
        if (IsInstalled() && m_bAccepting) {
            m_hangUpWaiters.push_back(std::move(done));
            queued = true;
        }
    }
    // A failed post means the thread is ending: its end answers every waiter.
    if (queued) PostThreadMessage(GetThreadId(), WM_RAS_HANGUP, 0, 0);
    else done();
}

void CRASManager::HangUpOver() {
    std::vector<std::function<void()>> waiting;
    {
        tv::LockGuard<tv::Mutex> g(m_waitLock);
        // The list is taken under the lock and the callbacks run outside it, so a callback may
        // queue a new request.
        waiting.swap(m_hangUpWaiters);
    }
    for (auto& done : waiting) done();
}

void CRASManager::ResetIdleTimer() {
    const int64_t minutes = std::max<int32_t>(0, m_nDisconnectAfter.load());
    // Example: DisconnectAfter 5 gives a deadline 300000 ms from now; 0 gives a deadline of now.
    // m_nResets counts every reset.
    m_nIdleDeadline.store(MonotonicMs() + minutes * 60000);
    m_nResets.fetch_add(1);
}

void CRASManager::CheckIdleDisconnect() {
    if (!IsInstalled() || !m_nAutoDisconnect.load() || !m_bDialled.load()) return;
    // Only posts; the thread checks again at WM_RAS_IDLE, since the timer may have been reset in
    // between.
    if (MonotonicMs() > m_nIdleDeadline.load()) PostThreadMessage(GetThreadId(), WM_RAS_IDLE, 0, 0);
}

std::vector<std::string> CRASManager::EnumEntries() {
    // Empty when not installed.
    if (!IsInstalled()) return {};
    std::vector<std::string> entries;
    // The backend belongs to the manager's thread.
    RunOnThread(GetThreadId(), [&] { entries = m_pBackend->Entries(); });
    return entries;
}

// ---------------------------------------------------------------------------------------
// The manager's thread

bool CRASManager::InitInstance() {
    // The refresh timer lasts for the thread's life; the poll timer comes and goes through
    // NeedPolling.
    m_nRefreshTimer = SetTimer(kRefreshMs);
    return true;
}

int CRASManager::ExitInstance() {
    std::vector<LinkDone> waiting;
    {
        tv::LockGuard<tv::Mutex> g(m_waitLock);
        m_bAccepting = false;
        waiting.swap(m_waiters);
    }
    const std::string failure = DialFailureText();
    for (auto& done : waiting) done(kDialFailed, failure);
    HangUpOver();
    // Timers stop before the backend is released, so no Poll runs against it afterwards.
    NeedPolling(false);
    if (m_nRefreshTimer) KillTimer(m_nRefreshTimer);
    m_nRefreshTimer = 0;
    if (m_pBackend) {
        // Only the gateway's own process is ended: a link dialled here, or an attempt.
        if (m_pBackend->ChildRunning()) m_pBackend->StopChild(false);
        m_pBackend->Release();
    }
    m_phase = Phase::kIdle;
    m_bDialling = false;
    return 0;
}

void CRASManager::OnThreadMessage(const ThreadMessage& msg) {
    // Every message is ignored until LoadRAS has installed a backend.
    if (!m_pBackend) return;
    switch (msg.msg) {
        // KICK runs the configured number of attempts, DIAL just one.
        case WM_RAS_KICK: StartCycle(m_nRetries.load()); break;
        case WM_RAS_DIAL: StartCycle(1); break;
        case WM_RAS_HANGUP: DoHangUp(); break;
        case WM_RAS_POLL: {
            // News while idle (a link that dropped by itself) shows at once; the end of a
            // hang-up keeps its "Disconnected from" text until the next refresh.
            const bool hangingUp = m_bHangingUp;
            Poll();
            if (m_phase == Phase::kIdle && !hangingUp && !m_bHangingUp) RefreshLink();
            break;
        }
        case WM_RAS_IDLE:
            // Conditions are checked again, since a reset or a link change may have come after the
            // post; only a link whose backend report marks it ours is hung up.
            if (m_nAutoDisconnect.load() && m_bDialled.load() && MonotonicMs() > m_nIdleDeadline.load() &&
                m_pBackend->QueryLink(Profile()).ours)
                DoHangUp();
            break;
        case WM_TIMER:
            // The timer id tells poll ticks from refresh ticks; refresh is skipped during a cycle
            // or a hang-up so their status texts stay.
            if (static_cast<int>(msg.wParam) == m_nPollTimer) Poll();
            else if (static_cast<int>(msg.wParam) == m_nRefreshTimer && m_phase == Phase::kIdle && !m_bHangingUp)
                RefreshLink();
            break;
        default: break;
    }
}

// Safe to call repeatedly: the timer is created only when missing and killed only when present.
void CRASManager::NeedPolling(bool on) {
    if (on && m_nPollTimer == 0) m_nPollTimer = SetTimer(kPollMs);
    if (!on && m_nPollTimer != 0) {
        KillTimer(m_nPollTimer);
        m_nPollTimer = 0;
    }
}

void CRASManager::RefreshLink() {
    // Skipped while an attempt is dialling, so the attempt's progress texts are not replaced by
    // "Off line".
    if (!m_pBackend || m_bDialling) return;
    m_pBackend->ChildRunning();   // collects a process of ours that ended by itself
    const std::string profile = Profile();
    const LinkInfo info = m_pBackend->QueryLink(profile);
    m_bConnected = info.up;
    // m_bDialled stays set only for a link that is up and ours, so idle disconnect never touches a
    // link started elsewhere.
    if (!info.up || !info.ours) m_bDialled = false;
    const std::string text = info.up ? "On line to " + profile : "Off line";
    if (StatusText() != text) SetStatus(text);
}

void CRASManager::StartCycle(int attempts) {
    if (m_phase != Phase::kIdle) return;   // joins the dial under way
    // The poll timer drives the hang-up to its end, and Poll then starts the cycle if waiters are
    // queued; no waiter is answered here.
    if (m_bHangingUp) {
        // A hang-up still completing: the new dial starts once it is done.
        NeedPolling(true);
        return;
    }
    RefreshLink();
    if (m_bConnected) {
        FinishCycle(true);
        return;
    }
    // A Retries setting of 0 or less fails the waiters without dialling.
    if (attempts <= 0) {
        FinishCycle(false);
        return;
    }
    m_nAttemptsLeft = attempts;
    BeginAttempt();
}

void CRASManager::BeginAttempt() {
    // Decremented first, so the count is what remains after this attempt. Example: attempts 3
    // gives 2, 1, 0 across three attempts, with a pause after each of the first two.
    --m_nAttemptsLeft;
    std::string profile, user, password;
    {
        tv::LockGuard<tv::Mutex> g(m_settingsLock);
        profile = m_strProfile;
        user = m_strUser;
        password = m_strPassword;
    }
    // The profile must name an entry of the backend, never an option or a path.
    bool known = pppd::IsValidEntryName(profile);
    if (known) {
        known = false;
        // The profile counts as known only if it matches one of the backend's entry names exactly.
        for (const auto& e : m_pBackend->Entries()) known = known || e == profile;
    }
    if (!known) {
        SetStatus("Cannot find the dial-up entry " + profile);
        AttemptOver();
        return;
    }
    SetStatus("Dialling " + profile);
    m_bDialling = true;
    std::string error;
    // A start that fails counts as a used attempt, and AttemptOver may pause and try again.
    if (!m_pBackend->StartAttempt(profile, user, password, error)) {
        m_bDialling = false;
        SetStatus(error);
        AttemptOver();
        return;
    }
    m_phase = Phase::kAttempt;
    // The attempt is given m_nAttemptWaitMs to come up before Poll hangs it up.
    m_nPhaseEnd = MonotonicMs() + m_nAttemptWaitMs.load();
    NeedPolling(true);
}

void CRASManager::AttemptOver() {
    // Attempts remain: wait kPauseMs in kPause, after which Poll calls BeginAttempt.
    if (m_nAttemptsLeft > 0) {
        m_phase = Phase::kPause;
        m_nPhaseEnd = MonotonicMs() + kPauseMs;
        NeedPolling(true);
        return;
    }
    m_phase = Phase::kIdle;
    // After the last attempt the link is checked once more, so a link that came up some other way
    // still counts as success.
    RefreshLink();
    FinishCycle(m_bConnected);
}

void CRASManager::FinishCycle(bool ok) {
    m_phase = Phase::kIdle;
    // Polling stays on while a hang-up is still being tracked.
    if (!m_bHangingUp) NeedPolling(false);
    std::vector<LinkDone> waiting;
    {
        tv::LockGuard<tv::Mutex> g(m_waitLock);
        waiting.swap(m_waiters);
    }
    const std::string failure = ok ? "" : DialFailureText();
    // Every caller queued by now receives the same result; failures carry DialFailureText.
    for (auto& done : waiting) done(ok ? 0 : kDialFailed, failure);
}

void CRASManager::Poll() {
    const int64_t now = MonotonicMs();
    const std::string profile = Profile();
    switch (m_phase) {
        case Phase::kAttempt: {
            const DialProgress p = m_pBackend->PollAttempt(profile);
            if (p.phase == DialProgress::kUp) {
                m_bDialling = false;
                m_bConnected = true;
                m_bDialled = true;
                SetStatus("On line to " + profile);
                ResetIdleTimer();
                FinishCycle(true);
            } else if (p.phase == DialProgress::kEnded || p.phase == DialProgress::kNone) {
                m_bDialling = false;
                if (!p.errorText.empty()) SetStatus(p.errorText);
                AttemptOver();
            } else if (now >= m_nPhaseEnd) {
                // Not up within the wait: the attempt is hung up before the next one.
                m_pBackend->StopChild(false);
                m_phase = Phase::kEnding;
                m_nPhaseEnd = now + kHangUpWaitMs;
                m_bForced = false;
            } else {
                const std::string text = DialStateText(p.state, p.deviceType, p.deviceName);
                if (!text.empty() && text != StatusText()) SetStatus(text);
            }
            break;
        }
        case Phase::kEnding:
            if (!m_pBackend->ChildRunning()) {
                (void)m_pBackend->PollAttempt(profile);   // takes the end's report
                m_bDialling = false;
                AttemptOver();
            } else if (now >= m_nPhaseEnd && !m_bForced) {
                m_pBackend->StopChild(true);
                m_bForced = true;
            }
            break;
        case Phase::kPause:
            if (now >= m_nPhaseEnd) BeginAttempt();
            break;
        case Phase::kIdle: break;
    }

    if (m_bHangingUp) {
        const bool childGone = !m_pBackend->ChildRunning();
        if (childGone) (void)m_pBackend->PollAttempt(profile);
        // m_strHangUpProfile is used, since the profile setting may have changed during the
        // hang-up. It ends when the child is gone and the link is down, or when kHangUpWaitMs has
        // passed, the child then being forced.
        if ((childGone && !m_pBackend->QueryLink(m_strHangUpProfile).up) || now >= m_nHangUpEnd) {
            if (!childGone) m_pBackend->StopChild(true);
            m_bHangingUp = false;
            m_bConnected = false;
            m_bDialled = false;
            SetStatus("Disconnected from " + m_strHangUpProfile);
            HangUpOver();
            // A dial asked for meanwhile starts now.
            bool waiting;
            {
                tv::LockGuard<tv::Mutex> g(m_waitLock);
                waiting = !m_waiters.empty();
            }
            // A dial queued during the hang-up starts with the full retry count.
            if (waiting && m_phase == Phase::kIdle) StartCycle(m_nRetries.load());
        }
    }
    // Polling stops only when neither a cycle nor a hang-up needs it.
    if (m_phase == Phase::kIdle && !m_bHangingUp) NeedPolling(false);
}

void CRASManager::DoHangUp() {
    const std::string profile = Profile();
    // A cycle in progress is ended first, so its waiters get a failure before the hang-up begins.
    if (m_phase != Phase::kIdle) {
        // An attempt under way is abandoned, and so are its waiting callers.
        m_phase = Phase::kIdle;
        m_nAttemptsLeft = 0;
        FinishCycle(false);
    }
    m_bDialling = false;
    const bool ours = m_pBackend->ChildRunning();
    const LinkInfo link = m_pBackend->QueryLink(profile);
    // Nothing running and no link: hang-up waiters are answered at once, but not while an earlier
    // hang-up is still under way, whose end answers them.
    if (!ours && !link.up) {
        // Nothing to hang up, unless a hang-up is still going on.
        if (!m_bHangingUp) HangUpOver();
        return;
    }
    SetStatus("Disconnecting from " + profile);
    if (ours) m_pBackend->StopChild(false);
    // A link found up but not ours, such as one started with pon, is handed to the backend's
    // HangUpOther.
    if (link.up && !link.ours) m_pBackend->HangUpOther(profile);
    m_bHangingUp = true;
    m_strHangUpProfile = profile;
    m_nHangUpEnd = MonotonicMs() + kHangUpWaitMs;
    NeedPolling(true);
}
