#pragma once
// The quick set-up: the choices of its one form (which basic services on which ports, the
// provider's mail, news and IRC servers, the DNS server), their initial values, and the
// configuration they write. Pure: no I/O; SetupProgram puts it on the store file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegStore.h"

namespace setup {

inline constexpr const char* kTitle = "Torvane 1.3 Quick Setup";
inline constexpr const char* kIntroduction =
    "You should enter the hostnames of the following servers on your ISP.  Normally these "
    "will all be the name of your ISP, however they may vary.  You may wish to check with "
    "your ISP before continuing with this setup. Blank entries will not be installed";
inline constexpr const char* kBasicServicesHeading = " Basic services";
inline constexpr const char* kPortHeading = "Port";
inline constexpr const char* kServersHeading = "Servers on your ISP";
inline constexpr const char* kCompleted = "Setup Completed";
inline constexpr const char* kCompletedCaption = "Torvane Version 1.3 Setup";
inline constexpr const char* kAboutCaption = "About TVSetup";
inline constexpr const char* kAbout = "TVSetup Version 1.0";
inline constexpr const char* kNotAnInteger = "Please enter an integer.";
inline constexpr const char* kPortOutOfRange = "Please enter an integer between 1 and 65535.";

// The basic services, in the order their port sections are written.
enum Service { kPOP3, kTelnet, kFTP, kWWW, kSOCKS, kRealAudio, kServiceCount };

struct ServiceInfo {
    const char* caption;    // the check box's text
    const char* option;     // command-line name: --no-<option>, --<option>-port
    const char* portType;   // "PortType" of its section
    uint32_t defaultPort;
};
extern const std::array<ServiceInfo, kServiceCount> kServices;
// The order of the check boxes on the form, top to bottom.
extern const std::array<Service, kServiceCount> kFormOrder;

// The provider's servers, each installed as a mapped link on its protocol's port.
enum Server { kSMTP, kNews, kIRC, kServerCount };

struct ServerInfo {
    const char* caption;    // the text before its field
    const char* option;     // command-line name: --<option> HOST
    uint32_t port;          // the link's local and remote port
};
extern const std::array<ServerInfo, kServerCount> kServers;

// The form's state, holding its initial values when constructed.
struct Choices {
    std::array<std::string, kServerCount> servers;   // "" is not installed
    std::array<bool, kServiceCount> serviceOn;
    std::array<uint32_t, kServiceCount> servicePort;
    bool dnsOn = true;

    Choices();
};

// Reads a port field: decimal digits, blanks around them allowed. Returns the message that
// refuses the text (kNotAnInteger, kPortOutOfRange), or nullopt with port set.
std::optional<std::string> ParsePort(std::string_view text, uint32_t& port);

// A port section of an existing store, as far as the set-up needs to know it.
struct ExistingPort {
    uint32_t index = 0;          // n of its "Port%u" section
    std::string portType;        // its class name
    uint32_t portNumber = 0;
    bool listening = false;
    bool udp = false;            // a mapped link on UDP
    std::string host;            // a mapped link's default host
    uint32_t hostPort = 0;       // and port
};

// The ports of the store that this set-up did not write, in their order: every port of a
// known class except the first of each basic service's class and the first mapped link
// on each provider port (25, 119, 6667) to the same port, which are the set-up's own and
// are replaced (or removed) by what it writes now.
std::vector<ExistingPort> ForeignPorts(const CRegTree& tree);

// One line for a port in lists: "8080\tMapped Link to news.test:119".
std::string DescribePort(const ExistingPort& port);

// The message refusing two listening TCP ports on one number among the choices and the
// foreign ports kept after them, or nullopt when every number is used once.
std::optional<std::string> FindPortClash(const Choices& choices, const std::vector<ExistingPort>& kept);

// Writes the configuration into the tree: the mapped links for the servers given, then the
// services that are on, each in a "Port%u" section counted from 0, then, with keepForeign,
// the ports of ForeignPorts (each section and its mapping sections copied whole, in their
// order), then "DNSEnabled", "NumPorts" and "Installed" in "Settings". Each port section
// written is emptied first, so that values left from an earlier configuration cannot
// change what the new one means; other sections (rules, the dialler, ports beyond the new
// count) are kept. Returns the number of port sections written.
uint32_t WriteConfiguration(const Choices& choices, CRegTree& tree, bool keepForeign = false);

} // namespace setup
