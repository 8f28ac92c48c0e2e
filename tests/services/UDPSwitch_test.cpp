// UDP mapped links end to end: real datagram clients and targets, a real gateway on loopback.

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "UdpTestSupport.h"
#include "platform/LogTestSupport.h"
#include "services/MapPort.h"
#include "services/UDPSwitch.h"

using namespace tvtest;

namespace {

using Clock = std::chrono::steady_clock;

// Owns one running gateway with a single mapped port on loopback. Members are destroyed in reverse
// order, so app stops before the temporary directory that holds its settings file goes away.
struct UdpLink {
    TempDir dir;
    unsigned port = FreePort();
    StoreText store;
    std::unique_ptr<RunningApp> app;

    // A UDP link to 127.0.0.1:target by default; extra(store) may add mappings or rules.
    explicit UdpLink(unsigned target, int timeout = 180, bool defaultEnabled = true,
                     const std::function<void(StoreText&)>& extra = nullptr, unsigned linkPort = 0) {
        // A nonzero linkPort replaces the free port picked at construction, which lets a test
        // point the link at a port another socket already holds.
        if (linkPort) port = linkPort;
        // Timeout is in seconds, judging by the idle test, where a value of 1 makes an association
        // disappear after about a second.
        store.Number("Settings", "NumPorts", 1)
            .Text("Port0", "PortType", "CMapPort")
            .Number("Port0", "PortNumber", port)
            .Number("Port0", "SocketType", 1)
            .Number("Port0", "IsListening", 1)
            .Text("Port0", "DefaultHost", "127.0.0.1")
            .Number("Port0", "DefaultPort", target)
            .Number("Port0", "DefaultEnabled", defaultEnabled ? 1 : 0)
            .Number("Port0", "Timeout", static_cast<uint32_t>(timeout));
        // extra runs after the port defaults are written, so it can add mapping sections or
        // Settings rules next to them.
        if (extra) extra(store);
        // The settings file must be complete on disk before RunningApp is built from it.
        store.WriteTo(dir.File("t.reg"));
        app = std::make_unique<RunningApp>(dir.File("t.reg"));
        // The switch binds on its own thread, shortly after the gateway has started.
        RunningApp::WaitFor([&] { return UdpPortTaken(port); }, 2000);
    }
    // Reads the per-host user counts and treats a host with no entry as zero, so tests can expect
    // 0 after every association has gone.
    uint32_t Count(const std::string& host = "127.0.0.1") {
        auto counts = app->Manager().UserCounts();
        auto it = counts.find(host);
        return it == counts.end() ? 0 : it->second;
    }
    // Ports() is read on the main thread through OnMain. at(0) throws if there is no port, and
    // dynamic_cast yields null if the first port is not a CMapPort.
    CMapPort* Port() {
        CMapPort* p = nullptr;
        app->OnMain([&] { p = dynamic_cast<CMapPort*>(app->Manager().Ports().at(0)); });
        return p;
    }
};

// Sends data to the link and returns the answer ("" when none came within ms).
std::string Exchange(UdpSocket& client, unsigned linkPort, const std::string& data, unsigned* from = nullptr,
                     int ms = 3000) {
    // A failed send also gives "", so the caller cannot tell it apart from an unanswered datagram.
    if (!client.SendTo(data, linkPort)) return "";
    std::string answer;
    return client.Recv(answer, from, ms) ? answer : "";
}

// Repeats an exchange until it is answered with the same bytes, at most tries times.
bool AnsweredWithin(UdpSocket& client, unsigned linkPort, const std::string& data, int tries = 10) {
    // Each try waits at most 200 ms, so the default of 10 tries gives up after about 2 s. Only an
    // answer byte for byte equal to data counts.
    for (int i = 0; i < tries; ++i)
        if (Exchange(client, linkPort, data, nullptr, 200) == data) return true;
    return false;
}

}  // namespace

