// The set-up's pure parts: port fields, the command line, the configuration written into a
// tree, and the questions asked on a terminal.

#include <gtest/gtest.h>

#include <sstream>

#include "setup/QuickSetup.h"
#include "setup/SetupDialog.h"
#include "setup/SetupOptions.h"
#include "setup/SetupTestSupport.h"

using namespace setup;
using tvtest::SectionValues;
using tvtest::ValuesOf;

namespace {

// The cases cover both refusals: out-of-range numbers, including "-1" and a value too large for
// any integer type, give kPortOutOfRange, while hex, an inner space, a decimal point, a bare sign
// or a blank field give kNotAnInteger. Surrounding whitespace, a leading "+" and leading zeros are
// accepted, so " 8080\t" gives 8080 and "0080" gives 80.
TEST(SetupPort, AcceptsIntegersFrom1To65535AndRefusesTheRest) {
    // want is only checked when refusal is null; refused cases leave it 0.
    struct Case { const char* text; uint32_t want; const char* refusal; };
    const Case cases[] = {
        {"80", 80, nullptr},          {" 8080\t", 8080, nullptr},      {"1", 1, nullptr},
        {"65535", 65535, nullptr},    {"+21", 21, nullptr},            {"0080", 80, nullptr},
        {"0", 0, kPortOutOfRange},    {"65536", 0, kPortOutOfRange},   {"-1", 0, kPortOutOfRange},
        {"99999999999999999999", 0, kPortOutOfRange},
        {"8o", 0, kNotAnInteger},     {"", 0, kNotAnInteger},          {"  ", 0, kNotAnInteger},
        {"0x50", 0, kNotAnInteger},   {"8 0", 0, kNotAnInteger},       {"-", 0, kNotAnInteger},
        {"80.0", 0, kNotAnInteger},
    };
    for (const Case& c : cases) {
        // Seeded with 7, a value no case expects, so a refused parse that still wrote the port
        // would show up.
        uint32_t port = 7;
        std::optional<std::string> refused = ParsePort(c.text, port);
        if (c.refusal) {
            EXPECT_EQ(refused, std::optional<std::string>(c.refusal)) << "'" << c.text << "'";
            EXPECT_EQ(port, 7u) << "a refused field leaves the port as it was: '" << c.text << "'";
        } else {
            EXPECT_EQ(refused, std::nullopt) << "'" << c.text << "'";
            EXPECT_EQ(port, c.want) << "'" << c.text << "'";
        }
    }
}

TEST(SetupOptions, ParsesEveryOptionAndRefusesWrongOnes) {
    // With no arguments every field keeps its default, and the ports equal those of a freshly
    // built Choices, so both default sources must agree.
    Options d = ParseOptions({});
    EXPECT_EQ(d.store, "/etc/torvane/torvane.reg");
    EXPECT_FALSE(d.yes);
    EXPECT_TRUE(d.error.empty());
    Choices initial;
    EXPECT_EQ(d.choices.servicePort, initial.servicePort);
    // The service arrays run POP3, Telnet, FTP, WWW, SOCKS, RealAudio; later tests index and
    // compare them in this order.
    EXPECT_EQ(initial.servicePort, (std::array<uint32_t, kServiceCount>{110, 23, 21, 80, 1080, 1090}));
    EXPECT_EQ(initial.serviceOn, (std::array<bool, kServiceCount>{true, true, true, true, true, true}));
    EXPECT_TRUE(initial.dnsOn);

    // Options are given both as "--name value" and as "--name=value", and the server names land in
    // the order SMTP, News, IRC whatever order they are given in.
    Options o = ParseOptions({"--store", "/s/t.reg", "--yes", "--smtp-server", "mail.test", "--news-server=news.test",
                              "--irc-server", "irc.test", "--www-port", "8080", "--socks-port=1081",
                              "--pop3-port", "1110", "--telnet-port", "2323", "--ftp-port", "2121",
                              "--realaudio-port", "7070", "--no-dns"});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.store, "/s/t.reg");
    EXPECT_TRUE(o.yes);
    EXPECT_EQ(o.choices.servers, (std::array<std::string, kServerCount>{"mail.test", "news.test", "irc.test"}));
    EXPECT_EQ(o.choices.servicePort, (std::array<uint32_t, kServiceCount>{1110, 2323, 2121, 8080, 1081, 7070}));
    EXPECT_FALSE(o.choices.dnsOn);

