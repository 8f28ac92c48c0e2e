#pragma once
// Test support for tvsetup: the values of a store section in order, and what the issue's
// example run (all initial values, SMTP server "mail.test") must write.

#include <string>
#include <utility>
#include <vector>

#include "platform/RegStore.h"

namespace tvtest {

using SectionValues = std::vector<std::pair<std::string, CRegValue>>;

inline SectionValues ValuesOf(const CRegTree& tree, const std::string& section) {
    SectionValues out;
    for (const CRegSection& s : tree.Sections())
        if (s.name == section)
            for (const CRegEntry& e : s.values) out.emplace_back(e.name, e.value);
    return out;
}

inline SectionValues MappedLink(const std::string& host, uint32_t port) {
    return {{"DefaultEnabled", RegNumber(1)}, {"DefaultHost", RegText(host)}, {"DefaultPort", RegNumber(port)},
            {"IsListening", RegNumber(1)},    {"NumMappings", RegNumber(0)},  {"PortNumber", RegNumber(port)},
            {"PortType", RegText("CMapPort")}};
}

inline SectionValues Service(const std::string& type, uint32_t port) {
    SectionValues v = {{"IsListening", RegNumber(1)}, {"PortType", RegText(type)}, {"PortNumber", RegNumber(port)}};
    if (type == "CSOCKSPort") v.emplace_back("AllowUnresolvedConnects", RegNumber(1));
    return v;
}

// Port0 .. Port6 and the "Settings" values written for the SMTP server "mail.test" with
// every other value at its initial value, on an empty store.
inline std::vector<std::pair<std::string, SectionValues>> MailTestConfiguration() {
    return {{"Port0", MappedLink("mail.test", 25)},
            {"Port1", Service("CPOP3Port", 110)},
            {"Port2", Service("CTelnetPort", 23)},
            {"Port3", Service("CFTPPort", 21)},
            {"Port4", Service("CWWWProxyPort", 80)},
            {"Port5", Service("CSOCKSPort", 1080)},
            {"Port6", Service("CRealAudioProxyPort", 1090)},
            {"Settings", {{"DNSEnabled", RegNumber(1)}, {"NumPorts", RegNumber(7)}, {"Installed", RegNumber(1)}}}};
}

}  // namespace tvtest
