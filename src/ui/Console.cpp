#include "ui/Console.h"

#include <algorithm>
#include <memory>

#include "core/Port.h"
#include "dialler/RASManager.h"
#include "dns/DNSServer.h"
#include "manager/App.h"
#include "manager/SessionManager.h"
#include "platform/MessageBox.h"
#include "platform/Thread.h"
#include "rules/Rules.h"
#include "services/MapPort.h"
#include "ui/PortForms.h"

using nlohmann::json;

namespace ui {

namespace {

constexpr const char* kTitle = "Torvane 1.3";
const std::vector<std::string> kMenu = {"&Properties", "&Dial Now", "&Reset", "E&xit"};

ApiResult Error(int status, const std::string& text) { return {status, json{{"error", text}}}; }
ApiResult NotFound() { return Error(404, "not found"); }
ApiResult BadMethod() { return Error(405, "method not allowed"); }
ApiResult Invalid(const FormError& e) { return {422, json{{"field", e.field}, {"message", e.message}}}; }
ApiResult Confirm(const Confirmation& c) { return {409, json{{"title", c.title}, {"text", c.text}}}; }

std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

int ParseId(const std::string& s) {
    auto v = ParseUnsigned(s);
    return v && *v < 1000000000u && s == std::to_string(*v) ? static_cast<int>(*v) : -1;
}

// The form values of a request body: strings as typed; numbers and booleans are taken as
// the text they would have been typed as.
Values ToValues(const json& body, std::initializer_list<const char*> skip = {}) {
    Values v;
    if (!body.is_object()) return v;
    for (auto& [key, value] : body.items()) {
        // A named copy: clang 14 cannot capture a structured binding.
        const std::string& name = key;
        if (std::find_if(skip.begin(), skip.end(), [&](const char* s) { return name == s; }) != skip.end()) continue;
        if (value.is_string()) v[key] = value.get<std::string>();
        else if (value.is_boolean()) v[key] = value.get<bool>() ? "1" : "0";
        else if (value.is_number_integer()) v[key] = std::to_string(value.get<long long>());
    }
    return v;
}

bool Confirmed(const json& body) {
    return body.is_object() && body.contains("confirmed") && body["confirmed"].is_boolean() &&
           body["confirmed"].get<bool>();
}

json SpecJson(const FieldSpec& s) {
    static const char* kinds[] = {"check", "unsigned", "signed", "text", "password", "radio", "combo", "status"};
    return {{"name", s.name},   {"kind", kinds[static_cast<int>(s.kind)]}, {"caption", s.caption},
            {"group", s.group}, {"suffix", s.suffix},                      {"choices", s.choices}};
}

template <class T> json FormJson(const Form<T>& form) {
    json fields = json::array();
    for (const auto& s : form.Specs()) fields.push_back(SpecJson(s));
    return {{"title", form.title}, {"fields", fields}};
}

CSessionManager& Manager() { return *TheApp().SessionManager(); }

constexpr const char* kCommandFailed = "Command failed.";

// The dial manager when a backend is installed; main thread.
CRASManager* InstalledDialler(CTorvaneApp& app) {
    CRASManager* d = app.Dialler();
    return d && d->IsInstalled() ? d : nullptr;
}

}  // namespace

CConsole::CConsole(CTorvaneApp& app, std::shared_ptr<CConsoleEvents> events)
    : m_app(app), m_events(std::move(events)) {
    m_nCurrentPage = static_cast<int>(m_app.ReadNumber("Settings", "CurrentPage", 0));
}

bool CConsole::DialUpAvailable() { return InstalledDialler(m_app) != nullptr; }

std::vector<std::string> CConsole::Tabs() {
    std::vector<std::string> tabs = {"Proxies", "Rules", "Users", "Settings"};
    if (DialUpAvailable()) tabs.push_back("Dialling");
    return tabs;
}

unsigned CConsole::UserCount() { return static_cast<unsigned>(Manager().UserCount()); }

std::vector<std::string> CConsole::UserLines() {
    if (!m_app.SessionManager()) return {};
    return Manager().UserLines();
}

std::string CConsole::DiallerStatus() {
    CRASManager* d = m_app.Dialler();
    return d ? d->StatusText() : "Not Installed";
}

void CConsole::NoteMessage(const std::string& text, const std::string& title) {
    if (m_bDispatching) m_messages.push_back({{"title", title}, {"text", text}});
}

json CConsole::DNSStatus(const CDNSServerState* state, bool haveServer) {
    if (!state || !haveServer) return {{"DNSRunning", false}, {"DNSStatus", "The DNS server is not available."}};
    const bool running = state->m_bRunning.load() != 0;
    const std::string port = std::to_string(state->m_nPort.load());
    std::string text;
    if (running) {
        text = "The DNS server is running on port " + port + ".";
        const uint64_t hits = state->m_nCacheHits.load(), misses = state->m_nCacheMisses.load();
        const uint64_t rate = hits + misses ? (hits * 100 + (hits + misses) / 2) / (hits + misses) : 0;
        text += state->m_nCacheSize.load() == 0
                    ? " No cache."
                    : " Cache: " + std::to_string(state->m_nCacheEntries.load()) + " entries, " + std::to_string(rate) +
                          "% of lookups answered from it.";
    } else if (state->m_bEnabled.load()) text = "The DNS server is not running: it could not listen on port " + port + ".";
    else text = "The DNS server is stopped.";
    return {{"DNSRunning", running},
            {"DNSStatus", text},
            {"DNSCacheEntries", state->m_nCacheEntries.load()},
            {"DNSCacheHits", state->m_nCacheHits.load()},
            {"DNSCacheMisses", state->m_nCacheMisses.load()}};
}

json CConsole::DNSStatus() { return DNSStatus(m_app.DNSState().get(), m_app.DNSServerThread() != 0); }

void CConsole::Changed(const char* what) {
    m_bUnsaved = true;
    if (std::string(what) == "ports") m_events->Publish("ports", PortsJson().dump());
    if (std::string(what) == "rules") m_events->Publish("rules", RulesJson().dump());
    m_events->Publish("state", State().dump());
}

// ---------------------------------------------------------------------------------------
// Dispatch

bool CConsole::NeedsEntries(const std::string& path) { return path == "dialling" || path == "dialling/"; }

ApiResult CConsole::Dispatch(const std::string& method, const std::string& path, const json& body,
                             const Gathered& gathered) {
    if (!m_app.SessionManager()) return Error(503, "the gateway is stopping");
    const std::vector<std::string> parts = Split(path);
    if (parts.empty()) return NotFound();
    m_bDispatching = true;
    m_messages = json::array();
    ApiResult r;
    const std::string& head = parts[0];
    if (head == "state" && parts.size() == 1) r = method == "GET" ? ApiResult{200, State()} : BadMethod();
    else if (head == "forms" && parts.size() == 1) r = method == "GET" ? ApiResult{200, Forms()} : BadMethod();
    else if (head == "ports") r = Ports(method, parts, body);
    else if (head == "rules") r = Rules(method, parts, body);
    else if (head == "users" && parts.size() == 1)
        r = method == "GET" ? ApiResult{200, json{{"users", UserLines()}}} : BadMethod();
    else if (head == "settings" && parts.size() == 1) r = Settings(method, body);
    else if (head == "dialling") r = Dialling(method, parts, body, gathered);
    else if (parts.size() == 1 && (head == "current-page" || head == "save" || head == "exit" ||
                                   head == "dial-now" || head == "reset")) {
        const bool put = head == "current-page";
        r = (put ? method == "PUT" : method == "POST") ? Tray(head, body) : BadMethod();
    } else r = NotFound();
    m_bDispatching = false;
    if (!m_messages.empty() && r.body.is_object() && r.status < 300) r.body["messages"] = m_messages;
    return r;
}

json CConsole::State() {
    return {{"title", kTitle},
            {"form", m_app.m_bRunInSystemTray ? "tray" : "window"},
            {"menu", kMenu},
            {"dialUp", DialUpAvailable()},
            {"tabs", Tabs()},
            {"currentPage", m_nCurrentPage >= 0 && m_nCurrentPage < static_cast<int>(Tabs().size()) ? m_nCurrentPage : 0},
            {"unsaved", m_bUnsaved},
            {"dialler", DiallerStatus()}};
}

json CConsole::Forms() {
    json ports = json::object();
    for (const auto& type : PortFormTypes()) {
        ports[type] = FormJson(*PortForm(type));
        // What the dialog of a new port of this class shows first.
        if (std::unique_ptr<CPort> fresh(NewPort(type)); fresh) ports[type]["initial"] = PortForm(type)->Load(*fresh);
    }
    json types = json::array();
    for (const auto& t : AddProxyTypes()) {
        // A class that this build does not have is shown but cannot be created.
        std::unique_ptr<CPort> probe(CPort::CreateByName(t.typeName));
        types.push_back({{"caption", t.caption}, {"type", t.typeName}, {"available", probe != nullptr}});
    }
    return {
        {"title", kTitle},
        {"menu", kMenu},
        {"ports", ports},
        {"addProxy", {{"title", kAddProxyTitle}, {"group", kAddProxyGroup}, {"types", types}, {"buttons", {"&Create", "Cancel"}}}},
        {"mapping", FormJson(MappingForm())},
        {"mappingButtons", {"&Add", "&Edit", "&Delete", "D&one"}},
        {"rule", FormJson(RuleForm())},
        {"defaults", FormJson(DefaultRulesForm())},
        {"settings", FormJson(SettingsForm())},
        {"dialling", FormJson(DiallingForm())},
        {"options", FormJson(DiallerOptionsForm())},
        {"sitesCaption", kSitesCaption},
        {"pages",
         {{"Proxies", {{"columns", {"Port", "Proxy Type", "Status"}}, {"buttons", {"&Add", "&Edit", "&Delete", "&Save"}}}},
          {"Rules", {{"buttons", {"&Add", "&Edit", "&Delete", "&Defaults", "Move &Up", "Move Do&wn", "&Save"}}}},
          {"Users", {{"buttons", json::array()}}},
          {"Settings", {{"buttons", {"&Apply", "&Save"}}}},
          {"Dialling", {{"status", "Connection Status"}, {"buttons", {"&Reset", "&Dial Now", "&Options", "&Apply", "&Save"}}}}}},
    };
}

// ---------------------------------------------------------------------------------------
// Ports and mappings

json CConsole::PortJson(CPort* port) {
    json j = {{"id", m_portIds.Id(port)}, {"line", port->GetListText()}, {"PortType", port->TypeName()}};
    if (const Form<CPort>* form = PortForm(port->TypeName()))
        for (auto& [k, v] : form->Load(*port)) j[k] = v;
    return j;
}

json CConsole::PortsJson() {
    std::vector<CPort*> ports = Manager().Ports();
    m_portIds.Keep(ports);
    // The page lists its entries sorted as text.
    std::stable_sort(ports.begin(), ports.end(), [](CPort* a, CPort* b) { return a->GetListText() < b->GetListText(); });
    json list = json::array();
    for (CPort* p : ports) list.push_back(PortJson(p));
    return {{"ports", list}};
}

json CConsole::MappingJson(CMapping* m) {
    json j = {{"id", m_mappingIds.Id(m)}, {"line", m->GetDescription()}};
    for (auto& [k, v] : MappingForm().Load(*m)) j[k] = v;
    return j;
}

ApiResult CConsole::Ports(const std::string& method, const std::vector<std::string>& parts, const json& body) {
    CSessionManager& sm = Manager();
    m_portIds.Keep(sm.Ports());
    if (parts.size() == 1) {
        if (method == "GET") return {200, PortsJson()};
        if (method != "POST") return BadMethod();
        const std::string type = body.is_object() && body.contains("PortType") && body["PortType"].is_string()
                                     ? body["PortType"].get<std::string>() : "";
        CPort* port = NewPort(type);
        if (!port) return Invalid({"PortType", "Please select one of the choices."});
        FormError error;
        Values values = ToValues(body, {"PortType", "id", "line", "mappings"});
        // Mappings of a new link come with it, checked with the rest.
        std::vector<Values> mappings;
        if (auto* map = dynamic_cast<CMapPort*>(port); map && body.contains("mappings") && body["mappings"].is_array()) {
            for (const auto& m : body["mappings"]) {
                mappings.push_back(ToValues(m, {"id", "line"}));
                for (const char* f : {"RequestingHost", "MappedHost", "MappedPort"})
                    if (!mappings.back().count(f)) mappings.back()[f] = f == std::string("MappedPort") ? "0" : "";
                if (!MappingForm().Check(mappings.back(), error)) {
                    delete port;
                    return Invalid(error);
                }
            }
        }
        if (!ApplyPortForm(*port, values, sm.Ports(), error)) {
            delete port;
            return Invalid(error);
        }
        if (auto* map = dynamic_cast<CMapPort*>(port)) {
            for (const Values& mv : mappings) {
                auto* m = new CMapping();
                MappingForm().Commit(*m, mv);
                map->AddMapping(m);
            }
        }
        sm.AddPort(port);
        // A port added with "Enable" cleared stays stopped.
        if (port->IsListening) port->StartListening();
        json j = PortJson(port);
        Changed("ports");
        return {201, j};
    }
    CPort* port = m_portIds.Find(ParseId(parts[1]));
    if (!port) return NotFound();
    if (parts.size() >= 3) {
        if (parts[2] != "mappings") return NotFound();
        auto* map = dynamic_cast<CMapPort*>(port);
        if (!map) return NotFound();
        return Mappings(port, method, parts, body);
    }
    if (method == "GET") return {200, PortJson(port)};
    if (method == "DELETE") {
        m_portIds.Forget(port);
        sm.RemovePort(port);
        Changed("ports");
        return {200, json::object()};
    }
    if (method != "PUT") return BadMethod();
    FormError error;
    if (!ApplyPortForm(*port, ToValues(body, {"PortType", "id", "line", "mappings"}), sm.Ports(), error))
        return Invalid(error);
    // An edited port starts again with its new settings; SO_REUSEADDR lets it take its
    // number back at once.
    if (port->IsListening) {
        port->StopListening();
        port->StartListening();
    } else {
        port->StopListening();
    }
    json j = PortJson(port);
    Changed("ports");
    return {200, j};
}

ApiResult CConsole::Mappings(CPort* port, const std::string& method, const std::vector<std::string>& parts,
                             const json& body) {
    auto* map = static_cast<CMapPort*>(port);
    std::vector<CMapping*> live;
    map->Edit([&] {
        for (auto& m : map->m_mappings) live.push_back(m.get());
    });
    m_mappingIds.Keep(live);
    FormError error;
    if (parts.size() == 3) {
        if (method == "GET") {
            std::vector<std::pair<std::string, CMapping*>> lines;
            map->Edit([&] {
                for (CMapping* m : live) lines.emplace_back(m->GetDescription(), m);
            });
            std::stable_sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.first < b.first; });
            json list = json::array();
            map->Edit([&] {
                for (auto& [line, m] : lines) list.push_back(MappingJson(m));
            });
            return {200, json{{"mappings", list}}};
        }
        if (method != "POST") return BadMethod();
        Values v = ToValues(body, {"id", "line"});
        for (const char* f : {"RequestingHost", "MappedHost", "MappedPort"})
            if (!v.count(f)) v[f] = f == std::string("MappedPort") ? "0" : "";
        if (!MappingForm().Check(v, error)) return Invalid(error);
        auto* m = new CMapping();
        MappingForm().Commit(*m, v);
        map->AddMapping(m);
        json j;
        map->Edit([&] { j = MappingJson(m); });
        Changed("ports");
        return {201, j};
    }
    CMapping* m = m_mappingIds.Find(ParseId(parts[3]));
    if (!m || parts.size() != 4) return NotFound();
    if (method == "DELETE") {
        m_mappingIds.Forget(m);
        map->RemoveMapping(m);
        Changed("ports");
        return {200, json::object()};
    }
    if (method != "PUT") return BadMethod();
    const Values v = ToValues(body, {"id", "line"});
    if (!MappingForm().Check(v, error)) return Invalid(error);
    json j;
    map->Edit([&] {
        MappingForm().Commit(*m, v);
        j = MappingJson(m);
    });
    Changed("ports");
    return {200, j};
}