    // Each "--no-" service option clears only its own flag, leaving DNS on; DNS has its own
    // "--no-dns".
    Options off = ParseOptions({"--no-pop3", "--no-telnet", "--no-ftp", "--no-www", "--no-socks", "--no-realaudio"});
    EXPECT_EQ(off.choices.serviceOn, (std::array<bool, kServiceCount>{}));
    EXPECT_TRUE(off.choices.dnsOn);
    EXPECT_TRUE(ParseOptions({"--about"}).about);
    EXPECT_TRUE(ParseOptions({"--help"}).help);
    EXPECT_TRUE(ParseOptions({"-h"}).help);

    // Each error message is matched by substring, so only the quoted fragment must appear in it.
    struct Refused { std::vector<std::string> args; const char* says; };
    const Refused refused[] = {
        {{"--www-port", "8o"}, "Please enter an integer."},
        {{"--www-port=8o", "--yes"}, "Please enter an integer."},
        {{"--ftp-port", "0"}, "between 1 and 65535"},
        {{"--socks-port", "65536"}, "between 1 and 65535"},
        {{"--www-port"}, "requires an argument"},
        {{"--store"}, "requires an argument"},
        {{"--store="}, "empty"},
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--no-irc"}, "unrecognized option"},
        {{"mail.test"}, "unexpected argument"},
        {{"-y"}, "unexpected argument"},
        {{"--yes=1"}, "doesn't allow an argument"},
        {{"--smtp-server", "a\tb"}, "control characters"},
    };
    // Every refusal case yields a non-empty error and is reported with its first argument.
    for (const Refused& r : refused) {
        Options p = ParseOptions(r.args);
        EXPECT_NE(p.error.find(r.says), std::string::npos) << r.args[0] << ": " << p.error;
    }
}

// Only the SMTP server is set, so the expected store is the shared example that the package test
// also checks against the installed tvsetup's output.
TEST(SetupWrite, MailServerAndInitialValuesGiveTheExampleConfiguration) {
    Choices c;
    c.servers[kSMTP] = "mail.test";
    CRegTree tree;
    // Seven ports: the SMTP mapped link plus the six services, all on by default.
    EXPECT_EQ(WriteConfiguration(c, tree), 7u);
    for (const auto& [section, values] : tvtest::MailTestConfiguration())
        EXPECT_EQ(ValuesOf(tree, section), values) << section;
    // Eight sections are the seven port sections and Settings; nothing else is written into an
    // empty tree.
    EXPECT_EQ(tree.Sections().size(), 8u);
}

