// Mapped TCP links end to end: real clients, a real gateway on loopback, real servers.

#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"
#include "core/Port.h"
#include "dns/DNSServer.h"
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

}  // namespace

TEST(MapPortRelay, HundredMegabytesBothWaysByteExact) {
    TempDir dir;
    Server echo(Server::Echo);
    MapLink link(echo.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());

    Client c(link.port);
    const size_t total = 100u << 20;
    const std::string block = RandomBytes(1 << 20, 7);
    std::thread writer([&] {
        for (size_t sent = 0; sent < total; sent += block.size()) ASSERT_TRUE(c.Send(block));
    });
    size_t got = 0;
    bool same = true;
    while (got < total) {
        std::string part = c.RecvSome(10000, std::min<size_t>(65536, total - got));
        if (part.empty()) break;
        for (size_t i = 0; i < part.size() && same; ++i)
            same = part[i] == block[(got + i) % block.size()];
        got += part.size();
    }
    writer.join();
    EXPECT_EQ(got, total);
    EXPECT_TRUE(same);
}

TEST(MapPortRelay, PeersThatWriteBeforeTheyReadDoNotHoldEachOtherUp) {
    // The target echoes in large pieces and reads nothing while it writes; the client
    // writes and reads at once. A relay that blocks on its send towards the target while the
    // target blocks on its send back would stall both for good.
    Server lazyEcho([](int fd) {
        std::string piece(16u << 20, '\0');
        for (;;) {
            ssize_t n = ::recv(fd, piece.data(), piece.size(), MSG_WAITALL);
            if (n <= 0) break;
            if (::send(fd, piece.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    });
    TempDir dir;
    MapLink link(lazyEcho.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    Client c(link.port);
    const std::string up = RandomBytes(64u << 20, 11);
    std::thread w([&] { c.Send(up); });
    const std::string back = c.RecvExactly(up.size(), 20000);
    w.join();
    EXPECT_EQ(back.size(), up.size());
    EXPECT_TRUE(back == up);
}

TEST(MapPortRelay, UrgentDataStaysUrgent) {
    TempDir dir;
    std::atomic<int> urgent{-1};
    std::string normal;
    Server target([&](int fd) {
        // Wait for the urgent mark, then read the urgent byte out of band.
        for (int i = 0; i < 300 && urgent < 0; ++i) {
            char c;
            if (::recv(fd, &c, 1, MSG_OOB) == 1) urgent = static_cast<unsigned char>(c);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) normal.assign(buf, static_cast<size_t>(n));
        ::send(fd, "!", 1, MSG_OOB);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    MapLink link(target.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    Client c(link.port);
    ASSERT_TRUE(c.Send("ab"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.Send("U", MSG_OOB));
    ASSERT_TRUE(RunningApp::WaitFor([&] { return urgent >= 0; }));
    EXPECT_EQ(urgent, 'U');
    // And back: the target's urgent byte reaches the client as urgent data.
    char u = 0;
    ASSERT_TRUE(RunningApp::WaitFor([&] { return ::recv(c.Fd(), &u, 1, MSG_OOB | MSG_DONTWAIT) == 1; }));
    EXPECT_EQ(u, '!');
}

TEST(MapPortRelay, TargetCloseDeliversQueuedDataThenClose) {
    TempDir dir;
    const std::string payload = RandomBytes(300000, 3);
    Server target([&](int fd) {
        ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        // closes at once with the data still on its way
    });
    MapLink link(target.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    Client c(link.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it queue
    EXPECT_EQ(c.RecvAll(10000), payload);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; }));
    EXPECT_TRUE(app.Manager().UserCounts().empty());
}

TEST(MapPortRelay, TargetCloseAfterUrgentDataLosesNothingPastTheMark) {
    // A read stops short at an urgent mark; after the target's close that short read must
    // not be taken for the end. The head is longer than one notification's reads, so the
    // mark is still ahead when the close arrives.
    TempDir dir;
    const std::string head = RandomBytes(1u << 20, 5);
    const std::string tail = RandomBytes(70000, 6);
    Server target([&](int fd) {
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        ::send(fd, "U", 1, MSG_OOB | MSG_NOSIGNAL);
        ::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
    });
    MapLink link(target.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    Client c(link.port);
    // The urgent byte goes on out of band; the stream around it arrives whole.
    EXPECT_TRUE(c.RecvAll(10000) == head + tail);
}

TEST(MapPortRelay, TargetChosenByClientAddress) {
    auto tagServer = [](const char* tag) {
        return [tag](int fd) { ::send(fd, tag, 1, MSG_NOSIGNAL); };
    };
    Server a(tagServer("A")), b(tagServer("B")), d(tagServer("D"));
    for (bool defaultOn : {true, false}) {
        TempDir dir;
        MapLink link(d.Port(), defaultOn);
        link.store.Number("Port0", "NumMappings", 3)
            .Text("Port0\\Mapping0", "RequestingHost", "127.0.0.2")
            .Text("Port0\\Mapping0", "MappedHost", "127.0.0.1")
            .Number("Port0\\Mapping0", "MappedPort", a.Port())
            .Text("Port0\\Mapping1", "RequestingHost", "127.0.0.3")
            .Text("Port0\\Mapping1", "MappedHost", "localhost")
            .Number("Port0\\Mapping1", "MappedPort", b.Port())
            // a later mapping for the same client never wins
            .Text("Port0\\Mapping2", "RequestingHost", "127.0.0.2")
            .Text("Port0\\Mapping2", "MappedHost", "127.0.0.1")
            .Number("Port0\\Mapping2", "MappedPort", b.Port());
        link.store.WriteTo(dir.File("t.reg"));
        RunningApp app(dir.File("t.reg"));
        ASSERT_TRUE(app.Started());
        Client c2(link.port, "127.0.0.2"), c3(link.port, "127.0.0.3"), c4(link.port, "127.0.0.4");
        EXPECT_EQ(c2.RecvExactly(1), "A");
        EXPECT_EQ(c3.RecvExactly(1), "B");
        if (defaultOn) {
            EXPECT_EQ(c4.RecvExactly(1), "D");
        } else {
            EXPECT_TRUE(c4.ClosedWithin(2000));
        }
    }
}

TEST(MapPortRelay, RulesOnClientAndTarget) {
    TempDir dir;
    Server target([](int fd) { ::send(fd, "T", 1, MSG_NOSIGNAL); });
    MapLink link(target.Port());
    link.store.Number("Settings", "NumRules", 2)
        .Number("Rule0", "RuleType", 0).Number("Rule0", "Action", 1).Number("Rule0", "Comparison", 0)
        .Text("Rule0", "Data", "127.0.0.3")
        .Number("Rule1", "RuleType", 1).Number("Rule1", "Action", 1).Number("Rule1", "Comparison", 2)
        .Text("Rule1", "Data", "localhost");
    link.store.Number("Port0", "NumMappings", 1)
        .Text("Port0\\Mapping0", "RequestingHost", "127.0.0.4")
        .Text("Port0\\Mapping0", "MappedHost", "LocalHost")
        .Number("Port0\\Mapping0", "MappedPort", target.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());

    Client denied(link.port, "127.0.0.3");
    EXPECT_TRUE(denied.ClosedWithin(2000));
    EXPECT_EQ(denied.RecvSome(100), "");
    // The target rule ("is subdomain of", any case) ends the session after it registered.
    Client toDenied(link.port, "127.0.0.4");
    EXPECT_TRUE(toDenied.ClosedWithin(2000));
    EXPECT_EQ(target.Accepted(), 0);
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().UserCounts().empty(); }));
    Client allowed(link.port, "127.0.0.2");
    EXPECT_EQ(allowed.RecvExactly(1), "T");
}

TEST(MapPortRelay, IdleSessionsEndAfterTimeoutOnlyWhenAsked) {
    Server hold([](int fd) {
        char c;
        ::recv(fd, &c, 1, 0);  // silent until the gateway closes
    });
    for (int kill : {1, 0}) {
        TempDir dir;
        MapLink link(hold.Port(), true, kill, 2);
        link.store.WriteTo(dir.File("t.reg"));
        RunningApp app(dir.File("t.reg"));
        ASSERT_TRUE(app.Started());
        Client c(link.port);
        ASSERT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 1; }));
        const auto start = std::chrono::steady_clock::now();
        const bool closed = c.ClosedWithin(4500);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (kill) {
            EXPECT_TRUE(closed);
            EXPECT_GE(ms, 1800);  // Timeout 2 s, less the time to see the session registered
            EXPECT_LE(ms, 3500);
        } else {
            EXPECT_FALSE(closed);
            EXPECT_EQ(app.Manager().SessionCount(), 1u);
        }
    }
}

TEST(MapPortRelay, ThousandSessionsLeaveNothingBehind) {
    TempDir dir;
    Server echo(Server::Echo);
    MapLink link(echo.Port());
    link.store.WriteTo(dir.File("t.reg"));
    RunningApp app(dir.File("t.reg"));
    ASSERT_TRUE(app.Started());
    // The gateway's own service threads (the DNS server's, one per loop, started on their
    // loops and so perhaps a moment after the gateway) stay; sessions' threads must go.
    const int services = static_cast<int>(app.App().DNSState()->InstanceCount());
    ASSERT_TRUE(RunningApp::WaitFor([&] { return LiveThreadCount() == services; }));
    {
        Client warm(link.port);
        warm.Send("w");
        warm.RecvExactly(1);
    }
    ASSERT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0 && LiveThreadCount() == services; }));
    const int fds = OpenFdCount();
    const int threads = ThreadCount();
    for (int round = 0; round < 10; ++round) {
        std::vector<Client> clients;
        for (int i = 0; i < 100; ++i) clients.emplace_back(link.port);
        for (auto& c : clients) ASSERT_TRUE(c.Send("x"));
        for (auto& c : clients) ASSERT_EQ(c.RecvExactly(1), "x");
    }
    ASSERT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0 && LiveThreadCount() == services; }, 15000));
    EXPECT_TRUE(RunningApp::WaitFor([&] { return OpenFdCount() <= fds && ThreadCount() <= threads; }));
    EXPECT_TRUE(app.Manager().UserCounts().empty());
}

