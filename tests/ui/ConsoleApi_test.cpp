// The console's API over real HTTP on loopback, against a running gateway: access checks,
// ports and rules acting on live objects at once, the store changing only on save, users
// and their events, parse failures (422) and confirmations (409).

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "ConsoleTestSupport.h"

using namespace tvtest;
using nlohmann::json;

namespace {

// True when a connection to the port is accepted.
bool Listening(unsigned port) {
    Client c;
    return c.Connect(port);
}

// An echo through a mapped link: true when the link let the client through.
bool EchoesThrough(unsigned port) {
    // Sends four bytes and needs exactly the same four back within 3000; a refused connection, a
    // close or a short reply all give false.
    Client c(port);
    if (!c.Send("ping")) return false;
    return c.RecvExactly(4, 3000) == "ping";
}

}  // namespace

TEST(ConsoleApi, AccessNeedsTokenLoopbackHostAndOwnOrigin) {
    ConsoleGateway gw;
    ASSERT_TRUE(gw.App().Started());
    struct stat st{};
    // The token file must be readable by its owner only.
    ASSERT_EQ(::stat(gw.Dir().File("console.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The token must be 64 characters long.
    EXPECT_EQ(gw.Token().size(), 64u);

    // own is the console's origin, scheme, loopback address and port, which is the one
    // foreign-looking Origin that writes accept.
    const std::string own = "http://127.0.0.1:" + std::to_string(gw.ConsolePort());
    const std::string port = std::to_string(gw.ConsolePort());
    struct Case {
        const char* what;
        std::string method;
        httplib::Headers headers;
        int status;
    };
    // Each case changes one header from a valid call; the Host check includes the port, so a
    // loopback host with another port is refused, and writes are refused when sent as text/plain
    // or from a foreign origin.
    const Case cases[] = {
        {"no token", "GET", {{"Authorization", ""}}, 401},
        {"wrong token", "GET", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
        {"token as basic", "GET", {{"Authorization", "Basic " + gw.Token()}}, 401},
        {"foreign host", "GET", {{"Host", "evil.example:" + port}}, 403},
        {"loopback host, other port", "GET", {{"Host", "127.0.0.1:1"}}, 403},
        {"localhost", "GET", {{"Host", "localhost:" + port}}, 200},
        {"other loopback address", "GET", {{"Host", "127.0.0.2:" + port}}, 200},
        {"write as a form", "PUT", {{"Content-Type", "text/plain"}}, 403},
        {"write from a foreign origin", "PUT", {{"Origin", "http://evil.example"}}, 403},
        {"write from the console's origin", "PUT", {{"Origin", own}}, 200},
        {"write without an origin", "PUT", {}, 200},
    };
    for (const Case& c : cases) {
        // Reads go to /api/state and writes to /api/settings, each write trying to set
        // SocketsOption to "0".
        ApiReply r = c.method == "GET" ? gw.Call("GET", "/api/state", nullptr, c.headers)
                                       : gw.Call("PUT", "/api/settings", json{{"SocketsOption", "0"}}, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    // Refused writes changed nothing: only the two admitted ones set the option, to 0.
    ApiReply settings = gw.Call("GET", "/api/settings");
    EXPECT_EQ(settings.body["SocketsOption"], "0");
    // A refused write asks for a different value, "2", so an unchanged "0" afterwards shows it was
    // not applied.
    ApiReply refused = gw.Call("PUT", "/api/settings", json{{"SocketsOption", "2"}}, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(gw.Call("GET", "/api/settings").body["SocketsOption"], "0");

    // The page itself needs no token but the right host; every answer carries the headers.
    httplib::Client cli("127.0.0.1", static_cast<int>(gw.ConsolePort()));
    auto page = cli.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Torvane 1.3</title>"), std::string::npos);
    const httplib::Headers api = gw.Call("GET", "/api/state").headers;
    // The cast gives both pointers one type, so a single list covers the page's headers and an API
    // answer's headers.
    for (const httplib::Headers* h : {static_cast<const httplib::Headers*>(&page->headers), &api}) {
        EXPECT_EQ(h->find("Cache-Control")->second, "no-store");
        EXPECT_EQ(h->find("X-Content-Type-Options")->second, "nosniff");
        EXPECT_NE(h->find("Content-Security-Policy")->second.find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(h->count("Access-Control-Allow-Origin"), 0u);
        EXPECT_EQ(h->count("Set-Cookie"), 0u);
    }
    // Only 127.0.0.1 is bound.
    Client other;
    EXPECT_FALSE(other.Connect(gw.ConsolePort(), nullptr, "127.0.0.2"));
}

TEST(ConsoleApi, ConsoleUrlCommandPrintsTheAddressWithTheToken) {
    ConsoleGateway gw;
    const char* bin = std::getenv("TORVANE_BIN");
    if (!bin) GTEST_SKIP() << "TORVANE_BIN not set";
    const std::string cmd = std::string(bin) + " --console-url --store " + gw.Dir().File("torvane.reg");
    // Runs the gateway's --console-url against the running gateway's store and reads the first
    // line it prints.
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[256] = {};
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    // The token goes after the "#" of the address, with the port the running console uses.
    EXPECT_EQ(out, "http://127.0.0.1:" + std::to_string(gw.ConsolePort()) + "/#token=" + gw.Token() + "\n");
}

TEST(ConsoleApi, PortsChangeAtOnceAndReachTheStoreOnSave) {
    ConsoleGateway gw;
    const unsigned www = FreePort();
    const unsigned before = static_cast<unsigned>(gw.Call("GET", "/api/ports").body["ports"].size());

    // A bad number is refused with 422, naming the field and the message the port's dialog would
    // show.
    ApiReply bad = gw.Call("POST", "/api/ports", {{"PortType", "CWWWProxyPort"}, {"PortNumber", "12ab"}});
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body, json({{"field", "PortNumber"}, {"message", "Please enter a positive integer."}}));
    // A field left out is checked as a new port's dialog shows it: no port numbered 0.
    ApiReply bare = gw.Call("POST", "/api/ports", {{"PortType", "CWWWProxyPort"}});
    EXPECT_EQ(bare.status, 422);
    EXPECT_EQ(bare.body["field"], "PortNumber");
    // Neither refused request may have added a port.
    EXPECT_EQ(gw.Call("GET", "/api/ports").body["ports"].size(), before);

    ApiReply made = gw.Call("POST", "/api/ports", {{"PortType", "CWWWProxyPort"}, {"PortNumber", std::to_string(www)},
                                                   {"IsListening", "1"}, {"KillOnTimeout", "1"}, {"Timeout", "60"}});
    ASSERT_EQ(made.status, 201) << made.body.dump();
    // A port's line is its number, its type's label and its state, separated by tabs.
    EXPECT_EQ(made.body["line"], std::to_string(www) + "\tWWW Proxy\tEnabled");
    EXPECT_TRUE(Listening(www));
    EXPECT_EQ(gw.Call("GET", "/api/state").body["unsaved"], true);
    // The new port listens at once, but the store file changes only after the save.
    EXPECT_EQ(gw.StoreFile().find("CWWWProxyPort"), std::string::npos);
    ASSERT_EQ(gw.Call("POST", "/api/save").status, 200);
    EXPECT_NE(gw.StoreFile().find("CWWWProxyPort"), std::string::npos);
    EXPECT_EQ(gw.Call("GET", "/api/state").body["unsaved"], false);

    const std::string path = "/api/ports/" + std::to_string(made.body["id"].get<int>());
    // A second port on the same number is refused, naming the first.
    ApiReply dup = gw.Call("POST", "/api/ports", {{"PortType", "CSOCKSPort"}, {"PortNumber", std::to_string(www)}});
    EXPECT_EQ(dup.status, 422);
    EXPECT_EQ(dup.body["message"], "Port " + std::to_string(www) + " is already used by the WWW Proxy.");

    // An edit restarts the port on its new number; a bad field changes nothing.
    const unsigned moved = FreePort();
    // One bad field rejects the whole edit, so the port keeps listening on its old number.
    EXPECT_EQ(gw.Call("PUT", path, {{"PortNumber", std::to_string(moved)}, {"Timeout", "2147484"}}).status, 422);
    EXPECT_TRUE(Listening(www));
    ApiReply edited = gw.Call("PUT", path, {{"PortNumber", std::to_string(moved)}});
    ASSERT_EQ(edited.status, 200);
    // An edit changes only the fields it sends; Timeout keeps the 60 given when the port was made.
    EXPECT_EQ(edited.body["Timeout"], "60");
    EXPECT_TRUE(Listening(moved));
    EXPECT_FALSE(Listening(www));
    // Clearing IsListening stops the listener and the line reads Disabled.
    edited = gw.Call("PUT", path, {{"IsListening", "0"}});
    EXPECT_EQ(edited.body["line"], std::to_string(moved) + "\tWWW Proxy\tDisabled");
    EXPECT_FALSE(Listening(moved));

    // A new port with "Enable" cleared is added but not started.
    const unsigned quiet = FreePort();
    ApiReply off = gw.Call("POST", "/api/ports", {{"PortType", "CTelnetPort"}, {"PortNumber", std::to_string(quiet)},
                                                  {"IsListening", "0"}});
    ASSERT_EQ(off.status, 201);
    EXPECT_EQ(off.body["line"], std::to_string(quiet) + "\tTelnet Proxy\tDisabled");
    EXPECT_FALSE(Listening(quiet));

    // A port that cannot listen says so, naming its number and the reason, and reads "Failed".
    Server holder(Server::Echo);
    ApiReply busy = gw.Call("POST", "/api/ports", {{"PortType", "CFTPPort"}, {"PortNumber", std::to_string(holder.Port())}});
    ASSERT_EQ(busy.status, 201);
    EXPECT_EQ(busy.body["line"], std::to_string(holder.Port()) + "\tFTP Proxy\tFailed");
    EXPECT_EQ(busy.body["messages"][0]["text"], "Could not start socket listening on port " + std::to_string(holder.Port()) +
                                                    " (CFTPPort): Address already in use");

    EXPECT_EQ(gw.Call("DELETE", path).status, 200);
    EXPECT_EQ(gw.Call("GET", path).status, 404);
    EXPECT_EQ(gw.Call("PUT", path, {{"Timeout", "5"}}).status, 404);
    // A port of this type with no number is refused.
    EXPECT_EQ(gw.Call("POST", "/api/ports", {{"PortType", "CIRCPort"}}).status, 422);
}

TEST(ConsoleApi, PortsAreListedByNumber) {
    ConsoleGateway gw;
    // Added in the order 80, 1080, 23 and listed as 23, 80, 1080: ordered by value, where text
    // order would put 1080 before 23.
    for (const char* n : {"80", "1080", "23"}) {
        // Stopped, so that the numbers need not be free.
        ASSERT_EQ(gw.Call("POST", "/api/ports", {{"PortType", "CWWWProxyPort"}, {"PortNumber", n}, {"IsListening", "0"}}).status, 201);
    }
    std::vector<std::string> lines;
    const ApiReply list = gw.Call("GET", "/api/ports");
    for (auto& p : list.body["ports"]) lines.push_back(p["line"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"23\tWWW Proxy\tDisabled", "80\tWWW Proxy\tDisabled", "1080\tWWW Proxy\tDisabled"}));
}

TEST(ConsoleApi, RulesDecideForNewClientsAtOnce) {
    // The echo server is what a client of the mapped link reaches when a rule lets it through.
    Server echo(Server::Echo);
    ConsoleGateway gw;
    const unsigned link = FreePort();
    ApiReply made = gw.Call("POST", "/api/ports", {{"PortType", "CMapPort"}, {"PortNumber", std::to_string(link)},
                                                   {"DefaultHost", "127.0.0.1"}, {"DefaultPort", std::to_string(echo.Port())},
                                                   {"DefaultEnabled", "1"}});
    ASSERT_EQ(made.status, 201) << made.body.dump();
    ASSERT_TRUE(EchoesThrough(link));

    // A rule without data is refused, whether its data is blank or left out.
    for (const json& body : {json{{"Action", "1"}, {"Data", " "}}, json{{"Action", "1"}}}) {
        ApiReply empty = gw.Call("POST", "/api/rules", body);
        EXPECT_EQ(empty.status, 422);
        EXPECT_EQ(empty.body["field"], "Data");
    }
    EXPECT_TRUE(gw.Call("GET", "/api/rules").body["rules"].empty());
    // Action 1 denies and Comparison 0 compares for equality, as the expected line shows; this
    // rule matches every client of this test.
    ApiReply deny = gw.Call("POST", "/api/rules", {{"Action", "1"}, {"RuleType", "0"}, {"Comparison", "0"}, {"Data", "127.0.0.1"}});
    ASSERT_EQ(deny.status, 201);
    EXPECT_EQ(deny.body["line"], "Deny connections from host = 127.0.0.1");
    {
        // A new client is closed by the gateway as soon as the deny rule is in place, without
        // restarting the link.
        Client c(link);
        EXPECT_TRUE(c.ClosedWithin(3000));
    }
    ApiReply allow = gw.Call("POST", "/api/rules", {{"Action", "0"}, {"RuleType", "0"}, {"Comparison", "1"}, {"Data", "127.0."}});
    ASSERT_EQ(allow.status, 201);
    EXPECT_FALSE(EchoesThrough(link));  // the deny rule is checked first
    const std::string allowPath = "/api/rules/" + std::to_string(allow.body["id"].get<int>());
    ApiReply moved = gw.Call("POST", allowPath + "/move", {{"direction", "up"}});
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body["rules"][0]["line"], "Allow connections from host containing 127.0.");
    EXPECT_TRUE(EchoesThrough(link));
    EXPECT_EQ(gw.Call("POST", allowPath + "/move", {{"direction", "sideways"}}).status, 422);
    // Moving it down again puts the deny rule first once more.
    gw.Call("POST", allowPath + "/move", {{"direction", "down"}});
    EXPECT_FALSE(EchoesThrough(link));

    // Comparison 3 is refused.
    EXPECT_EQ(gw.Call("PUT", allowPath, {{"Comparison", "3"}}).status, 422);
    EXPECT_EQ(gw.Call("DELETE", "/api/rules/" + std::to_string(deny.body["id"].get<int>())).status, 200);
    EXPECT_TRUE(EchoesThrough(link));
    EXPECT_EQ(gw.Call("GET", "/api/rules").body["rules"].size(), 1u);

    // A mapping of the link sends its client elsewhere; its address must be dotted.
    const std::string maps = "/api/ports/" + std::to_string(made.body["id"].get<int>()) + "/mappings";
    // The requesting host "localhost" is not a dotted address, so the mapping is refused.
    EXPECT_EQ(gw.Call("POST", maps, {{"RequestingHost", "localhost"}, {"MappedHost", "x"}, {"MappedPort", "1"}}).status, 422);
    ApiReply m = gw.Call("POST", maps, {{"RequestingHost", "127.0.0.1"}, {"MappedHost", "127.0.0.1"}, {"MappedPort", "1"}});
    ASSERT_EQ(m.status, 201);
    EXPECT_EQ(m.body["line"], "Host 127.0.0.1 mapped to host 127.0.0.1 on port 1");
    EXPECT_FALSE(EchoesThrough(link));
    EXPECT_EQ(gw.Call("DELETE", maps + "/" + std::to_string(m.body["id"].get<int>())).status, 200);
    EXPECT_TRUE(EchoesThrough(link));

    // DefaultURLs "2" rejects the whole request, so DefaultConnIn is not set to "1" either.
    ApiReply defaults = gw.Call("PUT", "/api/rules/defaults", {{"DefaultConnIn", "1"}, {"DefaultURLs", "2"}});
    EXPECT_EQ(defaults.status, 422);
    EXPECT_EQ(gw.Call("GET", "/api/rules/defaults").body["DefaultConnIn"], "0");
}

TEST(ConsoleApi, UsersAndTheirEventsFollowConnections) {
    Server echo(Server::Echo);
    ConsoleGateway gw;
    const unsigned link = FreePort();
    ASSERT_EQ(gw.Call("POST", "/api/ports", {{"PortType", "CMapPort"}, {"PortNumber", std::to_string(link)},
                                             {"DefaultHost", "127.0.0.1"}, {"DefaultPort", std::to_string(echo.Port())}}).status, 201);

    // An event stream collects what it hears until told to stop.
    std::mutex lock;
    std::string heard;
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        httplib::Client cli("127.0.0.1", static_cast<int>(gw.ConsolePort()));
        cli.set_read_timeout(10, 0);
        cli.Get("/api/events", {{"Authorization", "Bearer " + gw.Token()}}, [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> g(lock);
            heard.append(data, n);
            // Returning false from the receiver ends the request, so the stream stops at the first
            // data heard after stop is set.
            return !stop.load();
        });
    });
    // Waits until the given text has appeared anywhere in what the stream has heard so far.
    auto heardText = [&](const std::string& text) {
        return RunningApp::WaitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return heard.find(text) != std::string::npos;
        });
    };

    // A stream opens with the current user list, empty before any client connects.
    ASSERT_TRUE(heardText("data: {\"users\":[]}"));
    {
        Client a(link), b(link), c(link, "127.0.0.2");
        ASSERT_TRUE(a.Send("x") && a.RecvExactly(1) == "x");
        ASSERT_TRUE(b.Send("y") && b.RecvExactly(1) == "y");
        ASSERT_TRUE(c.Send("z") && c.RecvExactly(1) == "z");
        EXPECT_EQ(gw.Call("GET", "/api/users").body,
                  json({{"users", {"User on 127.0.0.1 has 2 open sessions", "User on 127.0.0.2 has 1 open session"}}}));
        EXPECT_TRUE(heardText("\"User on 127.0.0.1 has 2 open sessions\",\"User on 127.0.0.2 has 1 open session\"]}"));

        // Closing the program or resetting the link asks first while users have sessions.
        ApiReply exit = gw.Call("POST", "/api/exit", json::object());
        EXPECT_EQ(exit.status, 409);
        EXPECT_EQ(exit.body, json({{"title", "Torvane"},
                                   {"text", "There are 2 users with active sessions.\nClosing Torvane will destroy all sessions."}}));
        ApiReply reset = gw.Call("POST", "/api/reset", json::object());
        EXPECT_EQ(reset.status, 409);
        EXPECT_EQ(reset.body["text"], "There are users with active sessions.\nReseting Dialler will destroy all sessions.");
        EXPECT_TRUE(gw.App().Started());
    }
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.Call("GET", "/api/users").body["users"].empty(); }));
    // The empty list is heard again after the busy one.
    EXPECT_TRUE(RunningApp::WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        // The last empty list must come after the first busy one, so an empty list heard only at
        // the start does not count.
        return heard.rfind("data: {\"users\":[]}") > heard.find("has 2 open sessions");
    }));

    // Changes made by one page reach every stream.
    gw.Call("POST", "/api/rules", {{"Data", "example.com"}});
    EXPECT_TRUE(heardText("event: rules"));
    stop = true;
    // A second change sends data to the stream, so the receiver runs once more, sees stop and ends
    // the request; without it join would wait for the read timeout.
    gw.Call("POST", "/api/rules", {{"Data", "wake the stream"}});
    stream.join();

    // With no users left, reset goes ahead and is answered with 202.
    EXPECT_EQ(gw.Call("POST", "/api/reset", json::object()).status, 202);
    // Without users the exit is still asked, and goes once confirmed.
    ApiReply ask = gw.Call("POST", "/api/exit", json::object());
    EXPECT_EQ(ask.status, 409);
    EXPECT_EQ(ask.body["text"], "Close Torvane?\nIts services stop and this console closes.");
    EXPECT_TRUE(gw.App().Started());
    // Only an exit sent with confirmed true is carried out, after which the gateway stops.
    EXPECT_EQ(gw.Call("POST", "/api/exit", {{"confirmed", true}}).status, 200);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return !gw.App().Started(); }));
}

