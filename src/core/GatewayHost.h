#pragma once
// CGatewayHost: what ports, sessions and socket owners need of the running gateway — the
// rules, the session registry, the settings store and the dial request. The session manager
// implements it and hands it down through the ports to their sessions, so nothing in core
// or in a service reaches up for the application object.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/SettingsStore.h"

#include "platform/Thread.h"
#include "rules/Rules.h"

class CSession;

class CGatewayHost : public CSettingsStore {
public:

    // Rules: 1 when allowed; raises CRuleException when denied. Safe from any thread.
    virtual int CheckRules(const CCondition& condition) const = 0;

    // Session bookkeeping; safe from any thread.
    virtual void AddSession(CSession* session) = 0;
    virtual void KillSession(CSession* session) = 0;
    virtual void AcknowledgeTick(ThreadId id) = 0;
    virtual void AddUserSession(const std::string& host) = 0;
    virtual void RemoveUserSession(const std::string& host) = 0;

    // Asks for the Internet link before a connection to host. done(0, "") when the link is
    // up or needs no dial, else done(code, text) with the dialler's failure; done runs once,
    // on the calling strand, and never from inside this call.
    virtual void RequestLink(const std::string& host, std::function<void(int, const std::string&)> done) = 0;
};
