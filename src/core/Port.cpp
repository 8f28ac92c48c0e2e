#include "core/Port.h"

#include <map>
#include <mutex>

#include "core/Session.h"
#include "manager/App.h"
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

void CPort::StartListening() {
    try {
        Create(PortNumber, SOCK_TYPE_STREAM, FD_ACCEPT);
        IsListening = 1;
        Listen(kBacklog);
    } catch (const CSocketException&) {
        StopListening();
        ShowMessageBox("Could not start socket listening", "Socket Error");
    }
}

void CPort::StopListening() {
    try {
        Close();
    } catch (const CSocketException&) {
    }
    IsListening = 0;
}

const std::string& CPort::FormatListText(const std::string& service) {
    m_strListText = std::to_string(PortNumber) + "\t" + service + "\t" + (IsListening ? "Enabled" : "Disabled");
    return m_strListText;
}

void CPort::SaveCommon(const std::string& key) {
    CTorvaneApp& app = TheApp();
    app.WriteText(key, "PortType", TypeName());
    app.WriteNumber(key, "PortNumber", PortNumber);
    app.WriteNumber(key, "IsListening", static_cast<uint32_t>(IsListening));
    app.WriteNumber(key, "KillOnTimeout", static_cast<uint32_t>(KillOnTimeout));
    app.WriteNumber(key, "Timeout", static_cast<uint32_t>(Timeout));
}

void CPort::LoadCommon(const std::string& key, unsigned port, int32_t kill, int32_t timeout) {
    CTorvaneApp& app = TheApp();
    PortNumber = app.ReadNumber(key, "PortNumber", port);
    IsListening = static_cast<int32_t>(app.ReadNumber(key, "IsListening", 0));
    KillOnTimeout = static_cast<int32_t>(app.ReadNumber(key, "KillOnTimeout", static_cast<uint32_t>(kill)));
    Timeout = static_cast<int32_t>(app.ReadNumber(key, "Timeout", static_cast<uint32_t>(timeout)));
}

SOCKET CPort::TryAccept() {
    try {
        return AcceptHandle();
    } catch (const CSocketException&) {
        return INVALID_SOCKET;
    }
}

void CPort::StartSession(CSession* session) {
    session->SetTimeout(KillOnTimeout, Timeout);
    if (!session->CreateThread()) delete session;  // its destructor closes the handle
}
