/*
 * Holds the quick set-up's tables and turns its choices into "Port%u" sections of a registry tree.
 * ParsePort checks a typed port number. ForeignPorts reads the existing port sections and picks
 * out those the set-up did not write. FindPortClash checks the new numbers against the ports kept.
 * WriteConfiguration copies the kept ports' sections before anything is overwritten, writes the
 * servers and then the services from index 0, and pastes the copies after them.
 */
#include "setup/QuickSetup.h"

#include <algorithm>
#include <cctype>

namespace setup {

// Indexed by Service, so the rows must stay in the enum's order (POP3 first); Choices takes each
// default port from here.
const std::array<ServiceInfo, kServiceCount> kServices = {{
    {"POP3 Proxy", "pop3", "CPOP3Port", 110},
    {"Telnet Gateway", "telnet", "CTelnetPort", 23},
    {"FTP Gateway", "ftp", "CFTPPort", 21},
    {"WWW Proxy", "www", "CWWWProxyPort", 80},
    {"SOCKS Server", "socks", "CSOCKSPort", 1080},
    {"RealAudio Proxy", "realaudio", "CRealAudioProxyPort", 1090},
}};

// The form asks in this order, which differs from the enum's: Telnet comes first and POP3 fifth.
const std::array<Service, kServiceCount> kFormOrder = {kTelnet, kFTP, kWWW, kSOCKS, kPOP3, kRealAudio};

const std::array<ServerInfo, kServerCount> kServers = {{
    {"SMTP Server", "smtp-server", 25},
    {"News Server", "news-server", 119},
    {"IRC Server", "irc-server", 6667},
}};

// Every service starts on, at its default port; servers start empty (not installed) and DNS starts
// on.
Choices::Choices()
{
    serviceOn.fill(true);
    for (size_t i = 0; i < kServiceCount; ++i)
        servicePort[i] = kServices[i].defaultPort;
}

std::optional<std::string> ParsePort(std::string_view text, uint32_t& port)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // A sign makes it an integer still, one that no port can be.
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return kNotAnInteger;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return kNotAnInteger;
        // Digits are still checked once n passes 65535, but n stops growing, so it cannot
        // overflow: "99999999999999999999" ends above 65535 and gives kPortOutOfRange.
        if (n <= 65535)
            n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // "0" gives n = 0 and "-5" is negative, so both are out of range; a lone "-" was already
    // refused as not an integer.
    if (negative || n < 1 || n > 65535)
        return kPortOutOfRange;
    // Port is written only on success, so a refused text leaves the caller's value as it was.
    port = static_cast<uint32_t>(n);
    return std::nullopt;
}

namespace {

std::string PortSection(uint32_t n) { return "Port" + std::to_string(n); }

// A mapped link from the gateway's port to the same port on the provider's server.
void WriteMappedLink(CRegTree& tree, const std::string& section, const std::string& host, uint32_t port)
{
    // Clearing first drops a SocketType left from an earlier UDP link, which ForeignPorts would
    // otherwise read as UDP.
    tree.ClearSection(section);
    tree.Set(section, "DefaultEnabled", RegNumber(1));
    tree.Set(section, "DefaultHost", RegText(host));
    tree.Set(section, "DefaultPort", RegNumber(port));
    tree.Set(section, "IsListening", RegNumber(1));
    tree.Set(section, "NumMappings", RegNumber(0));
    tree.Set(section, "PortNumber", RegNumber(port));
    tree.Set(section, "PortType", RegText("CMapPort"));
}

void WriteService(CRegTree& tree, const std::string& section, Service s, uint32_t port)
{
    tree.ClearSection(section);
    tree.Set(section, "IsListening", RegNumber(1));
    tree.Set(section, "PortType", RegText(kServices[s].portType));
    tree.Set(section, "PortNumber", RegNumber(port));
    // Only the SOCKS server gets this value.
    if (s == kSOCKS)
        tree.Set(section, "AllowUnresolvedConnects", RegNumber(1));
}

} // namespace

