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
class BoundedLock {
public:
    explicit BoundedLock(std::timed_mutex& m) : m_(m) {
        owned_ = m_.try_lock_for(std::chrono::milliseconds(CSessionManager::kLockWaitMs));
    }
    ~BoundedLock() {
        if (owned_) m_.unlock();
    }
    explicit operator bool() const { return owned_; }

private:
    std::timed_mutex& m_;
    bool owned_;
};
}  // namespace

const std::string& CUser::GetListText() {
    m_strListText = "User on " + m_strHost + " has " + std::to_string(m_nSessions) + " open session" +
                    (m_nSessions == 1 ? "" : "s");
    return m_strListText;
}

CSessionManager::CSessionManager() = default;

CSessionManager::CSessionManager(CSettingsStore* store, std::function<void(bool)> usersChanged)
    : m_pStore(store), m_usersChanged(std::move(usersChanged)) {}

CSessionManager::~CSessionManager() {
    RemoveAllPorts();
    for (CRule* r : m_rules) delete r;
    m_rules.clear();
    BoundedLock g(m_usersLock);
    m_users.clear();
}

// ---------------------------------------------------------------------------------------
// Ports

void CSessionManager::AddPort(CPort* port) {
    port->SetHost(this);
    m_ports.push_back(port);
}

void CSessionManager::RemovePort(CPort* port) {
    auto it = std::find(m_ports.begin(), m_ports.end(), port);
    if (it == m_ports.end()) return;
    m_ports.erase(it);
    delete port;
}

void CSessionManager::RemoveAllPorts() {
    std::vector<CPort*> ports;
    ports.swap(m_ports);
    for (CPort* p : ports) delete p;
}

// ---------------------------------------------------------------------------------------
// Rules

void CSessionManager::AddRule(CRule* rule) {
    EditRules([rule](std::vector<CRule*>& rules) { rules.push_back(rule); });
}

void CSessionManager::RemoveRule(CRule* rule) {
    EditRules([rule](std::vector<CRule*>& rules) {
        auto it = std::find(rules.begin(), rules.end(), rule);
        if (it == rules.end()) return;
        rules.erase(it);
        delete rule;
    });
}

void CSessionManager::RulesChanged() {
    std::set<std::string> names;
    {
        std::shared_lock<std::shared_mutex> g(m_rulesLock);
        for (const CRule* rule : m_rules) {
            std::string name = rule->DeniedHostName();
            if (!name.empty()) names.insert(std::move(name));
        }
    }
    m_ruleNames.SetNames(names);
}

size_t CSessionManager::RuleCount() const {
    std::shared_lock<std::shared_mutex> g(m_rulesLock);
    return m_rules.size();
}

void CSessionManager::SetDefaults(int32_t connIn, int32_t connOut, int32_t urls) {
    std::unique_lock<std::shared_mutex> g(m_rulesLock);
    m_nDefaultConnIn = connIn;
    m_nDefaultConnOut = connOut;
    m_nDefaultURLs = urls;
}

namespace {
// The condition as the rules compare it: a host in its one spelling. False when the host
// text is refused outright.
bool Normalised(const CCondition& condition, CCondition& out) {
    if (condition.m_nType != CONDITION_FROM_HOST && condition.m_nType != CONDITION_TO_HOST) return true;
    if (!NormaliseHost(condition.m_strData, out.m_strData)) return false;
    return !(condition.m_nType == CONDITION_TO_HOST && IsThisNetwork(out.m_strData));
}
}  // namespace

int CSessionManager::Decide(const CCondition& given, CCondition& condition) const {
    if (!Normalised(given, condition)) throw CRuleException(given.m_nType, given.m_strData);
    std::shared_lock<std::shared_mutex> g(m_rulesLock);
    return FirstMatch(m_rules, condition, &m_ruleNames);
}

