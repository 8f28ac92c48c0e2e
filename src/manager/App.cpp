#include "manager/App.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "core/Metrics.h"
#include "core/Port.h"
#include "core/SessionLog.h"
#include "dialler/PppdBackend.h"
#include "dialler/RASManager.h"
#include "dns/DNSServer.h"
#include "manager/SessionManager.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Signals.h"

namespace {
std::atomic<CTorvaneApp*> g_app{nullptr};
constexpr unsigned kTimerMs = 1000;
// How long shutdown waits for session threads to end before it leaves them to the
// process's exit rather than destroy the manager under them.
constexpr int kShutdownWaitMs = 5000;
// How long shutdown waits for dialler processes asked to end before it kills them.
constexpr int kChildrenWaitMs = CPppdBackend::kGroupGraceMs + 1000;
}  // namespace

CTorvaneApp& TheApp() { return *g_app.load(); }
bool HaveApp() { return g_app.load() != nullptr; }

namespace {
// "Port7", "Rule3", "Port0\\Mapping2": the sections a count says how many of there are.
bool IsNumberedSection(const std::string& section) {
    return !section.empty() && section.back() >= '0' && section.back() <= '9';
}
}  // namespace

CTorvaneApp::CTorvaneApp(std::string storePath) : m_store(std::move(storePath)) {
    m_bAutoDelete = false;
    g_app.store(this);
}

