// First-match rules: comparisons, actions, defaults, and the list lines.

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "manager/SessionManager.h"
#include "rules/RuleNames.h"
#include "rules/Rules.h"

#include <arpa/inet.h>

#include <future>

using namespace std::string_literals;

namespace {

// Returns "allow" or "deny" for a condition put to a manager holding rules.
std::string Check(CSessionManager& sm, int type, const std::string& data) {
    try {
        sm.CheckRules(CCondition(type, data));
        return "allow";
    } catch (const CRuleException& e) {
        EXPECT_EQ(e.GetType(), type);
        EXPECT_EQ(e.GetText(), data);
        return "deny";
    }
}

}  // namespace

TEST(Rules, EvaluateTable) {
    struct Case {
        CRule rule;
        int type;
        const char* data;
        int answer;
    } cases[] = {
        {{0, 0, 0, "192.168.0.5"}, 0, "192.168.0.5", 1},
        {{1, 0, 0, "Host.Example.COM"}, 0, "host.example.com", 0},       // equals ignores case
        {{1, 0, 0, ""}, 0, "10.0.0.1", 2},                               // empty equals only empty
        {{1, 0, 0, ""}, 0, "", 0},
        {{1, 1, 1, "exam"}, 1, "www.EXAMPLE.com", 0},                    // contains ignores case
        {{1, 1, 1, ""}, 1, "anything", 0},                               // empty is in every text
        {{1, 1, 0, "a"}, 0, "a", 2},                                     // other type never decides
        {{2, 0, 0, "a"}, 0, "a", 2},                                     // action 2 never decides
        {{1, 7, 0, "a"}, 7, "a", 0},                                     // stored type 7 compares like others
        {{1, 1, 5, "a"}, 1, "a", 2},                                     // unknown comparison
        // is subdomain of: the name itself, or ends with "." and the name, any case
        {{1, 1, 2, "example.com"}, 1, "example.com", 0},
        {{1, 1, 2, "example.com"}, 1, "WWW.Example.Com", 0},
        {{1, 1, 2, "example.com"}, 1, "a.b.example.com", 0},
        {{1, 1, 2, "example.com"}, 1, "badexample.com", 2},
        {{1, 1, 2, "example.com"}, 1, "example.com.evil.net", 2},
        {{1, 1, 2, "example.com"}, 1, "com", 2},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.rule.Evaluate(CCondition(c.type, c.data)), c.answer)
            << c.rule.m_strData << " vs " << c.data << " cmp " << c.rule.m_nComparison;
}

TEST(Rules, ListLines) {
    EXPECT_EQ(CRule(0, 0, 0, "192.168.0.5").GetListText(), "Allow connections from host = 192.168.0.5");
    EXPECT_EQ(CRule(1, 1, 2, "example.com").GetListText(), "Deny connections to host is subdomain of example.com");
    EXPECT_EQ(CRule(1, 2, 1, "sex").GetListText(), "Deny access to URL containing sex");
    EXPECT_EQ(CRule(3, 9, 9, "x").GetListText(), "Deny x");
}

TEST(Rules, FirstMatchAndDefaults) {
    CSessionManager sm;
    sm.AddRule(new CRule(0, 0, 0, "192.168.0.5"));
    sm.AddRule(new CRule(1, 0, 1, "192.168.0."));
    EXPECT_EQ(Check(sm, 0, "192.168.0.5"), "allow");
    EXPECT_EQ(Check(sm, 0, "192.168.0.7"), "deny");
    EXPECT_EQ(Check(sm, 0, "10.0.0.1"), "allow");

    CSessionManager swapped;
    swapped.AddRule(new CRule(1, 0, 1, "192.168.0."));
    swapped.AddRule(new CRule(0, 0, 0, "192.168.0.5"));
    EXPECT_EQ(Check(swapped, 0, "192.168.0.5"), "deny");

    CSessionManager empty;
    EXPECT_EQ(Check(empty, 1, "example.com"), "allow");
    EXPECT_EQ(Check(empty, 2, "http://x/"), "allow");
    EXPECT_EQ(Check(empty, 3, "x"), "deny");  // an unknown type is always refused
    empty.SetDefaults(0, 0, 1);
    EXPECT_EQ(Check(empty, 2, "http://x/"), "deny");
    EXPECT_EQ(Check(empty, 1, "example.com"), "allow");
    empty.SetDefaults(1, 1, 0);
    EXPECT_EQ(Check(empty, 0, "127.0.0.1"), "deny");
    EXPECT_EQ(Check(empty, 1, "example.com"), "deny");
}

