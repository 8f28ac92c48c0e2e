/*
 * Implements CSessionRecord. Begin makes the console entry and counts the session as started.
 * SetTarget and SetConnected keep the target and mirror it into the entry once there is one.
 * Account turns the client socket's wrapping 32-bit counts into 64-bit totals. SetEnd keeps the
 * strongest reason, and Finish takes the session off the figures and writes its line. Each log
 * line is reserved with tvlog::Reserve before it is built, so a refused reservation skips only the
 * line, never the counting.
 */
#include "core/SessionLog.h"

#include <atomic>

#include "platform/Log.h"

namespace {
// Process-wide, set through SetShuttingDown and read by Finish for every session.
std::atomic<bool> g_shuttingDown{false};

const char* ConditionName(int32_t type) {
    switch (type) {
        case CONDITION_FROM_HOST: return "from-host";
        case CONDITION_TO_HOST: return "to-host";
        case CONDITION_URL: return "url";
        default: return "other";
    }
}

// Empty fields print as "-", so every line keeps the same fields in the same order.
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
}  // namespace

void CSessionRecord::SetShuttingDown(bool on) { g_shuttingDown.store(on); }

void CSessionRecord::Begin(uint32_t strand, const std::string& client, std::function<void()> end) {
    // A second Begin changes nothing. A target set before Begin is copied into the new entry
    // below.
    if (m_pEntry) return;
    m_strClient = client;
    m_pEntry = std::make_shared<metrics::SessionEntry>();
    m_pEntry->m_nStrand = strand;
    m_pEntry->m_nService = m_nService;
    m_pEntry->m_strClient = client;
    m_pEntry->m_nStartedMs = m_nStartMs;
    // Finish clears this again, so the shared entry stops holding the session's end call once the
    // session has finished.
    m_pEntry->m_endOnStrand = std::move(end);
    if (!m_strHost.empty()) m_pEntry->SetTarget(m_strHost, m_strAddress, m_nPort);
    metrics::SessionStarted(m_nService);
    metrics::AddSession(m_pEntry);
}

void CSessionRecord::SetTarget(const std::string& host, unsigned port) {
    m_strHost = tvlog::Host(host);
    m_nPort = port;
    // A new target has not been reached yet, so the address of any earlier one is dropped.
    m_strAddress.clear();
    if (m_pEntry) m_pEntry->SetTarget(m_strHost, m_strAddress, m_nPort);
}

void CSessionRecord::SetConnected(const std::string& address) {
    m_strAddress = address;
    if (m_pEntry) m_pEntry->SetTarget(m_strHost, m_strAddress, m_nPort);
}

void CSessionRecord::Account(uint32_t received, uint32_t sent) {
    // Differences of the wrapping 32-bit counts, added up in 64 bits.
    const uint32_t up = received - m_nSeenUp;
    const uint32_t down = sent - m_nSeenDown;
    if (up == 0 && down == 0) return;
    m_nSeenUp = received;
    m_nSeenDown = sent;
    m_nUp += up;
    m_nDown += down;
    // Bytes before the session counted (a client refused before it registered) are not
    // anyone's traffic.
    if (!m_pEntry) return;
    // The service figures take only the new bytes; the entry takes the running totals.
    metrics::AddBytes(m_nService, up, down);
    m_pEntry->m_nUp.store(m_nUp, std::memory_order_relaxed);
    m_pEntry->m_nDown.store(m_nDown, std::memory_order_relaxed);
}

void CSessionRecord::SetEnd(const std::string& reason, Priority priority) {
    // An equal or weaker reason is ignored, so of two reasons with the same priority the first one
    // stays. m_nEndPriority starts at 0, so the first reason is always taken.
    if (static_cast<int>(priority) <= m_nEndPriority) return;
    m_nEndPriority = priority;
    m_strEnd = reason;
}

void CSessionRecord::Finish() {
    // A record that never began was never counted, so it neither uncounts nor logs.
    if (m_bFinished || !m_pEntry) return;
    m_bFinished = true;
    m_pEntry->m_endOnStrand = nullptr;
    metrics::SessionEnded(m_nService);
    metrics::RemoveSession(m_pEntry.get());
    // The figures are updated before this point, so a refused reservation loses only the line.
    if (!tvlog::Reserve(tvlog::Kind::Session)) return;
    std::string end = m_strEnd.empty() ? "closed" : m_strEnd;
    // Only ends below kDenied say "shutdown" (unset, kClosed, kFailed); denied and ended sessions
    // keep their own reason.
    if (g_shuttingDown.load() && m_nEndPriority < kDenied) end = "shutdown";
    tvlog::Line line("session");
    line.Add("service", metrics::ServiceName(m_nService))
        .Add("listen", m_nListenPort)
        .Add("client", OrDash(m_strClient))
        .Add("target", OrDash(m_strHost))
        .Add("addr", OrDash(m_strAddress))
        .Add("port", m_nPort)
        .Add("up", m_nUp)
        .Add("down", m_nDown)
        .AddSeconds("duration", metrics::NowMs() - m_nStartMs)
        .Add("end", end);
    tvlog::WriteReserved(line);
}

int CSessionRecord::KindOf(const CRuleException& denial) {
    switch (denial.GetType()) {
        case CONDITION_FROM_HOST: return metrics::kRefusedClient;
        case CONDITION_URL: return metrics::kRefusedUrl;
        default: return metrics::kRefusedTarget;
    }
}

void CSessionRecord::LogRefusal(int service, unsigned listenPort, const std::string& client, int kind,
                                const CRuleException* denial) {
    metrics::Refused(kind);
    // Under a flood most refusals are only counted: the line is built only when it goes.
    if (!tvlog::Reserve(tvlog::Kind::Refusal)) return;
    tvlog::Line line("refused");
    line.Add("service", metrics::ServiceName(service))
        .Add("listen", listenPort)
        .Add("client", OrDash(client))
        .Add("reason", metrics::RefusalName(kind));
    if (denial) {
        std::string data = denial->GetText();
        if (denial->GetType() == CONDITION_URL) data = tvlog::Url(data);
        else if (denial->GetType() == CONDITION_TO_HOST) data = tvlog::Host(data);
        // A rule number of 0 or more prints as "Rule" with the number, for example 3 gives
        // "Rule3".
        const int rule = denial->GetRule();
        std::string by = rule >= 0 ? "Rule" + std::to_string(rule)
                         : rule == CRuleException::kByDefault ? "default"
                         : rule == CRuleException::kNotAHost ? "not-a-host"
                                                             : "-";
        line.Add("by", by).Add("condition", ConditionName(denial->GetType())).Add("data", data);
    }
    tvlog::WriteReserved(line);
}