CTorvaneApp::~CTorvaneApp() {
    CTorvaneApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

bool CTorvaneApp::TakeInstanceLock() {
    // Another copy running on this store ends this one silently.
    return m_instanceLock.Acquire(m_store.Path(), m_strStartError);
}

bool CTorvaneApp::InitInstance() {
    // Every way out of a start that fails exits 1 (a service manager restarts on that);
    // only a start that got through clears it.
    m_nExitCode = 1;
    try {
        if (!StartUp()) return false;
    } catch (const std::exception& e) {
        if (m_strStartError.empty()) m_strStartError = std::string("Start-up failed: ") + e.what();
        return false;
    }
    m_nExitCode = 0;
    return true;
}

bool CTorvaneApp::StartUp() {
    // A store that others could change (it names programs run as root) is refused before
    // anything is created beside it.
    try {
        m_store.CheckAccess();
    } catch (const std::exception& e) {
        m_strStartError = e.what();
        return false;
    }
    if (!TakeInstanceLock()) return false;
    // The socket layer: writes to a closed connection report an error instead of a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the program; SIGHUP (the end of the desktop session) ends it
    // unless "DontExitOnLogout".
    if (CSignalWatch::SignalsBlocked()) {
        m_pSignals = std::make_unique<CSignalWatch>([this](int signo) {
            if (signo == SIGHUP && m_bDontExitOnLogout) return;
            PostThreadMessage(GetThreadId(), WM_QUIT, 0, 0);
        });
    }

    // The store must parse before anything starts: a broken file is reported, never used
    // as if it were empty, and never overwritten.
    try {
        (void)m_store.Load();
    } catch (const CStoreError& e) {
        m_strStartError = e.what();
        return false;
    } catch (const std::exception& e) {
        m_strStartError = std::string("Cannot read the configuration store: ") + e.what();
        return false;
    }

    // The loop threads that carry the sessions: one per core unless "Threads" says.
    {
        const uint32_t threads = m_store.Load().Find("Settings", "Threads") ? ReadNumber("Settings", "Threads", 0) : 0;
        if (threads > 0 && threads <= 256) SetLoopThreadCount(static_cast<int>(threads));
    }
    m_pSessionManager.store(new CSessionManager(this, [this](bool added) { NotifyUsersChanged(added); }));
    m_pDialler = new CRASManager();
    m_pDialler->SetStore(this);
    m_pSessionManager.load()->SetDialler(m_pDialler);
    // The DNS server: one instance per loop thread, the first one making the shared state.
    {
        const size_t instances = std::clamp<size_t>(static_cast<size_t>(LoopThreadCount()), 1,
                                                    CDNSServerState::kMaxInstances);
        auto* first = new CDNSServer();
        m_pDNSState = first->State();
        m_dnsServers.push_back(first);
        for (size_t i = 1; i < instances; ++i) m_dnsServers.push_back(new CDNSServer(m_pDNSState, i));
        std::vector<ThreadId> threads;
        for (CDNSServer* dns : m_dnsServers) {
            dns->SetHost(m_pSessionManager.load());
            threads.push_back(dns->GetThreadId());
        }
        m_pDNSState->SetInstances(threads);
        m_nDNSThread = threads.front();
    }
    try {
        LoadSettings();
    } catch (const CLoadError& e) {
        m_strStartError = e.what();
        return false;
    }
    if (!StartServices()) {
        ShowMessageBox("This application failed to launch critical services - Quitting", "Torvane Internal Error");
        return false;
    }
    m_nTimerId = SetTimer(kTimerMs);
    if (m_hooks.started) m_hooks.started();
    // The ports that could listen do: the service manager may go on.
    m_notifier.Ready(SessionStatus());
    LogStart();
    return true;
}

std::string CTorvaneApp::SessionStatus() {
    const size_t n = SessionManager() ? SessionManager()->SessionCount() : 0;
    return std::to_string(n) + (n == 1 ? " session" : " sessions");
}

bool CTorvaneApp::StartServices() {
    CSessionManager* sm = SessionManager();
    if (!sm || sm->Start() != 1) return false;
    // From here each instance's strand owns it. Each is started from its own loop thread,
    // so that its strand lives there; messages posted meanwhile wait for it.
    const std::vector<CEventLoop*>& loops = CEventLoop::Pool();
    for (size_t i = 0; i < m_dnsServers.size(); ++i) {
        CDNSServer* dns = m_dnsServers[i];
        m_pDNSCreating->fetch_add(1);
        loops[i % loops.size()]->Post([dns, creating = m_pDNSCreating] {
            if (!dns->CreateThread()) delete dns;
            creating->fetch_sub(1);
        });
    }
    m_dnsServers.clear();
    // Started means every instance's strand is there (threads counted, messages taken):
    // the loops make them at once. A caller on a loop thread cannot wait for its own loop.
    if (!CEventLoop::Current())
        for (int waited = 0; m_pDNSCreating->load() > 0 && waited < kShutdownWaitMs; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_nDNSThread && m_pDNSState->m_bEnabled) PostThreadMessage(m_nDNSThread, CDNSServer::WM_DNS_START, 0, 0);
    return true;
}

void CTorvaneApp::StopServices() {
    // Instances whose strands never started are deleted here; the others end on WM_QUIT,
    // once their loops have started them (so that the wait for the strands counts them).
    for (CDNSServer* dns : std::exchange(m_dnsServers, {})) delete dns;
    for (int waited = 0; m_pDNSCreating->load() > 0 && waited < kShutdownWaitMs; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_pDNSState)
        for (ThreadId dns : m_pDNSState->Instances()) PostThreadMessage(dns, WM_QUIT, 0, 0);
    m_nDNSThread = 0;
    // The dialler's thread end hangs up a link that it dialled.
    if (m_pDialler) PostThreadMessage(m_pDialler->GetThreadId(), WM_QUIT, 0, 0);
    if (CSessionManager* sm = SessionManager()) {
        sm->KillAllSessions();
        sm->RemoveAllPorts();
        // Session threads still ending may call into the manager: it goes only once they
        // are gone. If one is stuck in a blocking call, the process ends around it.
        if (WaitForThreadsToEnd(kShutdownWaitMs)) {
            m_pSessionManager.store(nullptr);
            delete sm;
        }
    }
    if (m_pDialler && WaitForThreadsToEnd(0)) {
        if (CSessionManager* left = SessionManager()) left->SetDialler(nullptr);
        delete m_pDialler;
        m_pDialler = nullptr;
    }
}

int CTorvaneApp::ExitInstance() {
    if (m_nExitCode == 0) m_notifier.Stopping();
    // Sessions ended from here on say so in their lines.
    CSessionRecord::SetShuttingDown(m_nExitCode == 0);
    if (m_hooks.stopping) m_hooks.stopping();
    if (m_nTimerId) KillTimer(m_nTimerId);
    m_nTimerId = 0;
    StopServices();
    // No dialler process that this gateway started outlives it.
    CPppdBackend::EndChildren(kChildrenWaitMs);
    m_pSignals.reset();
    m_instanceLock.Release();
    if (m_nExitCode == 0) tvlog::Write(tvlog::Kind::Event, tvlog::Line("stop").Add("store", m_store.Path()));
    tvlog::Flush(1000);
    CSessionRecord::SetShuttingDown(false);
    return m_nExitCode;
}

void CTorvaneApp::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TIMER) OnTimer(msg.wParam, msg.lParam);
}