TEST(Rules, AllowAllCoversOnlyTheLocalNetwork) {
    CSessionManager sm;  // DefaultConnIn 0: "Allow All"
    for (const char* local : {"127.0.0.3", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                              "169.254.9.9", "100.64.0.1", "100.127.255.255", "client-name"})
        EXPECT_EQ(Check(sm, 0, local), "allow") << local;
    for (const char* pub : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "192.169.0.1", "11.0.0.1"})
        EXPECT_EQ(Check(sm, 0, pub), "deny") << pub;
    // Outgoing connections to public hosts are not affected.
    EXPECT_EQ(Check(sm, 1, "8.8.8.8"), "allow");
    // An explicit allow rule still lets a public client in.
    sm.AddRule(new CRule(0, 0, 0, "8.8.8.8"));
    EXPECT_EQ(Check(sm, 0, "8.8.8.8"), "allow");
}

TEST(Rules, HostsHaveOneSpelling) {
    const std::pair<std::string, std::string> same[] = {
        {"127.1", "127.0.0.1"}, {"127.0.1", "127.0.0.1"}, {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"}, {"0177.0.0.1", "127.0.0.1"}, {"127.000.000.001", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"}, {"0", "0.0.0.0"}, {"127.0.0.1.", "127.0.0.1"},
        {"Example.COM..", "Example.COM"}, {"a-b.example", "a-b.example"},
        // Not an address: a name as it is.
        {"127.0.0.256", "127.0.0.256"}, {"08.0.0.1", "08.0.0.1"},
    };
    for (auto& [text, host] : same) {
        std::string out;
        EXPECT_TRUE(NormaliseHost(text, out)) << text;
        EXPECT_EQ(out, host) << text;
    }
    for (const std::string text : {"", ".", "..", "a b", "a\tb", "x\x01", "x\x7f", "x\r\n"}) {
        std::string out;
        EXPECT_FALSE(NormaliseHost(text, out)) << text;
    }
    std::string out;
    EXPECT_FALSE(NormaliseHost("localhost\0x"s, out));
}

TEST(Rules, HostConditionsAndRuleDataAreComparedInOneSpelling) {
    CSessionManager sm;
    sm.AddRule(new CRule(ACTION_DENY, CONDITION_TO_HOST, COMPARE_EQUALS, "0x7f000001"));
    sm.AddRule(new CRule(ACTION_DENY, CONDITION_TO_HOST, COMPARE_SUBDOMAIN, "LocalHost."));
    sm.AddRule(new CRule(ACTION_ALLOW, CONDITION_TO_HOST, COMPARE_EQUALS, "10.0.0.1"));
    sm.AddRule(new CRule(ACTION_DENY, CONDITION_URL, COMPARE_CONTAINS, "x."));
    sm.SetDefaults(0, 1, 0);
    auto check = [&](int type, const std::string& data) {
        try {
            sm.CheckRules(CCondition(type, data));
            return std::string("allow");
        } catch (const CRuleException&) {
            return std::string("deny");
        }
    };
    auto denied = [&](int type, const std::string& data) {
        try {
            sm.CheckDenied(CCondition(type, data));
            return std::string("no");
        } catch (const CRuleException&) {
            return std::string("deny");
        }
    };
    const struct {
        int type;
        std::string data;
        const char* full;       // CheckRules
        const char* denyOnly;   // CheckDenied: the defaults are not asked
    } cases[] = {
        {1, "127.1", "deny", "deny"},
        {1, "2130706433.", "deny", "deny"},
        {1, "www.localhost.", "deny", "deny"},
        {1, "LOCALHOST", "deny", "deny"},
        {1, "012.0.0.1", "allow", "no"},   // 10.0.0.1 in octal: allowed by rule 3
        {1, "10.0.0.2", "deny", "no"},     // the default denies; the deny-only check does not
        {1, "0.0.0.0", "deny", "deny"},    // never a target
        {1, "0.1.2.3", "deny", "deny"},
        {1, "a b", "deny", "deny"},        // never a host
        {1, "h\0x"s, "deny", "deny"},
        {0, "127.1", "allow", "no"},       // a client's address: no target rule applies
        {2, "http://x./", "deny", "deny"}, // URL data is compared as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.type, c.data), c.full) << c.data;
        EXPECT_EQ(denied(c.type, c.data), c.denyOnly) << c.data;
    }
}

