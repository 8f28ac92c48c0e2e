// Mapped TCP links end to end: real clients, a real gateway on loopback, real servers.

#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"
#include "core/Port.h"
#include "services/MapPort.h"

using namespace tvtest;

namespace {

// A store with one mapped link on a free port.
struct MapLink {
    unsigned port = FreePort();
    StoreText store;
    explicit MapLink(unsigned defaultPort, bool defaultEnabled = true, int kill = 0, int timeout = 180) {
        store.Number("Settings", "NumPorts", 1)
            .Text("Port0", "PortType", "CMapPort")
            .Number("Port0", "PortNumber", port)
            .Number("Port0", "IsListening", 1)
            .Text("Port0", "DefaultHost", "127.0.0.1")
            .Number("Port0", "DefaultPort", defaultPort)
            .Number("Port0", "DefaultEnabled", defaultEnabled ? 1 : 0)
            .Number("Port0", "KillOnTimeout", static_cast<uint32_t>(kill))
            .Number("Port0", "Timeout", static_cast<uint32_t>(timeout));
    }
};

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

TEST(MapPortRelay, EchoesSmallExchange) {
    TempDir dir;
    Server echo(Server::Echo);
    MapLink link(echo.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    Client c(link.port);
    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ(c.RecvExactly(5), "hello");
}
