#include "ui/ConsoleServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "dialler/RASManager.h"
#include "manager/App.h"
#include "platform/MessageBox.h"
#include "platform/RegStore.h"
#include "platform/Thread.h"
#include "ui/Console.h"
#include "ui/ConsoleAssets.h"
#include "ui/ConsoleHttp.h"
#include "ui/StatusApi.h"

using nlohmann::json;

namespace ui {

namespace {

// Streams hold a worker each for as long as they are open: a few, and the others are
// kept for requests.
constexpr int kMaxStreams = 4;
// Users lines go out at most this often, however fast sessions come and go.
constexpr auto kUsersInterval = std::chrono::milliseconds(100);
// How often the dialler's status line and the DNS server's state are looked at.
constexpr auto kStatusInterval = std::chrono::seconds(1);

std::string Hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Equal without leaving the position of the first difference in the time taken.
bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "localhost", "[::1]" or a 127/8 address, with the console's port.
bool LoopbackHost(const std::string& header, unsigned port) {
    const size_t colon = header.rfind(':');
    if (colon == std::string::npos || header.substr(colon + 1) != std::to_string(port)) return false;
    const std::string host = Lower(header.substr(0, colon));
    if (host == "localhost" || host == "[::1]") return true;
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

void SendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::string StoreDir(const std::string& storePath) {
    std::filesystem::path dir = std::filesystem::path(storePath).parent_path();
    return dir.empty() ? "." : dir.string();
}

}  // namespace

struct CConsoleServer::Impl {
    explicit Impl(CTorvaneApp& a) : app(a), events(std::make_shared<CConsoleEvents>()), console(a, events) {}

    CTorvaneApp& app;
    // Shared with the dial manager's callbacks, which may outlive a request.
    std::shared_ptr<CConsoleEvents> events;
    CConsole console;
    // The routes, and the front that reads requests for them (joined before the routes go).
    CConsoleRoutes server;
    std::unique_ptr<CConsoleHttp> http;
    std::thread::id mainThread;
    unsigned port = 0;
    std::string token;
    bool tokenWritten = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0};

    // Runs fn on the main thread and waits; false when the gateway is stopping.
    bool OnMain(const std::function<void()>& fn) {
        if (stopping.load()) return false;
        bool ran = false;
        RunOnThread(app.GetThreadId(), [&] {
            if (stopping.load()) return;
            fn();
            ran = true;
        });
        return ran;
    }

    bool WriteToken();
    std::vector<std::string> PhoneBook();
    void Routes();
    bool Admit(const httplib::Request& req, httplib::Response& res);
    void Api(const httplib::Request& req, httplib::Response& res);
    void Events(httplib::Response& res);
};

bool CConsoleServer::Impl::WriteToken() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    token = Hex(bytes, sizeof bytes);
    // Written beside the store, readable by its owner only, and replaced in one step.
    const std::string path = TokenPath(app.Store().Path());
    std::string tmpl = path + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    const std::string line = token + "\n";
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

// The checks every request passes before it is routed.
bool CConsoleServer::Impl::Admit(const httplib::Request& req, httplib::Response& res) {
    // A name that resolves to us from a foreign page (DNS rebinding) carries its own Host.
    if (!LoopbackHost(req.get_header_value("Host"), port)) {
        SendJson(res, 403, {{"error", "forbidden host"}});
        return false;
    }
    if (req.path.rfind("/api/", 0) != 0 && req.path != "/metrics") return true;
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0 ||
        !SameSecret(auth.substr(prefix.size()), token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        SendJson(res, 401, {{"error", "a valid token is needed"}});
        return false;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        // Cross-site forms cannot send JSON without a preflight that we never answer.
        const std::string type = Lower(req.get_header_value("Content-Type"));
        if (type.rfind("application/json", 0) != 0) {
            SendJson(res, 403, {{"error", "writes must be JSON"}});
            return false;
        }
        if (req.has_header("Origin")) {
            const std::string origin = Lower(req.get_header_value("Origin"));
            const std::string p = std::to_string(port);
            if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
                SendJson(res, 403, {{"error", "foreign origin"}});
                return false;
            }
        }
    }
    return true;
}