namespace {

// Caps the count read from NumPorts, so a huge stored value cannot make the loop run on.
constexpr uint32_t kMaxStorePorts = 4096;   // as many as the gateway loads

// Every class a "PortType" may name, with what lists call it and its default port.
struct PortClass {
    const char* portType;
    const char* caption;
    uint32_t defaultPort;
};
// The default port is used when a section has no PortNumber; most classes fall back to 0.
constexpr PortClass kPortClasses[] = {
    {"CMapPort", "Mapped Link", 0},          {"CWWWProxyPort", "WWW Proxy", 0},
    {"CTelnetPort", "Telnet Gateway", 0},    {"CFTPPort", "FTP Gateway", 0},
    {"CSOCKSPort", "SOCKS Server", 0},       {"CTorvaneProxyPort", "Torvane Proxy", 0},
    {"CPOP3Port", "POP3 Proxy", 110},        {"CRealAudioProxyPort", "RealAudio Proxy", 0},
    {"CIRCPort", "IRC Proxy", 6667},
};

const PortClass* FindClass(const std::string& portType)
{
    for (const PortClass& c : kPortClasses)
        if (portType == c.portType)
            return &c;
    return nullptr;
}

// A missing value, or one that cannot be read as a number, gives def.
uint32_t Number(const CRegTree& tree, const std::string& section, const char* name, uint32_t def)
{
    const CRegValue* v = tree.Find(section, name);
    return v ? RegValueAsNumber(*v).value_or(def) : def;
}

std::string Text(const CRegTree& tree, const std::string& section, const char* name)
{
    const CRegValue* v = tree.Find(section, name);
    return v ? RegValueAsText(*v).value_or("") : "";
}

// Compares ASCII letters without case; the cast to unsigned char keeps tolower defined for bytes
// above 127.
bool StartsWithNoCase(const std::string& s, const std::string& prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A port's section and its mapping sections ("Port3\\Mapping0"), by the name below it.
using SectionCopy = std::vector<std::pair<std::string, std::vector<CRegEntry>>>;

// The section named exactly like the port goes first with an empty suffix, and sections below it
// keep their suffix, so "Port3\\Mapping0" is stored under "\\Mapping0"; "Port30" matches neither
// test because the lengths differ and there is no backslash.
SectionCopy CopyPortSections(const CRegTree& tree, uint32_t index)
{
    const std::string name = PortSection(index);
    SectionCopy copy;
    for (const CRegSection& s : tree.Sections()) {
        if (s.name.size() == name.size() && StartsWithNoCase(s.name, name))
            copy.insert(copy.begin(), {"", s.values});
        else if (StartsWithNoCase(s.name, name + "\\"))
            copy.emplace_back(s.name.substr(name.size()), s.values);
    }
    return copy;
}

// Each suffix is joined to the new index, so a copy from Port7 pasted at 2 writes "Port2" and
// "Port2\\Mapping0", each cleared first.
void PastePortSections(CRegTree& tree, const SectionCopy& copy, uint32_t index)
{
    for (const auto& [suffix, values] : copy) {
        const std::string section = PortSection(index) + suffix;
        tree.ClearSection(section);
        for (const CRegEntry& e : values)
            tree.Set(section, e.name, e.value);
    }
}

} // namespace

std::vector<ExistingPort> ForeignPorts(const CRegTree& tree)
{
    std::vector<ExistingPort> foreign;
    std::array<bool, kServiceCount> serviceClaimed{};
    std::array<bool, kServerCount> linkClaimed{};
    // A store without NumPorts counts 0 ports and gives an empty list.
    const uint32_t count = std::min(Number(tree, "Settings", "NumPorts", 0), kMaxStorePorts);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string section = PortSection(i);
        ExistingPort p;
        p.index = i;
        p.portType = Text(tree, section, "PortType");
        const PortClass* cls = FindClass(p.portType);
        if (!cls)
            continue;   // the gateway skips it too
        // A missing PortNumber takes its class's default, as for a CPOP3Port, which defaults to
        // 110.
        p.portNumber = Number(tree, section, "PortNumber", cls->defaultPort);
        p.listening = Number(tree, section, "IsListening", 0) != 0;
        if (p.portType == "CMapPort") {
            p.udp = Number(tree, section, "SocketType", 0) == 1;
            p.host = Text(tree, section, "DefaultHost");
            p.hostPort = Number(tree, section, "DefaultPort", 0);
        }
        bool own = false;
        // Only the first section of each service's class is claimed, so a second CWWWProxyPort is
        // listed as foreign.
        for (size_t s = 0; s < kServiceCount && !own; ++s) {
            if (p.portType == kServices[s].portType && !serviceClaimed[s])
                own = serviceClaimed[s] = true;
        }
        // Claimed only as a TCP link whose local and remote port both equal the server's port: 119
        // to 119 counts as the news link, while 8080 to 119 and any UDP link stay foreign.
        for (size_t s = 0; s < kServerCount && !own; ++s) {
            if (p.portType == "CMapPort" && !p.udp && p.portNumber == kServers[s].port &&
                p.hostPort == kServers[s].port && !linkClaimed[s])
                own = linkClaimed[s] = true;
        }
        if (!own)
            foreign.push_back(std::move(p));
    }
    return foreign;
}

