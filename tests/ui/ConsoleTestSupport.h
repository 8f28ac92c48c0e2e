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
    explicit ConsoleGateway(tvtest::StoreText store = {}) : consolePort_(FreePort()) {
        store.Number("Settings", "ConsolePort", consolePort_).WriteTo(dir_.File("torvane.reg"));
        // Put together as main does.
        app_ = std::make_unique<RunningApp>(dir_.File("torvane.reg"), [this](CTorvaneApp& app) {
            console_ = std::make_unique<ui::CConsoleServer>(app);
            app.SetHooks({[this] { console_->Start(); }, [this] { console_->Stop(); },
                          [this] { console_->NotifyUsersChanged(); }});
        });
        token_ = ReadFile(dir_.File("console.token"));
        while (!token_.empty() && token_.back() == '\n') token_.pop_back();
    }
    ~ConsoleGateway() {
        // The application stops first (its shutdown stops the console), then the console's
        // threads are joined, as main destroys them.
        app_->Stop();
        console_.reset();
    }
    RunningApp& App() { return *app_; }
    const TempDir& Dir() const { return dir_; }
    unsigned ConsolePort() const { return consolePort_; }
    const std::string& Token() const { return token_; }
    std::string StoreFile() const { return ReadFile(dir_.File("torvane.reg")); }

    // A request with the token and JSON; extra headers replace the defaults.
    ApiReply Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                  httplib::Headers extra = {}) {
        httplib::Client cli("127.0.0.1", static_cast<int>(consolePort_));
        cli.set_read_timeout(10, 0);
        httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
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
    TempDir dir_;
    unsigned consolePort_;
    std::unique_ptr<ui::CConsoleServer> console_;
    std::unique_ptr<RunningApp> app_;
    std::string token_;
};

// The console's event stream, read on a thread of its own from construction to
// destruction; everything heard is kept as text.
class EventListener {
public:
    explicit EventListener(ConsoleGateway& gw) {
        thread_ = std::thread([this, port = gw.ConsolePort(), token = gw.Token()] {
            httplib::Client cli("127.0.0.1", static_cast<int>(port));
            cli.set_read_timeout(10, 0);
            cli.Get("/api/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, size_t n) {
                std::lock_guard<std::mutex> g(lock_);
                heard_.append(data, n);
                return !stop_.load();
            });
        });
    }
    // The stream sends at least a comment a second, so the thread ends soon after.
    ~EventListener() {
        stop_ = true;
        thread_.join();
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
        std::lock_guard<std::mutex> g(lock_);
        return heard_;
    }

private:
    std::mutex lock_;
    std::string heard_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tvtest
