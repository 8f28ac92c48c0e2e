/*
 * Routes the console's API requests to page handlers and answers the sheet's own ones: state,
 * forms, users and the tray menu. Dispatch splits the path, picks the handler by its first part,
 * and collects the messages that NoteMessage receives while the handler runs, attaching them to a
 * successful object answer. Changed sets the unsaved mark and publishes the changed list and the
 * state to the events channel; a successful save clears the mark. The current page is read in
 * Begin and written back whenever a PUT changes it.
 */
#include "ui/Console.h"

#include "core/Port.h"
#include "dialler/RASManager.h"
#include "dns/DNSServer.h"
#include "manager/App.h"
#include "manager/SessionManager.h"
#include "platform/Thread.h"
#include "ui/ConsoleApi.h"
#include "ui/PortForms.h"

using nlohmann::json;

namespace ui {

namespace {
constexpr const char* kTitle = "Torvane 1.3";
const std::vector<std::string> kMenu = {"&Properties", "&Dial Now", "&Reset", "E&xit"};
}  // namespace

CConsole::CConsole(CTorvaneApp& app, std::shared_ptr<CConsoleEvents> events)
    : m_app(app), m_pEvents(std::move(events)) {}

// Not range-checked here; State reports 0 for a stored page that the tabs no longer have.
void CConsole::Begin() { m_nCurrentPage = static_cast<int>(m_app.ReadNumber("Settings", "CurrentPage", 0)); }

// True only when a dialler exists and reports itself installed.
bool CConsole::DialUpAvailable() { return InstalledDialler(m_app) != nullptr; }

// "Dialling" is appended only when dial-up is available, so page index 4 is valid only then.
std::vector<std::string> CConsole::Tabs() {
    std::vector<std::string> tabs = {"Proxies", "Rules", "Users", "Settings"};
    if (DialUpAvailable()) tabs.push_back("Dialling");
    return tabs;
}

unsigned CConsole::UserCount() { return static_cast<unsigned>(Manager().UserCount()); }

// Empty once the session manager is gone, since Manager() dereferences it.
std::vector<std::string> CConsole::UserLines() {
    if (!m_app.SessionManager()) return {};
    return Manager().UserLines();
}

// Uses Dialler() rather than InstalledDialler, so a dialler that exists but is not installed still
// reports its own status text.
std::string CConsole::DiallerStatus() {
    CRASManager* d = m_app.Dialler();
    return d ? d->StatusText() : "Not Installed";
}

// Messages noted outside Dispatch are dropped.
void CConsole::NoteMessage(const std::string& text, const std::string& title) {
    if (m_bDispatching) m_messages.push_back({{"title", title}, {"text", text}});
}

// "ports" or "rules" publishes that list before the state; any other value publishes only the
// state, and every call sets the unsaved mark.
void CConsole::Changed(const char* what) {
    m_bUnsaved = true;
    if (std::string(what) == "ports") m_pEvents->Publish("ports", PortsJson().dump());
    if (std::string(what) == "rules") m_pEvents->Publish("rules", RulesJson().dump());
    m_pEvents->Publish("state", State().dump());
}

// ---------------------------------------------------------------------------------------
// Routing

const std::vector<std::pair<std::string, CConsole::Handler>>& CConsole::Routes() {
    // Five heads go to Tray, which tells them apart by the same first part.
    static const std::vector<std::pair<std::string, Handler>> routes = {
        {"state", &CConsole::StateApi},
        {"forms", &CConsole::FormsApi},
        {"ports", &CConsole::Ports},
        {"rules", &CConsole::Rules},
        {"users", &CConsole::UsersApi},
        {"settings", &CConsole::Settings},
        {"dialling", &CConsole::Dialling},
        {"current-page", &CConsole::Tray},
        {"save", &CConsole::Tray},
        {"exit", &CConsole::Tray},
        {"dial-now", &CConsole::Tray},
        {"reset", &CConsole::Tray},
    };
    return routes;
}

// Only the Dialling page's own path needs the phone book; "dialling/x" does not.
bool CConsole::NeedsEntries(const std::string& path) { return path == "dialling" || path == "dialling/"; }

ApiResult CConsole::Dispatch(const std::string& method, const std::string& path, const json& body,
                             const Gathered& gathered) {
    // Checked before any handler runs, so handlers may rely on a session manager.
    if (!m_app.SessionManager()) return ApiError(503, "the gateway is stopping");
    const ApiRequest request{method, SplitPath(path), body, gathered};
    // An empty path, or one of slashes only, splits into no parts.
    if (request.parts.empty()) return NotFound();
    // Lets NoteMessage collect, into a list emptied for each request.
    m_bDispatching = true;
    m_messages = json::array();
    ApiResult r = NotFound();
    // No head appears twice, so at most one handler runs; with no match the answer stays 404.
    for (const auto& [head, handler] : Routes())
        if (head == request.parts[0]) r = (this->*handler)(request);
    m_bDispatching = false;
    // Errors and confirmations (status 300 and up) and non-object bodies lose the collected
    // messages.
    if (!m_messages.empty() && r.body.is_object() && r.status < 300) r.body["messages"] = m_messages;
    return r;
}

// ---------------------------------------------------------------------------------------
// The sheet: its state, its forms, the Users page

json CConsole::State() {
    // currentPage is clamped without changing m_nCurrentPage: a stored 4 with no dialler installed
    // leaves four tabs, so 0 is reported.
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
    // For each port class: its form's fields, plus "initial", the values that form loads from a
    // freshly created port when NewPort gives one.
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
        {"deleteQuestions",
         {{"title", kMessageTitle}, {"port", kDeletePortText}, {"mapping", kDeleteMappingText}, {"rule", kDeleteRuleText}}},
        {"pages",
         {{"Proxies", {{"columns", {"Port", "Proxy Type", "Status"}}, {"buttons", {"&Add", "&Edit", "&Delete", "&Save"}}}},
          {"Rules", {{"buttons", {"&Add", "&Edit", "&Delete", "&Defaults", "Move &Up", "Move Do&wn", "&Save"}}}},
          {"Users", {{"buttons", json::array()}}},
          {"Settings", {{"buttons", {"&Apply", "&Save"}}}},
          {"Dialling", {{"status", "Connection Status"}, {"buttons", {"&Reset", "&Dial Now", "&Options", "&Apply", "&Save"}}}}}},
    };
}

