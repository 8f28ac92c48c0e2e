/*
 * Helpers shared by the console's handlers: error answers with fixed status codes, splitting paths
 * and parsing ids, turning a JSON body into form values, and describing a form as JSON.
 */
#include "ui/ConsoleApi.h"

#include <algorithm>

#include "dialler/RASManager.h"
#include "manager/App.h"
#include "manager/SessionManager.h"

using nlohmann::json;

namespace ui {

// Errors carry {"error"}; a refused field is 422, and a question is 409, which the client answers
// by repeating the request with "confirmed": true.
ApiResult ApiError(int status, const std::string& text) { return {status, json{{"error", text}}}; }
ApiResult NotFound() { return ApiError(404, "not found"); }
ApiResult BadMethod() { return ApiError(405, "method not allowed"); }
ApiResult Invalid(const FormError& e) { return {422, json{{"field", e.field}, {"message", e.message}}}; }
ApiResult Confirm(const Confirmation& c) { return {409, json{{"title", c.title}, {"text", c.text}}}; }

// Empty parts are dropped: "ports//3/" gives {"ports", "3"} and "" gives none.
std::vector<std::string> SplitPath(const std::string& path) {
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

// Accepted only in canonical decimal below 1000000000: "7" and "0" pass, "007" gives -1 because
// to_string(7) is "7".
int ParseId(const std::string& s) {
    auto v = ParseUnsigned(s);
    return v && *v < 1000000000u && s == std::to_string(*v) ? static_cast<int>(*v) : -1;
}

// Strings are kept, booleans become "1" or "0", integers their decimal text; nulls, floats, arrays
// and objects are left out, as are names in skip, and a body that is not an object gives no
// values.
Values ToValues(const json& body, std::initializer_list<const char*> skip) {
    Values v;
    if (!body.is_object()) return v;
    for (auto& [key, value] : body.items()) {
        // A named copy: clang 14 cannot capture a structured binding.
        const std::string& name = key;
        if (std::find_if(skip.begin(), skip.end(), [&](const char* s) { return name == s; }) != skip.end()) continue;
        if (value.is_string()) v[key] = value.get<std::string>();
        else if (value.is_boolean()) v[key].assign(1, value.get<bool>() ? '1' : '0');
        else if (value.is_number_integer()) v[key] = std::to_string(value.get<long long>());
    }
    return v;
}

// A missing member and a non-string one both give "", like an empty string.
std::string StringMember(const json& body, const char* name) {
    return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : "";
}

// Only a literal true counts; "true" as a string or 1 does not.
bool Confirmed(const json& body) {
    return body.is_object() && body.contains("confirmed") && body["confirmed"].is_boolean() &&
           body["confirmed"].get<bool>();
}

json FormJson(const std::vector<FieldSpec>& specs, const std::string& title) {
    // Indexed by the kind's numeric value, so its order has to follow the kind enum.
    static const char* kinds[] = {"check", "unsigned", "signed", "text", "password", "radio", "combo", "status"};
    json fields = json::array();
    for (const auto& s : specs)
        fields.push_back({{"name", s.name},   {"kind", kinds[static_cast<int>(s.kind)]}, {"caption", s.caption},
                          {"group", s.group}, {"suffix", s.suffix},                      {"choices", s.choices}});
    return {{"title", title}, {"fields", fields}};
}

// Dereferences the session manager unchecked; Dispatch answers 503 before any handler when there
// is none.
CSessionManager& Manager() { return *TheApp().SessionManager(); }

// Null unless a dialler exists and is installed.
CRASManager* InstalledDialler(CTorvaneApp& app) {
    CRASManager* d = app.Dialler();
    return d && d->IsInstalled() ? d : nullptr;
}

}  // namespace ui