// Mapped links come first in SMTP, News, IRC order, even when given IRC first, then the services
// that are on in array order, numbered Port0 upwards without gaps.
TEST(SetupWrite, SectionsFollowTheServersThenTheServicesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The expected values of Port0, Port1 and so on, in order.
        std::vector<SectionValues> ports;
        // The DNSEnabled value expected in Settings, 1 or 0.
        uint32_t dns;
    };
    using tvtest::MappedLink;
    using tvtest::Service;
    const Case cases[] = {
        {"nothing on",
         {"--no-pop3", "--no-telnet", "--no-ftp", "--no-www", "--no-socks", "--no-realaudio", "--no-dns"},
         {},
         0},
        {"all three servers, some services moved or off",
         {"--irc-server", "irc.test", "--news-server", "news.test", "--smtp-server", "mail.test", "--no-telnet",
          "--www-port", "8080", "--no-socks", "--realaudio-port", "7070"},
         {MappedLink("mail.test", 25), MappedLink("news.test", 119), MappedLink("irc.test", 6667),
          Service("CPOP3Port", 110), Service("CFTPPort", 21), Service("CWWWProxyPort", 8080),
          Service("CRealAudioProxyPort", 7070)},
         1},
        {"only the IRC server, DNS off",
         {"--irc-server", "irc.test", "--no-pop3", "--no-telnet", "--no-ftp", "--no-www", "--no-realaudio", "--no-dns"},
         {MappedLink("irc.test", 6667), Service("CSOCKSPort", 1080)},
         0},
    };
    for (const Case& c : cases) {
        Options o = ParseOptions(c.args);
        ASSERT_EQ(o.error, "") << c.name;
        CRegTree tree;
        // The returned count is the number of port sections written, which also becomes NumPorts.
        EXPECT_EQ(WriteConfiguration(o.choices, tree), c.ports.size()) << c.name;
        for (size_t i = 0; i < c.ports.size(); ++i)
            EXPECT_EQ(ValuesOf(tree, "Port" + std::to_string(i)), c.ports[i]) << c.name << ": Port" << i;
        // Checks that no section follows the last expected one, so the count and the sections
        // agree.
        EXPECT_FALSE(tree.HasSection("Port" + std::to_string(c.ports.size()))) << c.name;
        // Into a fresh tree Settings holds exactly these three values in this order.
        EXPECT_EQ(ValuesOf(tree, "Settings"),
                  (SectionValues{{"DNSEnabled", RegNumber(c.dns)},
                                 {"NumPorts", RegNumber(static_cast<uint32_t>(c.ports.size()))},
                                 {"Installed", RegNumber(1)}}))
            << c.name;
    }
}

// A store from an earlier configuration: a UDP mapped link with a mapping and its own
// time-out, an FTP port through an upstream gateway, rules, dialler values, DNS on.
CRegTree EarlierConfiguration() {
    // NumPorts is 3 here, one more than the set-up below writes, so Port2 lies beyond the new
    // count.
    CRegTree t;
    t.Set("Settings", "DefaultConnIn", RegNumber(1));
    t.Set("Settings", "DNSEnabled", RegNumber(1));
    t.Set("Settings", "NumPorts", RegNumber(3));
    t.Set("Settings", "NumRules", RegNumber(1));
    t.Set("Port0", "PortType", RegText("CMapPort"));
    t.Set("Port0", "SocketType", RegNumber(1));
    t.Set("Port0", "Timeout", RegNumber(5));
    t.Set("Port0", "NumMappings", RegNumber(1));
    t.Set("Port0\\Mapping0", "RequestingHost", RegText("10.0.0.9"));
    t.Set("Port0\\Mapping0", "MappedHost", RegText("elsewhere.test"));
    t.Set("Port1", "PortType", RegText("CFTPPort"));
    t.Set("Port1", "UseFirewall", RegNumber(1));
    t.Set("Port1", "FirewallHost", RegText("fw.test"));
    t.Set("Port2", "PortType", RegText("CPOP3Port"));
    t.Set("Port2", "Delimiter", RegText("%"));
    t.Set("Rule0", "RuleType", RegNumber(1));
    t.Set("Rule0", "Data", RegText("blocked.test"));
    t.Set("Dialler", "Profile", RegText("isp"));
    return t;
}

