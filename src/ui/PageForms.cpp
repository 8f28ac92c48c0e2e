/*
 * Builds the forms of the Rules, Settings, Dialling and dialler-option pages, each once in a
 * function-local static on first call, from three binding helpers for radio groups, check boxes
 * and free text, and composes the confirmation texts. Setters dereference parses without testing
 * them, so they depend on the form's checks having passed on the same values first; Apply and
 * ApplyDiallingForm keep that order.
 */
#include "ui/PageForms.h"

#include <algorithm>
#include <climits>

#include "dns/DNSForwarder.h"
#include "rules/Rules.h"

namespace ui {

namespace {
// The radio value is the index of the chosen button; CheckChoice(n) accepts only plain indices
// below n, so for three choices "2" passes and "3" fails, and the setter's ParseSigned cannot then
// fail. The second argument fills the group box, and the button captions come from choices.
template <class T> Binding<T> Radio(const char* name, const char* group, std::vector<std::string> choices,
                                    int32_t T::*member) {
    const size_t n = choices.size();
    return {{name, FieldKind::Radio, "", group, "", std::move(choices)},
            [member](T& o) { return std::to_string(o.*member); },
            CheckChoice(n),
            [member](T& o, const std::string& t) { o.*member = *ParseSigned(t); }};
}

// Any nonzero member shows as "1"; CheckFlag lets through only "0" and "1", and the setter stores
// 1 or 0 from them.
template <class T> Binding<T> Check(const char* name, const char* caption, const char* group, int32_t T::*member) {
    return {{name, FieldKind::Check, caption, group, "", {}},
            [member](T& o) { return FlagText(o.*member); },
            CheckFlag,
            [member](T& o, const std::string& t) { o.*member = t == "1"; }};
}

// Free text: every string is accepted and stored as given, unless a form replaces a part
// afterwards, as RuleForm does with check.
template <class T> Binding<T> Text(const char* name, FieldKind kind, const char* caption, const char* group,
                                   std::string T::*member) {
    return {{name, kind, caption, group, "", {}},
            [member](T& o) { return o.*member; },
            CheckAny,
            [member](T& o, const std::string& t) { o.*member = t; }};
}
}  // namespace

const Form<CRule>& RuleForm() {
    static const Form<CRule> form = [] {
        Form<CRule> f;
        f.title = "Rule";
        f.fields.push_back(Radio<CRule>("Action", "&Action", {"Allow", "Deny"}, &CRule::m_nAction));
        f.fields.push_back(Radio<CRule>("RuleType", "Chec&k", {"Connections From IP", "Connections To Host", "URL"},
                                        &CRule::m_nRuleType));
        // Comparison 2 is offered so that editing such a rule keeps it.
        f.fields.push_back(Radio<CRule>("Comparison", "Com&parison", {"Equals", "Contains", "Is Subdomain Of"},
                                        &CRule::m_nComparison));
        // A rule without data would compare everything with nothing.
        auto data = Text<CRule>("Data", FieldKind::Text, "&Data", "", &CRule::m_strData);
        data.check = [](const std::string& t) -> std::optional<std::string> {
            // Only spaces and tabs count as blank here, so "" and " \t" are refused while " a " is
            // kept untrimmed.
            if (t.find_first_not_of(" \t") == std::string::npos) return std::string(kNoRuleData);
            return std::nullopt;
        };
        f.fields.push_back(data);
        return f;
    }();
    return form;
}

// All three radios share the two choices, so 0 answers Allow All and 1 Deny All.
const Form<DefaultAnswers>& DefaultRulesForm() {
    static const Form<DefaultAnswers> form = [] {
        Form<DefaultAnswers> f;
        f.title = "Default Rules";
        const std::vector<std::string> both = {"Allow All", "Deny All"};
        f.fields.push_back(Radio<DefaultAnswers>("DefaultConnIn", "&Inward Connections", both, &DefaultAnswers::connIn));
        f.fields.push_back(Radio<DefaultAnswers>("DefaultConnOut", "&Outward Connections", both, &DefaultAnswers::connOut));
        f.fields.push_back(Radio<DefaultAnswers>("DefaultURLs", "&URLs", both, &DefaultAnswers::urls));
        return f;
    }();
    return form;
}

const Form<SettingsValues>& SettingsForm() {
    static const Form<SettingsValues> form = [] {
        Form<SettingsValues> f;
        f.title = "Settings";
        f.fields.push_back(Check<SettingsValues>("DNSEnabled", "&Enable DNS Server", "DNS Server", &SettingsValues::dnsEnabled));
        f.fields.push_back(Check<SettingsValues>("DNSKicksDialler", "Allow DNS requests to initiate &dialler", "DNS Server",
                                                 &SettingsValues::dnsKicksDialler));
        f.fields.push_back({{"DNSServers", FieldKind::Text, "&Upstream servers", "DNS Server", "", {}},
                            [](SettingsValues& v) { return v.dnsServers; },
                            [](const std::string& t) -> std::optional<std::string> {
                                // The list is parsed into a scratch vector only to test it; the
                                // text itself is what gets stored.
                                std::vector<dnsupstream::Server> servers;
                                if (!dnsupstream::ParseServerList(t, servers)) return std::string(kNotServerList);
                                return std::nullopt;
                            },
                            [](SettingsValues& v, const std::string& t) { v.dnsServers = t; }});
        f.fields.push_back({{"DNSCacheSize", FieldKind::Unsigned, "&Cache size", "DNS Server", "entries", {}},
                            [](SettingsValues& v) { return std::to_string(v.dnsCacheSize); },
                            CheckUnsigned(0, kMaxDNSCacheSize),
                            [](SettingsValues& v, const std::string& t) { v.dnsCacheSize = *ParseUnsigned(t); }});
        f.fields.push_back({{"DNSHostsFile", FieldKind::Text, "&Hosts file", "DNS Server", "", {}},
                            [](SettingsValues& v) { return v.dnsHostsFile; },
                            [](const std::string& t) -> std::optional<std::string> {
                                // Empty means no hosts file; otherwise the path must start with
                                // '/', so "hosts" or "./hosts" is refused.
                                if (!t.empty() && t[0] != '/') return std::string(kNotAbsolutePath);
                                return std::nullopt;
                            },
                            [](SettingsValues& v, const std::string& t) { v.dnsHostsFile = t; }});
        // The three choice captions carry the access keys, and the group caption goes into Radio's
        // group slot.
        f.fields.push_back(Radio<SettingsValues>("SocketsOption", "Advanced Socket Options",
                                                 {"&Blocking Send / Recv", "&Non-blocking Send / Recv",
                                                  "&Readfile / WriteFile API (Windows NT only)"},
                                                 &SettingsValues::socketsOption));
        f.fields.push_back(Check<SettingsValues>("RunInSystemTray", "Run in System &Tray", "", &SettingsValues::runInSystemTray));
        // Ordered() takes only the names listed here, so every field of this form is named; a
        // field added without being added here is never checked or committed. The order also picks
        // the reported error: with a bad SocketsOption and bad DNSServers, SocketsOption is
        // reported.
        f.exchangeOrder = {"DNSKicksDialler", "RunInSystemTray", "DNSEnabled", "SocketsOption",
                           "DNSServers", "DNSCacheSize", "DNSHostsFile"};
        return f;
    }();
    return form;
}

const Form<DiallingValues>& DiallingForm() {
    static const Form<DiallingValues> form = [] {
        Form<DiallingValues> f;
        f.title = "Dialling";
        f.fields.push_back(Check<DiallingValues>("AutoConnect", "Auto &connect to", "Connection", &DiallingValues::autoConnect));
        f.fields.push_back(Text<DiallingValues>("Profile", FieldKind::Combo, "", "Connection", &DiallingValues::profile));
        // Attempts start at 1, while the disconnect delay below may be 0.
        f.fields.push_back({{"Retries", FieldKind::Signed, "&Number of attempts", "Connection", "", {}},
                            [](DiallingValues& v) { return std::to_string(v.retries); },
                            CheckSigned(1, INT32_MAX),
                            [](DiallingValues& v, const std::string& t) { v.retries = *ParseSigned(t); }});
        f.fields.push_back(Check<DiallingValues>("AutoDisconnect", "Auto &disconnect after", "Disconnection",
                                                 &DiallingValues::autoDisconnect));
        f.fields.push_back({{"DisconnectAfter", FieldKind::Signed, "", "Disconnection", "&minutes of inactivity", {}},
                            [](DiallingValues& v) { return std::to_string(v.disconnectAfter); },
                            CheckSigned(0, INT32_MAX),
                            [](DiallingValues& v, const std::string& t) { v.disconnectAfter = *ParseSigned(t); }});
        return f;
    }();
    return form;
}

bool ApplyDiallingForm(DiallingValues& values, const Values& in, const std::vector<std::string>& entries,
                       FormError& error) {
    // The form's own checks run first, then the profile test, and only then the commit, so a bad
    // profile leaves every value untouched; calling DiallingForm().Apply directly would skip the
    // phone-book test.
    if (!DiallingForm().Check(in, error)) return false;
    auto p = in.find("Profile");
    // An absent or empty Profile is allowed; otherwise it must match an entry exactly, case
    // included.
    if (p != in.end() && !p->second.empty() &&
        std::find(entries.begin(), entries.end(), p->second) == entries.end()) {
        error = {"Profile", "Please select an entry of the phone book."};
        return false;
    }
    DiallingForm().Commit(values, in);
    return true;
}

const Form<DiallerOptions>& DiallerOptionsForm() {
    static const Form<DiallerOptions> form = [] {
        Form<DiallerOptions> f;
        f.title = "Dialler Options";
        f.fields.push_back(Text<DiallerOptions>("Username", FieldKind::Text, "&Username", "Options", &DiallerOptions::username));
        auto password = Text<DiallerOptions>("Password", FieldKind::Password, "&Password", "Options", &DiallerOptions::password);
        // Load therefore always shows an empty password, while the setter from Text still stores
        // whatever Password text is given.
        password.get = [](DiallerOptions&) { return std::string(); };
        f.fields.push_back(password);
        f.fields.push_back(Text<DiallerOptions>("Domain", FieldKind::Text, "&Domain", "Options", &DiallerOptions::domain));
        f.fields.push_back(Check<DiallerOptions>("SavePassword", "&Save Password", "Options", &DiallerOptions::savePassword));
        f.fields.push_back(Check<DiallerOptions>("UseSynchronousRASDial", "Use Synchronous &RASDial", "Options",
                                                 &DiallerOptions::synchronous));
        return f;
    }();
    return form;
}

// Three texts by count: 0 gives the plain question, 1 the singular sentence, and 3, say, gives
// "There are 3 users with active sessions.".
Confirmation ExitConfirmation(unsigned users) {
    if (users == 0) return {kMessageTitle, "Close Torvane?\nIts services stop and this console closes."};
    if (users == 1) return {kMessageTitle, "There is 1 user with active sessions.\nClosing Torvane will destroy all sessions."};
    return {kMessageTitle, "There are " + std::to_string(users) +
                               " users with active sessions.\nClosing Torvane will destroy all sessions."};
}

Confirmation ResetConfirmation(unsigned users) {
    // Only 1 gets the singular; any other count, 0 included, reads "are users" without the number.
    return {kMessageTitle, std::string("There ") + (users == 1 ? "is 1 user" : "are users") +
                               " with active sessions.\nReseting Dialler will destroy all sessions."};
}

}  // namespace ui
