#include "core/Port.h"

#include <map>

#include "core/Metrics.h"
#include "core/Session.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"

namespace {
std::map<std::string, CPort::Factory>& Factories() {
    static auto* m = new std::map<std::string, CPort::Factory>();
    return *m;
}
}  // namespace

void CPort::RegisterClass(const std::string& typeName, Factory factory) {
    Factories()[typeName] = std::move(factory);
}

CPort* CPort::CreateByName(const std::string& typeName) {
    auto it = Factories().find(typeName);  // exact, case-sensitive
    return it == Factories().end() ? nullptr : it->second();
}

CPort::~CPort() = default;

void CPort::StartListening() {
    try {
        // The socket itself selects nothing: the loop threads accept from it.
        Create(PortNumber, SOCK_TYPE_STREAM, 0);
        IsListening = 1;
        Listen(kBacklog);
        // The loops take the port's session values as they are now: an edited port is
        // started again, so nothing the loops read changes under them.
        const SessionValues values{KillOnTimeout, Timeout, m_pHost, metrics::ServiceOfType(TypeName()), PortNumber};
        if (!AcceptOnEveryLoop([this, values](SOCKET h, uint32_t peer) { Accepted(h, peer, values); }))
            throw CSocketException(GetLastError());
        m_strFailure.clear();
    } catch (const CSocketException& e) {
        StopListening();
        // The port stays wanted: it shows as failed, and a save keeps it enabled.
        IsListening = 1;
        m_strFailure = e.GetCode() ? tvlog::SystemReason(e.GetCode()) : e.GetErrorMessage();
        LogFailure(PortNumber, TypeName(), m_strFailure);
        ShowMessageBox("Could not start socket listening on port " + std::to_string(PortNumber) + " (" +
                           TypeName() + "): " + m_strFailure,
                       "Socket Error");
    }
}

void CPort::LogFailure(unsigned number, const char* typeName, const std::string& reason) {
    tvlog::Write(tvlog::Kind::Event, tvlog::Line("port-failed")
                                         .Add("port", number)
                                         .Add("type", typeName)
                                         .Add("service", metrics::ServiceName(metrics::ServiceOfType(typeName)))
                                         .Add("reason", reason));
}

void CPort::StopListening() {
    // Every loop has stopped accepting when Close returns.
    Close();
    IsListening = 0;
    m_strFailure.clear();
}

const std::string& CPort::FormatListText(const std::string& service) {
    m_strListText = std::to_string(PortNumber) + "\t" + service + "\t" + (!IsListening ? "Disabled" : m_strFailure.empty() ? "Enabled" : "Failed");
    return m_strListText;
}

void CPort::SaveSettings(const std::string& key) {
    if (!m_pHost) return;
    m_pHost->WriteText(key, "PortType", TypeName());
    m_pHost->WriteNumber(key, "PortNumber", PortNumber);
    m_pHost->WriteNumber(key, "IsListening", static_cast<uint32_t>(IsListening));
    SaveServiceValues(key);
    m_pHost->WriteNumber(key, "KillOnTimeout", static_cast<uint32_t>(KillOnTimeout));
    m_pHost->WriteNumber(key, "Timeout", static_cast<uint32_t>(Timeout));
}

void CPort::LoadCommon(const std::string& key, unsigned port, int32_t kill, int32_t timeout) {
    if (!m_pHost) return;
    PortNumber = m_pHost->ReadNumber(key, "PortNumber", port);
    IsListening = static_cast<int32_t>(m_pHost->ReadNumber(key, "IsListening", 0));
    KillOnTimeout = static_cast<int32_t>(m_pHost->ReadNumber(key, "KillOnTimeout", static_cast<uint32_t>(kill)));
    Timeout = static_cast<int32_t>(m_pHost->ReadNumber(key, "Timeout", static_cast<uint32_t>(timeout)));
}

void CPort::Accepted(SOCKET h, uint32_t peerAddress, const SessionValues& values) {
    const std::string client = FormatDottedAddress(peerAddress);
    CSession* session = nullptr;
    try {
        session = NewSession(h, client);
    } catch (const std::exception&) {
        session = nullptr;  // a session that cannot be made is a refused connection
    }
    if (!session) {
        CloseHandle(h);  // refused: no session, closed at once
        return;
    }
    session->SetClientAddress(client);
    session->Record().SetService(values.service, values.port);
    StartSession(session, values.killOnTimeout, values.timeout, values.host);
}
