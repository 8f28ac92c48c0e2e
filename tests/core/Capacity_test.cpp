// Many sessions on few threads, and accepting when the process has no descriptor left.

#include <gtest/gtest.h>

#include <sys/epoll.h>

#include <fstream>
#include <thread>

#include "proxies/ProxyTestSupport.h"

using namespace tvtest;

namespace {

// An echo server on one thread of its own, whatever the number of connections.
class EchoServer {
public:
    EchoServer() : m_listener("127.0.0.1") {
        // A backlog for bursts: a dropped connection attempt costs the gateway a second.
        ::listen(m_listener.Fd(), 4096);
        m_nEpfd = ::epoll_create1(EPOLL_CLOEXEC);
        m_thread = std::thread([this] { Loop(); });
    }
    ~EchoServer() {
        m_bStop = true;
        m_thread.join();
        for (int fd : m_open) ::close(fd);
        ::close(m_nEpfd);
    }
    unsigned Port() const { return m_listener.Port(); }

private:
    void Loop() {
        while (!m_bStop) {
            const int c = m_listener.Accept(0);
            if (c >= 0) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = c;
                ::epoll_ctl(m_nEpfd, EPOLL_CTL_ADD, c, &ev);
                m_open.push_back(c);
                continue;
            }
            epoll_event events[64];
            const int n = ::epoll_wait(m_nEpfd, events, 64, 10);
            for (int i = 0; i < n; ++i) {
                char buf[4096];
                const ssize_t r = ::recv(events[i].data.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) SendAll(events[i].data.fd, std::string(buf, static_cast<size_t>(r)));
                else if (r == 0) ::epoll_ctl(m_nEpfd, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            }
        }
    }
    Listener m_listener;
    int m_nEpfd = -1;
    std::vector<int> m_open;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
};

int ThreadsOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// CPU time (user and system) a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

ProxyStore MappedLink(unsigned target) {
    ProxyStore store("CMapPort", 0, 60);
    store.Text("DefaultHost", "127.0.0.1").Number("DefaultPort", target).Number("DefaultEnabled", 1);
    // Every client here is 127.0.0.1: no cap on the sessions of one client.
    store.store.Number("Settings", "ConsolePort", 0).Number("Settings", "MaxSessionsPerClient", 0);
    return store;
}

}  // namespace

TEST(Capacity, ThousandIdleSessionsShareTheLoopThreadsAndEchoByteExact) {
    EchoServer echo;
    TempDir dir;
    ProxyStore store = MappedLink(echo.Port());
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    // One session first, so that everything that starts once has started.
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<Client>(store.port));
    ASSERT_TRUE(clients[0]->Send("warm"));
    ASSERT_EQ(clients[0]->RecvExactly(4), "warm");
    const int before = ThreadsOf("self");

    constexpr int kSessions = 1000;
    while (clients.size() < kSessions) clients.push_back(std::make_unique<Client>(store.port));
    ASSERT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == kSessions; }, 20000));
    EXPECT_EQ(ThreadsOf("self"), before);

    for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i]->Send("session " + std::to_string(i) + ";"));
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string want = "session " + std::to_string(i) + ";";
        ASSERT_EQ(clients[i]->RecvExactly(want.size()), want);
    }
    clients.clear();
    EXPECT_TRUE(RunningApp::WaitFor([&] { return app.Manager().SessionCount() == 0; }, 20000));
}

TEST(Capacity, AcceptFloodPastTheDescriptorLimitNeitherSpinsNorSticks) {
    const char* bin = std::getenv("TORVANE_BIN");
    if (!bin) GTEST_SKIP() << "TORVANE_BIN not set";
#ifdef TORVANE_SANITIZED
    // The sanitizers' runtime opens descriptors of its own to check memory; in a process
    // that has none left it reports faults that are not there.
    GTEST_SKIP() << "runs in the build without sanitizers";
#endif
    EchoServer echo;
    TempDir dir;
    ProxyStore store = MappedLink(echo.Port());
    const std::string path = store.Write(dir);
    // Room for a few dozen sessions only.
    Process gateway({"/usr/bin/prlimit", "--nofile=64:64", bin, "--store", path}, dir.File("out.txt"), dir.Path());
    ASSERT_TRUE(gateway.Started());
    ASSERT_TRUE(WaitForListener("127.0.0.1", store.port));

    // Far more clients than descriptors, all held open.
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<Client>(store.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The loops stop accepting while no descriptor is left (the clients wait in the queue)
    // and try again only when one frees or after a rest: over two seconds the gateway
    // stays far from a busy core.
    const long start = CpuTicks(gateway.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = CpuTicks(gateway.Pid()) - start;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used while flooded: " << used;

    // Once the flood is gone, the next client is served.
    flood.clear();
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        Client c(store.port);
        served = c.Send("after") && c.RecvExactly(5, 1000) == "after";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

// After a flood that used up every descriptor has ended, a client that comes a moment later
// is served within a second, at any descriptor limit near the edge: the clients of the
// flood waited in the queue, and none of them took the new client's room. The flood ends
// at once or after half a second, and the client follows 0 to 90 ms after; a gateway that
// accepted and closed waiting clients lost the new one in some of these runs.
TEST(Capacity, ClientAfterAFloodIsServedWithinASecondAtEveryLimit) {
    const char* bin = std::getenv("TORVANE_BIN");
    if (!bin) GTEST_SKIP() << "TORVANE_BIN not set";
#ifdef TORVANE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own in a process that has none left";
#endif
    EchoServer echo;
    for (int run = 0; run < 10; ++run) {
        const int limit = 256 + run * 14 / 9;  // 256 .. 270
        TempDir dir;
        ProxyStore store = MappedLink(echo.Port());
        const std::string path = store.Write(dir);
        const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
        Process gateway({"/usr/bin/prlimit", nofile, bin, "--store", path}, dir.File("out.txt"), dir.Path());
        ASSERT_TRUE(gateway.Started());
        ASSERT_TRUE(WaitForListener("127.0.0.1", store.port));
        {
            std::vector<std::unique_ptr<Client>> flood;
            for (int i = 0; i < 400; ++i) flood.push_back(std::make_unique<Client>(store.port));
            std::this_thread::sleep_for(std::chrono::milliseconds(run % 2 ? 500 : 0));
        }
        // The flood has ended; the next client comes a little later each run.
        std::this_thread::sleep_for(std::chrono::milliseconds(run * 10));
        Client next(store.port);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(next.Send("after")) << "limit " << limit;
        EXPECT_EQ(next.RecvExactly(5, 1000), "after") << "limit " << limit << ", run " << run;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "limit " << limit;
    }
}
