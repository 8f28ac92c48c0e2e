#pragma once
// A running gateway with its console on a free loopback port, and a client that speaks to
// the console's API with the token.

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "ui/ConsoleServer.h"

namespace tvtest {

struct ApiReply {
    int status = 0;
    nlohmann::json body;
    httplib::Headers headers;
};

class ConsoleGateway {
public:
    explicit ConsoleGateway(tvtest::StoreText store = {}) : m_nConsolePort(FreePort()) {
        store.Number("Settings", "ConsolePort", m_nConsolePort).WriteTo(m_dir.File("torvane.reg"));
        // Put together as main does.
        m_pApp = std::make_unique<RunningApp>(m_dir.File("torvane.reg"), [this](CTorvaneApp& app) {
            m_pConsole = std::make_unique<ui::CConsoleServer>(app);
            app.SetHooks({[this] { m_pConsole->Start(); }, [this] { m_pConsole->Stop(); },
                          [this] { m_pConsole->NotifyUsersChanged(); }});
        });
        m_strToken = ReadFile(m_dir.File("console.token"));
        while (!m_strToken.empty() && m_strToken.back() == '\n') m_strToken.pop_back();
    }
    ~ConsoleGateway() {
        // The application stops first (its shutdown stops the console), then the console's
        // threads are joined, as main destroys them.
        m_pApp->Stop();
        m_pConsole.reset();
    }
    RunningApp& App() { return *m_pApp; }
    const TempDir& Dir() const { return m_dir; }
    unsigned ConsolePort() const { return m_nConsolePort; }
    const std::string& Token() const { return m_strToken; }
    std::string StoreFile() const { return ReadFile(m_dir.File("torvane.reg")); }

    // A request with the token and JSON; extra headers replace the defaults.
    ApiReply Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                  httplib::Headers extra = {}) {
        httplib::Client cli("127.0.0.1", static_cast<int>(m_nConsolePort));
        cli.set_read_timeout(10, 0);
        httplib::Headers headers = {{"Authorization", "Bearer " + m_strToken}};
        for (auto& [k, v] : extra) {
            headers.erase(k);
            if (!v.empty()) headers.emplace(k, v);
        }
        const std::string text = body.is_null() ? "" : body.dump();
        std::string type = "application/json";
        if (auto it = extra.find("Content-Type"); it != extra.end()) type = it->second;
        httplib::Result r = method == "GET"    ? cli.Get(path, headers)
                            : method == "POST"  ? cli.Post(path, headers, text, type)
                            : method == "PUT"   ? cli.Put(path, headers, text, type)
                                                : cli.Delete(path, headers, text, type);
        ApiReply reply;
        if (!r) return reply;
        reply.status = r->status;
        reply.headers = r->headers;
        reply.body = nlohmann::json::parse(r->body, nullptr, false);
        if (reply.body.is_discarded()) reply.body = r->body;
        return reply;
    }

private:
    TempDir m_dir;
    unsigned m_nConsolePort;
    std::unique_ptr<ui::CConsoleServer> m_pConsole;
    std::unique_ptr<RunningApp> m_pApp;
    std::string m_strToken;
};

// The console's event stream, read on a thread of its own from construction to
// destruction; everything heard is kept as text.
class EventListener {
public:
    explicit EventListener(ConsoleGateway& gw) {
        m_thread = std::thread([this, port = gw.ConsolePort(), token = gw.Token()] {
            httplib::Client cli("127.0.0.1", static_cast<int>(port));
            cli.set_read_timeout(10, 0);
            cli.Get("/api/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, size_t n) {
                std::lock_guard<std::mutex> g(m_lock);
                m_strHeard.append(data, n);
                return !m_bStop.load();
            });
        });
    }
    // The stream sends at least a comment a second, so the thread ends soon after.
    ~EventListener() {
        m_bStop = true;
        m_thread.join();
    }
    // Waits up to ms for text to have been heard.
    bool Heard(const std::string& text, int ms = 5000) {
        return RunningApp::WaitFor([&] { return Text().find(text) != std::string::npos; }, ms);
    }
    size_t Count(const std::string& text) {
        const std::string all = Text();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    std::string Text() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_strHeard;
    }

private:
    std::mutex m_lock;
    std::string m_strHeard;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

}  // namespace tvtest