// Two ports replace the first two sections; everything outside them, and outside the Settings
// values the set-up owns, survives.
TEST(SetupWrite, ReusedPortSectionsAreReplacedWholeAndTheRestIsKept) {
    CRegTree tree = EarlierConfiguration();
    // A copy taken before writing, to compare the kept sections against.
    const CRegTree before = tree;
    Options o = ParseOptions({"--smtp-server", "mail.test", "--no-pop3", "--no-telnet", "--no-www", "--no-socks",
                              "--no-realaudio", "--no-dns", "--ftp-port", "2121"});
    ASSERT_EQ(o.error, "");
    // Two: the SMTP mapped link and the FTP port, every other service and DNS being off.
    EXPECT_EQ(WriteConfiguration(o.choices, tree), 2u);

    // The new SMTP link is a TCP link without the old time-out; the new FTP port goes direct.
    EXPECT_EQ(ValuesOf(tree, "Port0"), tvtest::MappedLink("mail.test", 25));
    EXPECT_EQ(ValuesOf(tree, "Port1"), tvtest::Service("CFTPPort", 2121));
    // SocketType from the old UDP link is gone, proving the section was cleared rather than
    // merged.
    EXPECT_EQ(tree.Find("Port0", "SocketType"), nullptr);
    // NumMappings is written as 0, so the old Port0\Mapping0 left in the tree no longer counts as
    // a mapping.
    EXPECT_EQ(RegValueAsNumber(*tree.Find("Port0", "NumMappings")), 0u);
    // The changed tree must survive a serialize and parse round trip unchanged.
    EXPECT_EQ(CRegTree::Parse(tree.Serialize(), "t.reg"), tree);
    // Values the set-up does not own, DefaultConnIn and NumRules, keep their place; Installed,
    // absent before, is appended last.
    EXPECT_EQ(ValuesOf(tree, "Settings"),
              (SectionValues{{"DefaultConnIn", RegNumber(1)}, {"DNSEnabled", RegNumber(0)},
                             {"NumPorts", RegNumber(2)}, {"NumRules", RegNumber(1)}, {"Installed", RegNumber(1)}}));
    // Mappings (now beyond "NumMappings" 0), ports beyond "NumPorts", rules and the dialler
    // stay as they were.
    for (const char* kept : {"Port0\\Mapping0", "Port2", "Rule0", "Dialler"})
        EXPECT_EQ(ValuesOf(tree, kept), ValuesOf(before, kept)) << kept;
}

// The questions asked, in order, from a transcript of the dialog.
std::vector<std::string> Questions(const std::string& transcript) {
    // Each prompt is cut off at its closing "]", so "Write it [Y/n]: " yields "Write it [Y/n]" and
    // the indent of a port prompt stays.
    std::vector<std::string> out;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        // Several prompts share a line in a transcript: the answers are not echoed.
        for (size_t pos = 0, end; (end = line.find("]: ", pos)) != std::string::npos; pos = end + 3)
            out.push_back(line.substr(pos, end + 1 - pos));
    }
    return out;
}

// Seventeen questions are asked; each service's port question follows its on/off question, then
// DNS, the three servers and the confirmation.
TEST(SetupDialog, AsksInTheFormsOrderAndEnterKeepsEachValue) {
    const std::vector<std::string> want = {
        "Telnet Gateway [Y/n]",  "  Telnet Gateway Port [23]",    "FTP Gateway [Y/n]",
        "  FTP Gateway Port [21]", "WWW Proxy [Y/n]",             "  WWW Proxy Port [80]",
        "SOCKS Server [Y/n]",    "  SOCKS Server Port [1080]",    "POP3 Proxy [Y/n]",
        "  POP3 Proxy Port [110]", "RealAudio Proxy [Y/n]",       "  RealAudio Proxy Port [1090]",
        "DNS Server [Y/n]",      "SMTP Server []",                "News Server []",
        "IRC Server []",         "Write it [Y/n]"};
    // One empty line per question: Enter keeps the value shown in brackets, so the choices must
    // come back unchanged.
    std::istringstream in(std::string(want.size(), '\n'));
    std::ostringstream out;
    Choices c;
    ASSERT_TRUE(CSetupDialog(in, out).Run(c, "/s/t.reg"));
    const std::string t = out.str();
    EXPECT_EQ(Questions(t), want);
    // The title comes before the introduction, and both before the first question.
    EXPECT_LT(t.find(kTitle), t.find(kIntroduction));
    EXPECT_LT(t.find(kIntroduction), t.find("Telnet Gateway"));
    // The dialog names the store it will write.
    EXPECT_NE(t.find("/s/t.reg"), std::string::npos);
    Choices initial;
    EXPECT_EQ(c.serviceOn, initial.serviceOn);
    EXPECT_EQ(c.servicePort, initial.servicePort);
    EXPECT_EQ(c.servers, initial.servers);
    EXPECT_TRUE(c.dnsOn);
}