void CTorvaneApp::OnTimer(uintptr_t wParam, intptr_t) {
    if (static_cast<int>(wParam) != m_nTimerId) return;
    metrics::SampleTraffic();
    LogDNSState();
    if (m_nDNSThread && m_pDNSState && m_pDNSState->m_bRunning)
        for (ThreadId dns : m_pDNSState->Instances()) PostThreadMessage(dns, WM_TICK, 0, 0);
    if (CSessionManager* sm = SessionManager()) {
        sm->TickSessions();
        ReturnMemoryAfterBurst(sm->SessionCount());
        m_notifier.Status(SessionStatus());
    }
    // The main loop is alive: the service manager's watchdog is fed from its tick.
    m_notifier.Tick();
    if (m_pDialler && m_pDialler->IsInstalled()) {
        if (m_pDialler->IsConnected() && SessionManager() && SessionManager()->UserCount() == 0)
            m_pDialler->CheckIdleDisconnect();
    }
}

void CTorvaneApp::LogStart() {
    unsigned listening = 0, failed = 0, ports = 0;
    if (CSessionManager* sm = SessionManager()) {
        for (CPort* p : sm->Ports()) {
            ++ports;
            if (!p->Failure().empty()) ++failed;
            else if (p->IsListening) ++listening;
        }
    }
    tvlog::Write(tvlog::Kind::Event, tvlog::Line("start")
                                         .Add("version", "1.3.17")
                                         .Add("store", m_store.Path())
                                         .Add("ports", ports)
                                         .Add("listening", listening)
                                         .Add("failed", failed)
                                         .Add("threads", LoopThreadCount())
                                         .Add("sessions_logged", tvlog::SessionLines() ? 1 : 0));
}

void CTorvaneApp::LogDNSState() {
    if (!m_pDNSState || !m_nDNSThread) return;
    // 0 stopped, 1 running, 2 enabled but not serving (its port could not be had).
    const int now = m_pDNSState->m_bRunning ? 1 : m_pDNSState->m_bEnabled ? 2 : 0;
    if (now == m_nDNSLogged) return;
    // A server that was never on says nothing at start-up.
    if (!(m_nDNSLogged == -1 && now == 0)) {
        static const char* names[] = {"stopped", "running", "failed"};
        tvlog::Write(tvlog::Kind::Event,
                     tvlog::Line("dns").Add("state", names[now]).Add("port", m_pDNSState->m_nPort.load()));
    }
    m_nDNSLogged = now;
}

void CTorvaneApp::ReturnMemoryAfterBurst(size_t sessions) {
    // The memory of many sessions that have ended stays with the allocator; once the
    // number of sessions has fallen well below its peak, it goes back to the system.
    constexpr size_t kBurst = 256;
    m_nSessionPeak = std::max(m_nSessionPeak, sessions);
    if (m_nSessionPeak < sessions + kBurst) return;
    malloc_trim(0);
    m_nSessionPeak = sessions;
}

void CTorvaneApp::NotifyUsersChanged(bool) {
    if (m_hooks.usersChanged) m_hooks.usersChanged();
}

// ---------------------------------------------------------------------------------------
// Configuration

void CTorvaneApp::LoadSettings() {
    {
        tv::LockGuard<tv::Mutex> g(m_batchLock);
        m_batchThread = std::this_thread::get_id();
        try {
            m_loadSnapshot = m_store.Load();
        } catch (const std::exception&) {
            m_loadSnapshot = CRegTree();
        }
        m_missingSections.clear();
    }
    // Without a desktop the tray form is the normal one: the console runs beside it.
    m_bRunInSystemTray = ReadNumber("Settings", "RunInSystemTray", 1) != 0;
    m_bDontExitOnLogout = ReadNumber("Settings", "DontExitOnLogout", 0) != 0;
    tvlog::SetSessionLines(ReadNumber("Settings", "LogSessions", 1) != 0);
    auto endBatch = [this] {
        std::set<std::string> missing;
        tv::LockGuard<tv::Mutex> g(m_batchLock);
        m_loadSnapshot.reset();
        m_batchThread = {};
        missing.swap(m_missingSections);
        return missing;
    };
    try {
        // The dialler is loaded and installed before the ports: a port accepts as soon as
        // it is loaded, and a session of the first moment may already need the link.
        if (m_pDialler) {
            m_pDialler->LoadSettings();
            if (m_pDialler->LoadRAS()) m_pDialler->CreateThread();
        }
        if (CSessionManager* sm = SessionManager()) sm->LoadSettings();
        if (m_pDNSState) CDNSServer::LoadSettings(*this, *m_pDNSState);
    } catch (...) {
        // A store refused at load is left as it is.
        endBatch();
        throw;
    }
    const std::set<std::string> missing = endBatch();
    // Reading a section creates it, so that the tree exists after a first start; numbered
    // sections ("Port7", "Rule3", "Port0\\Mapping2") that a count names but the file lacks
    // are not made up as empty ones.
    if (!missing.empty()) {
        try {
            m_store.Update([&](CRegTree& tree) {
                bool changed = false;
                for (const auto& s : missing)
                    if (!tree.HasSection(s)) tree.EnsureSection(s), changed = true;
                return changed;
            });
        } catch (const std::exception&) {
            // The empty sections only save a later start the same work; a store that cannot
            // be written now is reported by the next save that matters.
        }
    }
}

