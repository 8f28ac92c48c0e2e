#pragma once
// CTorvaneApp: the root of torvane. It holds the single-instance lock, creates the session
// manager and the dial-on-demand manager, loads the configuration, ticks the sessions once
// a second on the main thread and shuts everything down in order. It also reads and writes
// configuration values in the store file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/GatewayHost.h"
#include "platform/InstanceLock.h"
#include "platform/Signals.h"
#include "platform/RegStore.h"
#include "platform/ServiceNotify.h"
#include "platform/Thread.h"
#include "platform/ThreadSafety.h"

class CSessionManager;
class CRASManager;
class CDNSServer;
class CDNSServerState;

// What a front end that main attaches to the application (the web console) is told. Set
// before the application runs; each may be empty.
struct AppHooks {
    // Main thread: the services have started and the main loop is about to run.
    std::function<void()> started;
    // Main thread: shutdown begins, before anything stops.
    std::function<void()> stopping;
    // Any thread, with the session manager's locks held: a client's sessions came or went.
    std::function<void()> usersChanged;
};

class CTorvaneApp : public CWinThread, public CSettingsStore {
public:
    explicit CTorvaneApp(std::string storePath);
    ~CTorvaneApp() override;

    static constexpr const char* kDefaultStore = kDefaultStorePath;

    bool InitInstance() override;
    int ExitInstance() override;
    void OnThreadMessage(const ThreadMessage& msg) override;

    bool StartServices();
    void StopServices();
    // Whole-configuration load and save, in the store's order.
    void LoadSettings();
    bool SaveSettings();
    void OnTimer(uintptr_t wParam, intptr_t lParam);

    // Configuration values; usable from any thread.
    uint32_t ReadNumber(const std::string& section, const std::string& name, uint32_t def) override;
    std::string ReadText(const std::string& section, const std::string& name, const std::string& def) override;
    bool WriteNumber(const std::string& section, const std::string& name, uint32_t value) override;
    bool WriteText(const std::string& section, const std::string& name, const std::string& value) override;
    std::optional<CRegValue> ReadRawValue(const std::string& section, const std::string& name) override {
        return ReadValue(section, name);
    }
    bool WriteRawValue(const std::string& section, const std::string& name, CRegValue value) override {
        return WriteValue(section, name, std::move(value));
    }

    CSessionManager* SessionManager() const { return m_pSessionManager.load(); }
    CRASManager* Dialler() const { return m_pDialler; }
    // The DNS server's first instance (start and stop messages go there; it passes them on
    // to the others) and the state shared by all of them.
    ThreadId DNSServerThread() const { return m_nDNSThread; }
    std::shared_ptr<CDNSServerState> DNSState() const { return m_pDNSState; }
    CRegStore& Store() { return m_store; }

    // A users-page refresh: additions only while a refresh was asked for.
    void NotifyUsersChanged(bool added);

    // Before RunHere.
    void SetHooks(AppHooks hooks) { m_hooks = std::move(hooks); }

    bool m_bDontExitOnLogout = false;
    bool m_bRunInSystemTray = false;
    // Why start-up failed, when it did (printed by main).
    std::string m_strStartError;
    int m_nExitCode = 0;

private:
    CRegStore m_store;
    std::atomic<CSessionManager*> m_pSessionManager{nullptr};
    CRASManager* m_pDialler = nullptr;
    // The DNS server's instances until their strands start; each deletes itself when its
    // strand ends, and only their state is kept here.
    std::vector<CDNSServer*> m_dnsServers;
    // Instances handed to their loops whose strands have not been created yet.
    std::shared_ptr<std::atomic<int>> m_pDNSCreating = std::make_shared<std::atomic<int>>(0);
    ThreadId m_nDNSThread = 0;
    std::shared_ptr<CDNSServerState> m_pDNSState;
    int m_nTimerId = 0;
    size_t m_nSessionPeak = 0;
    int m_nDNSLogged = -1;   // the DNS server's state as the log last said it
    void ReturnMemoryAfterBurst(size_t sessions);
    // The log's start line, and a line each time the DNS server starts, stops or fails.
    void LogStart();
    void LogDNSState();
    CInstanceLock m_instanceLock;
    // systemd: readiness, the session count as status, the watchdog, stopping.
    CServiceNotifier m_notifier;
    std::string SessionStatus();
    std::unique_ptr<CSignalWatch> m_pSignals;
    AppHooks m_hooks;

    // Batches: while the main thread loads or saves, reads come from one snapshot of the
    // file and writes go to the file in one atomic replacement.
    tv::Mutex m_batchLock;
    std::thread::id m_batchThread GUARDED_BY(m_batchLock);
    std::optional<CRegTree> m_loadSnapshot GUARDED_BY(m_batchLock);
    std::set<std::string> m_missingSections GUARDED_BY(m_batchLock);
    std::optional<std::vector<std::tuple<std::string, std::string, CRegValue>>> m_pendingWrites GUARDED_BY(m_batchLock);
    bool InBatch() REQUIRES(m_batchLock);
    std::optional<CRegValue> ReadValue(const std::string& section, const std::string& name);
    bool WriteValue(const std::string& section, const std::string& name, CRegValue value);

    bool TakeInstanceLock();
    // The steps of InitInstance; false (or an exception) when the start failed.
    bool StartUp();
};

// The application object of this process.
CTorvaneApp& TheApp();
bool HaveApp();
