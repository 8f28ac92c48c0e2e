// The console's request bodies and form values, through the functions the API uses: the
// first byte chooses a dialog (or the HTTP front's judging of a request), the rest is the
// body (new rules, mappings and ports as the API takes them, with the fields left out filled
// as a new object's dialog shows them). A form either refuses the values, naming one of its fields and changing nothing, or
// takes them, and then takes what it shows again without change.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "core/Port.h"
#include "rules/Rules.h"
#include "services/MapPort.h"
#include "ui/ConsoleApi.h"
#include "ui/ConsoleHttp.h"
#include "ui/PageForms.h"
#include "ui/PortForms.h"

using namespace ui;

namespace {

template <class T> bool HasField(const Form<T>& form, const std::string& name) {
    for (const auto& s : form.Specs())
        if (s.name == name) return true;
    return false;
}

// Applies in to object through apply(values, error); checks the promises of a form.
template <class T, class Apply> void Exercise(const Form<T>& form, T& object, const Values& in, Apply apply) {
    const Values before = form.Load(object);
    FormError error;
    if (!apply(in, error)) {
        FUZZ_CHECK(!error.message.empty());
        FUZZ_CHECK(HasField(form, error.field) || error.field == "PortType");
        FUZZ_CHECK(form.Load(object) == before);
        return;
    }
    const Values shown = form.Load(object);
    FormError again;
    FUZZ_CHECK(apply(shown, again));
    FUZZ_CHECK(form.Load(object) == shown);
}

void Request(const std::string& data) {
    const CConsoleHttp::Limits limits;
    const RequestCheck r = CheckRequest(data, limits);
    if (r.state != RequestState::Complete) return;
    FUZZ_CHECK(r.length <= data.size());
    FUZZ_CHECK(r.length <= limits.head + limits.body + 16 * 1024);
    // The request alone is judged the same.
    const RequestCheck alone = CheckRequest(data.substr(0, r.length), limits);
    FUZZ_CHECK(alone.state == RequestState::Complete && alone.length == r.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (mode % 16 == 15) {
        Request(text);
        return 0;
    }
    // The path's parts and ids as the API reads them.
    for (const std::string& part : SplitPath(text)) {
        FUZZ_CHECK(!part.empty() && part.find('/') == std::string::npos);
        const int id = ParseId(part);
        FUZZ_CHECK(id == -1 || std::to_string(id) == part);
    }
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) return 0;
    (void)StringMember(body, "PortType");
    (void)Confirmed(body);
    const Values in = ToValues(body, {"PortType", "id", "line", "mappings"});
    switch (mode % 16) {
    case 0: {
        CRule rule;
        Exercise(RuleForm(), rule, NewObjectValues(RuleForm(), rule, in), [&](const Values& v, FormError& e) { return RuleForm().Apply(rule, v, e); });
        break;
    }
    case 1: {
        DefaultAnswers d;
        Exercise(DefaultRulesForm(), d, in, [&](const Values& v, FormError& e) { return DefaultRulesForm().Apply(d, v, e); });
        break;
    }
    case 2: {
        SettingsValues s;
        Exercise(SettingsForm(), s, in, [&](const Values& v, FormError& e) { return SettingsForm().Apply(s, v, e); });
        break;
    }
    case 3: {
        DiallingValues d;
        const std::vector<std::string> entries = {"isp", "work"};
        Exercise(DiallingForm(), d, in, [&](const Values& v, FormError& e) { return ApplyDiallingForm(d, v, entries, e); });
        break;
    }
    case 4: {
        DiallerOptions o;
        Exercise(DiallerOptionsForm(), o, in, [&](const Values& v, FormError& e) { return DiallerOptionsForm().Apply(o, v, e); });
        break;
    }
    case 5: {
        CMapping m;
        Exercise(MappingForm(), m, NewObjectValues(MappingForm(), m, in), [&](const Values& v, FormError& e) { return MappingForm().Apply(m, v, e); });
        break;
    }
    default: {
        // A port of each class with a dialog, beside another port that holds number 8080.
        const std::vector<std::string> types = PortFormTypes();
        const std::string& type = types[(mode % 16 - 6) % types.size()];
        std::unique_ptr<CPort> port(type == "CIRCPort" ? CPort::CreateByName(type) : NewPort(type));
        std::unique_ptr<CPort> other(NewPort("CWWWProxyPort"));
        if (!port || !other) return 0;
        other->PortNumber = 8080;
        const std::vector<CPort*> ports = {other.get(), port.get()};
        const Form<CPort>& form = *PortForm(type);
        // A new port's dialog, as the API takes it.
        Exercise(form, *port, NewObjectValues(form, *port, in), [&](const Values& v, FormError& e) { return ApplyPortForm(*port, v, ports, e); });
        break;
    }
    }
    return 0;
}
