#include "core/Port.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "core/Metrics.h"
#include "core/Session.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"

std::atomic<uint64_t> CPort::s_nRefusedNoDescriptor{0};

namespace {
std::map<std::string, CPort::Factory>& Factories() {
    static auto* m = new std::map<std::string, CPort::Factory>();
    return *m;
}

// Connections taken off at most per accept notification, so that one busy port does not
// hold the main strand.
constexpr int kAcceptBatch = 64;
// How long accepting rests when no descriptor is left even for refusing.
constexpr unsigned kAcceptRestMs = 100;

// A descriptor kept in reserve: when the process runs out, it is given up for a moment to
// take a waiting connection off the queue and close it, so that the listening socket does
// not stay readable and spin the loop. Ports live on the main strand only.
int g_spareFd = -1;
void KeepSpare() {
    if (g_spareFd < 0) g_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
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
        Create(PortNumber, SOCK_TYPE_STREAM, FD_ACCEPT);
        IsListening = 1;
        Listen(kBacklog);
        KeepSpare();
        m_strFailure.clear();
    } catch (const CSocketException& e) {
        StopListening();
        // The port stays wanted: it shows as failed, and a save keeps it enabled.
        IsListening = 1;
        m_strFailure = e.GetCode() ? tvlog::SystemReason(e.GetCode()) : e.GetErrorMessage();
        tvlog::Write(tvlog::Kind::Event, tvlog::Line("port-failed")
                                             .Add("port", PortNumber)
                                             .Add("type", TypeName())
                                             .Add("service", metrics::ServiceName(metrics::ServiceOfType(TypeName())))
                                             .Add("reason", m_strFailure));
        ShowMessageBox("Could not start socket listening on port " + std::to_string(PortNumber) + " (" +
                           TypeName() + "): " + m_strFailure,
                       "Socket Error");
    }
}

void CPort::StopListening() {
    Close();
    m_pAlive = std::make_shared<int>(0);
    m_bAcceptPaused = false;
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

bool CPort::RefuseForLackOfDescriptors() {
    ++s_nRefusedNoDescriptor;
    CSessionRecord::LogRefusal(metrics::ServiceOfType(TypeName()), PortNumber, "-", metrics::kRefusedNoDescriptor, nullptr);
    if (g_spareFd >= 0) {
        ::close(g_spareFd);
        g_spareFd = -1;
        const SOCKET h = AcceptHandleRaw();
        CloseHandle(h);
        KeepSpare();
        if (h != INVALID_SOCKET) return true;
    }
    // Not even the spare helped: accepting rests for a moment instead of spinning.
    if (!m_bAcceptPaused) {
        m_bAcceptPaused = true;
        PauseReading(true);
        std::weak_ptr<int> alive = m_pAlive;
        if (CEventLoop* loop = CEventLoop::Current()) {
            loop->CallAfter(kAcceptRestMs, [this, alive] {
                if (alive.expired() || !m_bAcceptPaused) return;
                m_bAcceptPaused = false;
                PauseReading(false);
            });
        }
    }
    return false;
}

void CPort::OnAccept(int) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        const SOCKET h = AcceptHandleRaw();
        if (h == INVALID_SOCKET) {
            const int err = GetLastError();
            if (err == 10024 /* no descriptors */ || err == 10055 /* no buffers */) {
                if (RefuseForLackOfDescriptors()) continue;
            }
            return;
        }
        std::string client;
        CSession* session = nullptr;
        if (PeerAddressOf(h, client)) session = NewSession(h, client);
        if (!session) {
            CloseHandle(h);  // refused: no session, closed at once
            continue;
        }
        session->SetClientAddress(client);
        StartSession(session);
    }
}

void CPort::StartSession(CSession* session) {
    session->Record().SetService(metrics::ServiceOfType(TypeName()), PortNumber);
    ::StartSession(session, KillOnTimeout, Timeout, m_pHost);
}
