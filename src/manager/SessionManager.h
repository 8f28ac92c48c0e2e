#pragma once
// CSessionManager: the one registry of the running gateway. It owns the ports (main thread
// only) and the rules; it knows the running sessions by thread identifier and counts them
// per client address. Loop threads call CheckRules, AddSession, KillSession and
// AcknowledgeTick concurrently, so nothing on that path takes a lock that every loop
// shares: the sessions live in shards by identifier (each with a lock of its own), and
// each client's count is one atomic counter, found through the shard's own cache of
// clients. Every lock wait is bounded. The users page is told of changes on the tick.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/GatewayHost.h"
#include "platform/Thread.h"
#include "platform/ThreadSafety.h"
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
    // check and every change of the list or the defaults (readers share it).
    void AddRule(CRule* rule);
    void RemoveRule(CRule* rule);
    // Runs edit with the rules list and defaults locked against checks.
    template <class F> void EditRules(F&& edit) {
        {
            tv::LockGuard<tv::SharedMutex> g(m_rulesLock);
            edit(m_rules);
        }
        RulesChanged();
    }
    size_t RuleCount() const;
    void SetDefaults(int32_t connIn, int32_t connOut, int32_t urls);
    int32_t DefaultConnIn() const;
    int32_t DefaultConnOut() const;
    int32_t DefaultURLs() const;
    // 1 when allowed; raises CRuleException when denied.
    int CheckRules(const CCondition& condition) const override;
    void CheckDenied(const CCondition& condition) const override;
    bool AwaitRuleNames(std::function<void()> ready) override { return m_ruleNames.Await(std::move(ready)); }
    bool RuleNamesKnown() const override { return m_ruleNames.Settled(); }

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
    // Sends the tick to every ready session, drops ended ones, and tells the users page
    // when counts changed since the last tick.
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

    // One client address: its sessions (and UDP associations) and the connections refused
    // by the cap. Counted without a lock; the table below finds it.
    struct ClientCount {
        explicit ClientCount(std::string h) : host(std::move(h)) {}
        const std::string host;
        std::atomic<uint32_t> sessions{0};
        std::atomic<uint32_t> refused{0};
    };
    using ClientRef = std::shared_ptr<ClientCount>;

    struct Entry {
        CSession* session = nullptr;
        int32_t ready = 1;
        ClientRef client;   // null when the registration was not counted
    };
    // A shard of the sessions, by thread identifier, with its own cache of client counters.
    struct Shard {
        tv::TimedMutex lock;
        std::unordered_map<ThreadId, Entry> sessions GUARDED_BY(lock);
        std::unordered_map<std::string, ClientRef> clients GUARDED_BY(lock);
        // A count changed since the users page was last told (added / removed).
        std::atomic<bool> added{false};
        std::atomic<bool> removed{false};
    };
    static constexpr size_t kShards = 16;
    Shard m_shards[kShards];
    Shard& ShardOf(ThreadId id) { return m_shards[id % kShards]; }

    // Every client counter, by address; taken only when a shard meets an address first,
    // by the users page, and by the tick's sweep of counters no longer used.
    tv::SharedMutex m_clientsLock;
    std::map<std::string, ClientRef> m_clients GUARDED_BY(m_clientsLock);
    // Client addresses with at least one session.
    std::atomic<int> m_nUsers{0};
    std::vector<CPort*> m_ports;

    mutable tv::SharedMutex m_rulesLock;
    std::vector<CRule*> m_rules GUARDED_BY(m_rulesLock);
    int32_t m_nDefaultConnOut GUARDED_BY(m_rulesLock) = 0;
    int32_t m_nDefaultConnIn GUARDED_BY(m_rulesLock) = 0;
    int32_t m_nDefaultURLs GUARDED_BY(m_rulesLock) = 0;
    // The addresses of the names that deny rules for targets name.
    CRuleNames m_ruleNames;
    // The rules list has changed: the names it denies are looked up afresh.
    void RulesChanged();
    // The condition in its one spelling, checked against the rules: RULE_ALLOW, RULE_DENY
    // or RULE_NO_DECISION. Raises CRuleException for a host text refused outright.
    // The first matching rule for the condition, normalised into condition; with fallback,
    // also the default for its type, read under the same lock.
    int Decide(const CCondition& given, CCondition& condition, int& rule, int32_t* fallback = nullptr) const;

    std::atomic<uint32_t> m_nMaxSessionsPerClient{kDefaultMaxSessionsPerClient};

    // Set by KillAllSessions: a session that registers afterwards is told to quit at once.
    std::atomic<bool> m_bShuttingDown{false};

    // The counter of host, from the shard's cache or the table.
    ClientRef ClientOf(Shard& shard, const std::string& host) REQUIRES(shard.lock);
    ClientRef ClientOf(const std::string& host);
    // One more session for the client, unless the cap refuses it.
    bool CountIn(ClientCount& client, bool capped);
    void CountOut(ClientCount& client);
    // Drops counters that no session uses and that count nothing.
    void SweepClients();
};