bool CTorvaneApp::SaveSettings() {
    {
        tv::LockGuard<tv::Mutex> g(m_batchLock);
        m_batchThread = std::this_thread::get_id();
        m_pendingWrites.emplace();
    }
    WriteNumber("Settings", "RunInSystemTray", m_bRunInSystemTray ? 1u : 0u);
    WriteNumber("Settings", "DontExitOnLogout", m_bDontExitOnLogout ? 1u : 0u);
    if (CSessionManager* sm = SessionManager()) sm->SaveSettings();
    if (m_pDialler) m_pDialler->SaveSettings();
    if (m_pDNSState) CDNSServer::SaveSettings(*this, *m_pDNSState);

    std::vector<std::tuple<std::string, std::string, CRegValue>> writes;
    {
        tv::LockGuard<tv::Mutex> g(m_batchLock);
        writes = std::move(*m_pendingWrites);
        m_pendingWrites.reset();
        m_batchThread = {};
    }
    try {
        m_store.Update([&](CRegTree& tree) {
            for (auto& [section, name, value] : writes) tree.Set(section, name, value);
            return true;
        });
        return true;
    } catch (const std::exception& e) {
        ShowMessageBox(std::string("The configuration was not saved: ") + e.what(), "Torvane");
        return false;
    }
}

bool CTorvaneApp::InBatch() { return m_batchThread == std::this_thread::get_id(); }

std::optional<CRegValue> CTorvaneApp::ReadValue(const std::string& section, const std::string& name) {
    {
        tv::LockGuard<tv::Mutex> g(m_batchLock);
        if (InBatch() && m_loadSnapshot) {
            if (!m_loadSnapshot->HasSection(section) && !IsNumberedSection(section)) m_missingSections.insert(section);
            const CRegValue* v = m_loadSnapshot->Find(section, name);
            return v ? std::optional<CRegValue>(*v) : std::nullopt;
        }
    }
    try {
        CRegTree tree = m_store.Load();
        const CRegValue* v = tree.Find(section, name);
        return v ? std::optional<CRegValue>(*v) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool CTorvaneApp::WriteValue(const std::string& section, const std::string& name, CRegValue value) {
    {
        tv::LockGuard<tv::Mutex> g(m_batchLock);
        if (InBatch() && m_pendingWrites) {
            m_pendingWrites->emplace_back(section, name, std::move(value));
            return true;
        }
    }
    try {
        m_store.Update([&](CRegTree& tree) {
            tree.Set(section, name, value);
            return true;
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t CTorvaneApp::ReadNumber(const std::string& section, const std::string& name, uint32_t def) {
    auto v = ReadValue(section, name);
    if (!v) return def;
    return RegValueAsNumber(*v).value_or(def);
}

std::string CTorvaneApp::ReadText(const std::string& section, const std::string& name, const std::string& def) {
    auto v = ReadValue(section, name);
    if (!v) return def;
    return RegValueAsText(*v).value_or(def);
}

bool CTorvaneApp::WriteNumber(const std::string& section, const std::string& name, uint32_t value) {
    return WriteValue(section, name, RegNumber(value));
}

bool CTorvaneApp::WriteText(const std::string& section, const std::string& name, const std::string& value) {
    return WriteValue(section, name, RegText(value));
}