// ---------------------------------------------------------------------------------------
// Rules

json CConsole::RuleJson(CRule* rule) {
    json j = {{"id", m_ruleIds.Id(rule)}, {"line", rule->GetListText()}};
    for (auto& [k, v] : RuleForm().Load(*rule)) j[k] = v;
    return j;
}

json CConsole::RulesJson() {
    json list = json::array();
    Manager().EditRules([&](std::vector<CRule*>& rules) {
        m_ruleIds.Keep(rules);
        for (CRule* r : rules) list.push_back(RuleJson(r));
    });
    return {{"rules", list}};
}

ApiResult CConsole::Rules(const std::string& method, const std::vector<std::string>& parts, const json& body) {
    CSessionManager& sm = Manager();
    FormError error;
    if (parts.size() == 1) {
        if (method == "GET") return {200, RulesJson()};
        if (method != "POST") return BadMethod();
        const Values v = ToValues(body, {"id", "line"});
        if (!RuleForm().Check(v, error)) return Invalid(error);
        auto* rule = new CRule();
        RuleForm().Commit(*rule, v);
        sm.AddRule(rule);
        json j;
        sm.EditRules([&](std::vector<CRule*>&) { j = RuleJson(rule); });
        Changed("rules");
        return {201, j};
    }
    if (parts[1] == "defaults" && parts.size() == 2) {
        DefaultAnswers d{sm.DefaultConnIn(), sm.DefaultConnOut(), sm.DefaultURLs()};
        if (method == "GET") return {200, json(DefaultRulesForm().Load(d))};
        if (method != "PUT") return BadMethod();
        if (!DefaultRulesForm().Apply(d, ToValues(body), error)) return Invalid(error);
        sm.SetDefaults(d.connIn, d.connOut, d.urls);
        Changed("rules");
        return {200, json(DefaultRulesForm().Load(d))};
    }
    CRule* rule = nullptr;
    sm.EditRules([&](std::vector<CRule*>& rules) {
        m_ruleIds.Keep(rules);
        rule = m_ruleIds.Find(ParseId(parts[1]));
    });
    if (!rule) return NotFound();
    if (parts.size() == 3 && parts[2] == "move") {
        if (method != "POST") return BadMethod();
        const std::string dir = body.is_object() && body.contains("direction") && body["direction"].is_string()
                                    ? body["direction"].get<std::string>() : "";
        if (dir != "up" && dir != "down") return Invalid({"direction", kNotChoice});
        sm.EditRules([&](std::vector<CRule*>& rules) {
            auto it = std::find(rules.begin(), rules.end(), rule);
            if (dir == "up" && it != rules.begin()) std::iter_swap(it, it - 1);
            if (dir == "down" && it + 1 != rules.end()) std::iter_swap(it, it + 1);
        });
        Changed("rules");
        return {200, RulesJson()};
    }
    if (parts.size() != 2) return NotFound();
    if (method == "DELETE") {
        m_ruleIds.Forget(rule);
        sm.RemoveRule(rule);
        Changed("rules");
        return {200, json::object()};
    }
    if (method != "PUT") return BadMethod();
    const Values v = ToValues(body, {"id", "line"});
    if (!RuleForm().Check(v, error)) return Invalid(error);
    json j;
    // Sessions check the rules concurrently: the change is made under their lock.
    sm.EditRules([&](std::vector<CRule*>&) {
        RuleForm().Commit(*rule, v);
        j = RuleJson(rule);
    });
    Changed("rules");
    return {200, j};
}

