#pragma once
// CGatewayHost: what ports, sessions and socket owners need of the running gateway — the
// rules, the session registry, the settings store and the dial request. The session manager
// implements it and hands it down through the ports to their sessions, so nothing in core
// or in a service reaches up for the application object.

#include <cstddef>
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
    // Host conditions (types 0 and 1) are compared in the form NormaliseHost gives them; a
    // text that cannot be a host, and a target in 0.0.0.0/8, are denied.
    virtual int CheckRules(const CCondition& condition) const = 0;
    // The deny-only check of an address the gateway is about to connect to, whatever name
    // led there: raises CRuleException when a rule denies it before any rule allows it.
    // The default answers are not asked, so an allowed name still reaches its address.
    virtual void CheckDenied(const CCondition& condition) const = 0;
    // A target given as an address is also refused when a deny rule names a host that leads
    // there, which needs that name's addresses. True when they are all known; otherwise
    // false, and ready runs on the calling strand once they are, never inside this call.
    virtual bool AwaitRuleNames(std::function<void()> ready) {
        (void)ready;
        return true;
    }
    // True when those names are all known already, so that AwaitRuleNames need not be
    // asked. Takes no lock.
    virtual bool RuleNamesKnown() const { return true; }

    // Session bookkeeping; safe from any thread. AddSession is false when the session's
    // client already holds as many sessions as one client may ("MaxSessionsPerClient"):
    // the session is not registered and must end at once.
    virtual bool AddSession(CSession* session) = 0;
    virtual void KillSession(CSession* session) = 0;
    virtual void AcknowledgeTick(ThreadId id) = 0;
    virtual void AddUserSession(const std::string& host) = 0;
    virtual void RemoveUserSession(const std::string& host) = 0;

    // Whether a connection to host must ask for the link first (a dialler that connects
    // on demand, and host not among its excluded sites). Safe from any thread.
    virtual bool LinkRequestWanted(const std::string& host) = 0;
    // Asks for the Internet link before a connection to host. done(0, "") when the link is
    // up or needs no dial, else done(code, text) with the dialler's failure; done runs once,
    // on the calling strand, and never from inside this call.
    virtual void RequestLink(const std::string& host, std::function<void(int, const std::string&)> done) = 0;

    // The dial-up link as the control protocol's dial commands see it; safe from any thread.
    // The dialler's one-line status text ("Not Installed" without a dialler).
    virtual std::string DiallerStatus() = 0;
    // The link is up (and no attempt is under way).
    virtual bool LinkConnected() = 0;
    // Dials whatever the automatic-connection setting says; done as for RequestLink.
    virtual void RequestDial(std::function<void(int, const std::string&)> done) = 0;
    // Hangs the link up; done runs on the calling strand once the dialler has acted on it.
    virtual void HangUp(std::function<void()> done) = 0;
    // The number of registered sessions; false when the registry's lock could not be had.
    virtual bool CountSessions(size_t& count) = 0;
};
