// The dialogs' form classes, without a browser: parsing, the first failing field in the
// exchange order, all-or-nothing commits, and the texts the page shows.

#include <gtest/gtest.h>

#include "proxies/POP3Proxy.h"
#include "proxies/WWWProxy.h"
#include "rules/Rules.h"
#include "services/MapPort.h"
#include "services/SOCKSProxy.h"
#include "ui/PageForms.h"
#include "ui/PortForms.h"

using namespace ui;

TEST(ConsoleForms, NumbersParseAsTheDialogsTakeThem) {
    struct Case {
        const char* text;
        std::optional<uint32_t> asUnsigned;
        std::optional<int32_t> asSigned;
    };
    const Case cases[] = {
        {"80", 80u, 80},
        {"  8080 ", 8080u, 8080},
        {"12ab", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-5", std::nullopt, -5},
        {"+7", std::nullopt, 7},
        {"4294967295", 4294967295u, std::nullopt},
        {"4294967296", std::nullopt, std::nullopt},
        {"-2147483648", std::nullopt, INT32_MIN},
        {"1 2", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseUnsigned(c.text), c.asUnsigned) << c.text;
        EXPECT_EQ(ParseSigned(c.text), c.asSigned) << c.text;
    }
}

TEST(ConsoleForms, PortFieldsAreCheckedBeforeAnythingChanges) {
    struct Case {
        const char* type;
        Values in;
        const char* field;
        std::string message;
    };
    const Case cases[] = {
        {"CWWWProxyPort", {{"PortNumber", "12ab"}}, "PortNumber", "Please enter a positive integer."},
        {"CWWWProxyPort", {{"PortNumber", "0"}}, "PortNumber", "Please enter an integer between 1 and 65535."},
        {"CWWWProxyPort", {{"PortNumber", "65616"}}, "PortNumber", "Please enter an integer between 1 and 65535."},
        {"CWWWProxyPort", {{"Timeout", "ten"}}, "Timeout", "Please enter an integer."},
        {"CWWWProxyPort", {{"Timeout", "2147484"}}, "Timeout", "Please enter an integer between 0 and 2147483."},
        {"CWWWProxyPort", {{"IsListening", "yes"}}, "IsListening", kNotCheck},
        // The SOCKS dialog stores the port number first, the time-out later.
        {"CSOCKSPort", {{"Timeout", "x"}, {"PortNumber", "x"}}, "PortNumber", kNotPositive},
        // The mapped link's order: PortNumber, DefaultHost, DefaultPort, ... Timeout.
        {"CMapPort", {{"Timeout", "x"}, {"DefaultPort", "-1"}}, "DefaultPort", kNotPositive},
        {"CMapPort", {{"SocketType", "2"}}, "SocketType", kNotChoice},
        {"CPOP3Port", {{"Delimiter", "##"}}, "Delimiter", "Please enter one character other than a blank."},
        {"CPOP3Port", {{"Delimiter", " "}}, "Delimiter", "Please enter one character other than a blank."},
        {"CPOP3Port", {{"Delimiter", ""}}, "Delimiter", "Please enter one character other than a blank."},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPort> port(NewPort(c.type));
        ASSERT_TRUE(port) << c.type;
        const Values before = PortForm(c.type)->Load(*port);
        // A good value beside the bad one must not be stored either.
        Values in = c.in;
        if (!in.count("PortNumber")) in["PortNumber"] = "4321";
        FormError error;
        EXPECT_FALSE(ApplyPortForm(*port, in, {}, error)) << c.type << " " << c.field;
        EXPECT_EQ(error.field, c.field);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(PortForm(c.type)->Load(*port), before) << c.type << " " << c.field;
    }
}

TEST(ConsoleForms, GoodValuesAreCommittedTogether) {
    std::unique_ptr<CPort> port(NewPort("CMapPort"));
    FormError error;
    const Values in = {{"PortNumber", "8119"}, {"DefaultHost", "news.example"}, {"DefaultPort", "119"},
                       {"DefaultEnabled", "0"}, {"IsListening", "0"},         {"SocketType", "1"},
                       {"Timeout", "2147483"}, {"KillOnTimeout", "1"}};
    ASSERT_TRUE(ApplyPortForm(*port, in, {}, error)) << error.message;
    Values shown = PortForm("CMapPort")->Load(*port);
    EXPECT_EQ(shown, in);
    EXPECT_EQ(port->GetListText(), "8119\tUDP Mapping Proxy\tDisabled");
}

TEST(ConsoleForms, NewPortsHaveTheirConstructionValues) {
    std::unique_ptr<CPort> pop3(NewPort("CPOP3Port"));
    EXPECT_EQ(PortForm("CPOP3Port")->Load(*pop3).at("Delimiter"), "#");
    std::unique_ptr<CPort> map(NewPort("CMapPort"));
    EXPECT_EQ(PortForm("CMapPort")->Load(*map).at("DefaultEnabled"), "1");
    // IRC ports are not offered; they exist only when the store names one.
    EXPECT_EQ(NewPort("CIRCPort"), nullptr);
    EXPECT_EQ(NewPort("CNoSuchPort"), nullptr);
    ASSERT_EQ(AddProxyTypes().size(), 8u);
    EXPECT_EQ(AddProxyTypes()[0].caption, "Mapped Link");
    EXPECT_EQ(AddProxyTypes()[7].typeName, "CRealAudioProxyPort");
}

TEST(ConsoleForms, TwoPortsOfOneSocketTypeCannotShareANumber) {
    CWWWProxyPort www;
    www.PortNumber = 8080;
    CMapPort udp;
    udp.SocketType = 1;
    udp.PortNumber = 5353;
    std::vector<CPort*> ports = {&www, &udp};
    FormError error;

    std::unique_ptr<CPort> socks(NewPort("CSOCKSPort"));
    EXPECT_FALSE(ApplyPortForm(*socks, {{"PortNumber", "8080"}}, ports, error));
    EXPECT_EQ(error.field, "PortNumber");
    EXPECT_EQ(error.message, "Port 8080 is already used by the WWW Proxy.");
    // TCP and UDP numbers are separate.
    EXPECT_TRUE(ApplyPortForm(*socks, {{"PortNumber", "5353"}}, ports, error));
    std::unique_ptr<CPort> map(NewPort("CMapPort"));
    EXPECT_FALSE(ApplyPortForm(*map, {{"PortNumber", "5353"}, {"SocketType", "1"}}, ports, error));
    EXPECT_EQ(error.message, "Port 5353 is already used by the UDP Mapping Proxy.");
    EXPECT_TRUE(ApplyPortForm(*map, {{"PortNumber", "8080"}, {"SocketType", "1"}}, ports, error));
    // A port keeps its own number.
    EXPECT_TRUE(ApplyPortForm(www, {{"PortNumber", "8080"}, {"Timeout", "5"}}, ports, error));
}

TEST(ConsoleForms, MappingNeedsADottedClientAddress) {
    const char* bad[] = {"host.example", "192.168.0", "192.168.0.256", "", " 10.0.0.1"};
    for (const char* b : bad) {
        FormError error;
        EXPECT_FALSE(MappingForm().Check({{"RequestingHost", b}}, error)) << b;
        EXPECT_EQ(error.field, "RequestingHost");
    }
    CMapping m;
    FormError error;
    ASSERT_TRUE(MappingForm().Apply(m, {{"RequestingHost", "192.168.0.5"}, {"MappedHost", "smtp.example"},
                                        {"MappedPort", "25"}}, error));
    EXPECT_EQ(m.GetDescription(), "Host 192.168.0.5 mapped to host smtp.example on port 25");
    EXPECT_FALSE(MappingForm().Apply(m, {{"MappedHost", "other"}, {"MappedPort", "x"}}, error));
    EXPECT_EQ(error.message, kNotPositive);
    EXPECT_EQ(m.m_strMappedHost, "smtp.example");
}

TEST(ConsoleForms, RuleDialogKeepsASubdomainRule) {
    CRule rule(ACTION_DENY, CONDITION_TO_HOST, COMPARE_SUBDOMAIN, "example.com");
    Values shown = RuleForm().Load(rule);
    EXPECT_EQ(shown.at("Comparison"), "2");
    FormError error;
    ASSERT_TRUE(RuleForm().Apply(rule, shown, error));
    EXPECT_EQ(rule.GetListText(), "Deny connections to host is subdomain of example.com");
    EXPECT_FALSE(RuleForm().Apply(rule, {{"Data", "x"}, {"RuleType", "3"}}, error));
    EXPECT_EQ(error.field, "RuleType");
    EXPECT_EQ(rule.m_strData, "example.com");
    EXPECT_EQ(RuleForm().Specs()[2].choices.back(), "Is Subdomain Of");
    // Blank data is refused and changes nothing.
    for (const char* blank : {"", "  ", "\t"}) {
        EXPECT_FALSE(RuleForm().Apply(rule, {{"Data", blank}, {"Action", "0"}}, error));
        EXPECT_EQ(error.field, "Data");
        EXPECT_EQ(error.message, kNoRuleData);
    }
    EXPECT_EQ(rule.m_nAction, ACTION_DENY);
    EXPECT_EQ(rule.m_strData, "example.com");
}

TEST(ConsoleForms, DiallingValuesAreRangeChecked) {
    DiallingValues v;
    FormError error;
    EXPECT_FALSE(ApplyDiallingForm(v, {{"Retries", "0"}}, {}, error));
    EXPECT_EQ(error.field, "Retries");
    EXPECT_FALSE(ApplyDiallingForm(v, {{"DisconnectAfter", "-1"}}, {}, error));
    EXPECT_FALSE(ApplyDiallingForm(v, {{"DisconnectAfter", "ten"}}, {}, error));
    EXPECT_EQ(error.message, kNotInteger);
    EXPECT_FALSE(ApplyDiallingForm(v, {{"Profile", "Other"}}, {"Work", "Home"}, error));
    EXPECT_EQ(error.field, "Profile");
    ASSERT_TRUE(ApplyDiallingForm(v, {{"Profile", "Home"}, {"Retries", "1"}, {"DisconnectAfter", "0"}}, {"Work", "Home"}, error));
    EXPECT_EQ(v.profile, "Home");
    EXPECT_EQ(v.retries, 1);
    // The password is taken but never shown.
    DiallerOptions o;
    ASSERT_TRUE(DiallerOptionsForm().Apply(o, {{"Password", "secret"}}, error));
    EXPECT_EQ(o.password, "secret");
    EXPECT_EQ(DiallerOptionsForm().Load(o).at("Password"), "");
}

TEST(ConsoleForms, ConfirmationTextsAreTheWindowsOwn) {
    EXPECT_EQ(ExitConfirmation(1).text, "There is 1 user with active sessions.\nClosing Torvane will destroy all sessions.");
    EXPECT_EQ(ExitConfirmation(2).text, "There are 2 users with active sessions.\nClosing Torvane will destroy all sessions.");
    EXPECT_EQ(ResetConfirmation(1).text, "There is 1 user with active sessions.\nReseting Dialler will destroy all sessions.");
    EXPECT_EQ(ResetConfirmation(3).text, "There are users with active sessions.\nReseting Dialler will destroy all sessions.");
}