// ---------------------------------------------------------------------------------------
// Settings and dialling

namespace {
// The Settings page's values, from their owners: the DNS server's shared state, the
// session manager and the application.
SettingsValues CurrentSettings(CTorvaneApp& app) {
    SettingsValues s;
    if (auto state = app.DNSState()) {
        s.dnsEnabled = state->m_bEnabled.load();
        s.dnsKicksDialler = state->m_bKicksDialler.load();
        s.dnsServers = state->Servers();
        s.dnsCacheSize = state->m_nCacheSize.load();
        s.dnsHostsFile = state->HostsFile();
    }
    s.socketsOption = Manager().SocketsOption();
    s.runInSystemTray = app.m_bRunInSystemTray;
    return s;
}

DiallingValues CurrentDialling(const CRASManager& d) {
    DiallingValues v;
    v.autoConnect = d.m_nAutoConnect.load();
    v.profile = d.Profile();
    v.retries = d.m_nRetries.load();
    v.autoDisconnect = d.m_nAutoDisconnect.load();
    v.disconnectAfter = d.m_nDisconnectAfter.load();
    return v;
}

DiallerOptions CurrentOptions(const CRASManager& d) {
    DiallerOptions o;
    o.username = d.UserName();
    o.password = d.Password();
    o.domain = d.Domain();
    o.savePassword = d.m_bSavePassword.load();
    o.synchronous = d.m_bSynchronous.load();
    return o;
}
}  // namespace

