#pragma once
// A running gateway with its console on a free loopback port, and a client that speaks to
// the console's API with the token.

#include <sys/stat.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"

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
        app_ = std::make_unique<RunningApp>(dir_.File("torvane.reg"));
        token_ = ReadFile(dir_.File("console.token"));
        while (!token_.empty() && token_.back() == '\n') token_.pop_back();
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
    std::unique_ptr<RunningApp> app_;
    std::string token_;
};

}  // namespace tvtest
