// The Rules page: the rule list, the rule dialog, the order of the rules and the default
// answers.
#include <algorithm>

#include "manager/SessionManager.h"
#include "rules/Rules.h"
#include "ui/Console.h"
#include "ui/ConsoleApi.h"

using nlohmann::json;

namespace ui {

// Callers run this inside EditRules, because it reads the rule's fields and asks m_ruleIds for its
// id.
json CConsole::RuleJson(CRule* rule) {
    json j = {{"id", m_ruleIds.Id(rule)}, {"line", rule->GetListText()}};
    for (auto& [k, v] : RuleForm().Load(*rule)) j[k] = v;
    return j;
}

json CConsole::RulesJson() {
    json list = json::array();
    // The ids are refreshed and the list is read under the rules' lock, so the order shown is the
    // order sessions check.
    Manager().EditRules([&](std::vector<CRule*>& rules) {
        m_ruleIds.Keep(rules);
        for (CRule* r : rules) list.push_back(RuleJson(r));
    });
    return {{"rules", list}};
}

ApiResult CConsole::Rules(const ApiRequest& r) {
    CSessionManager& sm = Manager();
    const std::string& method = r.method;
    FormError error;
    if (r.parts.size() == 1) {
        if (method == "GET") return {200, RulesJson()};
        if (method != "POST") return BadMethod();
        CRule fresh;
        // Fields the body leaves out take a new rule's values, so Check sees every field.
        const Values v = NewObjectValues(RuleForm(), fresh, ToValues(r.body, {"id", "line"}));
        if (!RuleForm().Check(v, error)) return Invalid(error);
        auto* rule = new CRule();
        RuleForm().Commit(*rule, v);
        sm.AddRule(rule);
        json j;
        // Even a freshly added rule is read under the rules' lock, since sessions may already be
        // checking it.
        sm.EditRules([&](std::vector<CRule*>&) { j = RuleJson(rule); });
        Changed("rules");
        return {201, j};
    }
    if (r.parts[1] == "defaults" && r.parts.size() == 2) {
        // Load and Apply work on this copy. SetDefaults runs only after the whole form has passed.
        DefaultAnswers d{sm.DefaultConnIn(), sm.DefaultConnOut(), sm.DefaultURLs()};
        if (method == "GET") return {200, json(DefaultRulesForm().Load(d))};
        if (method != "PUT") return BadMethod();
        if (!DefaultRulesForm().Apply(d, ToValues(r.body), error)) return Invalid(error);
        sm.SetDefaults(d.connIn, d.connOut, d.urls);
        Changed("rules");
        return {200, json(DefaultRulesForm().Load(d))};
    }
    CRule* rule = nullptr;
    // The id lookup runs under the lock, against the list as it is now.
    sm.EditRules([&](std::vector<CRule*>& rules) {
        m_ruleIds.Keep(rules);
        rule = m_ruleIds.Find(ParseId(r.parts[1]));
    });
    if (!rule) return NotFound();
    if (r.parts.size() == 3 && r.parts[2] == "move") {
        if (method != "POST") return BadMethod();
        const std::string dir = StringMember(r.body, "direction");
        if (dir != "up" && dir != "down") return Invalid({"direction", kNotChoice});
        // For example, with rules A, B, C, "up" on B gives B, A, C. Moving the first rule up or
        // the last rule down leaves the list as it was, but the whole list is still returned so
        // the page redraws its order.
        sm.EditRules([&](std::vector<CRule*>& rules) {
            auto it = std::find(rules.begin(), rules.end(), rule);
            if (dir == "up" && it != rules.begin()) std::iter_swap(it, it - 1);
            if (dir == "down" && it + 1 != rules.end()) std::iter_swap(it, it + 1);
        });
        Changed("rules");
        return {200, RulesJson()};
    }
    if (r.parts.size() != 2) return NotFound();
    if (method == "GET") {
        json j;
        sm.EditRules([&](std::vector<CRule*>&) { j = RuleJson(rule); });
        return {200, j};
    }
    if (method == "DELETE") {
        m_ruleIds.Forget(rule);
        sm.RemoveRule(rule);
        Changed("rules");
        return {200, json::object()};
    }
    if (method != "PUT") return BadMethod();
    const Values v = ToValues(r.body, {"id", "line"});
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

}  // namespace ui
