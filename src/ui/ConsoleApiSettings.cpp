// The Settings page: the DNS server's switches, the sessions' I/O method and the tray form.
#include "dns/DNSServer.h"
#include "manager/App.h"
#include "manager/SessionManager.h"
#include "platform/MessageBox.h"
#include "platform/Thread.h"
#include "ui/Console.h"
#include "ui/ConsoleApi.h"

using nlohmann::json;

namespace ui {

namespace {
// The Settings page's values, from their owners: the DNS server's shared state, the
// session manager and the application.
SettingsValues CurrentSettings(CTorvaneApp& app) {
    SettingsValues s;
    if (auto state = app.DNSState()) {
        s.dnsEnabled = state->m_bEnabled.load() ? 1 : 0;
        s.dnsKicksDialler = state->m_bKicksDialler.load() ? 1 : 0;
        s.dnsServers = state->Servers();
        s.dnsCacheSize = state->m_nCacheSize.load();
        s.dnsHostsFile = state->HostsFile();
    }
    s.socketsOption = Manager().SocketsOption();
    s.runInSystemTray = app.m_bRunInSystemTray ? 1 : 0;
    return s;
}
}  // namespace

json CConsole::DNSStatus(const CDNSServerState* state, bool haveServer) {
    if (!state || !haveServer) return {{"DNSRunning", false}, {"DNSStatus", "The DNS server is not available."}};
    const bool running = state->m_bRunning.load();
    const std::string port = std::to_string(state->m_nPort.load());
    std::string text;
    if (running) {
        text = "The DNS server is running on port " + port + ".";
        const uint64_t hits = state->CacheHits(), misses = state->CacheMisses();
        const uint64_t rate = hits + misses ? (hits * 100 + (hits + misses) / 2) / (hits + misses) : 0;
        text += state->m_nCacheSize.load() == 0
                    ? " No cache."
                    : " Cache: " + std::to_string(state->CacheEntries()) + " entries, " + std::to_string(rate) +
                          "% of lookups answered from it.";
    } else if (state->m_bEnabled.load()) text = "The DNS server is not running: it could not listen on port " + port + ".";
    else text = "The DNS server is stopped.";
    return {{"DNSRunning", running},
            {"DNSStatus", text},
            {"DNSCacheEntries", state->CacheEntries()},
            {"DNSCacheHits", state->CacheHits()},
            {"DNSCacheMisses", state->CacheMisses()}};
}

json CConsole::DNSStatus() { return DNSStatus(m_app.DNSState().get(), m_app.DNSServerThread() != 0); }

json CConsole::SettingsJson() {
    SettingsValues s = CurrentSettings(m_app);
    json j(SettingsForm().Load(s));
    j.update(DNSStatus());
    return j;
}

ApiResult CConsole::Settings(const ApiRequest& r) {
    if (r.parts.size() != 1) return NotFound();
    if (r.method == "GET") return {200, SettingsJson()};
    if (r.method != "PUT") return BadMethod();
    SettingsValues s = CurrentSettings(m_app);
    FormError error;
    if (!SettingsForm().Apply(s, ToValues(r.body), error)) return Invalid(error);
    m_app.m_bRunInSystemTray = s.runInSystemTray != 0;
    Manager().SetSocketsOption(s.socketsOption);
    const std::shared_ptr<CDNSServerState> state = m_app.DNSState();
    const ThreadId dns = m_app.DNSServerThread();
    if (state) {
        state->m_bEnabled = s.dnsEnabled != 0;
        state->m_bKicksDialler = s.dnsKicksDialler != 0;
        // The cache size and hosts file are taken on the server's next tick; new upstream
        // servers when it starts again.
        if (s.dnsServers != state->Servers() && state->m_bRunning.load() && dns)
            PostThreadMessage(dns, CDNSServer::WM_DNS_STOP, 0, 0);
        state->SetServers(s.dnsServers);
        state->m_nCacheSize = s.dnsCacheSize;
        state->SetHostsFile(s.dnsHostsFile);
    }
    // Started or stopped at every apply, changed or not; the server's first instance does
    // it and passes it on to the others.
    if (dns) PostThreadMessage(dns, s.dnsEnabled ? CDNSServer::WM_DNS_START : CDNSServer::WM_DNS_STOP, 0, 0);
    Changed("settings");
    ApiResult result{200, SettingsJson()};
    if (!dns || !state) return result;
    result.then = [state](ApiResult& answer) {
        // Once the first instance has run this, it has handled the start or stop posted
        // before it and passed it on; once each other instance has run it too, they have
        // all handled theirs, and the running flag tells whether the server really serves.
        for (ThreadId instance : state->Instances()) RunOnThread(instance, [] {});
        answer.body.update(DNSStatus(state.get(), true));
        if (state->m_bEnabled.load() && !state->m_bRunning.load()) {
            const std::string text = answer.body["DNSStatus"].get<std::string>();
            ShowMessageBox(text, kMessageTitle);
            answer.body["messages"].push_back({{"title", kMessageTitle}, {"text", text}});
        }
    };
    return result;
}

}  // namespace ui