void CConsoleServer::Impl::Api(const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!req.body.empty()) {
        body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
            SendJson(res, 400, {{"error", "the body is not JSON"}});
            return;
        }
    }
    ApiResult result{503, json{{"error", "the gateway is stopping"}}};
    const std::string path = req.path.substr(5);
    Gathered gathered;
    if (CConsole::NeedsEntries(path)) gathered.entries = PhoneBook();
    if (OnMain([&] { result = console.Dispatch(req.method, path, body, gathered); }) && result.then) result.then(result);
    SendJson(res, result.status, result.body);
}

// The phone book's entries, read on the dial manager's thread while this HTTP thread
// waits; the manager is only touched on its own thread, where it is alive.
std::vector<std::string> CConsoleServer::Impl::PhoneBook() {
    CRASManager* d = nullptr;
    ThreadId thread = 0;
    OnMain([&] {
        d = app.Dialler();
        if (d && d->IsInstalled()) thread = d->GetThreadId();
    });
    std::vector<std::string> entries;
    if (thread) RunOnThread(thread, [&] { entries = d->EnumEntries(); });
    return entries;
}

void CConsoleServer::Impl::Events(httplib::Response& res) {
    if (streams.fetch_add(1) >= kMaxStreams) {
        streams.fetch_sub(1);
        SendJson(res, 503, {{"error", "too many event streams"}});
        return;
    }
    struct Stream {
        uint64_t seq = 0;
        uint64_t usersSeen = 0;
        std::chrono::steady_clock::time_point lastUsers{};
        std::chrono::steady_clock::time_point lastStatus{};
        std::string status;
        json dns;
        bool first = true;
    };
    auto st = std::make_shared<Stream>();
    st->seq = events->LastSeq();
    // A new stream starts with the users as they are.
    st->usersSeen = events->UsersMark() - 1;
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](size_t, httplib::DataSink& sink) {
            // A gateway that stops ends the stream properly, so that the page sees its end.
            auto end = [&sink] {
                sink.done();
                return true;
            };
            if (stopping.load() || events->Stopped()) return end();
            std::string out;
            if (st->first) {
                st->first = false;
                out += "retry: 1000\n\n";
            } else {
                // Woken by events, or in time for the next look at the status lines.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    st->lastStatus + kStatusInterval - std::chrono::steady_clock::now());
                const int ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000));
                for (const auto& e : events->Wait(st->seq, st->usersSeen, ms)) {
                    st->seq = e.seq;
                    out += "event: " + e.name + "\ndata: " + e.data + "\n\n";
                }
            }
            const auto now = std::chrono::steady_clock::now();
            const uint64_t mark = events->UsersMark();
            if (mark != st->usersSeen) {
                if (now - st->lastUsers < kUsersInterval) std::this_thread::sleep_for(kUsersInterval - (now - st->lastUsers));
                st->usersSeen = events->UsersMark();
                st->lastUsers = std::chrono::steady_clock::now();
                std::vector<std::string> lines;
                if (!OnMain([&] { lines = console.UserLines(); })) return end();
                out += "event: users\ndata: " + json{{"users", lines}}.dump() + "\n\n";
            }
            // The dialler's status line and the DNS server's state are looked at once a
            // second and sent when they change.
            if (now - st->lastStatus >= kStatusInterval) {
                st->lastStatus = now;
                std::string status;
                json dns;
                if (!OnMain([&] {
                        status = console.DiallerStatus();
                        dns = console.DNSStatus();
                    }))
                    return end();
                if (status != st->status) {
                    st->status = status;
                    out += "event: dialler\ndata: " + json{{"status", status}}.dump() + "\n\n";
                }
                if (dns != st->dns) {
                    st->dns = dns;
                    out += "event: dns\ndata: " + dns.dump() + "\n\n";
                }
            }
            if (out.empty()) out = ": \n\n";
            return sink.write(out.data(), out.size());
        },
        [this](bool) { streams.fetch_sub(1); });
}