TEST(Rules, ADeniedNameRefusesTheAddressesItLeadsToOnlyWhenTheClientGaveAnAddress) {
    // localhost leads to 127.0.0.1 through the hosts file; the names are looked up on a
    // strand of their own, so the checks below wait until the answer is there.
    CSessionManager sm;
    sm.AddRule(new CRule(ACTION_DENY, CONDITION_TO_HOST, COMPARE_EQUALS, "LocalHost."));
    sm.AddRule(new CRule(ACTION_DENY, CONDITION_TO_HOST, COMPARE_CONTAINS, "loopback-name"));
    sm.AddRule(new CRule(ACTION_DENY, CONDITION_FROM_HOST, COMPARE_EQUALS, "localhost"));
    auto verdict = [&](const CCondition& c, bool full) {
        try {
            if (full) sm.CheckRules(c);
            else sm.CheckDenied(c);
            return std::string("allow");
        } catch (const CRuleException&) {
            return std::string("deny");
        }
    };
    ASSERT_TRUE(tvtest::RunningApp::WaitFor([&] { return verdict(CCondition(1, "127.0.0.1"), true) == "deny"; }));
    const struct {
        CCondition condition;
        const char* verdict;
    } cases[] = {
        {{1, "127.1"}, "deny"},
        {{1, "2130706433"}, "deny"},
        {{1, "0x7f.1"}, "deny"},
        {{1, "localhost"}, "deny"},               // the name itself, as always
        {{1, "127.0.0.2"}, "allow"},              // not an address the name leads to
        {{1, "127.0.0.1", true}, "allow"},        // looked up for another name the client gave
        {{0, "127.0.0.1"}, "allow"},              // clients are compared by their address text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition.m_strData);
        EXPECT_EQ(verdict(c.condition, true), c.verdict);
        EXPECT_EQ(verdict(c.condition, false), c.verdict);
    }
    // "containing" matches names only; an allow rule never allows by the name's addresses.
    CSessionManager only;
    only.AddRule(new CRule(ACTION_DENY, CONDITION_TO_HOST, COMPARE_CONTAINS, "localhost"));
    only.AddRule(new CRule(ACTION_DENY, CONDITION_TO_HOST, COMPARE_SUBDOMAIN, "localhost"));
    only.AddRule(new CRule(ACTION_ALLOW, CONDITION_TO_HOST, COMPARE_EQUALS, "localhost"));
    only.SetDefaults(0, 1, 0);
    EXPECT_NO_THROW(only.CheckDenied(CCondition(1, "127.0.0.1")));
    EXPECT_THROW(only.CheckRules(CCondition(1, "127.0.0.1")), CRuleException);  // the default
}

namespace {
// A strand that asks names to wait, as a socket's check does, and reports what the names
// said once it was let go: whether it waited, and whether name led to 127.0.0.1 then.
class AwaitingStrand : public CWinThread {
public:
    AwaitingStrand(CRuleNames& names, std::string name) : m_names(names), m_strName(std::move(name)) {}
    std::promise<std::pair<bool, bool>> m_result;
    bool InitInstance() override {
        if (m_names.Await([this] { Report(true); })) Report(false);
        return true;
    }

private:
    CRuleNames& m_names;
    std::string m_strName;
    void Report(bool waited) {
        m_result.set_value({waited, m_names.LeadsTo(m_strName, htonl(INADDR_LOOPBACK))});
        PostThreadMessage(GetThreadId(), WM_QUIT, 0, 0);
    }
};
}  // namespace

TEST(RuleNames, ACheckIsLetGoOnlyOnceTheNamesHaveTheirAnswers) {
    // Whether or not the lookup has answered by the time the check asks, the check never
    // goes on before it has; a name that does not resolve lets it go too, leading nowhere.
    for (const auto& [name, leads] : {std::pair<std::string, bool>{"localhost", true}, {"no-such-host.invalid", false}}) {
        SCOPED_TRACE(name);
        CRuleNames names;
        names.SetNames({name});
        auto* strand = new AwaitingStrand(names, name);
        auto answer = strand->m_result.get_future();
        ASSERT_TRUE(strand->CreateThread());
        ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(CRuleNames::kWaitLimitMs + 3000)), std::future_status::ready);
        EXPECT_EQ(answer.get().second, leads);
        EXPECT_EQ(names.LeadsTo(name, htonl(INADDR_LOOPBACK)), leads);
        // Answered: later checks go on at once, without the lock.
        EXPECT_TRUE(names.Settled());
    }
}