ApiResult CConsole::StateApi(const ApiRequest& r) {
    // Each of the three GET-only pages answers 404 for a longer path and 405 for another method.
    if (r.parts.size() != 1) return NotFound();
    return r.method == "GET" ? ApiResult{200, State()} : BadMethod();
}

ApiResult CConsole::FormsApi(const ApiRequest& r) {
    if (r.parts.size() != 1) return NotFound();
    return r.method == "GET" ? ApiResult{200, Forms()} : BadMethod();
}

ApiResult CConsole::UsersApi(const ApiRequest& r) {
    if (r.parts.size() != 1) return NotFound();
    return r.method == "GET" ? ApiResult{200, json{{"users", UserLines()}}} : BadMethod();
}

// ---------------------------------------------------------------------------------------
// The tray menu and the view

ApiResult CConsole::Tray(const ApiRequest& r) {
    if (r.parts.size() != 1) return NotFound();
    const std::string& what = r.parts[0];
    if (what == "current-page") {
        if (r.method != "PUT") return BadMethod();
        const json& body = r.body;
        // Only a JSON integer is accepted: 1.0 or "1" get kNotInteger.
        if (!body.is_object() || !body.contains("page") || !body["page"].is_number_integer())
            return Invalid({"page", kNotInteger});
        const long long page = body["page"].get<long long>();
        // Checked against the tabs shown now, so 4 is refused unless Dialling is present.
        if (page < 0 || page >= static_cast<long long>(Tabs().size())) return Invalid({"page", kNotChoice});
        m_nCurrentPage = static_cast<int>(page);
        // Stored so that Begin restores it at the next start.
        m_app.WriteNumber("Settings", "CurrentPage", static_cast<uint32_t>(page));
        return {200, State()};
    }
    // Every other tray action needs POST.
    if (r.method != "POST") return BadMethod();
    if (what == "save") {
        // The whole configuration, each owner writing its own values: the dial manager
        // its "Dialler" section, the DNS server its flags.
        if (!m_app.SaveSettings()) return ApiError(500, "The configuration was not saved.");
        // The mark is cleared and the state published only after SaveSettings succeeds.
        m_bUnsaved = false;
        m_pEvents->Publish("state", State().dump());
        return {200, State()};
    }
    if (what == "exit") {
        // Always asked first, and with the number of users when there are some.
        if (!Confirmed(r.body)) return Confirm(ExitConfirmation(UserCount()));
        // Asks the app's thread to leave its message loop; the answer is returned before that
        // happens.
        PostThreadMessage(m_app.GetThreadId(), WM_QUIT, 0, 0);
        return {200, json{{"exiting", true}}};
    }
    if (what == "reset") return Reset(r.body);
    if (what == "dial-now") return DialNow();
    return NotFound();
}

}  // namespace ui