// Joins the answers one per line, so an empty answer becomes a bare Enter.
std::string Lines(const std::vector<std::string>& answers) {
    std::string s;
    for (const std::string& a : answers) s += a + "\n";
    return s;
}

TEST(SetupDialog, RefusedFieldsAreAskedAgainAndTheAnswersTakeEffect) {
    // Telnet off (its port is not asked), FTP on a refused then a good port, WWW "maybe",
    // then yes, the rest kept, DNS off, an SMTP server, "-" clears a News server given
    // on the command line.
    std::istringstream in(Lines({"no",                          // Telnet Gateway
                                 "", "8o", "70000", "2121",     // FTP Gateway and its port
                                 "maybe", "y", "",              // WWW Proxy and its port
                                 "", "", "", "", "", "",        // SOCKS, POP3, RealAudio
                                 "N",                           // DNS Server
                                 "mail.test", "-", "",          // SMTP, News, IRC servers
                                 ""}));                         // Write it
    std::ostringstream out;
    Choices c;
    c.servers[kNews] = "news.test";
    // The News server is preset as if given on the command line, so its prompt shows it as the
    // value Enter would keep.
    ASSERT_TRUE(CSetupDialog(in, out).Run(c, "/s/t.reg"));
    const std::string t = out.str();
    // Answering "no" to Telnet skips its port question altogether.
    EXPECT_EQ(t.find("Telnet Gateway Port"), std::string::npos);
    EXPECT_NE(t.find("Please enter an integer."), std::string::npos);
    // "8o" gets the integer message and "70000" the range message; both are asked again until
    // "2121" is accepted.
    EXPECT_NE(t.find("Please enter an integer between 1 and 65535."), std::string::npos);
    // "maybe" is refused and asked again; an uppercase "N" for DNS is accepted.
    EXPECT_NE(t.find("Please answer y or n."), std::string::npos);
    EXPECT_NE(t.find("News Server [news.test]"), std::string::npos);
    EXPECT_FALSE(c.serviceOn[kTelnet]);
    EXPECT_EQ(c.servicePort[kFTP], 2121u);
    EXPECT_TRUE(c.serviceOn[kWWW]);
    EXPECT_FALSE(c.dnsOn);
    // "-" cleared the preset News server, and an Enter at IRC kept it empty.
    EXPECT_EQ(c.servers, (std::array<std::string, kServerCount>{"mail.test", "", ""}));
    // The summary before the confirmation lists each port as number, tab and description, the SMTP
    // link first.
    EXPECT_NE(t.find("25\tmapped link to mail.test:25"), std::string::npos);
    EXPECT_NE(t.find("2121\tFTP Gateway"), std::string::npos);
}

TEST(SetupDialog, NoToTheConfirmationOrTheEndOfInputCancels) {
    // Sixteen Enters reach the confirmation, which "n" refuses; three Enters then end of input
    // stop the dialog early. Both must make Run return false.
    for (const std::string& answers : {std::string(16, '\n') + "n\n", std::string(3, '\n')}) {
        std::istringstream in(answers);
        std::ostringstream out;
        Choices c;
        EXPECT_FALSE(CSetupDialog(in, out).Run(c, "/s/t.reg")) << out.str();
    }
}

