#pragma once
// The console's status page and the gateway's figures, served beside the console's API:
//
//   GET    /metrics              the figures in the Prometheus text format
//   GET    /api/status           ports, sessions, traffic, DNS, dialler, recent log lines and
//                                the running sessions, as JSON for the status page
//   DELETE /api/sessions/<id>    ends one running session (409 with the question to ask
//                                unless the body says {"confirmed": true})
//
// The console's request checks (loopback Host, bearer token, JSON writes) run before these
// routes. The ports, the dialler and the DNS server's state are read on the main thread
// (onMain); the figures and the sessions table are safe from the HTTP threads; a session is
// ended on its own strand. Log lines also go out live as "log" events on the console's
// stream.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}
class CTorvaneApp;

namespace ui {

class CConsoleEvents;

using OnMainFn = std::function<bool(const std::function<void()>&)>;

void RegisterStatusRoutes(httplib::Server& server, CTorvaneApp& app, OnMainFn onMain,
                          std::shared_ptr<CConsoleEvents> events);

// What the main thread reads for the status page and the figures.
struct GatewayState {
    struct Port {
        unsigned number = 0;
        std::string type;      // "WWW Proxy"
        std::string service;   // "www"
        std::string state;     // "listening", "failed" or "disabled"
        std::string reason;    // why it failed
    };
    std::vector<Port> ports;
    std::string dialStatus = "Not Installed";
    bool dialConnected = false;
    bool dnsAvailable = false, dnsEnabled = false, dnsRunning = false;
    unsigned dnsPort = 0;
    std::string dnsText;
};
// Main thread only.
GatewayState ReadGatewayState(CTorvaneApp& app);

// The figures in the Prometheus text format (version 0.0.4).
std::string MetricsText(const GatewayState& state);
// The status page's JSON.
nlohmann::json StatusJson(const GatewayState& state);

}  // namespace ui
