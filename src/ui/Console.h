#pragma once
// CConsole: what the web console does to the running gateway. Every request is dispatched
// here on the main thread, which owns the ports, the rules' edits and the configuration;
// the result is a status and a JSON body. Ids of ports, mappings and rules are handed out
// once per run and never reused, so a stale id is answered 404.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/ConsoleEvents.h"
#include "ui/PageForms.h"

class CTorvaneApp;
class CDNSServerState;
class CPort;
class CMapping;
class CRule;

namespace ui {

struct ApiResult {
    ApiResult() = default;
    ApiResult(int s, nlohmann::json b) : status(s), body(std::move(b)) {}

    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    // The rest of the request, run on the HTTP thread once the main thread's part is done:
    // it waits for another thread (the DNS server taking its start message) and touches
    // only what is safe from any thread. Null for most requests.
    std::function<void(ApiResult&)> then;
};

// What the HTTP thread gathers from other threads before the main thread's part: the
// phone book belongs to the dial manager's thread, which the main thread never waits for.
struct Gathered {
    std::vector<std::string> entries;
};

// Objects by id for one run.
template <class T> class CIdMap {
public:
    int Id(T* object) {
        auto it = m_ids.find(object);
        if (it != m_ids.end()) return it->second;
        const int id = m_nNext++;
        m_ids[object] = id;
        m_objects[id] = object;
        return id;
    }
    T* Find(int id) const {
        auto it = m_objects.find(id);
        return it == m_objects.end() ? nullptr : it->second;
    }
    void Forget(T* object) {
        auto it = m_ids.find(object);
        if (it == m_ids.end()) return;
        m_objects.erase(it->second);
        m_ids.erase(it);
    }
    // Forgets every object not in live (deleted elsewhere), so that an address reused by
    // a new object never inherits an old id.
    template <class Range> void Keep(const Range& live) {
        for (auto it = m_ids.begin(); it != m_ids.end();) {
            bool found = false;
            for (T* o : live) found = found || o == it->first;
            if (found) {
                ++it;
            } else {
                m_objects.erase(it->second);
                it = m_ids.erase(it);
            }
        }
    }

private:
    std::map<T*, int> m_ids;
    std::map<int, T*> m_objects;
    int m_nNext = 1;
};

// One request as a page's handler sees it.
struct ApiRequest {
    const std::string& method;
    std::vector<std::string> parts;  // the path below /api/, split at '/'
    const nlohmann::json& body;      // the parsed body, or null
    const Gathered& gathered;
};

// The console's API. Each page's requests are handled in a file of its own
// (ConsoleApiPorts.cpp, ConsoleApiRules.cpp, ConsoleApiSettings.cpp, ConsoleApiDialling.cpp);
// this class routes them and keeps what they share: the ids and the unsaved mark.
class CConsole {
public:
    CConsole(CTorvaneApp& app, std::shared_ptr<CConsoleEvents> events);

    // Main thread, once the gateway has started: reads the page shown last.
    void Begin();

    // Main thread. path is below /api/ ("ports/3"), body the parsed request (or null).
    ApiResult Dispatch(const std::string& method, const std::string& path, const nlohmann::json& body,
                       const Gathered& gathered = {});
    // Whether a request needs the phone book gathered first.
    static bool NeedsEntries(const std::string& path);

    // A message shown to the administrator while a request ran: it goes with the answer.
    void NoteMessage(const std::string& text, const std::string& title);

    // The Users page's lines; main thread.
    std::vector<std::string> UserLines();
    std::string DiallerStatus();
    // {"DNSRunning", "DNSStatus"}: whether the DNS server really serves, as the Settings
    // page shows it. The static form is safe from any thread; the other is the main thread's.
    static nlohmann::json DNSStatus(const CDNSServerState* state, bool haveServer);
    nlohmann::json DNSStatus();

private:
    using Handler = ApiResult (CConsole::*)(const ApiRequest&);
    // The first part of a path and the page's handler for it.
    static const std::vector<std::pair<std::string, Handler>>& Routes();

    CTorvaneApp& m_app;
    // Shared with callbacks that the dial manager runs on its own thread.
    std::shared_ptr<CConsoleEvents> m_pEvents;
    CIdMap<CPort> m_portIds;
    CIdMap<CMapping> m_mappingIds;
    CIdMap<CRule> m_ruleIds;
    bool m_bUnsaved = false;
    int m_nCurrentPage = 0;
    bool m_bDispatching = false;
    nlohmann::json m_messages = nlohmann::json::array();

    bool DialUpAvailable();
    std::vector<std::string> Tabs();
    unsigned UserCount();
    void Changed(const char* what);

    // The sheet (Console.cpp): state, forms, users, the tray menu and the view.
    nlohmann::json State();
    nlohmann::json Forms();
    ApiResult StateApi(const ApiRequest& r);
    ApiResult FormsApi(const ApiRequest& r);
    ApiResult UsersApi(const ApiRequest& r);
    ApiResult Tray(const ApiRequest& r);

    // Proxies page (ConsoleApiPorts.cpp).
    nlohmann::json PortJson(CPort* port);
    nlohmann::json PortsJson();
    nlohmann::json MappingJson(CMapping* mapping);
    ApiResult Ports(const ApiRequest& r);
    ApiResult Mappings(CPort* port, const ApiRequest& r);

    // Rules page (ConsoleApiRules.cpp).
    nlohmann::json RulesJson();
    nlohmann::json RuleJson(CRule* rule);
    ApiResult Rules(const ApiRequest& r);

    // Settings page (ConsoleApiSettings.cpp).
    nlohmann::json SettingsJson();
    ApiResult Settings(const ApiRequest& r);

    // Dialling page and its options dialog (ConsoleApiDialling.cpp).
    nlohmann::json DiallingJson(const std::vector<std::string>& entries);
    nlohmann::json OptionsJson();
    ApiResult Dialling(const ApiRequest& r);
    ApiResult Reset(const nlohmann::json& body);
    ApiResult DialNow();
};

}  // namespace ui