// A store that tvsetup wrote once and the console changed since: the set-up's own ports
// (the first of each basic service's class, the mapped link on 25 to 25) and ports added
// in the console.
CRegTree ConsoleChangedConfiguration() {
    CRegTree t;
    // Writes a listening port section of the given class and number.
    auto port = [&](uint32_t i, const std::string& type, uint32_t number) {
        const std::string s = "Port" + std::to_string(i);
        t.Set(s, "PortType", RegText(type));
        t.Set(s, "PortNumber", RegNumber(number));
        t.Set(s, "IsListening", RegNumber(1));
        return s;
    };
    // Port0 to Port2 match what the set-up writes itself: the mapped link on 25 to 25, the first
    // Telnet port and the first WWW proxy.
    port(0, "CMapPort", 25);
    t.Set("Port0", "DefaultPort", RegNumber(25));
    port(1, "CTelnetPort", 23);
    port(2, "CWWWProxyPort", 8080);
    port(3, "CWWWProxyPort", 3128);                  // a second WWW proxy
    port(4, "CMapPort", 8081);                       // a link with a mapping
    t.Set("Port4", "DefaultHost", RegText("web.test"));
    t.Set("Port4", "DefaultPort", RegNumber(80));
    t.Set("Port4", "NumMappings", RegNumber(1));
    t.Set("Port4\\Mapping0", "RequestingHost", RegText("10.0.0.2"));
    t.Set("Port4\\Mapping0", "MappedHost", RegText("intra.test"));
    t.Set("Port5", "PortType", RegText("CIRCPort"));  // its class's port, 6667
    port(6, "Bogus", 9);                             // no known class: skipped
    port(7, "CMapPort", 1080);
    t.Set("Port7", "SocketType", RegNumber(1));      // UDP: no clash with SOCKS on TCP
    t.Set("Settings", "NumPorts", RegNumber(8));
    return t;
}

// Ports 3, 4, 5 and 7 are foreign; Port6 has an unknown class and is neither listed nor kept.
TEST(SetupForeignPorts, PortsItDidNotWriteAreKeptWholeAfterItsOwn) {
    CRegTree tree = ConsoleChangedConfiguration();
    const CRegTree before = tree;
    const std::vector<ExistingPort> foreign = ForeignPorts(tree);
    // The descriptions show the class's default 6667 for Port5, which has no number, "not
    // listening" where IsListening is absent, and ":0" for a link with no host or port.
    std::vector<std::string> lines;
    for (const ExistingPort& p : foreign) lines.push_back(DescribePort(p));
    EXPECT_EQ(lines, (std::vector<std::string>{"3128\tWWW Proxy", "8081\tMapped Link to web.test:80",
                                               "6667\tIRC Proxy (not listening)", "1080\tMapped Link (UDP) to :0"}));

    Choices c;
    c.servers[kSMTP] = "mail.test";
    // No clash: WWW stays on 80, and SOCKS on TCP 1080 does not meet the UDP link on 1080.
    EXPECT_EQ(FindPortClash(c, foreign), std::nullopt);
    // Eleven: the seven ports of the example configuration plus the four kept ones.
    EXPECT_EQ(WriteConfiguration(c, tree, true), 11u);
    for (const auto& [section, values] : tvtest::MailTestConfiguration())
        if (section != "Settings") {
            EXPECT_EQ(ValuesOf(tree, section), values) << section;
        }
    // The kept ports follow in their order, each section copied whole, mappings included,
    // from what they were before the set-up's own sections were written over them.
    const std::vector<std::pair<std::string, std::string>> moved = {
        {"Port7", "Port3"}, {"Port8", "Port4"}, {"Port8\\Mapping0", "Port4\\Mapping0"}, {"Port9", "Port5"},
        {"Port10", "Port7"}};
    for (const auto& [to, from] : moved) EXPECT_EQ(ValuesOf(tree, to), ValuesOf(before, from)) << to;
    EXPECT_EQ(RegValueAsNumber(*tree.Find("Settings", "NumPorts")), 11u);

    // Without keeping them, only the set-up's own ports count.
    CRegTree dropped = ConsoleChangedConfiguration();
    // Seven, the example configuration alone; the foreign ports are not renumbered in.
    EXPECT_EQ(WriteConfiguration(c, dropped, false), 7u);
}

