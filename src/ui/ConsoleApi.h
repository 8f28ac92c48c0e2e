#pragma once
// What the console's pages (ConsoleApi*.cpp) share: the answers they give, and how a
// request's path and JSON body become ids and form values.

#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/Console.h"
#include "ui/Forms.h"
#include "ui/PageForms.h"

class CSessionManager;
class CRASManager;
class CTorvaneApp;

namespace ui {

ApiResult ApiError(int status, const std::string& text);
ApiResult NotFound();
ApiResult BadMethod();
// The form's message beside its field (the dialog stays open).
ApiResult Invalid(const FormError& e);
// A question the page asks; the request comes again with "confirmed": true.
ApiResult Confirm(const Confirmation& c);

// "ports/3/mappings" -> {"ports", "3", "mappings"}; empty parts are dropped.
std::vector<std::string> SplitPath(const std::string& path);
// The id of a path part ("3"), or -1 when it is not one as the console writes ids.
int ParseId(const std::string& s);
// The form values of a request body: strings as typed; numbers and booleans are taken as
// the text they would have been typed as; other kinds are left out; keys in skip too.
Values ToValues(const nlohmann::json& body, std::initializer_list<const char*> skip = {});
// A string member of the body, or "" when it is missing or not a string.
std::string StringMember(const nlohmann::json& body, const char* name);
bool Confirmed(const nlohmann::json& body);
// The values of a new object's dialog: what the body gives, and for every field it leaves
// out the value the dialog of a new object shows, so that every field is checked.
template <class T> Values NewObjectValues(const Form<T>& form, T& fresh, const Values& given) {
    Values v = form.Load(fresh);
    for (const auto& [k, text] : given) v[k] = text;
    return v;
}

nlohmann::json FormJson(const std::vector<FieldSpec>& specs, const std::string& title);
template <class T> nlohmann::json FormJson(const Form<T>& form) { return FormJson(form.Specs(), form.title); }

// The running gateway's session manager; main thread, while the gateway runs.
CSessionManager& Manager();
// The dial manager when a backend is installed, else null; main thread.
CRASManager* InstalledDialler(CTorvaneApp& app);

inline constexpr const char* kCommandFailed = "Command failed.";

}  // namespace ui
