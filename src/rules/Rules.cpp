/*
 * Evaluates access rules against conditions. Each CRule compares its data with a condition's data,
 * ignoring case, by "=", "containing" or "is subdomain of", and FirstMatch walks an ordered list
 * until one rule allows or denies. Host data on both sides shares one spelling: rule data passes
 * through RuleHostData and NormaliseHost before it is compared. An "=" deny rule for targets that
 * names a host also refuses a target given as an address, if the caller's CRuleNames table says
 * the name leads there. The names table is skipped when the gateway itself looked that address up.
 */
#include "rules/Rules.h"

#include "rules/RuleNames.h"
#include "platform/AsyncSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace {

// Sizes are compared first so std::equal never reads past b; bytes reach toupper as unsigned char,
// which the C library requires for values above 127.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// data is ruleData itself, or ends with "." followed by it.
bool IsSubdomainOf(const std::string& data, const std::string& ruleData) {
    if (EqualsNoCase(data, ruleData)) return true;
    if (data.size() <= ruleData.size()) return false;
    size_t dot = data.size() - ruleData.size() - 1;
    return data[dot] == '.' && EqualsNoCase(data.substr(dot + 1), ruleData);
}

// Rule data for host conditions, compared in the form NormaliseHost gives the condition's
// data: without trailing dots, and an address given in any form in dotted form (only for
// "=": a "containing" rule's data is a piece of text, not a host).
std::string RuleHostData(const std::string& data, int32_t comparison) {
    std::string host;
    // "=" data that NormaliseHost refuses, such as text holding a blank, falls through and only
    // loses trailing dots, e.g. "example.com." becomes "example.com".
    if (comparison == COMPARE_EQUALS && NormaliseHost(data, host)) return host;
    size_t end = data.size();
    while (end > 0 && data[end - 1] == '.') --end;
    // A "containing" rule of dots alone stays as it is rather than match everything.
    if (end == 0 && comparison == COMPARE_CONTAINS) return data;
    return data.substr(0, end);
}

}  // namespace

// Any byte up to the space, and DEL, refuses the text; bytes above 127 pass. "example.com.."
// becomes "example.com"; "" or "..." give false and leave host unchanged.
bool NormaliseHost(const std::string& text, std::string& host) {
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F) return false;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '.') --end;
    if (end == 0) return false;
    host = text.substr(0, end);
    // inet_aton reads every spelling of an address that the system resolver accepts.
    in_addr a{};
    if (inet_aton(host.c_str(), &a) != 0) host = FormatDottedAddress(a.s_addr);
    return true;
}

bool IsThisNetwork(uint32_t networkOrder) { return (ntohl(networkOrder) >> 24) == 0; }

bool IsThisNetwork(const std::string& dotted) {
    in_addr a{};
    return inet_pton(AF_INET, dotted.c_str(), &a) == 1 && IsThisNetwork(a.s_addr);
}

std::string CRule::DeniedHostName() const {
    if (m_nAction != ACTION_DENY || m_nRuleType != CONDITION_TO_HOST || m_nComparison != COMPARE_EQUALS) return {};
    std::string host;
    in_addr a{};
    // Data that normalises to a dotted address gives empty, since such a rule already matches the
    // address directly. The name is lower-cased because the names table holds lower-case names.
    if (!NormaliseHost(m_strData, host) || inet_pton(AF_INET, host.c_str(), &a) == 1) return {};
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

int CRule::Evaluate(const CCondition& condition, const CRuleNames* names) const {
    if (m_nRuleType != condition.m_nType) return RULE_NO_DECISION;
    const bool host = m_nRuleType == CONDITION_FROM_HOST || m_nRuleType == CONDITION_TO_HOST;
    const std::string data = host ? RuleHostData(m_strData, m_nComparison) : m_strData;
    bool match;
    switch (m_nComparison) {
        case COMPARE_EQUALS: match = EqualsNoCase(data, condition.m_strData); break;
        case COMPARE_CONTAINS: match = Upper(condition.m_strData).find(Upper(data)) != std::string::npos; break;
        case COMPARE_SUBDOMAIN: match = IsSubdomainOf(condition.m_strData, data); break;
        default: match = false;
    }
    // A target given as an address: a denied name that leads there denies it.
    in_addr target{};
    // Tried only after the direct comparison missed, with a table given, for a condition that is a
    // four-part dotted address the client gave itself; DeniedHostName limits it to "=" deny rules
    // for targets.
    if (!match && names && !condition.m_bLookedUp && inet_pton(AF_INET, condition.m_strData.c_str(), &target) == 1) {
        const std::string name = DeniedHostName();
        match = !name.empty() && names->LeadsTo(name, target.s_addr);
    }
    if (!match) return RULE_NO_DECISION;
    // A matching rule whose action is neither allow nor deny still does not decide.
    switch (m_nAction) {
        case ACTION_ALLOW: return RULE_ALLOW;
        case ACTION_DENY: return RULE_DENY;
        default: return RULE_NO_DECISION;
    }
}

int FirstMatch(const std::vector<CRule*>& rules, const CCondition& condition, const CRuleNames* names,
               int* matched) {
    // Rules are tried in list order, so the earliest deciding rule wins; *matched is left
    // untouched when none decides.
    for (size_t i = 0; i < rules.size(); ++i) {
        const int answer = rules[i]->Evaluate(condition, names);
        if (answer == RULE_NO_DECISION) continue;
        if (matched) *matched = static_cast<int>(i);
        return answer;
    }
    return RULE_NO_DECISION;
}

// Rebuilt into m_strListText on each call; the reference holds until the next call on this rule.
// Unknown types or comparisons add no words.
const std::string& CRule::GetListText() {
    m_strListText = m_nAction == ACTION_ALLOW ? "Allow " : "Deny ";
    switch (m_nRuleType) {
        case CONDITION_FROM_HOST: m_strListText += "connections from host "; break;
        case CONDITION_TO_HOST: m_strListText += "connections to host "; break;
        case CONDITION_URL: m_strListText += "access to URL "; break;
        default: break;
    }
    switch (m_nComparison) {
        case COMPARE_EQUALS: m_strListText += "= "; break;
        case COMPARE_CONTAINS: m_strListText += "containing "; break;
        case COMPARE_SUBDOMAIN: m_strListText += "is subdomain of "; break;
        default: break;
    }
    m_strListText += m_strData;
    return m_strListText;
}

bool IsPublicAddress(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const uint32_t ip = ntohl(a.s_addr);
    // Compares only the top bits bits of ip and net: with 12, the low 20 bits of net play no part.
    auto in = [ip](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
             in(0xA9FE0000, 16) || in(0x64400000, 10));
}