// nearWrap is 4096 ticks below the 32-bit wrap. With a 60 step whose unit exceeds that span, the
// expiry lands past zero and Expired must compare across the wrap: 1000 ticks later is not
// expired, the expiry tick itself is not expired, and one tick past it is.
TEST(UDPSwitchUnit, KeysAndExpiry) {
    EXPECT_EQ(CUDPSwitch::AssociationKey("192.168.0.5", 1034), "192.168.0.5:1034");
    // Expiry holds across the wrap of the 32-bit tick count.
    const uint32_t nearWrap = 0xFFFFF000u;
    const uint32_t expiry = CUDPSwitch::ExpiryAfter(nearWrap, 60);
    EXPECT_FALSE(CUDPSwitch::Expired(expiry, nearWrap + 1000));
    EXPECT_TRUE(CUDPSwitch::Expired(expiry, expiry + 1));
    EXPECT_FALSE(CUDPSwitch::Expired(expiry, expiry));
    // A negative timeout adds nothing, so the expiry stays at the start tick.
    EXPECT_EQ(CUDPSwitch::ExpiryAfter(5, -3), 5u);
}

// from checks that the answer comes back from the link's own port rather than from the
// association's socket towards the target.
TEST(UDPSwitch, RelaysBothWaysAndAnswersFromTheLinkPort) {
    UdpEcho echo;
    UdpLink link(echo.Port());
    ASSERT_TRUE(link.app->Started());
    UdpSocket client;
    unsigned from = 0;
    EXPECT_EQ(Exchange(client, link.port, "ping", &from), "ping");
    EXPECT_EQ(from, link.port);
    EXPECT_EQ(Exchange(client, link.port, "pong"), "pong");
    // Both datagrams went through one association with its own socket.
    auto senders = echo.Senders();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0], senders[1]);
    EXPECT_NE(senders[0], client.Port());
    EXPECT_NE(senders[0], link.port);
    EXPECT_EQ(link.Count(), 1u);
}

// Each socket option value is tried in turn, ending on 1. A fresh client per value means a fresh
// association. 512 bytes must pass, and 513 must get no answer within 300 ms.
TEST(UDPSwitch, RelaysUnderEachIOMethod) {
    UdpEcho echo;
    UdpLink link(echo.Port());
    ASSERT_TRUE(link.app->Started());
    for (int method : {0, 2, 1}) {
        SCOPED_TRACE("I/O method " + std::to_string(method));
        link.app->Manager().SetSocketsOption(method);
        UdpSocket client;
        EXPECT_EQ(Exchange(client, link.port, std::string(512, 'm')), std::string(512, 'm'));
        EXPECT_EQ(Exchange(client, link.port, std::string(513, 'm'), nullptr, 300), "");
    }
    // Leaves the manager on option 1 after the loop.
    link.app->Manager().SetSocketsOption(1);
}

TEST(UDPSwitch, TwoClientPortsAreTwoAssociationsAndStoppingReleasesBoth) {
    UdpEcho echo;
    UdpLink link(echo.Port());
    ASSERT_TRUE(link.app->Started());
    UdpSocket a, b;
    EXPECT_EQ(Exchange(a, link.port, "from a"), "from a");
    EXPECT_EQ(Exchange(b, link.port, "from b"), "from b");
    auto senders = echo.Senders();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_NE(senders[0], senders[1]);
    EXPECT_EQ(link.Count(), 2u);

    CMapPort* port = link.Port();
    link.app->OnMain([&] { port->StopListening(); });
    // Stopping the listener must drop every association, and the list text then shows Disabled.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return link.app->Manager().UserCount() == 0; }));
    EXPECT_EQ(Exchange(a, link.port, "after stop", nullptr, 300), "");
    link.app->OnMain([&] { EXPECT_EQ(port->GetListText(), std::to_string(link.port) + "\tUDP Mapping Proxy\tDisabled"); });

    // Started again, the link serves anew.
    link.app->OnMain([&] { port->StartListening(); });
    // AnsweredWithin is used because the restarted switch binds on its own thread and may not be
    // ready at the first try.
    EXPECT_TRUE(AnsweredWithin(a, link.port, "again"));
}