int CSessionManager::CheckRules(const CCondition& given) const {
    CCondition condition = given;
    switch (Decide(given, condition)) {
        case RULE_DENY: throw CRuleException(condition.m_nType, condition.m_strData);
        case RULE_ALLOW: return 1;
        default: break;
    }
    int32_t fallback;
    {
        std::shared_lock<std::shared_mutex> g(m_rulesLock);
        switch (condition.m_nType) {
            case CONDITION_FROM_HOST:
                fallback = m_nDefaultConnIn;
                // "Allow All" means the local network: a public address that no rule lets in
                // would otherwise use the gateway as an open relay.
                if (fallback == 0 && IsPublicAddress(condition.m_strData)) fallback = 1;
                break;
            case CONDITION_TO_HOST: fallback = m_nDefaultConnOut; break;
            case CONDITION_URL: fallback = m_nDefaultURLs; break;
            default: fallback = 1;
        }
    }
    if (fallback != 0) throw CRuleException(condition.m_nType, condition.m_strData);
    return 1;
}

void CSessionManager::CheckDenied(const CCondition& given) const {
    CCondition condition = given;
    if (Decide(given, condition) == RULE_DENY) throw CRuleException(condition.m_nType, condition.m_strData);
}

// ---------------------------------------------------------------------------------------
// Sessions and users

bool CSessionManager::AddSession(CSession* session) {
    if (!session) return true;
    const ThreadId id = session->GetThreadId();
    BoundedLock g(m_sessionsLock);
    if (!g) return true;
    auto it = m_sessions.find(id);
    if (it != m_sessions.end()) {
        if (it->second == session) return true;
        // Left behind by a thread that ended unregistered; the identifier is this thread's
        // now, so nothing is posted for the old entry.
        m_sessions.erase(it);
        m_ready.erase(id);
    }
    {
        BoundedLock u(m_usersLock);
        if (u) {
            const uint32_t cap = m_nMaxSessionsPerClient.load();
            auto user = m_users.find(session->ClientAddress());
            if (cap != 0 && user != m_users.end() && user->second->m_nSessions >= cap) {
                ++user->second->m_nRefused;
                return false;
            }
            AddUserSessionLocked(session->ClientAddress());
        }
    }
    m_ready[id] = 1;
    m_sessions[id] = session;
    if (m_bShuttingDown) {
        // Registered after the kill-all of shutdown: end it like the others.
        m_sessions.erase(id);
        m_ready.erase(id);
        BoundedLock u(m_usersLock);
        if (u) RemoveUserSessionLocked(session->ClientAddress());
        PostThreadMessage(id, WM_QUIT, 0, 0);
    }
    return true;
}

void CSessionManager::KillSession(CSession* session) {
    if (!session) return;
    const ThreadId id = session->GetThreadId();
    BoundedLock g(m_sessionsLock);
    if (!g) return;
    auto it = m_sessions.find(id);
    if (it == m_sessions.end() || it->second != session) return;
    m_sessions.erase(it);
    m_ready.erase(id);
    {
        BoundedLock u(m_usersLock);
        if (u) RemoveUserSessionLocked(session->ClientAddress());
    }
    PostThreadMessage(id, WM_QUIT, 0, 0);
}

void CSessionManager::KillAllSessions() {
    // Nothing is looked up for the rules any more; the names' strand ends with the rest.
    m_ruleNames.Stop();
    BoundedLock g(m_sessionsLock);
    if (!g) return;
    m_bShuttingDown = true;
    for (auto& [id, session] : m_sessions) PostThreadMessage(id, WM_QUIT, 0, 0);
    m_sessions.clear();
    m_ready.clear();
}

void CSessionManager::AddUserSessionLocked(const std::string& host) {
    auto it = m_users.find(host);
    if (it != m_users.end()) ++it->second->m_nSessions;
    else m_users.emplace(host, std::make_unique<CUser>(host));
    if (m_usersChanged) m_usersChanged(true);
}

void CSessionManager::RemoveUserSessionLocked(const std::string& host) {
    auto it = m_users.find(host);
    if (it != m_users.end() && --it->second->m_nSessions == 0) {
        m_users.erase(it);
        if (m_users.empty()) {
            if (CRASManager* ras = m_pDialler.load()) ras->ResetIdleTimer();
        }
    }
    if (m_usersChanged) m_usersChanged(false);
}

void CSessionManager::AddUserSession(const std::string& host) {
    BoundedLock u(m_usersLock);
    if (u) AddUserSessionLocked(host);
}

void CSessionManager::RemoveUserSession(const std::string& host) {
    BoundedLock u(m_usersLock);
    if (u) RemoveUserSessionLocked(host);
}

void CSessionManager::AcknowledgeTick(ThreadId id) {
    BoundedLock g(m_sessionsLock);
    if (g) m_ready[id] = 1;
}

