// A target host reaches the rules in one spelling through every service: with the server's
// address denied, no other way of writing it (or a name for it) gets through, and each
// service refuses in its own words. An allowed name still works under a "Deny All" default.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "proxies/ProxyTestSupport.h"

using namespace tvtest;
using namespace std::string_literals;

namespace {

std::string Record(uint8_t type, const std::string& value) {
    const size_t length = value.size() + 1;
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF), static_cast<char>(type)} +
           value;
}

// The ways of writing address that a resolver would take for it, and what else leads there.
std::vector<std::string> Spellings(const std::string& address) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    const uint32_t ip = ntohl(a.s_addr);
    const unsigned b0 = ip >> 24, b1 = (ip >> 16) & 0xFF, b2 = (ip >> 8) & 0xFF, b3 = ip & 0xFF;
    char hex[16], oct[32], pad[32], hexFirst[32];
    std::snprintf(hex, sizeof hex, "0x%08x", ip);
    std::snprintf(oct, sizeof oct, "0%o.%u.%u.%u", b0, b1, b2, b3);
    std::snprintf(pad, sizeof pad, "%04o.%04o.%04o.%04o", b0, b1, b2, b3);
    std::snprintf(hexFirst, sizeof hexFirst, "0x%x.%u.%u.%u", b0, b1, b2, b3);
    std::vector<std::string> out = {
        address,
        std::to_string(b0) + "." + std::to_string(b1) + "." + std::to_string(b2 * 256 + b3),
        std::to_string(b0) + "." + std::to_string((b1 << 16) + (b2 << 8) + b3),
        std::to_string(ip), hex, oct, pad, hexFirst,
        address + ".", address + "..",
        address + "\0x"s,
        address + " x",
        // "This network" reaches the machine itself, whatever the rules say.
        "0.0.0.0", "0", "0.1",
    };
    if (address == "127.0.0.1") {
        out.push_back("127.000.000.001");
        out.push_back("localhost");
        out.push_back("localhost.");
        out.push_back("LocalHost");
    }
    return out;
}

