#include "setup/QuickSetup.h"

namespace setup {

const std::array<ServiceInfo, kServiceCount> kServices = {{
    {"POP3 Proxy", "pop3", "CPOP3Port", 110},
    {"Telnet Gateway", "telnet", "CTelnetPort", 23},
    {"FTP Gateway", "ftp", "CFTPPort", 21},
    {"WWW Proxy", "www", "CWWWProxyPort", 80},
    {"SOCKS Server", "socks", "CSOCKSPort", 1080},
    {"RealAudio Proxy", "realaudio", "CRealAudioProxyPort", 1090},
}};

const std::array<Service, kServiceCount> kFormOrder = {kTelnet, kFTP, kWWW, kSOCKS, kPOP3, kRealAudio};

const std::array<ServerInfo, kServerCount> kServers = {{
    {"SMTP Server", "smtp-server", 25},
    {"News Server", "news-server", 119},
    {"IRC Server", "irc-server", 6667},
}};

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
        if (n <= 65535)
            n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (negative || n < 1 || n > 65535)
        return kPortOutOfRange;
    port = static_cast<uint32_t>(n);
    return std::nullopt;
}

namespace {

std::string PortSection(uint32_t n) { return "Port" + std::to_string(n); }

// A mapped link from the gateway's port to the same port on the provider's server.
void WriteMappedLink(CRegTree& tree, const std::string& section, const std::string& host, uint32_t port)
{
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
    if (s == kSOCKS)
        tree.Set(section, "AllowUnresolvedConnects", RegNumber(1));
}

} // namespace

uint32_t WriteConfiguration(const Choices& choices, CRegTree& tree)
{
    uint32_t n = 0;
    for (size_t i = 0; i < kServerCount; ++i) {
        if (!choices.servers[i].empty())
            WriteMappedLink(tree, PortSection(n++), choices.servers[i], kServers[i].port);
    }
    for (size_t i = 0; i < kServiceCount; ++i) {
        if (choices.serviceOn[i])
            WriteService(tree, PortSection(n++), static_cast<Service>(i), choices.servicePort[i]);
    }
    tree.Set("Settings", "DNSEnabled", RegNumber(choices.dnsOn ? 1 : 0));
    tree.Set("Settings", "NumPorts", RegNumber(n));
    tree.Set("Settings", "Installed", RegNumber(1));
    return n;
}

} // namespace setup
