#include "rules/Rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace {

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

}  // namespace

int CRule::Evaluate(const CCondition& condition) const {
    if (m_nRuleType != condition.m_nType) return RULE_NO_DECISION;
    bool match;
    switch (m_nComparison) {
        case COMPARE_EQUALS: match = EqualsNoCase(m_strData, condition.m_strData); break;
        case COMPARE_CONTAINS: match = Upper(condition.m_strData).find(Upper(m_strData)) != std::string::npos; break;
        case COMPARE_SUBDOMAIN: match = IsSubdomainOf(condition.m_strData, m_strData); break;
        default: match = false;
    }
    if (!match) return RULE_NO_DECISION;
    switch (m_nAction) {
        case ACTION_ALLOW: return RULE_ALLOW;
        case ACTION_DENY: return RULE_DENY;
        default: return RULE_NO_DECISION;
    }
}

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
    auto in = [ip](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
             in(0xA9FE0000, 16) || in(0x64400000, 10));
}
