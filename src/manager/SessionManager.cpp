/*
 * Keeps the gateway's tables of ports, rules, sessions and per-client counts, and relays
 * configuration and dialler requests for the ports and sessions it hosts. Sessions are registered
 * by thread identifier in shards, each with its own bounded lock. Each entry points to a shared
 * per-client counter, found first in the shard's cache and then in one table under its own lock.
 * The main thread's TickSessions posts WM_TICK to each session that has answered the last one,
 * drops entries whose threads are gone, sweeps unused counters and reports additions and removals
 * through the usersChanged callback. Rules are read under a shared lock and changed through
 * EditRules. KillAllSessions sets the shutting-down flag, so that sessions registered later are
 * ended at once.
 */
#include "manager/SessionManager.h"

#include <algorithm>
#include <set>

#include "core/Port.h"
#include "core/Session.h"
#include "dialler/RASManager.h"
#include "platform/RegStore.h"

namespace {
// A bounded lock: owns the mutex only when the wait succeeded. Callers give up their
// single operation when it did not, rather than touch the tables unlocked.
class TV_SCOPED_CAPABILITY BoundedLock {
public:
    // The wait is bounded by kLockWaitMs, and the annotation claims the mutex even when the try
    // fails, so every caller must test the object before touching what the mutex guards.
    explicit BoundedLock(tv::TimedMutex& m) ACQUIRE(m) : m_mutex(m) {
        m_bOwned = m_mutex.try_lock_for(std::chrono::milliseconds(CSessionManager::kLockWaitMs));
    }
    ~BoundedLock() RELEASE() {
        // Unlocks only what the constructor actually got.
        if (m_bOwned) m_mutex.unlock();
    }
    explicit operator bool() const { return m_bOwned; }

private:
    tv::TimedMutex& m_mutex;
    bool m_bOwned;
};
}  // namespace

// Rebuilt on each call from the current count, so m_nSessions must be set first: with 1 session
// the text ends "has 1 open session", with 2 it ends "has 2 open sessions".
const std::string& CUser::GetListText() {
    m_strListText = "User on " + m_strHost + " has " + std::to_string(m_nSessions) + " open session" +
                    (m_nSessions == 1 ? "" : "s");
    return m_strListText;
}

CSessionManager::CSessionManager() = default;

CSessionManager::CSessionManager(CSettingsStore* store, std::function<void(bool)> usersChanged)
    : m_pStore(store), m_usersChanged(std::move(usersChanged)) {}

// Ports go first through RemoveAllPorts; the rules are then deleted under the exclusive lock,
// which waits for any reader still inside Decide, RulesChanged or SaveSettings.
CSessionManager::~CSessionManager() {
    RemoveAllPorts();
    tv::LockGuard<tv::SharedMutex> g(m_rulesLock);
    for (CRule* r : m_rules) delete r;
    m_rules.clear();
}

// ---------------------------------------------------------------------------------------
// Ports

void CSessionManager::AddPort(CPort* port) {
    // A port loaded from the store has its host already and may be accepting on the loops.
    if (port->Host() != this) port->SetHost(this);
    // From here the manager owns the port: RemovePort, RemoveAllPorts or the destructor deletes
    // it.
    m_ports.push_back(port);
}

void CSessionManager::RemovePort(CPort* port) {
    auto it = std::find(m_ports.begin(), m_ports.end(), port);
    // A port not in the list is neither closed nor deleted; it stays the caller's.
    if (it == m_ports.end()) return;
    m_ports.erase(it);
    // The loops stop accepting for it before any of it goes.
    port->Close();
    delete port;
}

void CSessionManager::RemoveAllPorts() {
    std::vector<CPort*> ports;
    // m_ports is already empty before the first port is closed, so a port being torn down is no
    // longer listed.
    ports.swap(m_ports);
    for (CPort* p : ports) {
        p->Close();
        delete p;
    }
}

// ---------------------------------------------------------------------------------------
// Rules

void CSessionManager::AddRule(CRule* rule) {
    // Ownership of the rule passes to the manager's list.
    EditRules([rule](std::vector<CRule*>& rules) { rules.push_back(rule); });
}

void CSessionManager::RemoveRule(CRule* rule) {
    EditRules([rule](std::vector<CRule*>& rules) {
        auto it = std::find(rules.begin(), rules.end(), rule);
        if (it == rules.end()) return;
        rules.erase(it);
        // Deleted only when found; a rule not in the list stays the caller's.
        delete rule;
    });
}