// A clash needs two services on one TCP port that both listen, counting only services that are on,
// and a kept port only while it listens and is not UDP.
TEST(SetupForeignPorts, OnePortNumberForTwoListeningServicesIsRefused) {
    ExistingPort kept;
    kept.portType = "CMapPort";
    kept.portNumber = 1080;
    kept.listening = true;
    struct Case {
        std::vector<std::string> args;
        std::vector<ExistingPort> kept;
        std::string says;   // "" for no clash
    };
    // Copies of the kept port that differ only in not listening or in being UDP; neither clashes.
    ExistingPort idle = kept, udp = kept;
    idle.listening = false;
    udp.udp = true;
    const std::vector<Case> cases = {
        {{}, {}, ""},
        {{"--www-port", "21"}, {}, "Port 21 is given to the FTP Gateway and to the WWW Proxy"},
        {{"--smtp-server", "m.test", "--pop3-port", "25"}, {}, "Port 25 is given to the mapped link to the SMTP Server and to the POP3 Proxy"},
        {{"--no-ftp", "--www-port", "21"}, {}, ""},
        {{}, {kept}, "Port 1080 is given to the SOCKS Server and to the kept port \"1080 Mapped Link to :0\""},
        {{}, {idle}, ""},
        {{}, {udp}, ""},
    };
    for (const Case& c : cases) {
        Options o = ParseOptions(c.args);
        ASSERT_EQ(o.error, "");
        // The message names both holders of the port; its start is compared below.
        const std::optional<std::string> clash = FindPortClash(o.choices, c.kept);
        if (c.says.empty()) {
            EXPECT_EQ(clash, std::nullopt) << *clash;
        } else {
            ASSERT_TRUE(clash.has_value()) << c.says;
            // rfind at position 0 is a prefix test: the message must begin with the expected text.
            EXPECT_EQ(clash->rfind(c.says, 0), 0u) << *clash;
        }
    }
}

TEST(SetupForeignPorts, TheDialogListsThemAsksAndAsksAgainAfterAClash) {
    // The four foreign ports from the console-changed store, listed to the user and checked
    // against the new choices.
    const std::vector<ExistingPort> foreign = ForeignPorts(ConsoleChangedConfiguration());
    // First round: WWW on 3128 (a kept port's number), keep them: refused, asked again;
    // second round: Enter keeps every answer but the WWW port, and "n" drops them.
    std::string answers;
    for (int round = 0; round < 2; ++round) {
        // Five Enters cover the Telnet and FTP questions and "WWW Proxy"; the next line answers
        // the WWW port: 3128 first, which a kept port holds, then 80.
        answers += "\n\n\n\n\n" + std::string(round == 0 ? "3128" : "80") + "\n";   // Telnet, FTP, WWW
        // Ten Enters cover SOCKS, POP3 and RealAudio with their ports, DNS, and the three servers.
        answers += std::string(10, '\n');                                             // to IRC Server
        // The first round keeps the foreign ports, which makes 3128 clash and the whole round be
        // asked again; the second drops them.
        answers += round == 0 ? "y\n" : "n\n";                                        // keep them
    }
    // Enter at the last question confirms writing.
    answers += "\n";   // Write it
    std::istringstream in(answers);
    std::ostringstream out;
    Choices c;
    bool keep = true;
    ASSERT_TRUE(CSetupDialog(in, out).Run(c, "/s/t.reg", foreign, keep)) << out.str();
    const std::string t = out.str();
    // The heading gives the store path and the count 4, and the list follows with one indented
    // line per port.
    EXPECT_NE(t.find("/s/t.reg holds 4 ports that this setup did not write:\n  3128\tWWW Proxy\n"),
              std::string::npos) << t;
    EXPECT_NE(t.find("Port 3128 is given to the WWW Proxy and to the kept port \"3128 WWW Proxy\""), std::string::npos)
        << t;
    // The second round's "n" reaches the caller through keep.
    EXPECT_FALSE(keep);
    // The second round's port replaced the refused 3128.
    EXPECT_EQ(c.servicePort[kWWW], 80u);
}

}  // namespace