std::string DescribePort(const ExistingPort& port)
{
    const PortClass* cls = FindClass(port.portType);
    // An unknown class shows its raw PortType in place of a caption.
    std::string line = std::to_string(port.portNumber) + "\t" + (cls ? cls->caption : port.portType);
    if (port.portType == "CMapPort")
        line += std::string(port.udp ? " (UDP)" : "") + " to " + port.host + ":" + std::to_string(port.hostPort);
    if (!port.listening)
        line += " (not listening)";
    return line;
}

std::optional<std::string> FindPortClash(const Choices& choices, const std::vector<ExistingPort>& kept)
{
    std::vector<std::pair<uint32_t, std::string>> taken;   // number, what has it
    for (size_t i = 0; i < kServerCount; ++i)
        if (!choices.servers[i].empty())
            taken.emplace_back(kServers[i].port, std::string("the mapped link to the ") + kServers[i].caption);
    for (size_t i = 0; i < kServiceCount; ++i)
        if (choices.serviceOn[i])
            taken.emplace_back(choices.servicePort[i], std::string("the ") + kServices[i].caption);
    // Kept UDP ports and ports that are not listening are left out of the list, so they are never
    // reported as clashing.
    for (const ExistingPort& p : kept)
        if (p.listening && !p.udp)
            taken.emplace_back(p.portNumber, "the kept port \"" + DescribePort(p) + "\"");
    // DescribePort puts a tab after the number; spaces keep the message on one plain line.
    for (auto& [number, what] : taken)
        std::replace(what.begin(), what.end(), '\t', ' ');
    // Reports the first equal pair, in the order servers, services, kept ports: WWW on 119 beside
    // a news server gives "Port 119 is given to the mapped link to the News Server and to the WWW
    // Proxy: ...".
    for (size_t a = 0; a < taken.size(); ++a) {
        for (size_t b = a + 1; b < taken.size(); ++b) {
            if (taken[a].first == taken[b].first)
                return "Port " + std::to_string(taken[a].first) + " is given to " + taken[a].second + " and to " +
                       taken[b].second + ": two services cannot listen on one port.";
        }
    }
    return std::nullopt;
}

uint32_t WriteConfiguration(const Choices& choices, CRegTree& tree, bool keepForeign)
{
    // The ports kept are copied before the set-up's own sections overwrite theirs.
    std::vector<SectionCopy> kept;
    if (keepForeign)
        for (const ExistingPort& p : ForeignPorts(tree))
            kept.push_back(CopyPortSections(tree, p.index));
    // n is both the count written so far and the next free index: with 2 servers and 4 services
    // on, the first kept port is pasted as Port6.
    uint32_t n = 0;
    for (size_t i = 0; i < kServerCount; ++i) {
        if (!choices.servers[i].empty())
            WriteMappedLink(tree, PortSection(n++), choices.servers[i], kServers[i].port);
    }
    for (size_t i = 0; i < kServiceCount; ++i) {
        if (choices.serviceOn[i])
            WriteService(tree, PortSection(n++), static_cast<Service>(i), choices.servicePort[i]);
    }
    for (const SectionCopy& copy : kept)
        PastePortSections(tree, copy, n++);
    tree.Set("Settings", "DNSEnabled", RegNumber(choices.dnsOn ? 1 : 0));
    // Sections beyond the new count are left in place, but readers such as ForeignPorts stop at
    // NumPorts and do not see them.
    tree.Set("Settings", "NumPorts", RegNumber(n));
    tree.Set("Settings", "Installed", RegNumber(1));
    return n;
}

} // namespace setup