// With a 1 s timeout, the association must vanish no earlier than 950 ms (about 50 ms of slack)
// and no later than 2500 ms after the last exchange.
TEST(UDPSwitch, IdleAssociationGoesBetweenTimeoutAndOneSecondMore) {
    UdpEcho echo;
    UdpLink link(echo.Port(), 1);
    ASSERT_TRUE(link.app->Started());
    UdpSocket client;
    ASSERT_EQ(Exchange(client, link.port, "x"), "x");
    const auto last = Clock::now();
    ASSERT_EQ(link.Count(), 1u);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return link.Count() == 0; }, 4000));
    const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
    EXPECT_GE(gone, 950);
    EXPECT_LE(gone, 2500);
    // The next datagram makes a new association with a new socket towards the target.
    ASSERT_EQ(Exchange(client, link.port, "y"), "y");
    auto senders = echo.Senders();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_NE(senders[0], senders[1]);
    EXPECT_EQ(link.Count(), 1u);
}

// With timeout 0, at most three tries are allowed, then the association must be gone within 2.5 s.
TEST(UDPSwitch, TimeoutZeroRemovesAtTheFirstTick) {
    UdpEcho echo;
    UdpLink link(echo.Port(), 0);
    ASSERT_TRUE(link.app->Started());
    UdpSocket client;
    // A tick between the datagram and its answer removes the association before the answer
    // can be passed on, so the exchange may take a second try.
    ASSERT_TRUE(AnsweredWithin(client, link.port, "x", 3));
    EXPECT_TRUE(RunningApp::WaitFor([&] { return link.Count() == 0; }, 2500));
}

// A plain socket is used as the target instead of an echo, so the test chooses each reply. assoc
// records the association socket's port so the target can answer through it. Replies of 600 and
// 512 bytes check the size limit in the return direction.
TEST(UDPSwitch, DatagramsOver512BytesAreDroppedWholeBothWays) {
    UdpSocket target;
    UdpLink link(target.Port());
    ASSERT_TRUE(link.app->Started());
    UdpSocket client;
    std::string got;
    unsigned assoc = 0;

    ASSERT_TRUE(client.SendTo(std::string(513, 'a'), link.port));
    EXPECT_FALSE(target.Recv(got, nullptr, 300));
    ASSERT_TRUE(client.SendTo(std::string(512, 'b'), link.port));
    ASSERT_TRUE(target.Recv(got, &assoc));
    EXPECT_EQ(got, std::string(512, 'b'));

    ASSERT_TRUE(target.SendTo(std::string(600, 'c'), assoc));
    EXPECT_FALSE(client.Recv(got, nullptr, 300));
    ASSERT_TRUE(target.SendTo(std::string(512, 'd'), assoc));
    ASSERT_TRUE(client.Recv(got));
    EXPECT_EQ(got, std::string(512, 'd'));
}

// One echo is shared by all three cases, so the final check proves that no case passed a datagram
// on. Each case builds its own link and must count no user.
TEST(UDPSwitch, ClientsWithoutTargetOrDeniedAreNotServedNorCounted) {
    UdpEcho echo;
    struct Case {
        const char* name;
        bool defaultEnabled;
        std::function<void(StoreText&)> extra;
    };
    const std::vector<Case> cases = {
        {"no mapping, default disabled", false, nullptr},
        {"mapping for another client", false,
         [&](StoreText& s) {
             s.Number("Port0", "NumMappings", 1)
                 .Text("Port0\\Mapping0", "RequestingHost", "127.0.0.2")
                 .Text("Port0\\Mapping0", "MappedHost", "127.0.0.1")
                 .Number("Port0\\Mapping0", "MappedPort", echo.Port());
         }},
        {"client denied by the rules", true,
         [](StoreText& s) {
             s.Number("Settings", "NumRules", 1)
                 .Number("Rule0", "RuleType", 0)
                 .Number("Rule0", "Action", 1)
                 .Number("Rule0", "Comparison", 0)
                 .Text("Rule0", "Data", "127.0.0.1");
         }},
    };
    for (const auto& c : cases) {
        UdpLink link(echo.Port(), 180, c.defaultEnabled, c.extra);
        ASSERT_TRUE(link.app->Started()) << c.name;
        UdpSocket client;
        EXPECT_EQ(Exchange(client, link.port, "hello", nullptr, 300), "") << c.name;
        EXPECT_EQ(link.app->Manager().UserCount(), 0u) << c.name;
    }
    EXPECT_TRUE(echo.Senders().empty());
}