TEST(MapPort, ListLinesAndTargetSelection) {
    CMapPort p;
    p.PortNumber = 25;
    p.IsListening = 0;
    EXPECT_EQ(p.GetListText(), "25\tTCP Mapping Proxy\tDisabled");
    p.SocketType = 1;
    p.IsListening = 1;
    p.PortNumber = 0;
    EXPECT_EQ(p.GetListText(), "0\tUDP Mapping Proxy\tEnabled");

    p.AddMapping(new CMapping("192.168.0.5", "a.example", 1));
    p.AddMapping(new CMapping("192.168.0.5", "b.example", 2));
    p.AddMapping(new CMapping("client-name", "c.example", 3));
    p.AddMapping(new CMapping("192.168.000.006", "d.example", 4));
    EXPECT_EQ(p.FindMapping("192.168.0.5")->GetDescription(), "Host 192.168.0.5 mapped to host a.example on port 1");
    std::string host;
    unsigned port = 0;
    p.DefaultEnabled = 0;
    EXPECT_FALSE(p.SelectTarget("192.168.0.6", host, port));  // no normalising, no lookup
    p.DefaultEnabled = 1;
    p.DefaultHost = "mail.example";
    p.DefaultPort = 25;
    EXPECT_TRUE(p.SelectTarget("192.168.0.6", host, port));
    EXPECT_EQ(host + ":" + std::to_string(port), "mail.example:25");
    p.RemoveMapping(p.FindMapping("192.168.0.5"));
    EXPECT_TRUE(p.SelectTarget("192.168.0.5", host, port));
    EXPECT_EQ(host, "b.example");
}
