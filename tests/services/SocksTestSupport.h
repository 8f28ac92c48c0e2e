#pragma once
// The SOCKS tests' gateway: one SOCKS port on a free port, with optional rules and values.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace tvtest {

// A gateway with one SOCKS4 port, optionally with rules ("RuleType", "Action", "Data"
// compared for equality).
struct SocksGateway {
    TempDir dir;
    unsigned port = FreePort();
    StoreText store;
    std::unique_ptr<RunningApp> app;

    struct Rule {
        int type;
        int action;
        std::string data;
    };
    explicit SocksGateway(int allowUnresolved = 0, std::vector<Rule> rules = {},
                          const std::function<void(StoreText&)>& extra = {}) {
        store.Number("Settings", "NumPorts", 1)
            .Number("Settings", "NumRules", static_cast<uint32_t>(rules.size()))
            .Text("Port0", "PortType", "CSOCKSPort")
            .Number("Port0", "PortNumber", port)
            .Number("Port0", "IsListening", 1)
            .Number("Port0", "AllowUnresolvedConnects", static_cast<uint32_t>(allowUnresolved));
        for (size_t i = 0; i < rules.size(); ++i) {
            const std::string key = "Rule" + std::to_string(i);
            store.Number(key, "RuleType", static_cast<uint32_t>(rules[i].type))
                .Number(key, "Action", static_cast<uint32_t>(rules[i].action))
                .Number(key, "Comparison", 0)
                .Text(key, "Data", rules[i].data);
        }
        if (extra) extra(store);
        store.WriteTo(dir.File("t.reg"));
        app = std::make_unique<RunningApp>(dir.File("t.reg"));
    }
    size_t Sessions() { return app->Manager().SessionCount(); }
};

}  // namespace tvtest
