// The Proxies page: the port list, each port's dialog, and the mapped link's mappings.
#include <algorithm>
#include <memory>

#include "core/Port.h"
#include "manager/SessionManager.h"
#include "services/MapPort.h"
#include "ui/Console.h"
#include "ui/ConsoleApi.h"
#include "ui/PortForms.h"

using nlohmann::json;

namespace ui {

namespace {
// A new mapping's values as its dialog sends them.
Values MappingValues(const json& body) {
    // A default CMapping supplies every field the body leaves out. "id" and "line" are the list's
    // own keys and are taken out before the form sees the values.
    CMapping fresh;
    return NewObjectValues(MappingForm(), fresh, ToValues(body, {"id", "line"}));
}
}  // namespace

json CConsole::PortJson(CPort* port) {
    // The id comes from m_portIds for this pointer. The type's own form adds its fields; a type
    // with no form gets only id, line and PortType.
    json j = {{"id", m_portIds.Id(port)}, {"line", port->GetListText()}, {"PortType", port->TypeName()}};
    if (const Form<CPort>* form = PortForm(port->TypeName()))
        for (auto& [k, v] : form->Load(*port)) j[k] = v;
    return j;
}

json CConsole::PortsJson() {
    std::vector<CPort*> ports = Manager().Ports();
    // m_portIds is handed the live port list before PortJson asks it for ids.
    m_portIds.Keep(ports);
    // By number (23 before 80 before 1080), then by the rest of the line.
    std::stable_sort(ports.begin(), ports.end(), [](CPort* a, CPort* b) {
        if (a->PortNumber != b->PortNumber) return a->PortNumber < b->PortNumber;
        return a->GetListText() < b->GetListText();
    });
    json list = json::array();
    for (CPort* p : ports) list.push_back(PortJson(p));
    return {{"ports", list}};
}

json CConsole::MappingJson(CMapping* m) {
    json j = {{"id", m_mappingIds.Id(m)}, {"line", m->GetDescription()}};
    for (auto& [k, v] : MappingForm().Load(*m)) j[k] = v;
    return j;
}

ApiResult CConsole::Ports(const ApiRequest& r) {
    CSessionManager& sm = Manager();
    const std::string& method = r.method;
    const json& body = r.body;
    m_portIds.Keep(sm.Ports());
    if (r.parts.size() == 1) {
        if (method == "GET") return {200, PortsJson()};
        if (method != "POST") return BadMethod();
        // NewPort gives null for a type it does not know, and the error is shown beside the
        // PortType field.
        std::unique_ptr<CPort> port(NewPort(StringMember(body, "PortType")));
        if (!port) return Invalid({"PortType", kNotChoice});
        FormError error;
        // Mappings of a new link come with it, checked with the rest.
        std::vector<Values> mappings;
        // Mappings are read only for a map port; for other types the array is ignored. Each
        // mapping is checked before the port itself, so the first bad mapping is the error shown
        // and nothing is created.
        if (dynamic_cast<CMapPort*>(port.get()) && body.contains("mappings") && body["mappings"].is_array()) {
            for (const auto& m : body["mappings"]) {
                mappings.push_back(MappingValues(m));
                if (!MappingForm().Check(mappings.back(), error)) return Invalid(error);
            }
        }
        const Values values =
            NewObjectValues(*PortForm(port->TypeName()), *port, ToValues(body, {"PortType", "id", "line", "mappings"}));
        // Until this passes, the port lives only in the unique_ptr, so every Invalid return frees
        // it and nothing reaches the manager.
        if (!ApplyPortForm(*port, values, sm.Ports(), error)) return Invalid(error);
        if (auto* map = dynamic_cast<CMapPort*>(port.get())) {
            for (const Values& mv : mappings) {
                // Mappings are committed only after the port has passed its check, so a refused
                // port leaves no half-built link.
                auto* m = new CMapping();
                MappingForm().Commit(*m, mv);
                map->AddMapping(m);
            }
        }
        // After release the unique_ptr no longer frees the port; the pointer is handed to the
        // manager.
        CPort* added = port.release();
        sm.AddPort(added);
        // A port added with "Enable" cleared stays stopped.
        if (added->IsListening) added->StartListening();
        json j = PortJson(added);
        Changed("ports");
        return {201, j};
    }
    // A part that is not an id parses to -1. The request is answered 404 whenever Find gives no
    // port.
    CPort* port = m_portIds.Find(ParseId(r.parts[1]));
    if (!port) return NotFound();
    if (r.parts.size() >= 3) {
        if (r.parts[2] != "mappings" || !dynamic_cast<CMapPort*>(port)) return NotFound();
        return Mappings(port, r);
    }
    if (method == "GET") return {200, PortJson(port)};
    if (method == "DELETE") {
        // The id is forgotten before the port is removed, so m_portIds is not left holding a
        // removed port's pointer.
        m_portIds.Forget(port);
        sm.RemovePort(port);
        Changed("ports");
        return {200, json::object()};
    }
    if (method != "PUT") return BadMethod();
    FormError error;
    const Values values = ToValues(body, {"PortType", "id", "line", "mappings"});
    // CheckPortForm only checks here; the values are committed below, after the port has stopped.
    if (!CheckPortForm(*port, values, sm.Ports(), error)) return Invalid(error);
    // The loops read a port's values when they accept, so it stops accepting before they
    // change. It starts again with its new settings; SO_REUSEADDR lets it take its number
    // back at once.
    const int32_t listening = port->IsListening;
    // IsListening is saved around StopListening and put back. CommitPortForm may then change it,
    // and the restart follows the committed value.
    port->StopListening();
    port->IsListening = listening;
    CommitPortForm(*port, values);
    if (port->IsListening) port->StartListening();
    json j = PortJson(port);
    Changed("ports");
    return {200, j};
}

ApiResult CConsole::Mappings(CPort* port, const ApiRequest& r) {
    // Ports reaches this only after its dynamic_cast test, so the port is a CMapPort.
    auto* map = static_cast<CMapPort*>(port);
    const std::string& method = r.method;
    std::vector<CMapping*> live;
    // The mapping list is read only inside Edit. The pointers gathered here refresh m_mappingIds
    // and are used for the lookup below.
    map->Edit([&] {
        for (auto& m : map->m_mappings) live.push_back(m.get());
    });
    m_mappingIds.Keep(live);
    FormError error;
    if (r.parts.size() == 3) {
        if (method == "GET") {
            json list = json::array();
            map->Edit([&] {
                std::vector<std::pair<std::string, CMapping*>> lines;
                for (CMapping* m : live) lines.emplace_back(m->GetDescription(), m);
                // Sorted by description text; mappings with equal text keep the link's order.
                std::stable_sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.first < b.first; });
                for (auto& [line, m] : lines) list.push_back(MappingJson(m));
            });
            return {200, json{{"mappings", list}}};
        }
        if (method != "POST") return BadMethod();
        const Values v = MappingValues(r.body);
        if (!MappingForm().Check(v, error)) return Invalid(error);
        auto* m = new CMapping();
        MappingForm().Commit(*m, v);
        map->AddMapping(m);
        json j;
        // MappingJson reads the mapping, so it runs inside Edit like every other read here.
        map->Edit([&] { j = MappingJson(m); });
        Changed("ports");
        return {201, j};
    }
    CMapping* m = m_mappingIds.Find(ParseId(r.parts[3]));
    // The id is looked up before the length is tested, so any parts beyond the id give 404.
    if (!m || r.parts.size() != 4) return NotFound();
    if (method == "GET") {
        json j;
        map->Edit([&] { j = MappingJson(m); });
        return {200, j};
    }
    if (method == "DELETE") {
        m_mappingIds.Forget(m);
        map->RemoveMapping(m);
        Changed("ports");
        return {200, json::object()};
    }
    if (method != "PUT") return BadMethod();
    // Unlike POST, no defaults are filled in: only the values the body sends go to Check and
    // Commit.
    const Values v = ToValues(r.body, {"id", "line"});
    if (!MappingForm().Check(v, error)) return Invalid(error);
    json j;
    // Commit and reread happen under one Edit, so the answer shows exactly the values just stored.
    map->Edit([&] {
        MappingForm().Commit(*m, v);
        j = MappingJson(m);
    });
    Changed("ports");
    return {200, j};
}

}  // namespace ui