json CConsole::SettingsJson() {
    SettingsValues s = CurrentSettings(m_app);
    json j(SettingsForm().Load(s));
    j.update(DNSStatus());
    return j;
}

ApiResult CConsole::Settings(const std::string& method, const json& body) {
    if (method == "GET") return {200, SettingsJson()};
    if (method != "PUT") return BadMethod();
    SettingsValues s = CurrentSettings(m_app);
    FormError error;
    if (!SettingsForm().Apply(s, ToValues(body), error)) return Invalid(error);
    m_app.m_bRunInSystemTray = s.runInSystemTray;
    Manager().SetSocketsOption(s.socketsOption);
    const std::shared_ptr<CDNSServerState> state = m_app.DNSState();
    const ThreadId dns = m_app.DNSServerThread();
    if (state) {
        state->m_bEnabled = s.dnsEnabled;
        state->m_bKicksDialler = s.dnsKicksDialler;
        // The cache size and hosts file are taken on the server's next tick; new upstream
        // servers when it starts again.
        if (s.dnsServers != state->Servers() && state->m_bRunning.load() && dns)
            PostThreadMessage(dns, CDNSServer::WM_DNS_STOP, 0, 0);
        state->SetServers(s.dnsServers);
        state->m_nCacheSize = s.dnsCacheSize;
        state->SetHostsFile(s.dnsHostsFile);
    }
    // Started or stopped at every apply, changed or not; the server's thread does it.
    if (dns) PostThreadMessage(dns, s.dnsEnabled ? CDNSServer::WM_DNS_START : CDNSServer::WM_DNS_STOP, 0, 0);
    Changed("settings");
    ApiResult r{200, SettingsJson()};
    if (!dns || !state) return r;
    r.then = [dns, state](ApiResult& result) {
        // Once the server's thread has run this, it has handled the start or stop posted
        // before it, and the running flag tells whether it really serves.
        RunOnThread(dns, [] {});
        result.body.update(DNSStatus(state.get(), true));
        if (state->m_bEnabled.load() && !state->m_bRunning.load()) {
            const std::string text = result.body["DNSStatus"].get<std::string>();
            ShowMessageBox(text, kMessageTitle);
            result.body["messages"].push_back({{"title", kMessageTitle}, {"text", text}});
        }
    };
    return r;
}

