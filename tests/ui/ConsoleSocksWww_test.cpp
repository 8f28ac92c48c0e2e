// The WWW and SOCKS dialogs' new fields through the console's API: the 422 answers, the
// users list edited by name and password, and a store that keeps hashes only.

#include <gtest/gtest.h>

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