struct Service {
    const char* name;
    const char* type;
    bool ircPort = false;
    // Asks for host:port and returns what the gateway answered up to its close (or 3 s).
    std::function<std::string(unsigned gatewayPort, const std::string& host, unsigned port)> ask;
    // True when answer is the service's refusal.
    std::function<bool(const std::string& answer)> refused;
    std::function<void(ProxyStore&)> store = {};
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<Service> Services() {
    return {
        {"WWW", "CWWWProxyPort", false,
         [](unsigned gw, const std::string& host, unsigned port) {
             Client c(gw);
             c.Send("GET http://" + host + ":" + std::to_string(port) + "/ HTTP/1.0\r\n\r\n");
             return c.RecvAll(3000);
         },
         // A 403 page, or the malformed-request page for a head holding a NUL or a blank.
         [](const std::string& a) { return a.rfind("HTTP/1.0 403 ", 0) == 0 || a.rfind("HTTP/1.0 400 ", 0) == 0; }},
        {"Telnet", "CTelnetPort", false,
         [](unsigned gw, const std::string& host, unsigned port) {
             Client c(gw);
             c.RecvUntil("Torvane>");
             c.Send(host + " " + std::to_string(port) + "\n");
             const std::string echo = c.RecvUntil("\r\n");
             return echo + c.RecvUntil("\r\n", 3000);
         },
         [](const std::string& a) { return Has(a, "You are not authorised to connect to host ") && !Has(a, "connected"); }},
        {"FTP", "CFTPPort", false,
         [](unsigned gw, const std::string& host, unsigned port) {
             Client c(gw);
             c.RecvUntil("\r\n");
             c.Send("USER alice@" + host + ":" + std::to_string(port) + "\r\n");
             return c.RecvAll(3000);
         },
         [](const std::string& a) { return Has(a, "500 You are not authorised to connect to this host\r\n"); }},
        {"POP3", "CPOP3Port", false,
         [](unsigned gw, const std::string& host, unsigned port) {
             Client c(gw);
             c.RecvUntil("\r\n");
             c.Send("USER box#" + host + ":" + std::to_string(port) + "\r\n");
             return c.RecvAll(3000);
         },
         [](const std::string& a) { return Has(a, "-ERR You are not authorised to connect to this host\r\n"); },
         [](ProxyStore& s) { s.Text("Delimiter", "#"); }},
        {"IRC", "CIRCPort", true,
         [](unsigned gw, const std::string& host, unsigned) {
             Client c(gw);
             c.Send("NICK nick@" + host + "\r\n");
             return c.RecvAll(3000);
         },
         [](const std::string& a) { return Has(a, "-ERR You are not authorised to connect to this host\r\n"); }},
        {"RealAudio", "CRealAudioProxyPort", false,
         [](unsigned gw, const std::string& host, unsigned port) {
             Client c(gw);
             const std::string p = {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
             c.Send(Record(2, host) + Record(3, p) + Record(5, "\x01") + Record(0, ""));
             return c.RecvAll(3000);
         },
         [](const std::string& a) { return a.size() > 4 && a[3] == 1 && Has(a, "You are not authorised to connect"); }},
    };
}

// A gateway with one port of the service and rules, and a server where the service would go.
struct RuledGateway {
    TempDir dir;
    std::string address;
    std::unique_ptr<Listener> server;
    std::unique_ptr<ProxyStore> store;
    std::unique_ptr<RunningApp> app;
    RuledGateway(const char* type, bool ircPort, const std::function<void(ProxyStore&, const std::string&)>& rules,
          const std::function<void(ProxyStore&)>& extra = {}) {
        address = ircPort ? LoopbackWithFreePort(6667) : "127.0.0.1";
        server = std::make_unique<Listener>(address.c_str(), ircPort ? 6667 : 0);
        store = std::make_unique<ProxyStore>(type);
        if (extra) extra(*store);
        rules(*store, address);
        app = std::make_unique<RunningApp>(store->Write(dir));
    }
};

}  // namespace

TEST(HostSpellings, NoSpellingOfADeniedAddressGetsThroughAnyService) {
    for (const Service& svc : Services()) {
        SCOPED_TRACE(svc.name);
        RuledGateway s(svc.type, svc.ircPort, [](ProxyStore& st, const std::string& a) { st.Deny(1, a); }, svc.store);
        ASSERT_TRUE(s.app->Started());
        for (const std::string& host : Spellings(s.address)) {
            SCOPED_TRACE(host);
            const std::string answer = svc.ask(s.store->port, host, s.server->Port());
            EXPECT_TRUE(svc.refused(answer)) << answer;
        }
        // Not one connection reached the server.
        EXPECT_LT(s.server->Accept(200), 0);
    }
}

TEST(HostSpellings, MappedLinkToAnotherSpellingOfADeniedAddressIsClosed) {
    for (const std::string& host : {"127.1"s, "0x7f000001"s, "2130706433"s, "localhost"s, "127.0.0.1."s, "0.0.0.0"s}) {
        SCOPED_TRACE(host);
        Listener server;
        ProxyStore store("CMapPort");
        store.Text("DefaultHost", host).Number("DefaultPort", server.Port()).Number("DefaultEnabled", 1);
        store.Deny(1, "127.0.0.1");
        TempDir dir;
        RunningApp app(store.Write(dir));
        ASSERT_TRUE(app.Started());
        Client c(store.port);
        c.Send("hello");
        EXPECT_EQ(c.RecvAll(3000), "");
        EXPECT_TRUE(c.ClosedWithin(0));
        EXPECT_LT(server.Accept(200), 0);
    }
}

TEST(HostSpellings, SocksPutsTheAddressToTheRulesAsWellAsItsName) {
    // 127.0.0.1 has the reverse name "localhost", which no rule names.
    for (int allowUnresolved : {0, 1}) {
        SCOPED_TRACE(allowUnresolved);
        Listener server;
        ProxyStore store("CSOCKSPort");
        store.Number("AllowUnresolvedConnects", static_cast<uint32_t>(allowUnresolved)).Deny(1, "127.0.0.1");
        TempDir dir;
        RunningApp app(store.Write(dir));
        ASSERT_TRUE(app.Started());
        for (const std::string& address : {"\x7f\x00\x00\x01"s, "\x00\x00\x00\x00"s}) {
            Client c(store.port);
            const unsigned p = server.Port();
            c.Send(std::string{4, 1, static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)} + address + "u\0"s);
            EXPECT_EQ(c.RecvExactly(2, 5000), std::string("\x00\x5b", 2));
        }
        EXPECT_LT(server.Accept(200), 0);
    }
}

