#pragma once
// The Proxies page's dialogs: "Add Proxy", each port class's settings dialog and the
// mapped link's "Mapping" dialog. Main thread only.

#include <string>
#include <vector>

#include "ui/Forms.h"

class CPort;
class CMapping;

namespace ui {

// One choice of "Add Proxy": its radio caption and the port class it creates.
struct ProxyType {
    std::string caption;
    std::string typeName;
};
// In the order of the dialog's radio group.
const std::vector<ProxyType>& AddProxyTypes();
inline constexpr const char* kAddProxyTitle = "Add Proxy";
inline constexpr const char* kAddProxyGroup = "&Select Type of Proxy";

// The settings dialog of a port class, or null for a class without one.
const Form<CPort>* PortForm(const std::string& typeName);
// Every port class that has a dialog.
std::vector<std::string> PortFormTypes();

// A new port of an offered class with the values a new port has, or null.
CPort* NewPort(const std::string& typeName);

// Checks values for port (its own dialog's fields) and that its number, as it would be,
// is not used by another port of the same socket type in ports. On success commits them.
bool ApplyPortForm(CPort& port, const Values& in, const std::vector<CPort*>& ports, FormError& error);
// The two halves of ApplyPortForm, for a port that must stop accepting between them.
bool CheckPortForm(CPort& port, const Values& in, const std::vector<CPort*>& ports, FormError& error);
void CommitPortForm(CPort& port, const Values& in);

// The "Mapping" dialog of one mapping. Its stores run under the mapped link's lock.
const Form<CMapping>& MappingForm();

}  // namespace ui