json CConsole::DiallingJson(const std::vector<std::string>& entries) {
    CRASManager* d = m_app.Dialler();
    DiallingValues v = d ? CurrentDialling(*d) : DiallingValues{};
    json j(DiallingForm().Load(v));
    j["status"] = DiallerStatus();
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    j["entries"] = sorted;
    return j;
}

json CConsole::OptionsJson() {
    CRASManager* d = m_app.Dialler();
    DiallerOptions o = d ? CurrentOptions(*d) : DiallerOptions{};
    json j(DiallerOptionsForm().Load(o));
    std::vector<std::string> sorted = d ? d->ExcludedSites() : std::vector<std::string>{};
    std::sort(sorted.begin(), sorted.end());
    j["sites"] = sorted;
    return j;
}

ApiResult CConsole::Dialling(const std::string& method, const std::vector<std::string>& parts, const json& body,
                             const Gathered& gathered) {
    CRASManager* d = m_app.Dialler();
    if (!d) return Error(503, "the gateway is stopping");
    FormError error;
    if (parts.size() == 1) {
        if (method == "GET") {
            ApiResult r{200, DiallingJson(gathered.entries)};
            // What the page says when it opens with a backend installed.
            const std::vector<std::string>& e = gathered.entries;
            const std::string profile = d->Profile();
            std::string problem;
            if (d->IsInstalled() && e.empty()) problem = kNoPhoneBookEntry;
            else if (d->IsInstalled() && std::find(e.begin(), e.end(), profile) == e.end()) problem = kProfileInvalid;
            if (!problem.empty()) r.body["messages"] = json::array({{{"title", kDiallerErrorTitle}, {"text", problem}}});
            return r;
        }
        if (method != "PUT") return BadMethod();
        DiallingValues v = CurrentDialling(*d);
        if (!ApplyDiallingForm(v, ToValues(body), gathered.entries, error)) return Invalid(error);
        d->SetProfile(v.profile);
        d->m_nRetries = v.retries;
        d->m_nAutoDisconnect = v.autoDisconnect;
        d->m_nDisconnectAfter = v.disconnectAfter;
        d->m_nAutoConnect = v.autoConnect;
        Changed("dialling");
        return {200, DiallingJson(gathered.entries)};
    }
    if (parts.size() != 2) return NotFound();
    if (parts[1] == "options") {
        if (method == "GET") return {200, OptionsJson()};
        if (method != "PUT") return BadMethod();
        // "&>>" and "&<<" change the site list at once, whatever the dialog's end.
        if (body.is_object() && body.contains("addSite") && body["addSite"].is_string()) {
            const std::string site = body["addSite"].get<std::string>();
            if (!site.empty()) {
                std::vector<std::string> sites = d->ExcludedSites();
                sites.push_back(site);
                d->SetExcludedSites(std::move(sites));
            }
            Changed("dialling");
            return {200, OptionsJson()};
        }
        if (body.is_object() && body.contains("removeSite") && body["removeSite"].is_string()) {
            std::vector<std::string> sites = d->ExcludedSites();
            auto it = std::find(sites.begin(), sites.end(), body["removeSite"].get<std::string>());
            if (it != sites.end()) sites.erase(it);
            d->SetExcludedSites(std::move(sites));
            Changed("dialling");
            return {200, OptionsJson()};
        }
        DiallerOptions o = CurrentOptions(*d);
        if (!DiallerOptionsForm().Apply(o, ToValues(body, {"sites"}), error)) return Invalid(error);
        d->SetCredentials(o.username, o.password);
        d->SetDomain(o.domain);
        d->m_bSavePassword = o.savePassword;
        d->m_bSynchronous = o.synchronous;
        Changed("dialling");
        return {200, OptionsJson()};
    }
    if (method != "POST") return BadMethod();
    if (parts[1] == "reset") return Tray("reset", body);
    if (parts[1] == "dial") {
        // One attempt without retries, only while off line; its progress reaches the
        // status line through the events.
        if (!DialUpAvailable() || d->IsConnected()) return {200, json{{"status", DiallerStatus()}}};
        d->DialOnce();
        return {202, json{{"status", DiallerStatus()}}};
    }
    return NotFound();
}

