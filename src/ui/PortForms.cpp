/*
 * Describes the settings dialog of each proxy port type as a Form over CPort, keyed by type name,
 * and adds the mapping dialog and the list of types that can be added. Four shared bindings
 * (listening, number, inactivity kill, time-out) open every port form, and type-specific fields
 * reach their subclass through As. CheckPortForm runs the form's field checks, then the SOCKS
 * users' edit check, then a port-number clash test against the other ports; CommitPortForm writes
 * the values afterwards, and ApplyPortForm chains the two.
 */
#include "ui/PortForms.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "core/Port.h"
#include "proxies/FTPProxy.h"
#include "proxies/POP3Proxy.h"
#include "proxies/WWWProxy.h"
#include "services/MapPort.h"
#include "services/SOCKSProxy.h"

namespace ui {

namespace {

// A port number names one socket; 0 and numbers above 65535 do not.
constexpr uint32_t kMaxPort = 65535;
// The largest time-out whose deadline in milliseconds still fits the signed tick arithmetic.
constexpr int32_t kMaxTimeout = 2147483;

constexpr const char* kEnableCaption = "&Enable connections to proxy on port";
constexpr const char* kKillCaption = "Destroy inactive sessions after";

// A reference dynamic_cast throws std::bad_cast on a port of another class, so these bindings rely
// on PortForm having chosen the form by the port's own TypeName.
template <class P> P& As(CPort& p) { return dynamic_cast<P&>(p); }

// MapForm passes its own caption; every other form uses kEnableCaption.
Binding<CPort> Listening(const char* caption = kEnableCaption) {
    return {{"IsListening", FieldKind::Check, caption, "", "", {}},
            [](CPort& p) { return FlagText(p.IsListening); },
            CheckFlag,
            [](CPort& p, const std::string& t) { p.IsListening = t == "1"; }};
}

// Port numbers 1 to 65535 only: "0" and "65536" get the range message, "8080" passes.
Binding<CPort> Number() {
    return {{"PortNumber", FieldKind::Unsigned, "", "", "", {}},
            [](CPort& p) { return std::to_string(p.PortNumber); },
            CheckUnsigned(1, kMaxPort),
            [](CPort& p, const std::string& t) { p.PortNumber = *ParseUnsigned(t); }};
}

Binding<CPort> Kill() {
    return {{"KillOnTimeout", FieldKind::Check, kKillCaption, "", "", {}},
            [](CPort& p) { return FlagText(p.KillOnTimeout); },
            CheckFlag,
            [](CPort& p, const std::string& t) { p.KillOnTimeout = t == "1"; }};
}

// Seconds from 0 to kMaxTimeout: 2147483 × 1000 = 2,147,483,000 stays under INT32_MAX
// 2,147,483,647, while 2147484 seconds would not.
Binding<CPort> Time() {
    return {{"Timeout", FieldKind::Signed, "", "", "seconds", {}},
            [](CPort& p) { return std::to_string(p.Timeout); },
            CheckSigned(0, kMaxTimeout),
            [](CPort& p, const std::string& t) { p.Timeout = *ParseSigned(t); }};
}

// The dialogs with the four common fields only.
Form<CPort> PlainForm(const char* title, std::vector<std::string> order) {
    Form<CPort> f;
    f.title = title;
    f.fields = {Listening(), Number(), Kill(), Time()};
    // An empty order keeps the field order; a given order must name every field, as Ordered()
    // drops the rest.
    f.exchangeOrder = std::move(order);
    return f;
}

Form<CPort> FTPForm() {
    Form<CPort> f = PlainForm("FTP Proxy", {});
    f.fields.push_back({{"UseFirewall", FieldKind::Check, "Use &Firewall for outgoing connections", "Firewall", "", {}},
                        [](CPort& p) { return FlagText(As<CFTPPort>(p).UseFirewall); },
                        CheckFlag,
                        [](CPort& p, const std::string& t) { As<CFTPPort>(p).UseFirewall = t == "1"; }});
    f.fields.push_back({{"FirewallHost", FieldKind::Text, "&Host", "Firewall", "", {}},
                        [](CPort& p) { return As<CFTPPort>(p).FirewallHost; },
                        CheckAny,
                        [](CPort& p, const std::string& t) { As<CFTPPort>(p).FirewallHost = t; }});
    // Any 32-bit value is accepted here, 0 included, unlike the port's own number.
    f.fields.push_back({{"FirewallPort", FieldKind::Unsigned, "&Port", "Firewall", "", {}},
                        [](CPort& p) { return std::to_string(As<CFTPPort>(p).FirewallPort); },
                        CheckUnsigned(0, UINT32_MAX),
                        [](CPort& p, const std::string& t) { As<CFTPPort>(p).FirewallPort = *ParseUnsigned(t); }});
    return f;
}

std::optional<std::string> CheckDelimiter(const std::string& t) {
    // Exactly one byte that is neither blank nor NUL: "." passes, while " ", "" and "ab" fail; the
    // text is not trimmed first.
    if (t.size() == 1 && !std::isspace(static_cast<unsigned char>(t[0])) && t[0] != '\0') return std::nullopt;
    return std::string("Please enter one character other than a blank.");
}

Form<CPort> POP3Form() {
    Form<CPort> f = PlainForm("POP3 Proxy", {});
    f.fields.push_back({{"Delimiter", FieldKind::Text, "Delimiter Character", "", "", {}},
                        [](CPort& p) { return As<CPOP3Port>(p).Delimiter; },
                        CheckDelimiter,
                        [](CPort& p, const std::string& t) { As<CPOP3Port>(p).Delimiter = t; }});
    return f;
}

Form<CPort> SOCKSForm() {
    // The SOCKS dialog exchanges its fields in this order, so a bad port number is reported before
    // a bad time-out; AuthFailures is left out, which changes nothing as it has neither check nor
    // set.
    Form<CPort> f = PlainForm("SOCKS Proxy", {"PortNumber", "IsListening", "AllowUnresolvedConnects", "Timeout",
                                              "KillOnTimeout", "SOCKS5Auth", "SOCKSUsers"});
    f.fields.push_back({{"AllowUnresolvedConnects", FieldKind::Check, "&Allow unresolved connects", "", "", {}},
                        [](CPort& p) { return FlagText(As<CSOCKSPort>(p).AllowUnresolvedConnects); },
                        CheckFlag,
                        [](CPort& p, const std::string& t) { As<CSOCKSPort>(p).AllowUnresolvedConnects = t == "1"; }});
    f.fields.push_back({{"SOCKS5Auth", FieldKind::Check, "SOCKS5 clients must &log in", "Users", "", {}},
                        [](CPort& p) { return FlagText(As<CSOCKSPort>(p).SOCKS5Auth); },
                        CheckFlag,
                        [](CPort& p, const std::string& t) { As<CSOCKSPort>(p).SOCKS5Auth = t == "1"; }});
    // One user a line: "name" keeps the user, "name:password" adds one or sets its password;
    // a user left out is removed. Only names are ever shown. ApplyPortForm checks the text
    // against the port's users.
    f.fields.push_back({{"SOCKSUsers", FieldKind::Text, "&Users", "Users", "", {}},
                        [](CPort& p) { return As<CSOCKSPort>(p).Users->Names(); },
                        CheckAny,
                        [](CPort& p, const std::string& t) { As<CSOCKSPort>(p).Users->Edit(t); }});
    // With check and set null, Check and Commit skip this field while Load still shows the count,
    // so the page sees it but can never change it.
    f.fields.push_back({{"AuthFailures", FieldKind::Status, "Failed log-ins", "Users", "", {}},
                        [](CPort& p) { return std::to_string(As<CSOCKSPort>(p).Users->Failures()); },
                        nullptr,
                        nullptr});
    return f;
}

std::optional<std::string> CheckPortList(const std::string& t) {
    // The parsed list is used only as a truth value; the text is stored as typed.
    if (www::ParsePortList(t)) return std::nullopt;
    return std::string("Please enter port numbers from 1 to 65535, separated by commas.");
}

Form<CPort> WWWForm() {
    Form<CPort> f = PlainForm("WWW Proxy", {});
    f.fields.push_back({{"ConnectPorts", FieldKind::Text, "&HTTPS (CONNECT) to ports", "", "", {}},
                        [](CPort& p) { return As<CWWWProxyPort>(p).ConnectPorts; },
                        CheckPortList,
                        [](CPort& p, const std::string& t) { As<CWWWProxyPort>(p).ConnectPorts = t; }});
    return f;
}

Form<CPort> MapForm() {
    Form<CPort> f;
    f.title = "Mapping Proxy";
    // The mapping dialog puts the four common fields in its Settings group, so it builds them
    // itself instead of using PlainForm.
    Binding<CPort> listening = Listening("Enable &connections to proxy on port ");
    listening.spec.group = "Settings";
    Binding<CPort> number = Number(), kill = Kill(), time = Time();
    number.spec.group = kill.spec.group = time.spec.group = "Settings";
    f.fields = {listening, number, kill, time};
    // Index 0 is TCP and 1 UDP, the same value IsUdp compares with "1".
    f.fields.push_back({{"SocketType", FieldKind::Radio, "", "Socket Type", "", {"&TCP", "&UDP"}},
                        [](CPort& p) { return std::to_string(As<CMapPort>(p).SocketType); },
                        CheckChoice(2),
                        [](CPort& p, const std::string& t) { As<CMapPort>(p).SocketType = *ParseSigned(t); }});
    f.fields.push_back({{"DefaultEnabled", FieldKind::Check, "Enable default remote &host", "Default Remote Host", "", {}},
                        [](CPort& p) { return FlagText(As<CMapPort>(p).DefaultEnabled); },
                        CheckFlag,
                        [](CPort& p, const std::string& t) { As<CMapPort>(p).DefaultEnabled = t == "1"; }});
    f.fields.push_back({{"DefaultHost", FieldKind::Text, "", "Default Remote Host", "", {}},
                        [](CPort& p) { return As<CMapPort>(p).DefaultHost; },
                        CheckAny,
                        [](CPort& p, const std::string& t) { As<CMapPort>(p).DefaultHost = t; }});
    f.fields.push_back({{"DefaultPort", FieldKind::Unsigned, "&port", "Default Remote Host", "", {}},
                        [](CPort& p) { return std::to_string(As<CMapPort>(p).DefaultPort); },
                        CheckUnsigned(0, UINT32_MAX),
                        [](CPort& p, const std::string& t) { As<CMapPort>(p).DefaultPort = *ParseUnsigned(t); }});
    // All eight fields appear, so all are checked and committed; the port number comes first and
    // is therefore the first error reported.
    f.exchangeOrder = {"PortNumber", "DefaultHost", "DefaultPort", "DefaultEnabled",
                       "IsListening", "SocketType", "Timeout", "KillOnTimeout"};
    return f;
}

const std::map<std::string, Form<CPort>>& Forms() {
    // Built on first use and never deleted, so pointers that PortForm returns stay valid to the
    // end of the process. Keys are TypeName strings; CIRCPort has a form but is absent from
    // AddProxyTypes, so an existing IRC port can be edited while NewPort refuses to make one.
    static const auto* forms = new std::map<std::string, Form<CPort>>{
        {"CMapPort", MapForm()},
        {"CWWWProxyPort", WWWForm()},
        {"CTelnetPort", PlainForm("Telnet Proxy", {})},
        {"CFTPPort", FTPForm()},
        {"CTorvaneProxyPort", PlainForm("Torvane Proxy", {"PortNumber", "IsListening", "Timeout", "KillOnTimeout"})},
        {"CSOCKSPort", SOCKSForm()},
        {"CPOP3Port", POP3Form()},
        {"CRealAudioProxyPort", PlainForm("RealAudio Proxy", {"PortNumber", "IsListening", "Timeout", "KillOnTimeout"})},
        {"CIRCPort", PlainForm("IRC Proxy", {})},
    };
    return *forms;
}

// Mapped links on UDP share numbers with TCP listeners; every other port is TCP.
bool IsUdp(CPort& p, const Values& pending) {
    // Only a mapped link can be UDP. A SocketType in pending wins over the stored one, so a
    // mapping switched to UDP on port 53 is tested against other UDP users of 53, not the TCP
    // ones.
    auto* m = dynamic_cast<CMapPort*>(&p);
    if (!m) return false;
    auto it = pending.find("SocketType");
    return it != pending.end() ? it->second == "1" : m->SocketType == 1;
}

std::string ServiceName(CPort& p) {
    std::string line = p.GetListText();
    size_t a = line.find('\t');
    // The service name is the second tab-separated column of the list text: with "a\tSOCKS
    // Proxy\t1080" it is "SOCKS Proxy"; with a single tab substr runs to the end, and with none
    // the type name is used.
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    return a == std::string::npos ? p.TypeName() : line.substr(a + 1, b - a - 1);
}

std::optional<std::string> CheckClientAddress(const std::string& t) {
    in_addr a{};
    if (inet_pton(AF_INET, t.c_str(), &a) == 1) return std::nullopt;
    return std::string("Please enter the client's address as four numbers, such as 192.168.0.5.");
}

}  // namespace

// Each entry pairs a caption with the TypeName that NewPort accepts; only these types can be
// created.
const std::vector<ProxyType>& AddProxyTypes() {
    static const std::vector<ProxyType> types = {
        {"Mapped Link", "CMapPort"}, {"World Wide Web", "CWWWProxyPort"}, {"FTP", "CFTPPort"},
        {"POP3", "CPOP3Port"},       {"Telnet", "CTelnetPort"},           {"Socks", "CSOCKSPort"},
        {"Torvane", "CTorvaneProxyPort"}, {"RealAudio", "CRealAudioProxyPort"},
    };
    return types;
}

const Form<CPort>* PortForm(const std::string& typeName) {
    auto it = Forms().find(typeName);
    return it == Forms().end() ? nullptr : &it->second;
}

std::vector<std::string> PortFormTypes() {
    std::vector<std::string> out;
    for (auto& [name, form] : Forms()) out.push_back(name);
    return out;
}

CPort* NewPort(const std::string& typeName) {
    const auto& types = AddProxyTypes();
    // Names outside the add list are refused before CreateByName is reached.
    if (std::none_of(types.begin(), types.end(), [&](const ProxyType& t) { return t.typeName == typeName; }))
        return nullptr;
    // The dynamic_cast below yields null for a null port as well, and the default delimiter is put
    // in only when none was set.
    CPort* port = CPort::CreateByName(typeName);
    // A new POP3 port starts with the usual delimiter rather than none.
    if (auto* pop3 = dynamic_cast<CPOP3Port*>(port); pop3 && pop3->Delimiter.empty())
        pop3->Delimiter = pop3::kDefaultDelimiter;
    return port;
}

// Nothing is committed unless every check passes; the two halves may also be called apart, as long
// as CommitPortForm sees only values that CheckPortForm accepted, since its setters dereference
// parses unchecked.
bool ApplyPortForm(CPort& port, const Values& in, const std::vector<CPort*>& ports, FormError& error) {
    if (!CheckPortForm(port, in, ports, error)) return false;
    CommitPortForm(port, in);
    return true;
}

bool CheckPortForm(CPort& port, const Values& in, const std::vector<CPort*>& ports, FormError& error) {
    const Form<CPort>* form = PortForm(port.TypeName());
    if (!form) {
        error = {"PortType", "This type of port has no settings dialog."};
        return false;
    }
    if (!form->Check(in, error)) return false;
    // The users' text is checked against the users the port has now.
    if (auto* socks = dynamic_cast<CSOCKSPort*>(&port); socks && in.count("SOCKSUsers")) {
        // Snapshot() gives the users the port has now, so the edit text is judged against them
        // before anything changes.
        if (auto msg = socksusers::CheckEdit(in.at("SOCKSUsers"), socks->Users->Snapshot())) {
            error = {"SOCKSUsers", *msg};
            return false;
        }
    }
    auto num = in.find("PortNumber");
    // The number to test is the new one when given, already proved parseable by the form check,
    // else the current one.
    const unsigned number = num != in.end() ? *ParseUnsigned(num->second) : port.PortNumber;
    const bool udp = IsUdp(port, in);
    for (CPort* other : ports) {
        // A port never clashes with itself, and a clash needs the same number and the same
        // protocol, the other ports' stored SocketType deciding theirs. Editing a port to 8080
        // while another TCP port has 8080 yields "Port 8080 is already used by the " followed by
        // that port's service name.
        if (other == &port || other->PortNumber != number || IsUdp(*other, {}) != udp) continue;
        error = {"PortNumber", "Port " + std::to_string(number) + " is already used by the " + ServiceName(*other) + "."};
        return false;
    }
    return true;
}

void CommitPortForm(CPort& port, const Values& in) {
    const Form<CPort>* form = PortForm(port.TypeName());
    if (!form) return;
    // For a mapped link the whole commit runs inside its Edit call, all fields in one go; other
    // ports are written directly, and an unknown type commits nothing.
    if (auto* map = dynamic_cast<CMapPort*>(&port)) map->Edit([&] { form->Commit(port, in); });
    else form->Commit(port, in);
}

const Form<CMapping>& MappingForm() {
    static const Form<CMapping> form = [] {
        Form<CMapping> f;
        f.title = "Mapping";
        // The client must be given as an IPv4 literal, while the target host is free text and its
        // port any 32-bit value.
        f.fields.push_back({{"RequestingHost", FieldKind::Text, "C&onnect Client IP", "", "", {}},
                            [](CMapping& m) { return m.m_strRequestingHost; },
                            CheckClientAddress,
                            [](CMapping& m, const std::string& t) { m.m_strRequestingHost = t; }});
        f.fields.push_back({{"MappedHost", FieldKind::Text, "to &Host", "", "", {}},
                            [](CMapping& m) { return m.m_strMappedHost; },
                            CheckAny,
                            [](CMapping& m, const std::string& t) { m.m_strMappedHost = t; }});
        f.fields.push_back({{"MappedPort", FieldKind::Unsigned, "&Port", "", "", {}},
                            [](CMapping& m) { return std::to_string(m.m_nMappedPort); },
                            CheckUnsigned(0, UINT32_MAX),
                            [](CMapping& m, const std::string& t) { m.m_nMappedPort = *ParseUnsigned(t); }});
        return f;
    }();
    return form;
}

}  // namespace ui
