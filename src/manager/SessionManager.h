#pragma once
// CSessionManager: the one registry of the running gateway. It owns the ports (main thread
// only) and the rules; it knows the running sessions by thread identifier and counts them
// per client address (CUser). Session threads call CheckRules, AddSession, KillSession
// and AcknowledgeTick concurrently; the sessions lock is always taken before the users
// lock, and every wait is bounded.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/GatewayHost.h"
#include "platform/Thread.h"
#include "rules/RuleNames.h"
#include "rules/Rules.h"

class CPort;
class CRASManager;
class CSession;

class CUser {
public:
    explicit CUser(std::string host) : m_strHost(std::move(host)) {}
    // "User on %s has %u open session%s"
    const std::string& GetListText();
    std::string m_strHost;
    uint32_t m_nSessions = 1;
    // Connections closed at once because this client held as many sessions as it may.
    uint32_t m_nRefused = 0;

private:
    std::string m_strListText;
};

class CSessionManager : public CGatewayHost {
public:
    CSessionManager();
    // store: where the configuration is read and written; usersChanged: told (on any
    // thread) when a user's count changes, for the users page.
    CSessionManager(CSettingsStore* store, std::function<void(bool added)> usersChanged);
    ~CSessionManager() override;

    // Ports: main thread only. The manager owns what it is given.
    void AddPort(CPort* port);
    void RemovePort(CPort* port);
    const std::vector<CPort*>& Ports() const { return m_ports; }
    // Closes and deletes every port (shutdown).
    void RemoveAllPorts();

    // Rules: changed on the main thread, read by every session; one lock covers the
    // check and every change of the list or the defaults.
    void AddRule(CRule* rule);
    void RemoveRule(CRule* rule);
    // Runs edit with the rules list and defaults locked against checks.
    template <class F> void EditRules(F&& edit) {
        {
            std::unique_lock<std::shared_mutex> g(m_rulesLock);
            edit(m_rules);
        }
        RulesChanged();
    }
    size_t RuleCount() const;
    void SetDefaults(int32_t connIn, int32_t connOut, int32_t urls);
    int32_t DefaultConnIn() const { return m_nDefaultConnIn; }
    int32_t DefaultConnOut() const { return m_nDefaultConnOut; }
    int32_t DefaultURLs() const { return m_nDefaultURLs; }
    // 1 when allowed; raises CRuleException when denied.
    int CheckRules(const CCondition& condition) const override;
    void CheckDenied(const CCondition& condition) const override;
    bool AwaitRuleNames(std::function<void()> ready) override { return m_ruleNames.Await(std::move(ready)); }

    bool AddSession(CSession* session) override;
    void KillSession(CSession* session) override;
    void KillAllSessions();
    void AddUserSession(const std::string& host) override;
    void RemoveUserSession(const std::string& host) override;
    void AcknowledgeTick(ThreadId id) override;

    // The dial-on-demand manager the sessions' dial requests go to (the application's; none
    // without one). Set before the ports start, and cleared before the dialler goes.
    void SetDialler(CRASManager* dialler) { m_pDialler.store(dialler); }

    // The store and the dialler, for ports and sessions: passed on to the application.
    uint32_t ReadNumber(const std::string& section, const std::string& name, uint32_t def) override;
    std::string ReadText(const std::string& section, const std::string& name, const std::string& def) override;
    bool WriteNumber(const std::string& section, const std::string& name, uint32_t value) override;
    bool WriteText(const std::string& section, const std::string& name, const std::string& value) override;
    std::optional<CRegValue> ReadRawValue(const std::string& section, const std::string& name) override;
    bool WriteRawValue(const std::string& section, const std::string& name, CRegValue value) override;
    bool LinkRequestWanted(const std::string& host) override;
    void RequestLink(const std::string& host, std::function<void(int, const std::string&)> done) override;
    std::string DiallerStatus() override;
    bool LinkConnected() override;
    void RequestDial(std::function<void(int, const std::string&)> done) override;
    void HangUp(std::function<void()> done) override;
    bool CountSessions(size_t& count) override;
    void TickSessions();

    size_t SessionCount();
    size_t UserCount();
    // Copies of the users' lines and counts, for the users page and tests.
    std::map<std::string, uint32_t> UserCounts();
    // Connections refused by the per-client cap, per client that still has a user entry.
    std::map<std::string, uint32_t> UserRefusals();
    std::vector<std::string> UserLines();

    int Start() { return 1; }
    void LoadSettings();
    void SaveSettings();

    // Sessions one client address may hold at once; 0 means no cap.
    void SetMaxSessionsPerClient(uint32_t max) { m_nMaxSessionsPerClient.store(max); }
    uint32_t MaxSessionsPerClient() const { return m_nMaxSessionsPerClient.load(); }
    static constexpr uint32_t kDefaultMaxSessionsPerClient = 512;

    int32_t SocketsOption() const;
    void SetSocketsOption(int32_t value);

    // The most ports and rules a store may declare; a larger count stops the start-up.
    static constexpr uint32_t kMaxPorts = 4096;
    static constexpr uint32_t kMaxRules = 65536;

    // Bound of every lock wait.
    static constexpr int kLockWaitMs = 30000;

private:
    CSettingsStore* m_pStore = nullptr;
    std::atomic<CRASManager*> m_pDialler{nullptr};
    std::function<void(bool)> m_usersChanged;
    std::timed_mutex m_sessionsLock;
    std::timed_mutex m_usersLock;
    std::map<ThreadId, CSession*> m_sessions;
    std::map<ThreadId, int32_t> m_ready;
    std::map<std::string, std::unique_ptr<CUser>> m_users;
    std::vector<CPort*> m_ports;

    mutable std::shared_mutex m_rulesLock;
    std::vector<CRule*> m_rules;
    int32_t m_nDefaultConnOut = 0;
    int32_t m_nDefaultConnIn = 0;
    int32_t m_nDefaultURLs = 0;
    // The addresses of the names that deny rules for targets name.
    CRuleNames m_ruleNames;
    // The rules list has changed: the names it denies are looked up afresh.
    void RulesChanged();
    // The condition in its one spelling, checked against the rules: RULE_ALLOW, RULE_DENY
    // or RULE_NO_DECISION. Raises CRuleException for a host text refused outright.
    int Decide(const CCondition& given, CCondition& condition) const;

    std::atomic<uint32_t> m_nMaxSessionsPerClient{kDefaultMaxSessionsPerClient};

    // Set by KillAllSessions: a session that registers afterwards is told to quit at once.
    bool m_bShuttingDown = false;

    void AddUserSessionLocked(const std::string& host);
    void RemoveUserSessionLocked(const std::string& host);
};
