/*
 * Runs a mapped link whose per-client table is guarded by m_lock. SelectTarget reads the table for
 * each TCP session made in NewSession, and the UDP switch uses the public accessors, each of which
 * takes that lock. TCP listening goes through the CPort base. UDP listening goes through the
 * static Udp() hooks, and the port keeps only the shared link they return. Settings are stored
 * under a key with one numbered subkey per mapping. Loading them re-adds the mappings and starts
 * listening again if the saved port was listening.
 */
#include "services/MapPort.h"

#include <strings.h>

#include "core/Session.h"
#include "platform/RegStore.h"

TORVANE_REGISTER_PORT(CMapPort)

const std::string& CMapping::GetDescription() {
    m_strDescription = "Host " + m_strRequestingHost + " mapped to host " + m_strMappedHost + " on port " +
                       std::to_string(m_nMappedPort);
    return m_strDescription;
}

// A function-local static: one set of hooks for every port, built on first use. Both stay null
// until the UDP side fills them, which is why each caller checks them.
CMapPort::UdpHooks& CMapPort::Udp() {
    static UdpHooks hooks;
    return hooks;
}

CMapPort::CMapPort() = default;

// The table is emptied under the lock first, so a switch still reading the port until StopSwitch
// finds no mappings.
CMapPort::~CMapPort() {
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        m_mappings.clear();
    }
    StopSwitch();
}

// Linear and case-insensitive; the first mapping for a client wins, so a later duplicate is never
// used.
CMapping* CMapPort::FindMappingLocked(const std::string& clientAddress) {
    for (auto& m : m_mappings)
        if (strcasecmp(m->m_strRequestingHost.c_str(), clientAddress.c_str()) == 0) return m.get();
    return nullptr;
}

CMapping* CMapPort::FindMapping(const std::string& clientAddress) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return FindMappingLocked(clientAddress);
}

void CMapPort::AddMapping(CMapping* mapping) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    // The table takes ownership: the mapping is deleted when it is removed or the table is
    // cleared.
    m_mappings.emplace_back(mapping);
}

void CMapPort::RemoveMapping(CMapping* mapping) {
    tv::LockGuard<tv::Mutex> g(m_lock);
    // Deletes the mapping; a pointer not in the table changes nothing.
    m_mappings.remove_if([mapping](const std::unique_ptr<CMapping>& m) { return m.get() == mapping; });
}

size_t CMapPort::MappingCount() {
    tv::LockGuard<tv::Mutex> g(m_lock);
    return m_mappings.size();
}

bool CMapPort::SelectTarget(const std::string& clientAddress, std::string& host, unsigned& port) {
    // One lock covers both the lookup and the default, so a dialog edit cannot land between them.
    tv::LockGuard<tv::Mutex> g(m_lock);
    if (CMapping* m = FindMappingLocked(clientAddress)) {
        host = m->m_strMappedHost;
        port = m->m_nMappedPort;
        return true;
    }
    if (!DefaultEnabled) return false;
    host = DefaultHost;
    port = DefaultPort;
    return true;
}

CSession* CMapPort::NewSession(SOCKET accepted, const std::string& clientAddress) {
    std::string host;
    unsigned port = 0;
    if (!SelectTarget(clientAddress, host, port)) return nullptr;
    return new CGeneric2EndSession(accepted, host, port);
}

void CMapPort::StartListening() {
    if (SocketType == 0) {
        CPort::StartListening();
    } else if (SocketType == 1) {
        try {
            // Any earlier switch is stopped first, so a restart does not leave two running.
            StopSwitch();
            if (Udp().start) m_pSwitch = Udp().start(*this);
            IsListening = 1;
        } catch (const std::exception&) {
            // A start hook that throws leaves both kinds stopped.
            StopListening();
        }
    }
}

void CMapPort::StopSwitch() {
    if (m_pSwitch && Udp().stop) Udp().stop(*m_pSwitch);
    m_pSwitch.reset();
}

void CMapPort::StopListening() {
    // Any other socket type: nothing is stopped and IsListening stays as it is.
    if (SocketType != 0 && SocketType != 1) return;
    // Both kinds are stopped: a link whose type was just changed still holds the other.
    CPort::StopListening();
    StopSwitch();
    IsListening = 0;
}

const std::string& CMapPort::GetListText() {
    return FormatListText(std::string(SocketType != 0 ? "UDP" : "TCP") + " Mapping Proxy");
}

void CMapPort::SaveSettings(const std::string& key) {
    if (!m_pHost) return;
    CGatewayHost& app = *m_pHost;
    // Under the lock so the written table, its count and the defaults agree. Mappings go to
    // subkeys key\Mapping0, key\Mapping1 and so on, in list order.
    tv::LockGuard<tv::Mutex> g(m_lock);
    app.WriteText(key, "PortType", TypeName());
    app.WriteNumber(key, "PortNumber", PortNumber);
    app.WriteNumber(key, "SocketType", static_cast<uint32_t>(SocketType));
    app.WriteNumber(key, "IsListening", static_cast<uint32_t>(IsListening));
    app.WriteText(key, "DefaultHost", DefaultHost);
    app.WriteNumber(key, "DefaultPort", DefaultPort);
    app.WriteNumber(key, "DefaultEnabled", static_cast<uint32_t>(DefaultEnabled));
    app.WriteNumber(key, "NumMappings", static_cast<uint32_t>(m_mappings.size()));
    unsigned i = 0;
    for (auto& m : m_mappings) {
        const std::string sub = key + "\\Mapping" + std::to_string(i++);
        app.WriteText(sub, "RequestingHost", m->m_strRequestingHost);
        app.WriteText(sub, "MappedHost", m->m_strMappedHost);
        app.WriteNumber(sub, "MappedPort", m->m_nMappedPort);
    }
    app.WriteNumber(key, "KillOnTimeout", static_cast<uint32_t>(KillOnTimeout));
    app.WriteNumber(key, "Timeout", static_cast<uint32_t>(Timeout));
}

void CMapPort::LoadSettings(const std::string& key) {
    if (!m_pHost) return;
    CGatewayHost& app = *m_pHost;
    // The count is checked against kMaxMappings before any other value is read.
    const uint32_t count = CheckedCount(app.ReadNumber(key, "NumMappings", 0), key, "NumMappings", kMaxMappings);
    {
        tv::LockGuard<tv::Mutex> g(m_lock);
        PortNumber = app.ReadNumber(key, "PortNumber", 0);
        SocketType = static_cast<int32_t>(app.ReadNumber(key, "SocketType", 0));
        IsListening = static_cast<int32_t>(app.ReadNumber(key, "IsListening", 0));
        DefaultHost = app.ReadText(key, "DefaultHost", "");
        DefaultPort = app.ReadNumber(key, "DefaultPort", 0);
        DefaultEnabled = static_cast<int32_t>(app.ReadNumber(key, "DefaultEnabled", 0));
    }
    // Each mapping is appended through AddMapping, which locks once per mapping; the table is not
    // cleared first.
    for (uint32_t i = 0; i < count; ++i) {
        const std::string sub = key + "\\Mapping" + std::to_string(i);
        AddMapping(new CMapping(app.ReadText(sub, "RequestingHost", ""), app.ReadText(sub, "MappedHost", ""),
                                app.ReadNumber(sub, "MappedPort", 0)));
    }
    KillOnTimeout = static_cast<int32_t>(app.ReadNumber(key, "KillOnTimeout", 0));
    Timeout = static_cast<int32_t>(app.ReadNumber(key, "Timeout", 180));
    // Listening starts only after every value is read, so it uses the loaded type and table.
    if (IsListening) StartListening();
}
