#pragma once
// The Rules page's dialogs, the Settings and Dialling pages, the dialler options dialog and
// the confirmations of the tray menu and the window's close command. Main thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "ui/Forms.h"

class CRule;

namespace ui {

// "Rule": the four values of one rule. Its data may not be blank.
const Form<CRule>& RuleForm();
inline constexpr const char* kNoRuleData = "Please enter the data that the rule compares.";

// "Default Rules": the session manager's three default answers.
struct DefaultAnswers {
    int32_t connIn = 0;
    int32_t connOut = 0;
    int32_t urls = 0;
};
const Form<DefaultAnswers>& DefaultRulesForm();

// The Settings page's values, gathered from their owners and given back to them.
struct SettingsValues {
    int32_t dnsEnabled = 0;
    int32_t dnsKicksDialler = 0;
    std::string dnsServers;                  // "" = the system's resolver configuration
    uint32_t dnsCacheSize = 10000;           // entries; 0 keeps nothing
    std::string dnsHostsFile = "/etc/hosts"; // "" = none
    int32_t socketsOption = 1;
    int32_t runInSystemTray = 1;
};
const Form<SettingsValues>& SettingsForm();
inline constexpr const char* kNotServerList =
    "Please enter IPv4 addresses, each with an optional :port, separated by commas.";
inline constexpr const char* kNotAbsolutePath = "Please enter an absolute path, or leave it empty.";
inline constexpr uint32_t kMaxDNSCacheSize = 1000000;

// The Dialling page's values (its status line is shown, never read back).
struct DiallingValues {
    int32_t autoConnect = 0;
    std::string profile;
    int32_t retries = 3;
    int32_t autoDisconnect = 0;
    int32_t disconnectAfter = 5;
};
const Form<DiallingValues>& DiallingForm();
// As the form, and Profile must be one of entries (or empty).
bool ApplyDiallingForm(DiallingValues& values, const Values& in, const std::vector<std::string>& entries,
                       FormError& error);

// "Dialler Options". The password is taken when given and never shown.
struct DiallerOptions {
    std::string username;
    std::string password;
    std::string domain;
    int32_t savePassword = 0;
    int32_t synchronous = 0;
};
const Form<DiallerOptions>& DiallerOptionsForm();
inline constexpr const char* kSitesCaption = "&Disable dialling for these sites: (or site names containing)";

// Messages of the Dialling page when it opens.
inline constexpr const char* kDiallerErrorTitle = "Dialler error";
inline constexpr const char* kNoPhoneBookEntry = "You need to add an entry to your phone book";
inline constexpr const char* kProfileInvalid =
    "Your previously selected phone book entry is no longer valid, please select another";

// A question that the page asks before a step, with OK and Cancel.
struct Confirmation {
    std::string title;
    std::string text;
};
// Closing the program (the tray's exit, the window's close): the window's own texts with
// users having sessions, and a plain question without.
Confirmation ExitConfirmation(unsigned users);
// Deleting a port, a mapping or a rule; what names the entry fills the "%s".
inline constexpr const char* kDeletePortText = "Delete the port %s?";
inline constexpr const char* kDeleteMappingText = "Delete the mapping \"%s\"?";
inline constexpr const char* kDeleteRuleText = "Delete the rule \"%s\"?";
// Resetting the dialler with users having sessions.
Confirmation ResetConfirmation(unsigned users);
inline constexpr const char* kMessageTitle = "Torvane";

}  // namespace ui