void CSessionManager::RulesChanged() {
    // A std::set drops duplicates: two rules denying the same host name give one name.
    std::set<std::string> names;
    {
        tv::SharedLock g(m_rulesLock);
        for (const CRule* rule : m_rules) {
            std::string name = rule->DeniedHostName();
            if (!name.empty()) names.insert(std::move(name));
        }
    }
    // The names are handed over after the shared lock is released, so SetNames never runs with the
    // rules locked.
    m_ruleNames.SetNames(names);
}

size_t CSessionManager::RuleCount() const {
    tv::SharedLock g(m_rulesLock);
    return m_rules.size();
}

int32_t CSessionManager::DefaultConnIn() const {
    tv::SharedLock g(m_rulesLock);
    return m_nDefaultConnIn;
}

int32_t CSessionManager::DefaultConnOut() const {
    tv::SharedLock g(m_rulesLock);
    return m_nDefaultConnOut;
}

int32_t CSessionManager::DefaultURLs() const {
    tv::SharedLock g(m_rulesLock);
    return m_nDefaultURLs;
}

// Exclusive lock, so a Decide in progress reads either all three old defaults or all three new
// ones, never a mix.
void CSessionManager::SetDefaults(int32_t connIn, int32_t connOut, int32_t urls) {
    tv::LockGuard<tv::SharedMutex> g(m_rulesLock);
    m_nDefaultConnIn = connIn;
    m_nDefaultConnOut = connOut;
    m_nDefaultURLs = urls;
}

namespace {
// The condition as the rules compare it: a host in its one spelling. False when the host
// text is refused outright.
bool Normalised(const CCondition& condition, CCondition& out) {
    // Only host conditions are rewritten; for other types out keeps the copy of given that the
    // caller made.
    if (condition.m_nType != CONDITION_FROM_HOST && condition.m_nType != CONDITION_TO_HOST) return true;
    if (!NormaliseHost(condition.m_strData, out.m_strData)) return false;
    // A destination host on this network is refused like text that is not a host.
    return !(condition.m_nType == CONDITION_TO_HOST && IsThisNetwork(out.m_strData));
}
}  // namespace

// The normalised condition goes into condition and the matching rule's index into rule. When asked
// for, fallback gets the default for the condition's type, or 1 for a type without one. Refused
// host text throws kNotAHost before any lock is taken.
int CSessionManager::Decide(const CCondition& given, CCondition& condition, int& rule, int32_t* fallback) const {
    if (!Normalised(given, condition)) throw CRuleException(given.m_nType, given.m_strData, CRuleException::kNotAHost);
    tv::SharedLock g(m_rulesLock);
    const int decision = FirstMatch(m_rules, condition, &m_ruleNames, &rule);
    if (fallback) {
        switch (condition.m_nType) {
            case CONDITION_FROM_HOST: *fallback = m_nDefaultConnIn; break;
            case CONDITION_TO_HOST: *fallback = m_nDefaultConnOut; break;
            case CONDITION_URL: *fallback = m_nDefaultURLs; break;
            default: *fallback = 1;
        }
    }
    return decision;
}

// A deny rule throws with its index and an allow rule returns 1. When no rule decides, a fallback
// of 0 lets the request through and any other value refuses it.
int CSessionManager::CheckRules(const CCondition& given) const {
    CCondition condition = given;
    int rule = CRuleException::kUnknown;
    int32_t fallback = 1;
    switch (Decide(given, condition, rule, &fallback)) {
        case RULE_DENY: throw CRuleException(condition.m_nType, condition.m_strData, rule);
        case RULE_ALLOW: return 1;
        default: break;
    }
    // "Allow All" means the local network: a public address that no rule lets in would
    // otherwise use the gateway as an open relay.
    if (fallback == 0 && condition.m_nType == CONDITION_FROM_HOST && IsPublicAddress(condition.m_strData)) fallback = 1;
    // Example: DefaultConnIn is 0 and no rule matches a public source address; the fallback
    // becomes 1, so the throw carries kByDefault.
    if (fallback != 0) throw CRuleException(condition.m_nType, condition.m_strData, CRuleException::kByDefault);
    return 1;
}

// Only an explicit deny rule refuses here; no default applies, so a condition that no rule matches
// passes.
void CSessionManager::CheckDenied(const CCondition& given) const {
    CCondition condition = given;
    int rule = CRuleException::kUnknown;
    if (Decide(given, condition, rule) == RULE_DENY) throw CRuleException(condition.m_nType, condition.m_strData, rule);
}