void CConsoleServer::Impl::Routes() {
    // Requests reach the routes whole and bounded (CConsoleHttp); this is a second fence.
    server.set_payload_max_length(CConsoleHttp::Limits{}.body);
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { Events(res); });
    RegisterStatusRoutes(server, app, [this](const std::function<void()>& fn) { return OnMain(fn); }, events);
    auto api = [this](const httplib::Request& req, httplib::Response& res) { Api(req, res); };
    server.Get(R"(/api/.*)", api);
    server.Post(R"(/api/.*)", api);
    server.Put(R"(/api/.*)", api);
    server.Delete(R"(/api/.*)", api);
    server.Get(R"(/[^/]*)", [](const httplib::Request& req, httplib::Response& res) {
        const ConsoleAsset* asset = FindConsoleAsset(req.path);
        if (!asset) {
            SendJson(res, 404, {{"error", "not found"}});
            return;
        }
        res.set_content(asset->body, asset->size, asset->type);
    });
}

CConsoleServer::CConsoleServer(CTorvaneApp& app) : m_pImpl(std::make_unique<Impl>(app)) {}

CConsoleServer::~CConsoleServer() {
    Stop();
    m_pImpl->http.reset();
}

bool CConsoleServer::Start() {
    Impl& p = *m_pImpl;
    p.mainThread = std::this_thread::get_id();
    const uint32_t port = p.app.ReadNumber("Settings", "ConsolePort", kDefaultPort);
    if (port == 0 || port > 65535) return false;
    p.port = port;
    p.console.Begin();
    const std::string tokenPath = TokenPath(p.app.Store().Path());
    p.http = std::make_unique<CConsoleHttp>(p.server);
    if (const int error = p.http->Bind("127.0.0.1", port)) {
        // A token left by an earlier run on this store would only make a dead link.
        ::unlink(tokenPath.c_str());
        const char* reason = std::strerror(error);
        if (error == EADDRINUSE)
            std::fprintf(stderr,
                         "torvane: the console is off: port %u on 127.0.0.1 is taken by another program (%s); "
                         "\"ConsolePort\" in \"Settings\" chooses another\n",
                         port, reason);
        else
            std::fprintf(stderr, "torvane: the console is off: cannot listen on 127.0.0.1:%u (%s)\n", port, reason);
        return false;
    }
    if (!p.WriteToken()) {
        std::fprintf(stderr, "torvane: the console is off: cannot write %s\n", tokenPath.c_str());
        return false;
    }
    p.tokenWritten = true;
    p.Routes();
    // Messages to the administrator still go to standard error, and now to the page too.
    SetMessageBoxPresenter([&p](const std::string& text, const std::string& title) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
        if (std::this_thread::get_id() == p.mainThread) p.console.NoteMessage(text, title);
        p.events->Publish("message", json{{"title", title}, {"text", text}}.dump());
    });
    p.http->Start();
    std::fprintf(stderr, "torvane: console at http://127.0.0.1:%u/ (torvane --console-url prints the link to open)\n", port);
    return true;
}

void CConsoleServer::Stop() {
    Impl& p = *m_pImpl;
    if (p.stopping.exchange(true)) return;
    if (p.port) SetMessageBoxPresenter(nullptr);
    p.events->Stop();
    if (p.http) p.http->Stop();
    // The token is good for this run only: --console-url finds none once it has ended.
    if (p.tokenWritten) ::unlink(TokenPath(p.app.Store().Path()).c_str());
}

void CConsoleServer::NotifyUsersChanged() { m_pImpl->events->UsersChanged(); }

unsigned CConsoleServer::Port() const { return m_pImpl->port; }
const std::string& CConsoleServer::Token() const { return m_pImpl->token; }

std::string CConsoleServer::TokenPath(const std::string& storePath) { return StoreDir(storePath) + "/console.token"; }

bool CConsoleServer::ConsoleUrl(const std::string& storePath, std::string& url, std::string& error) {
    uint32_t port = kDefaultPort;
    try {
        CRegTree tree = CRegStore(storePath).Load();
        if (const CRegValue* v = tree.Find("Settings", "ConsolePort")) port = RegValueAsNumber(*v).value_or(kDefaultPort);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (port == 0 || port > 65535) {
        error = "the console is off (\"ConsolePort\" is 0)";
        return false;
    }
    std::ifstream in(TokenPath(storePath));
    std::string token;
    if (!(in >> token) || token.size() != 64) {
        error = "no console token in " + TokenPath(storePath) + ": is torvane running on this store?";
        return false;
    }
    url = "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token;
    return true;
}

}  // namespace ui