// ---------------------------------------------------------------------------------------
// The tray menu and the view

ApiResult CConsole::Tray(const std::string& what, const json& body) {
    if (what == "current-page") {
        if (!body.is_object() || !body.contains("page") || !body["page"].is_number_integer())
            return Invalid({"page", kNotInteger});
        const long long page = body["page"].get<long long>();
        if (page < 0 || page >= static_cast<long long>(Tabs().size())) return Invalid({"page", kNotChoice});
        m_nCurrentPage = static_cast<int>(page);
        m_app.WriteNumber("Settings", "CurrentPage", static_cast<uint32_t>(page));
        return {200, State()};
    }
    if (what == "save") {
        // The whole configuration, each owner writing its own values: the dial manager
        // its "Dialler" section, the DNS server its flags.
        if (!m_app.SaveSettings()) return Error(500, "The configuration was not saved.");
        m_bUnsaved = false;
        m_events->Publish("state", State().dump());
        return {200, State()};
    }
    if (what == "exit") {
        const unsigned users = UserCount();
        if (users > 0 && !Confirmed(body)) return Confirm(ExitConfirmation(users));
        PostThreadMessage(m_app.GetThreadId(), WM_QUIT, 0, 0);
        return {200, json{{"exiting", true}}};
    }
    CRASManager* d = m_app.Dialler();
    const std::shared_ptr<CConsoleEvents> events = m_events;
    if (what == "reset") {
        const unsigned users = UserCount();
        if (users > 0 && !Confirmed(body)) return Confirm(ResetConfirmation(users));
        // The hang-up runs on the dial manager's thread; its end comes back as a "dialler"
        // event. Without a backend it ends at once.
        if (d) d->HangUp([events, d] { events->Publish("dialler", json{{"status", d->StatusText()}}.dump()); });
        return {202, json{{"status", DiallerStatus()}}};
    }
    if (what == "dial-now") {
        // Only while off line. The dial manager's thread makes the attempts, retries
        // included; the outcome comes back as a "dialler" event, a failure as a message.
        if (!d || d->IsConnected()) return {200, json{{"status", DiallerStatus()}}};
        d->RequestDial([events, d](int code, const std::string&) {
            events->Publish("dialler", json{{"status", d->StatusText()}}.dump());
            if (code != 0) ShowMessageBox(kCommandFailed, kMessageTitle);
        });
        return {202, json{{"status", DiallerStatus()}}};
    }
    return NotFound();
}

}  // namespace ui