TEST(HostSpellings, AnAllowedNameStillWorksUnderDenyAll) {
    auto allowLocalhost = [](ProxyStore& st, const std::string&) {
        st.store.Number("Settings", "DefaultConnOut", 1)
            .Number("Rule0", "RuleType", 1)
            .Number("Rule0", "Action", 0)
            .Number("Rule0", "Comparison", 0)
            .Text("Rule0", "Data", "LOCALHOST.")
            .Number("Settings", "NumRules", 1);
        st.rules = 1;
    };
    for (const Service& svc : Services()) {
        if (svc.ircPort) continue;  // the IRC server's address has no name
        SCOPED_TRACE(svc.name);
        RuledGateway s(svc.type, false, allowLocalhost, svc.store);
        ASSERT_TRUE(s.app->Started());
        // The name reaches the server; the bare address falls to the default and is refused.
        std::thread client([&] { svc.ask(s.store->port, "localhost", s.server->Port()); });
        const int fd = s.server->Accept(5000);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        client.join();
        EXPECT_TRUE(svc.refused(svc.ask(s.store->port, "127.0.0.1", s.server->Port())));
    }
    // SOCKS: the reverse name of 127.0.0.1 is allowed, so the request is granted.
    RuledGateway s("CSOCKSPort", false, allowLocalhost);
    ASSERT_TRUE(s.app->Started());
    Client c(s.store->port);
    const unsigned p = s.server->Port();
    c.Send(std::string{4, 1, static_cast<char>(p >> 8), static_cast<char>(p & 0xFF), 127, 0, 0, 1, 'u', 0});
    EXPECT_EQ(c.RecvExactly(2, 5000), std::string("\x00\x5a", 2));
}

TEST(HostSpellings, NoSpellingOfAnAddressReachesAHostDeniedByName) {
    // "Deny connections to host = localhost": every way of writing 127.0.0.1 is refused as
    // the name is, through every service; the names are looked up when the rules load.
    auto denyLocalhost = [](ProxyStore& st, const std::string&) { st.Deny(1, "localhost"); };
    std::vector<std::string> spellings;
    for (const std::string& s : Spellings("127.0.0.1"))
        if (s.find("0.0.0") != 0 && s != "0" && s != "0.1") spellings.push_back(s);
    for (const Service& svc : Services()) {
        if (svc.ircPort) continue;  // the IRC server's address is not 127.0.0.1
        SCOPED_TRACE(svc.name);
        RuledGateway s(svc.type, false, denyLocalhost, svc.store);
        ASSERT_TRUE(s.app->Started());
        for (const std::string& host : spellings) {
            SCOPED_TRACE(host);
            const std::string answer = svc.ask(s.store->port, host, s.server->Port());
            EXPECT_TRUE(svc.refused(answer)) << answer;
        }
        EXPECT_LT(s.server->Accept(200), 0);
    }
    // A mapped link to an address of the denied name, and a SOCKS4 request for it.
    for (const std::string& host : {"127.1"s, "2130706433"s, "127.0.0.1"s}) {
        SCOPED_TRACE(host);
        Listener server;
        ProxyStore store("CMapPort");
        store.Text("DefaultHost", host).Number("DefaultPort", server.Port()).Number("DefaultEnabled", 1);
        store.Deny(1, "localhost");
        TempDir dir;
        RunningApp app(store.Write(dir));
        ASSERT_TRUE(app.Started());
        Client c(store.port);
        c.Send("hello");
        EXPECT_EQ(c.RecvAll(3000), "");
        EXPECT_LT(server.Accept(200), 0);
    }
    RuledGateway socks("CSOCKSPort", false, denyLocalhost);
    ASSERT_TRUE(socks.app->Started());
    Client c(socks.store->port);
    const unsigned p = socks.server->Port();
    c.Send(std::string{4, 1, static_cast<char>(p >> 8), static_cast<char>(p & 0xFF), 127, 0, 0, 1, 'u', 0});
    EXPECT_EQ(c.RecvExactly(2, 5000), std::string("\x00\x5b", 2));
    EXPECT_LT(socks.server->Accept(200), 0);
}
