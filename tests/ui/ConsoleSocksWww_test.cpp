// The WWW and SOCKS dialogs' new fields through the console's API: the 422 answers, the
// users list edited by name and password, and a store that keeps hashes only.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ConsoleTestSupport.h"

using namespace tvtest;
using json = nlohmann::json;

TEST(ConsoleDialogs, ConnectPortsAndSocksUsersFollowThe422Conventions) {
    ConsoleGateway gw;
    ApiReply bad = gw.Call("POST", "/api/ports",
                           {{"PortType", "CWWWProxyPort"}, {"PortNumber", std::to_string(FreePort())}, {"ConnectPorts", "443;80"}});
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body, json({{"field", "ConnectPorts"},
                              {"message", "Please enter port numbers from 1 to 65535, separated by commas."}}));
    ApiReply www = gw.Call("POST", "/api/ports", {{"PortType", "CWWWProxyPort"}, {"PortNumber", std::to_string(FreePort())},
                                                  {"ConnectPorts", "443, 8443"}});
    ASSERT_EQ(www.status, 201) << www.body.dump();
    EXPECT_EQ(www.body["ConnectPorts"], "443, 8443");

    ApiReply socks = gw.Call("POST", "/api/ports", {{"PortType", "CSOCKSPort"}, {"PortNumber", std::to_string(FreePort())},
                                                    {"SOCKS5Auth", "1"}, {"SOCKSUsers", "alice:first-secret\nbob:pw2"}});
    ASSERT_EQ(socks.status, 201) << socks.body.dump();
    EXPECT_EQ(socks.body["SOCKSUsers"], "alice\nbob");
    EXPECT_EQ(socks.body["SOCKS5Auth"], "1");
    const std::string path = "/api/ports/" + std::to_string(socks.body["id"].get<int>());

    struct Case {
        std::string users;
        std::string message;
    };
    const Case refused[] = {
        {"alice\ncarol", "Please enter a password for the new user carol."},
        {"alice:", "Please enter a password for alice."},
        {"a,b:pw", "Please enter user names of 1 to 255 characters without ':' or ','."},
        {"bob:x\nbob:y", "The user bob is listed twice."},
    };
    for (const auto& c : refused) {
        ApiReply r = gw.Call("PUT", path, {{"SOCKSUsers", c.users}});
        EXPECT_EQ(r.status, 422) << c.users;
        EXPECT_EQ(r.body, json({{"field", "SOCKSUsers"}, {"message", c.message}})) << c.users;
    }
    // Remove bob, keep alice, add carol; then save: hashes only.
    ApiReply edited = gw.Call("PUT", path, {{"SOCKSUsers", "alice\ncarol:third-secret"}});
    ASSERT_EQ(edited.status, 200) << edited.body.dump();
    EXPECT_EQ(edited.body["SOCKSUsers"], "alice\ncarol");
    ASSERT_EQ(gw.Call("POST", "/api/save").status, 200);
    const std::string stored = gw.StoreFile();
    for (const char* secret : {"first-secret", "pw2", "third-secret"}) EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_NE(stored.find("alice:$y$"), std::string::npos);
    EXPECT_NE(stored.find("carol:$y$"), std::string::npos);
    EXPECT_EQ(stored.find("bob:"), std::string::npos);
    EXPECT_NE(stored.find("\"ConnectPorts\"=\"443, 8443\""), std::string::npos);
    // Nothing of a hash goes out through the API.
    EXPECT_EQ(gw.Call("GET", "/api/ports").body.dump().find("$y$"), std::string::npos);
}

// A port edited while clients arrive: the loops never read its values while they change
// (the thread sanitizer build checks that), and clients after the edit get the new values.
TEST(ConsoleDialogs, EditingALivePortWhileClientsArrive) {
    ConsoleGateway gw;
    const unsigned number = FreePort();
    ApiReply www = gw.Call("POST", "/api/ports", {{"PortType", "CWWWProxyPort"}, {"PortNumber", std::to_string(number)},
                                                  {"ConnectPorts", "443"}});
    ASSERT_EQ(www.status, 201) << www.body.dump();
    const std::string path = "/api/ports/" + std::to_string(www.body["id"].get<int>());

    // A tunnel to a port that is never listed: every answer is the 403 page.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread clients([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            Client c;
            if (!c.Connect(number)) continue;   // between the stop and the start of an edit
            if (c.Send("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n") &&
                c.RecvSome(3000).rfind("HTTP/1.", 0) == 0)
                ++answered;
        }
    });
    for (int i = 0; i < 20; ++i) {
        ApiReply r = gw.Call("PUT", path, {{"ConnectPorts", i % 2 ? "443" : "443, 8443"}});
        EXPECT_EQ(r.status, 200) << r.body.dump();
    }
    stop = true;
    clients.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(gw.Call("GET", path).body["ConnectPorts"], "443");
    // The next client meets the values of the last edit.
    auto tunnelAnswer = [&] {
        Client c(number);
        c.Send("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
        return c.RecvSome(3000);
    };
    EXPECT_NE(tunnelAnswer().find("Tunnels to port <B>9</B> are not allowed"), std::string::npos);
    ASSERT_EQ(gw.Call("PUT", path, {{"ConnectPorts", "443, 9"}}).status, 200);
    const std::string page = tunnelAnswer();
    EXPECT_EQ(page.rfind("HTTP/1.", 0), 0u) << page;
    EXPECT_EQ(page.find("are not allowed"), std::string::npos) << page;
}
