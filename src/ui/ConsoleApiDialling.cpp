// The Dialling page, its "Dialler Options" dialog, and the dialler's commands that the
// page and the tray menu share (reset, dial now).
#include <algorithm>

#include "dialler/RASManager.h"
#include "manager/App.h"
#include "platform/MessageBox.h"
#include "ui/Console.h"
#include "ui/ConsoleApi.h"

using nlohmann::json;

namespace ui {

namespace {
// Copies the dial manager's atomics and profile into the form's values, so a PUT starts from the
// current settings and every field the body leaves out keeps its present value.
DiallingValues CurrentDialling(const CRASManager& d) {
    DiallingValues v;
    v.autoConnect = d.m_nAutoConnect.load();
    v.profile = d.Profile();
    v.retries = d.m_nRetries.load();
    v.autoDisconnect = d.m_nAutoDisconnect.load();
    v.disconnectAfter = d.m_nDisconnectAfter.load();
    return v;
}

// The same for the options dialog; the two flags become 0 or 1, the values the form's check boxes
// hold.
DiallerOptions CurrentOptions(const CRASManager& d) {
    DiallerOptions o;
    o.username = d.UserName();
    o.password = d.Password();
    o.domain = d.Domain();
    o.savePassword = d.m_bSavePassword.load() ? 1 : 0;
    o.synchronous = d.m_bSynchronous.load() ? 1 : 0;
    return o;
}
}  // namespace

// With no dial manager the page shows a default-constructed form. The entries are sorted in a
// copy, so the caller's list keeps its order.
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
    // The excluded sites go out as a sorted copy beside the form's values and are never a form
    // field themselves.
    std::vector<std::string> sorted = d ? d->ExcludedSites() : std::vector<std::string>{};
    std::sort(sorted.begin(), sorted.end());
    j["sites"] = sorted;
    return j;
}

// r.parts[0] is the page name, so parts.size() picks the depth: one part is the page itself, and
// two parts are "options" or a command ("reset", "dial").
ApiResult CConsole::Dialling(const ApiRequest& r) {
    CRASManager* d = m_app.Dialler();
    if (!d) return ApiError(503, "the gateway is stopping");
    const std::string& method = r.method;
    const json& body = r.body;
    const std::vector<std::string>& entries = r.gathered.entries;
    FormError error;
    if (r.parts.size() == 1) {
        if (method == "GET") {
            ApiResult result{200, DiallingJson(entries)};
            // What the page says when it opens with a backend installed.
            const std::string profile = d->Profile();
            std::string problem;
            // An empty phone book is reported before a wrong profile, because with no entries the
            // profile test would fail too. Only one message is shown.
            if (d->IsInstalled() && entries.empty()) problem = kNoPhoneBookEntry;
            else if (d->IsInstalled() && std::find(entries.begin(), entries.end(), profile) == entries.end())
                problem = kProfileInvalid;
            if (!problem.empty())
                result.body["messages"] = json::array({{{"title", kDiallerErrorTitle}, {"text", problem}}});
            return result;
        }
        if (method != "PUT") return BadMethod();
        // ApplyDiallingForm checks the values against the phone-book entries. Nothing is written
        // to d unless every field passes, so a refused form leaves the dialler as it was.
        DiallingValues v = CurrentDialling(*d);
        if (!ApplyDiallingForm(v, ToValues(body), entries, error)) return Invalid(error);
        d->SetProfile(v.profile);
        d->m_nRetries = v.retries;
        d->m_nAutoDisconnect = v.autoDisconnect;
        d->m_nDisconnectAfter = v.disconnectAfter;
        d->m_nAutoConnect = v.autoConnect;
        Changed("dialling");
        return {200, DiallingJson(entries)};
    }
    if (r.parts.size() != 2) return NotFound();
    const std::string& what = r.parts[1];
    if (what == "options") {
        if (method == "GET") return {200, OptionsJson()};
        if (method != "PUT") return BadMethod();
        // "&>>" and "&<<" change the site list at once, whatever the dialog's end.
        if (body.is_object() && body.contains("addSite") && body["addSite"].is_string()) {
            // An empty site adds nothing, but the answer still carries the current list so the
            // page can redraw it.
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
            // Only the first equal entry is removed. A name not in the list leaves it unchanged,
            // yet it is still stored and announced.
            auto it = std::find(sites.begin(), sites.end(), body["removeSite"].get<std::string>());
            if (it != sites.end()) sites.erase(it);
            d->SetExcludedSites(std::move(sites));
            Changed("dialling");
            return {200, OptionsJson()};
        }
        DiallerOptions o = CurrentOptions(*d);
        // "sites" is skipped, so the list shown in the dialog never reaches the form; the list
        // changes only through addSite and removeSite.
        if (!DiallerOptionsForm().Apply(o, ToValues(body, {"sites"}), error)) return Invalid(error);
        d->SetCredentials(o.username, o.password);
        d->SetDomain(o.domain);
        d->m_bSavePassword = o.savePassword != 0;
        d->m_bSynchronous = o.synchronous != 0;
        Changed("dialling");
        return {200, OptionsJson()};
    }
    // Every other sub-path is a command and takes only POST, so a GET on "reset" gets 405 rather
    // than 404.
    if (method != "POST") return BadMethod();
    if (what == "reset") return Reset(body);
    if (what == "dial") {
        // One attempt without retries, only while off line; its progress reaches the
        // status line through the events.
        if (!DialUpAvailable() || d->IsConnected()) return {200, json{{"status", DiallerStatus()}}};
        d->DialOnce();
        return {202, json{{"status", DiallerStatus()}}};
    }
    return NotFound();
}

ApiResult CConsole::Reset(const json& body) {
    // With users connected the reset asks first, and the page sends it again with "confirmed":
    // true. With no users it goes ahead at once.
    const unsigned users = UserCount();
    if (users > 0 && !Confirmed(body)) return Confirm(ResetConfirmation(users));
    // The hang-up runs on the dial manager's thread; its end comes back as a "dialler"
    // event. Without a backend it ends at once.
    CRASManager* d = m_app.Dialler();
    // The shared_ptr is copied into the callback, so the event stream stays alive until the
    // hang-up's callback has run, whenever that is.
    const std::shared_ptr<CConsoleEvents> events = m_pEvents;
    if (d) d->HangUp([events, d] { events->Publish("dialler", json{{"status", d->StatusText()}}.dump()); });
    return {202, json{{"status", DiallerStatus()}}};
}

ApiResult CConsole::DialNow() {
    // Only while off line. The dial manager's thread makes the attempts, retries
    // included; the outcome comes back as a "dialler" event, a failure as a message.
    CRASManager* d = m_app.Dialler();
    if (!d || d->IsConnected()) return {200, json{{"status", DiallerStatus()}}};
    const std::shared_ptr<CConsoleEvents> events = m_pEvents;
    // Every outcome publishes the new status. A nonzero code also shows a message box on the
    // desktop.
    d->RequestDial([events, d](int code, const std::string&) {
        events->Publish("dialler", json{{"status", d->StatusText()}}.dump());
        if (code != 0) ShowMessageBox(kCommandFailed, kMessageTitle);
    });
    return {202, json{{"status", DiallerStatus()}}};
}

}  // namespace ui
