#pragma once
// CSessionRecord: what a session's log line and the figures need of it — its service, the
// target it asked for and the address it reached, the bytes its client sent and received,
// its age and how it ended. The session fills it on its own thread; when the session ends,
// the record writes one "session" line and takes the session off the figures and the
// console's sessions table.
//
// Refusals of clients and targets are written here too, so that every connection line of
// the log has one shape.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Metrics.h"
#include "rules/Rules.h"

class CSessionRecord {
public:
    // How a session ended, strongest first: a later, weaker reason does not replace it.
    enum Priority { kClosed = 1, kFailed = 2, kDenied = 3, kEnded = 4 };

    void SetService(int service, unsigned listenPort) {
        m_nService = service;
        m_nListenPort = listenPort;
    }
    int Service() const { return m_nService; }
    unsigned ListenPort() const { return m_nListenPort; }

    // The session is registered: it counts and shows from now on.
    // end ends the session for the administrator; it is run on the session's strand only.
    void Begin(uint32_t strand, const std::string& client, std::function<void()> end);
    bool Begun() const { return m_pEntry != nullptr; }
    // The host and port a client asked for (any user-info is dropped), and the address
    // reached.
    void SetTarget(const std::string& host, unsigned port);
    void SetConnected(const std::string& address);
    // Takes the client socket's byte counts (which wrap at 32 bits) as they are now.
    void Account(uint32_t receivedFromClient, uint32_t sentToClient);
    void SetEnd(const std::string& reason, Priority priority);
    // Writes the "session" line and lets the session go from the figures; once.
    void Finish();

    // The console's entry for this session (null before Begin).
    const std::shared_ptr<metrics::SessionEntry>& Entry() const { return m_pEntry; }

    // A refused connection: one "refused" line and the refusal counted. kind is a
    // metrics::Refusal; denial, when given, says which rule or the default and the condition.
    static void LogRefusal(int service, unsigned listenPort, const std::string& client, int kind,
                           const CRuleException* denial);
    // The refusal kind of a denial's condition type.
    static int KindOf(const CRuleException& denial);

    // Set once shutdown ends every session, so that their lines say so.
    static void SetShuttingDown(bool on);

private:
    int m_nService = metrics::kOtherService;
    unsigned m_nListenPort = 0;
    std::shared_ptr<metrics::SessionEntry> m_pEntry;
    std::string m_strClient;
    std::string m_strHost;
    std::string m_strAddress;
    unsigned m_nPort = 0;
    uint32_t m_nSeenUp = 0, m_nSeenDown = 0;
    uint64_t m_nUp = 0, m_nDown = 0;
    uint64_t m_nStartMs = metrics::NowMs();
    std::string m_strEnd;
    int m_nEndPriority = 0;
    bool m_bFinished = false;
};
