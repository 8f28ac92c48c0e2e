#pragma once
// Access rules: a condition (who connects, where to, which URL) is put to an ordered list
// of rules; the first rule that decides wins, otherwise a default answer per type.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

class CRuleNames;

enum ConditionType : int32_t {
    CONDITION_FROM_HOST = 0,   // data: the client's dotted address
    CONDITION_TO_HOST = 1,     // data: the target host as the client gave it
    CONDITION_URL = 2,         // data: the requested URL
};

enum RuleComparison : int32_t { COMPARE_EQUALS = 0, COMPARE_CONTAINS = 1, COMPARE_SUBDOMAIN = 2 };
enum RuleAction : int32_t { ACTION_ALLOW = 0, ACTION_DENY = 1 };
enum RuleAnswer : int { RULE_DENY = 0, RULE_ALLOW = 1, RULE_NO_DECISION = 2 };

class CCondition {
public:
    CCondition(int32_t type, std::string data, bool lookedUp = false)
        : m_nType(type), m_strData(std::move(data)), m_bLookedUp(lookedUp) {}
    int32_t m_nType;
    std::string m_strData;
    // The data is an address the gateway looked up for a name the client gave: that name
    // was judged by itself, and the names of other rules are not matched against it (a
    // denied name does not take every name that shares its address with it).
    bool m_bLookedUp;
};

class CRule {
public:
    CRule() = default;
    CRule(int32_t action, int32_t ruleType, int32_t comparison, std::string data)
        : m_nAction(action), m_nRuleType(ruleType), m_nComparison(comparison), m_strData(std::move(data)) {}

    // 1 allow, 0 deny, 2 this rule does not decide. With names, an "=" deny rule for
    // targets that names a host also decides a target given as an address the name leads to.
    int Evaluate(const CCondition& condition, const CRuleNames* names = nullptr) const;
    // The host name, lower-cased, by whose addresses this rule refuses targets given as
    // addresses: only for an "=" deny rule for targets whose data is a name. Else empty.
    std::string DeniedHostName() const;
    // The rules-page line, e.g. "Deny connections to host is subdomain of example.com".
    const std::string& GetListText();

    int32_t m_nAction = 0;
    int32_t m_nRuleType = 0;
    int32_t m_nComparison = 0;
    std::string m_strData;

private:
    std::string m_strListText;
};

// A denial: the condition's type and data, and what decided it (for the log): the index
// of the rule, or one of the values below.
class CRuleException : public std::exception {
public:
    static constexpr int kUnknown = -3, kNotAHost = -2, kByDefault = -1;
    CRuleException(int32_t type, std::string text, int rule = kUnknown)
        : m_nType(type), m_strText(std::move(text)), m_nRule(rule) {}
    int32_t GetType() const { return m_nType; }
    int GetRule() const { return m_nRule; }
    const std::string& GetText() const { return m_strText; }
    const char* what() const noexcept override { return m_strText.c_str(); }

private:
    int32_t m_nType;
    std::string m_strText;
    int m_nRule;
};

// The answer of the first rule of rules that decides condition (RULE_ALLOW or RULE_DENY),
// or RULE_NO_DECISION when none does: the one walk of a rules list. The deciding rule's
// index goes to *matched when given.
int FirstMatch(const std::vector<CRule*>& rules, const CCondition& condition, const CRuleNames* names = nullptr,
               int* matched = nullptr);

// Host texts as the rules see them. Every target host passes through NormaliseHost before
// it is compared or connected to, so that one host has one spelling: an address in any
// form the resolver takes (decimal, octal, hex, fewer than four parts) becomes dotted
// decimal, and a name loses its trailing dots. False when the text cannot be a host at all:
// empty, or holding a NUL, a control character or a blank (a resolver would stop at the
// first of them and look up something other than what the rules saw).
bool NormaliseHost(const std::string& text, std::string& host);
// True for an address of 0.0.0.0/8 ("this network"), never a target; network order.
bool IsThisNetwork(uint32_t networkOrder);
// The same for a dotted address text; false for a name.
bool IsThisNetwork(const std::string& dotted);

// True when text is a dotted IPv4 address outside the local ranges (loopback, private,
// link-local, shared address space): a client that no rule names may not use an open
// default from there.
bool IsPublicAddress(const std::string& text);