// ---------------------------------------------------------------------------------------
// Sessions and users

CSessionManager::ClientRef CSessionManager::ClientOf(Shard& shard, const std::string& host) {
    // The shard's cache is tried first, under the shard lock that AddSession holds; a miss goes to
    // the shared table and caches its answer in the shard.
    auto it = shard.clients.find(host);
    if (it != shard.clients.end()) return it->second;
    ClientRef client = ClientOf(host);
    shard.clients.emplace(host, client);
    return client;
}

// A shared lock serves the usual hit. On a miss the lock is retaken exclusively, and operator[]
// with the null check keeps a counter that another thread made in between.
CSessionManager::ClientRef CSessionManager::ClientOf(const std::string& host) {
    {
        tv::SharedLock g(m_clientsLock);
        auto it = m_clients.find(host);
        if (it != m_clients.end()) return it->second;
    }
    tv::LockGuard<tv::SharedMutex> g(m_clientsLock);
    ClientRef& client = m_clients[host];
    if (!client) client = std::make_shared<ClientCount>(host);
    return client;
}

// A cap of 0, as in every uncapped call, means no limit. The compare-exchange loop retries when
// another thread changes the count, so the cap holds under races: with a cap of 8 and 8 sessions,
// the refusal is counted and the call returns false. A count that rose from 0 adds a user.
bool CSessionManager::CountIn(ClientCount& client, bool capped) {
    const uint32_t cap = capped ? m_nMaxSessionsPerClient.load(std::memory_order_relaxed) : 0;
    uint32_t now = client.sessions.load();
    do {
        if (cap != 0 && now >= cap) {
            client.refused.fetch_add(1);
            return false;
        }
    } while (!client.sessions.compare_exchange_weak(now, now + 1));
    if (now == 0) m_nUsers.fetch_add(1);
    return true;
}

// A count already at 0 stays there, so an extra call never wraps the unsigned counter.
void CSessionManager::CountOut(ClientCount& client) {
    uint32_t now = client.sessions.load();
    do {
        if (now == 0) return;
    } while (!client.sessions.compare_exchange_weak(now, now - 1));
    // When the last client has gone, the dialler's idle time starts.
    if (now == 1 && m_nUsers.fetch_sub(1) == 1) {
        // Only the call that took m_nUsers from 1 to 0 resets the dialler's idle timer.
        if (CRASManager* ras = m_pDialler.load()) ras->ResetIdleTimer();
    }
}

// True means the session may go on, even when nothing was recorded, as for a null session or a
// lock not had in time. It returns false only when the per-client cap refused it. A session
// registered twice is counted once.
bool CSessionManager::AddSession(CSession* session) {
    if (!session) return true;
    const ThreadId id = session->GetThreadId();
    Shard& shard = ShardOf(id);
    BoundedLock g(shard.lock);
    if (!g) return true;
    auto it = shard.sessions.find(id);
    if (it != shard.sessions.end()) {
        if (it->second.session == session) return true;
        // Left behind by a thread that ended unregistered; the identifier is this thread's
        // now, so nothing is posted for the old entry.
        shard.sessions.erase(it);
    }
    // The counter is found or made before the cap check, so a refused client still has a counter
    // that carries its refusals.
    ClientRef client = ClientOf(shard, session->ClientAddress());
    if (!CountIn(*client, true)) return false;
    shard.added.store(true, std::memory_order_relaxed);
    // The flag is read under the same shard lock that KillAllSessions takes after setting it, so a
    // session is either in the table that it clears or sees the flag here.
    if (m_bShuttingDown.load()) {
        // Registered after the kill-all of shutdown: end it like the others.
        CountOut(*client);
        shard.removed.store(true, std::memory_order_relaxed);
        PostThreadMessage(id, WM_QUIT, 0, 0);
        return true;
    }
    // ready starts at 1, so the next TickSessions posts this session its first tick.
    shard.sessions[id] = Entry{session, 1, std::move(client)};
    return true;
}

void CSessionManager::KillSession(CSession* session) {
    if (!session) return;
    const ThreadId id = session->GetThreadId();
    Shard& shard = ShardOf(id);
    BoundedLock g(shard.lock);
    if (!g) return;
    auto it = shard.sessions.find(id);
    // Only the entry of this very session is removed; another session now using the same thread
    // identifier keeps its own.
    if (it == shard.sessions.end() || it->second.session != session) return;
    if (it->second.client) CountOut(*it->second.client);
    shard.sessions.erase(it);
    shard.removed.store(true, std::memory_order_relaxed);
    PostThreadMessage(id, WM_QUIT, 0, 0);
}