// The mapping names its host as "localhost", so the mapped target is reached by name while the
// default points at fallback.
TEST(UDPSwitch, MappingForTheClientWinsOverTheDefault) {
    UdpEcho mapped, fallback;
    UdpLink link(fallback.Port(), 180, true, [&](StoreText& s) {
        s.Number("Port0", "NumMappings", 1)
            .Text("Port0\\Mapping0", "RequestingHost", "127.0.0.1")
            .Text("Port0\\Mapping0", "MappedHost", "localhost")
            .Number("Port0\\Mapping0", "MappedPort", mapped.Port());
    });
    ASSERT_TRUE(link.app->Started());
    UdpSocket client;
    EXPECT_EQ(Exchange(client, link.port, "m"), "m");
    EXPECT_EQ(mapped.Senders().size(), 1u);
    EXPECT_TRUE(fallback.Senders().empty());
}

// The first datagram goes to a port nobody holds. Count of 1 afterwards shows the same association
// carried the later exchange once the echo bound that port.
TEST(UDPSwitch, AssociationSurvivesATargetThatWasNotListeningYet) {
    const unsigned targetPort = FreePort();
    UdpLink link(targetPort);
    ASSERT_TRUE(link.app->Started());
    UdpSocket client;
    // Nothing listens: the target's "port unreachable" is queued on the association's socket.
    EXPECT_EQ(Exchange(client, link.port, "early", nullptr, 300), "");
    UdpEcho echo(targetPort);
    EXPECT_TRUE(AnsweredWithin(client, link.port, "late"));
    EXPECT_EQ(link.Count(), 1u);
}

// squatter is bound first, so the switch's bind on the same port fails. The list text still reads
// Enabled even though no switch runs.
TEST(UDPSwitch, SwitchThatCannotBindEndsAndTheLinkStopsCleanly) {
    LogCapture log;
    UdpSocket squatter;  // holds the link's port
    UdpEcho echo;
    UdpLink link(echo.Port(), 180, true, nullptr, squatter.Port());
    ASSERT_TRUE(link.app->Started());
    // The log names the port and the system's reason.
    ASSERT_TRUE(log.WaitFor("port-failed", {{"port", std::to_string(squatter.Port())}}));
    EXPECT_EQ(log.Find("port-failed", {{"port", std::to_string(squatter.Port())}}).at(0)["reason"],
              "Address already in use");
    CMapPort* port = link.Port();
    link.app->OnMain([&] { EXPECT_EQ(port->GetListText(), std::to_string(squatter.Port()) + "\tUDP Mapping Proxy\tEnabled"); });
    // The switch's thread has ended by itself; stopping and restarting must not reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    link.app->OnMain([&] {
        port->StopListening();
        port->StartListening();
        port->StopListening();
    });
    EXPECT_EQ(link.app->Manager().UserCount(), 0u);
}

// Port number 0 is set while stopped. An unchanged live thread count after StartListening shows no
// switch thread was started, and all of it runs inside one OnMain call.
TEST(UDPSwitch, PortZeroRunsNoSwitch) {
    UdpEcho echo;
    UdpLink link(echo.Port());
    ASSERT_TRUE(link.app->Started());
    CMapPort* port = link.Port();
    link.app->OnMain([&] {
        port->StopListening();
        port->PortNumber = 0;
        const int threads = LiveThreadCount();
        port->StartListening();
        EXPECT_EQ(LiveThreadCount(), threads);
        EXPECT_EQ(port->GetListText(), "0\tUDP Mapping Proxy\tEnabled");
        port->StopListening();
    });
}
