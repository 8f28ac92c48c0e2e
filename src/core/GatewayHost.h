#pragma once
// CGatewayHost: what ports, sessions and socket owners need of the running gateway — the
// rules, the session registry, the settings store and the dial request. The session manager
// implements it and hands it down through the ports to their sessions, so nothing in core
// or in a service reaches up for the application object.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Thread.h"
#include "rules/Rules.h"

class CSession;

class CGatewayHost {
public:
    virtual ~CGatewayHost() = default;

    // Rules: 1 when allowed; raises CRuleException when denied. Safe from any thread.
    // Host conditions (types 0 and 1) are compared in the form NormaliseHost gives them; a
    // text that cannot be a host, and a target in 0.0.0.0/8, are denied.
    virtual int CheckRules(const CCondition& condition) const = 0;
    // The deny-only check of an address the gateway is about to connect to, whatever name
    // led there: raises CRuleException when a rule denies it before any rule allows it.
    // The default answers are not asked, so an allowed name still reaches its address.
    virtual void CheckDenied(const CCondition& condition) const = 0;

    // Session bookkeeping; safe from any thread. AddSession is false when the session's
    // client already holds as many sessions as one client may ("MaxSessionsPerClient"):
    // the session is not registered and must end at once.
    virtual bool AddSession(CSession* session) = 0;
    virtual void KillSession(CSession* session) = 0;
    virtual void AcknowledgeTick(ThreadId id) = 0;
    virtual void AddUserSession(const std::string& host) = 0;
    virtual void RemoveUserSession(const std::string& host) = 0;

    // Settings of the store; safe from any thread.
    virtual uint32_t ReadNumber(const std::string& section, const std::string& name, uint32_t def) = 0;
    virtual std::string ReadText(const std::string& section, const std::string& name, const std::string& def) = 0;
    virtual bool WriteNumber(const std::string& section, const std::string& name, uint32_t value) = 0;
    virtual bool WriteText(const std::string& section, const std::string& name, const std::string& value) = 0;

    // Asks for the Internet link before a connection to host. done(0, "") when the link is
    // up or needs no dial, else done(code, text) with the dialler's failure; done runs once,
    // on the calling strand, and never from inside this call.
    virtual void RequestLink(const std::string& host, std::function<void(int, const std::string&)> done) = 0;
};