void CSessionManager::KillAllSessions() {
    // Nothing is looked up for the rules any more; the names' strand ends with the rest.
    m_ruleNames.Stop();
    // The flag is set before the shards are walked, so a registration waiting behind this loop for
    // a shard lock ends its own session.
    m_bShuttingDown.store(true);
    for (Shard& shard : m_shards) {
        BoundedLock g(shard.lock);
        // A shard whose lock is not had in time is skipped, and its sessions are not told to end
        // here.
        if (!g) continue;
        for (auto& [id, entry] : shard.sessions) PostThreadMessage(id, WM_QUIT, 0, 0);
        shard.sessions.clear();
    }
}

// The count is uncapped, and the flag on shard 0 makes the next tick report the change.
void CSessionManager::AddUserSession(const std::string& host) {
    CountIn(*ClientOf(host), false);
    m_shards[0].added.store(true, std::memory_order_relaxed);
}

void CSessionManager::RemoveUserSession(const std::string& host) {
    CountOut(*ClientOf(host));
    m_shards[0].removed.store(true, std::memory_order_relaxed);
}

void CSessionManager::AcknowledgeTick(ThreadId id) {
    Shard& shard = ShardOf(id);
    BoundedLock g(shard.lock);
    if (!g) return;
    // An entry is missing only when the session was never registered (a test's, or one
    // whose thread the tick dropped): it is not made here.
    auto it = shard.sessions.find(id);
    // Setting ready lets the next TickSessions post again, so each session has at most one WM_TICK
    // waiting for its answer.
    if (it != shard.sessions.end()) it->second.ready = 1;
}

void CSessionManager::TickSessions() {
    bool added = false, removed = false;
    for (Shard& shard : m_shards) {
        BoundedLock g(shard.lock);
        if (!g) continue;
        for (auto it = shard.sessions.begin(); it != shard.sessions.end();) {
            if (it->second.ready == 1) {
                it->second.ready = 0;
                if (PostThreadMessage(it->first, WM_TICK, 0, 0) == PostResult::NoSuchThread) {
                    // The thread ended without unregistering; its user keeps its count.
                    it = shard.sessions.erase(it);
                    continue;
                }
            }
            ++it;
        }
        // Each shard's flags are read and cleared in the same pass, so a change is reported once.
        added |= shard.added.exchange(false, std::memory_order_relaxed);
        removed |= shard.removed.exchange(false, std::memory_order_relaxed);
    }
    SweepClients();
    // The callback is told whether any session was added since the last tick, not only removed.
    if ((added || removed) && m_usersChanged) m_usersChanged(added);
}

void CSessionManager::SweepClients() {
    // First the shards' caches, then the table: a counter still cached somewhere, or held
    // by a session, is kept.
    for (Shard& shard : m_shards) {
        BoundedLock g(shard.lock);
        if (!g) continue;
        for (auto it = shard.clients.begin(); it != shard.clients.end();) {
            // A use count of 2 means only this cache and the table hold the counter; a session's
            // entry would add a third.
            if (it->second->sessions.load() == 0 && it->second.use_count() <= 2) it = shard.clients.erase(it);
            else ++it;
        }
    }
    tv::LockGuard<tv::SharedMutex> g(m_clientsLock);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        // Runs after the caches were swept, so a counter freed from them in this pass can go now.
        // A use count of 1 means only the table holds it.
        if (it->second->sessions.load() == 0 && it->second.use_count() == 1) it = m_clients.erase(it);
        else ++it;
    }
}

// When a shard's lock is not had in time, the count holds only the shards counted before it.
size_t CSessionManager::SessionCount() {
    size_t n = 0;
    CountSessions(n);
    return n;
}

// Counts hosts with at least one session; counters left at zero are not users.
size_t CSessionManager::UserCount() { return UserCounts().size(); }

std::map<std::string, uint32_t> CSessionManager::UserCounts() {
    std::map<std::string, uint32_t> out;
    tv::SharedLock g(m_clientsLock);
    for (auto& [host, client] : m_clients)
        if (const uint32_t n = client->sessions.load()) out[host] = n;
    return out;
}

// Refusals are listed only for clients that have sessions now; a client refused at every attempt
// is not shown.
std::map<std::string, uint32_t> CSessionManager::UserRefusals() {
    std::map<std::string, uint32_t> out;
    tv::SharedLock g(m_clientsLock);
    for (auto& [host, client] : m_clients)
        if (client->sessions.load() != 0) out[host] = client->refused.load();
    return out;
}

