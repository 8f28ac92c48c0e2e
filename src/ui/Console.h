#pragma once
// CConsole: what the web console does to the running gateway. Every request is dispatched
// here on the main thread, which owns the ports, the rules' edits and the configuration;
// the result is a status and a JSON body. Ids of ports, mappings and rules are handed out
// once per run and never reused, so a stale id is answered 404.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/ConsoleEvents.h"
#include "ui/PageForms.h"

class CTorvaneApp;
class CPort;
class CMapping;
class CRule;

namespace ui {

struct ApiResult {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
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

class CConsole {
public:
    CConsole(CTorvaneApp& app, CConsoleEvents& events);

    // Main thread. path is below /api/ ("ports/3"), body the parsed request (or null).
    ApiResult Dispatch(const std::string& method, const std::string& path, const nlohmann::json& body);

    // A message shown to the administrator while a request ran: it goes with the answer.
    void NoteMessage(const std::string& text, const std::string& title);

    // The Users page's lines; main thread.
    std::vector<std::string> UserLines();
    std::string DiallerStatus();

private:
    CTorvaneApp& m_app;
    CConsoleEvents& m_events;
    CIdMap<CPort> m_portIds;
    CIdMap<CMapping> m_mappingIds;
    CIdMap<CRule> m_ruleIds;
    bool m_bUnsaved = false;
    int m_nCurrentPage = 0;
    bool m_bDispatching = false;
    nlohmann::json m_messages = nlohmann::json::array();

    // Values whose owners are not part of this build yet; they are read from the store
    // at start and written back by "Save". Hook: the DNS server owns dnsEnabled and
    // dnsKicksDialler, the dial-on-demand manager the dialling values, the options and
    // the excluded sites; when they exist, these read and write those objects instead.
    SettingsValues m_dns;
    DiallingValues m_dialling;
    DiallerOptions m_options;
    std::vector<std::string> m_sites;

    void LoadStoreHeldValues();
    void SaveStoreHeldValues();
    bool DialUpAvailable();
    std::vector<std::string> Tabs();
    unsigned UserCount();

    nlohmann::json State();
    nlohmann::json Forms();
    nlohmann::json PortJson(CPort* port);
    nlohmann::json PortsJson();
    nlohmann::json MappingJson(CMapping* mapping);
    nlohmann::json RulesJson();
    nlohmann::json RuleJson(CRule* rule);
    nlohmann::json SettingsJson();
    nlohmann::json DiallingJson();
    nlohmann::json OptionsJson();

    void Changed(const char* what);

    ApiResult Ports(const std::string& method, const std::vector<std::string>& parts, const nlohmann::json& body);
    ApiResult Mappings(CPort* port, const std::string& method, const std::vector<std::string>& parts,
                       const nlohmann::json& body);
    ApiResult Rules(const std::string& method, const std::vector<std::string>& parts, const nlohmann::json& body);
    ApiResult Settings(const std::string& method, const nlohmann::json& body);
    ApiResult Dialling(const std::string& method, const std::vector<std::string>& parts, const nlohmann::json& body);
    ApiResult Tray(const std::string& what, const nlohmann::json& body);
};

}  // namespace ui