void CSessionManager::TickSessions() {
    BoundedLock g(m_sessionsLock);
    if (!g) return;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const ThreadId id = it->first;
        auto ready = m_ready.find(id);
        if (ready != m_ready.end() && ready->second == 1) {
            ready->second = 0;
            if (PostThreadMessage(id, WM_TICK, 0, 0) == PostResult::NoSuchThread) {
                // The thread ended without unregistering; its user keeps its count.
                m_ready.erase(ready);
                it = m_sessions.erase(it);
                continue;
            }
        }
        ++it;
    }
}

size_t CSessionManager::SessionCount() {
    BoundedLock g(m_sessionsLock);
    return m_sessions.size();
}

size_t CSessionManager::UserCount() {
    BoundedLock u(m_usersLock);
    return m_users.size();
}

std::map<std::string, uint32_t> CSessionManager::UserCounts() {
    std::map<std::string, uint32_t> out;
    BoundedLock u(m_usersLock);
    for (auto& [host, user] : m_users) out[host] = user->m_nSessions;
    return out;
}

std::map<std::string, uint32_t> CSessionManager::UserRefusals() {
    std::map<std::string, uint32_t> out;
    BoundedLock u(m_usersLock);
    for (auto& [host, user] : m_users) out[host] = user->m_nRefused;
    return out;
}

std::vector<std::string> CSessionManager::UserLines() {
    std::vector<std::string> out;
    BoundedLock u(m_usersLock);
    for (auto& [host, user] : m_users) out.push_back(user->GetListText());
    return out;
}

// ---------------------------------------------------------------------------------------
// What ports and sessions reach through their host

uint32_t CSessionManager::ReadNumber(const std::string& section, const std::string& name, uint32_t def) {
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

bool CSessionManager::LinkRequestWanted(const std::string& host) {
    CRASManager* dialler = m_pDialler.load();
    return dialler && dialler->AutoConnect() && !dialler->IsExcludedSite(host);
}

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

bool CSessionManager::CountSessions(size_t& count) {
    BoundedLock g(m_sessionsLock);
    if (!g) return false;
    count = m_sessions.size();
    return true;
}

int32_t CSessionManager::SocketsOption() const { return g_nSocketsOption.load(); }
void CSessionManager::SetSocketsOption(int32_t value) { g_nSocketsOption.store(value); }

// ---------------------------------------------------------------------------------------
// Configuration

void CSessionManager::LoadSettings() {
    CSessionManager& app = *this;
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
        std::unique_ptr<CPort> port(CPort::CreateByName(app.ReadText(key, "PortType", "")));
        if (!port) continue;  // unknown types are skipped; later sections keep their numbers
        port->SetHost(this);
        port->LoadSettings(key);  // may raise CLoadError: the port goes with it
        AddPort(port.release());
    }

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
    app.WriteNumber("Settings", "DefaultConnOut", static_cast<uint32_t>(m_nDefaultConnOut));
    app.WriteNumber("Settings", "DefaultConnIn", static_cast<uint32_t>(m_nDefaultConnIn));
    app.WriteNumber("Settings", "DefaultURLs", static_cast<uint32_t>(m_nDefaultURLs));
    app.WriteNumber("Settings", "SocketsOption", static_cast<uint32_t>(SocketsOption()));
    app.WriteNumber("Settings", "NumPorts", static_cast<uint32_t>(m_ports.size()));
    for (size_t i = 0; i < m_ports.size(); ++i) m_ports[i]->SaveSettings("Port" + std::to_string(i));
    std::shared_lock<std::shared_mutex> g(m_rulesLock);
    app.WriteNumber("Settings", "NumRules", static_cast<uint32_t>(m_rules.size()));
    for (size_t i = 0; i < m_rules.size(); ++i) {
        const std::string key = "Rule" + std::to_string(i);
        app.WriteNumber(key, "RuleType", static_cast<uint32_t>(m_rules[i]->m_nRuleType));
        app.WriteNumber(key, "Action", static_cast<uint32_t>(m_rules[i]->m_nAction));
        app.WriteNumber(key, "Comparison", static_cast<uint32_t>(m_rules[i]->m_nComparison));
        app.WriteText(key, "Data", m_rules[i]->m_strData);
    }
}
