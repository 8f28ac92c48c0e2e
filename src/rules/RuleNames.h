#pragma once
// CRuleNames: the addresses of the host names that "=" deny rules for targets name, so that
// a target given as an address is refused when a denied name leads there ("Deny connections
// to host = localhost" refuses 127.0.0.1 and every other way of writing it).
//
// The names are looked up without blocking, on a strand of the table's own, as soon as the
// rules name them; each answer is kept for kLifetimeMs and then looked up again, the old
// answer serving until the new one comes. Checks read the table from any thread. A check of
// an address waits (asynchronously, see Await) only while a name has had no answer at all.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

class CRuleNames {
public:
    CRuleNames();
    ~CRuleNames();
    CRuleNames(const CRuleNames&) = delete;
    CRuleNames& operator=(const CRuleNames&) = delete;

    // The names the rules name now (lower case): new ones are looked up, gone ones forgotten.
    void SetNames(const std::set<std::string>& names);
    // Whether name (lower case) is known to lead to address (network order). A name without
    // an answer yet, or whose lookup failed, leads nowhere.
    bool LeadsTo(const std::string& name, uint32_t address) const;
    // True when every name has had an answer. Otherwise false, and ready runs on the calling
    // strand once they all have (or kWaitLimitMs has passed), never from inside this call.
    bool Await(std::function<void()> ready);
    // True when every name has had an answer, without a lock: Await would return true.
    bool Settled() const;
    // Ends the lookups and the strand (shutdown); waiters are let go.
    void Stop();

    // How long an answer is kept (the platform resolver tells no record lifetime), how soon
    // a failed lookup is tried again, and how long a check waits for a first answer.
    static constexpr uint32_t kLifetimeMs = 60000;
    static constexpr uint32_t kRetryMs = 10000;
    static constexpr uint32_t kWaitLimitMs = 5000;

    struct State;

private:
    std::shared_ptr<State> m_pState;
};