std::vector<std::string> CSessionManager::UserLines() {
    std::vector<std::string> out;
    // One line per host, in the map's host order; CUser is built only for its text.
    for (auto& [host, count] : UserCounts()) {
        CUser user(host);
        user.m_nSessions = count;
        out.push_back(user.GetListText());
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// What ports and sessions reach through their host

uint32_t CSessionManager::ReadNumber(const std::string& section, const std::string& name, uint32_t def) {
    // Without a store every read gives its default and every write reports false.
    return m_pStore ? m_pStore->ReadNumber(section, name, def) : def;
}

std::string CSessionManager::ReadText(const std::string& section, const std::string& name, const std::string& def) {
    return m_pStore ? m_pStore->ReadText(section, name, def) : def;
}

bool CSessionManager::WriteNumber(const std::string& section, const std::string& name, uint32_t value) {
    return m_pStore && m_pStore->WriteNumber(section, name, value);
}

bool CSessionManager::WriteText(const std::string& section, const std::string& name, const std::string& value) {
    return m_pStore && m_pStore->WriteText(section, name, value);
}

std::optional<CRegValue> CSessionManager::ReadRawValue(const std::string& section, const std::string& name) {
    return m_pStore ? m_pStore->ReadRawValue(section, name) : std::nullopt;
}

bool CSessionManager::WriteRawValue(const std::string& section, const std::string& name, CRegValue value) {
    return m_pStore && m_pStore->WriteRawValue(section, name, std::move(value));
}

// The same three checks that RequestLink makes before it asks the dialler.
bool CSessionManager::LinkRequestWanted(const std::string& host) {
    CRASManager* dialler = m_pDialler.load();
    return dialler && dialler->AutoConnect() && !dialler->IsExcludedSite(host);
}

// With no dialler, auto-connect off or the host excluded, done gets code 0 and empty text, still
// through a task posted to the caller's thread.
void CSessionManager::RequestLink(const std::string& host, std::function<void(int, const std::string&)> done) {
    // The answer always comes back as a message to the asking strand, never from inside
    // this call, whichever thread the dialler answers on.
    const ThreadId strand = CurrentThreadId();
    auto reply = [strand, done = std::move(done)](int code, const std::string& text) {
        PostTask(strand, [done, code, text] { done(code, text); });
    };
    CRASManager* dialler = m_pDialler.load();
    if (!dialler || !dialler->AutoConnect() || dialler->IsExcludedSite(host)) {
        reply(0, std::string());
        return;
    }
    dialler->RequestLink(host, reply);
}

std::string CSessionManager::DiallerStatus() {
    CRASManager* dialler = m_pDialler.load();
    return dialler ? dialler->StatusText() : std::string("Not Installed");
}

bool CSessionManager::LinkConnected() {
    CRASManager* dialler = m_pDialler.load();
    return dialler && dialler->IsConnected();
}

// Unlike RequestLink, nothing but a missing dialler answers at once, with code 0.
void CSessionManager::RequestDial(std::function<void(int, const std::string&)> done) {
    const ThreadId strand = CurrentThreadId();
    auto reply = [strand, done = std::move(done)](int code, const std::string& text) {
        PostTask(strand, [done, code, text] { done(code, text); });
    };
    CRASManager* dialler = m_pDialler.load();
    if (!dialler) {
        reply(0, std::string());
        return;
    }
    dialler->RequestDial(reply);
}

void CSessionManager::HangUp(std::function<void()> done) {
    // The answer comes back to the asking strand, never from inside this call.
    const ThreadId strand = CurrentThreadId();
    auto reply = [strand, done = std::move(done)] { PostTask(strand, done); };
    CRASManager* dialler = m_pDialler.load();
    if (!dialler) {
        reply();
        return;
    }
    dialler->HangUp(reply);
}

// False as soon as one shard's lock is not had, with count holding the shards before it.
bool CSessionManager::CountSessions(size_t& count) {
    count = 0;
    for (Shard& shard : m_shards) {
        BoundedLock g(shard.lock);
        if (!g) return false;
        count += shard.sessions.size();
    }
    return true;
}

// The value lives in a process-wide atomic, so every manager reads and sets the same one.
int32_t CSessionManager::SocketsOption() const { return g_nSocketsOption.load(); }
void CSessionManager::SetSocketsOption(int32_t value) { g_nSocketsOption.store(value); }

// ---------------------------------------------------------------------------------------
// Configuration

void CSessionManager::LoadSettings() {
    CSessionManager& app = *this;
    // A missing value gives 0 for each default, 1 for SocketsOption and
    // kDefaultMaxSessionsPerClient for the per-client cap.
    SetDefaults(static_cast<int32_t>(app.ReadNumber("Settings", "DefaultConnIn", 0)),
                static_cast<int32_t>(app.ReadNumber("Settings", "DefaultConnOut", 0)),
                static_cast<int32_t>(app.ReadNumber("Settings", "DefaultURLs", 0)));
    SetSocketsOption(static_cast<int32_t>(app.ReadNumber("Settings", "SocketsOption", 1)));
    SetMaxSessionsPerClient(app.ReadNumber("Settings", "MaxSessionsPerClient", kDefaultMaxSessionsPerClient));

    // Both counts are checked before anything is loaded; CLoadError stops the start-up.
    const uint32_t numPorts = CheckedCount(app.ReadNumber("Settings", "NumPorts", 0), "Settings", "NumPorts", kMaxPorts);
    const uint32_t numRules = CheckedCount(app.ReadNumber("Settings", "NumRules", 0), "Settings", "NumRules", kMaxRules);
    for (uint32_t i = 0; i < numPorts; ++i) {
        const std::string key = "Port" + std::to_string(i);
        // An empty or unknown PortType gives no port, and the loop moves on to the next number.
        std::unique_ptr<CPort> port(CPort::CreateByName(app.ReadText(key, "PortType", "")));
        if (!port) continue;  // unknown types are skipped; later sections keep their numbers
        // The host is set before loading, so AddPort finds it already set and leaves it.
        port->SetHost(this);
        port->LoadSettings(key);  // may raise CLoadError: the port goes with it
        // Ownership passes to the list only after LoadSettings returned without throwing.
        AddPort(port.release());
    }

    // Rules are built outside the rules lock, taking their values as read, unchecked.
    std::vector<CRule*> loaded;
    for (uint32_t i = 0; i < numRules; ++i) {
        const std::string key = "Rule" + std::to_string(i);
        auto* rule = new CRule();
        rule->m_nRuleType = static_cast<int32_t>(app.ReadNumber(key, "RuleType", 0));
        rule->m_nAction = static_cast<int32_t>(app.ReadNumber(key, "Action", 0));
        rule->m_nComparison = static_cast<int32_t>(app.ReadNumber(key, "Comparison", 0));
        rule->m_strData = app.ReadText(key, "Data", "");
        loaded.push_back(rule);
    }
    // Appended in one change, so that the names they deny are looked up once.
    EditRules([&loaded](std::vector<CRule*>& rules) { rules.insert(rules.end(), loaded.begin(), loaded.end()); });
}

void CSessionManager::SaveSettings() {
    CSessionManager& app = *this;
    app.WriteNumber("Settings", "DefaultConnOut", static_cast<uint32_t>(DefaultConnOut()));
    app.WriteNumber("Settings", "DefaultConnIn", static_cast<uint32_t>(DefaultConnIn()));
    app.WriteNumber("Settings", "DefaultURLs", static_cast<uint32_t>(DefaultURLs()));
    app.WriteNumber("Settings", "SocketsOption", static_cast<uint32_t>(SocketsOption()));
    // Ports are numbered again from 0 in list order, so ports loaded after a skipped number are
    // saved one number lower.
    app.WriteNumber("Settings", "NumPorts", static_cast<uint32_t>(m_ports.size()));
    for (size_t i = 0; i < m_ports.size(); ++i) m_ports[i]->SaveSettings("Port" + std::to_string(i));
    // The shared lock keeps the rule count and the rule sections in step while they are written;
    // rule edits wait until the save ends.
    tv::SharedLock g(m_rulesLock);
    app.WriteNumber("Settings", "NumRules", static_cast<uint32_t>(m_rules.size()));
    for (size_t i = 0; i < m_rules.size(); ++i) {
        const std::string key = "Rule" + std::to_string(i);
        app.WriteNumber(key, "RuleType", static_cast<uint32_t>(m_rules[i]->m_nRuleType));
        app.WriteNumber(key, "Action", static_cast<uint32_t>(m_rules[i]->m_nAction));
        app.WriteNumber(key, "Comparison", static_cast<uint32_t>(m_rules[i]->m_nComparison));
        app.WriteText(key, "Data", m_rules[i]->m_strData);
    }
}