TEST(ConsoleApi, SettingsAndThePageStayUntilSaved) {
    ConsoleGateway gw;
    ApiReply s = gw.Call("GET", "/api/settings");
    ASSERT_EQ(s.status, 200);
    // A new gateway starts with SocketsOption "1".
    EXPECT_EQ(s.body["SocketsOption"], "1");
    // SocketsOption "3" rejects the whole request, so DNSEnabled keeps "0".
    EXPECT_EQ(gw.Call("PUT", "/api/settings", {{"SocketsOption", "3"}, {"DNSEnabled", "1"}}).status, 422);
    EXPECT_EQ(gw.Call("GET", "/api/settings").body["DNSEnabled"], "0");
    ASSERT_EQ(gw.Call("PUT", "/api/settings", {{"SocketsOption", "2"}, {"DNSKicksDialler", "1"}}).status, 200);
    int32_t option = -1;
    // The value is read from the live manager on the main thread, to show the change took effect
    // before any save.
    gw.App().OnMain([&] { option = gw.App().Manager().SocketsOption(); });
    EXPECT_EQ(option, 2);
    // The setting has reached the running gateway but not the store file.
    EXPECT_EQ(gw.StoreFile().find("\"SocketsOption\"=dword:00000002"), std::string::npos);
    ASSERT_EQ(gw.Call("POST", "/api/save").status, 200);
    EXPECT_NE(gw.StoreFile().find("\"SocketsOption\"=dword:00000002"), std::string::npos);
    EXPECT_NE(gw.StoreFile().find("\"DNSKicksDialler\"=dword:00000001"), std::string::npos);

    // The current page is written as soon as the view says so.
    ASSERT_EQ(gw.Call("PUT", "/api/current-page", {{"page", 2}}).status, 200);
    EXPECT_NE(gw.StoreFile().find("\"CurrentPage\"=dword:00000002"), std::string::npos);
    // Page 4 is refused though there are four tabs, so pages are counted from 0.
    EXPECT_EQ(gw.Call("PUT", "/api/current-page", {{"page", 4}}).status, 422);  // no dial-up: four tabs
    EXPECT_EQ(gw.Call("GET", "/api/state").body["tabs"], json({"Proxies", "Rules", "Users", "Settings"}));

    EXPECT_EQ(gw.Call("PUT", "/api/dialling", {{"Retries", "0"}}).body["field"], "Retries");
    // The username is echoed back but the password is returned empty.
    ApiReply opts = gw.Call("PUT", "/api/dialling/options", {{"Username", "me"}, {"Password", "secret"}});
    EXPECT_EQ(opts.body["Username"], "me");
    EXPECT_EQ(opts.body["Password"], "");
    EXPECT_EQ(gw.Call("GET", "/api/nothing").status, 404);
    // A known path asked with a method it does not take is answered with 405, not 404.
    EXPECT_EQ(gw.Call("POST", "/api/state").status, 405);
}
