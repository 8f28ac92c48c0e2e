// The service manager's notifications: datagrams to $NOTIFY_SOCKET, a path or an abstract
// name, received here on a socket the test listens on; and the real gateway's readiness,
// status, watchdog and stopping as systemd would see them.

#include "platform/ServiceNotify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "TestSupport.h"

using namespace tvtest;

namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifyListener {
public:
    // name: a path, or "@name" for an abstract socket.
    explicit NotifyListener(const std::string& name) : m_strName(name) {
        m_nFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        m_bBound = ::bind(m_nFd, reinterpret_cast<sockaddr*>(&addr),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~NotifyListener() { ::close(m_nFd); }
    bool Bound() const { return m_bBound; }
    const std::string& Name() const { return m_strName; }
    // The next datagram, or "" after ms.
    std::string Next(int ms = 3000) {
        pollfd p{m_nFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return "";
        char buf[4096];
        const ssize_t n = ::recv(m_nFd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // Reads datagrams until one holds part; all that were read before it are kept in seen.
    bool WaitFor(const std::string& part, int ms, std::vector<std::string>* seen = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const std::string d = Next(100);
            if (d.empty()) continue;
            if (seen) seen->push_back(d);
            if (d.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::string m_strName;
    int m_nFd = -1;
    bool m_bBound = false;
};

// Sets an environment variable for the scope of one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_pName(name) {
        if (const char* old = std::getenv(name)) m_strOld = old, m_bHad = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_bHad) ::setenv(m_pName, m_strOld.c_str(), 1);
        else ::unsetenv(m_pName);
    }

private:
    const char* m_pName;
    std::string m_strOld;
    bool m_bHad = false;
};

TEST(ServiceNotify, StatesReachAPathOrAnAbstractSocket) {
    TempDir dir;
    for (const std::string& name : {dir.File("notify"), "@torvane-test-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(name);
        NotifyListener listener(name);
        ASSERT_TRUE(listener.Bound());
        ScopedEnv socket("NOTIFY_SOCKET", name);
        ScopedEnv watchdog("WATCHDOG_USEC", "2000");
        ::unsetenv("WATCHDOG_PID");
        CServiceNotifier n;
        ASSERT_TRUE(n.Enabled());
        EXPECT_EQ(n.WatchdogUsec(), 2000u);
        n.Ready("0 sessions");
        EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=0 sessions");
        // A status is sent only when it changes.
        n.Status("0 sessions");
        n.Status("2 sessions");
        EXPECT_EQ(listener.Next(), "STATUS=2 sessions");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        n.Tick();
        EXPECT_EQ(listener.Next(), "WATCHDOG=1");
        n.Stopping();
        EXPECT_EQ(listener.Next(), "STOPPING=1\nSTATUS=Stopping");
        EXPECT_EQ(listener.Next(100), "");
        EXPECT_TRUE(ServiceNotify("STATUS=direct"));
        EXPECT_EQ(listener.Next(), "STATUS=direct");
    }
}

TEST(ServiceNotify, NothingIsSentWithoutASocketOrAWatchdogForAnotherProcess) {
    TempDir dir;
    NotifyListener listener(dir.File("notify"));
    ASSERT_TRUE(listener.Bound());
    {
        ::unsetenv("NOTIFY_SOCKET");
        CServiceNotifier n;
        EXPECT_FALSE(n.Enabled());
        n.Ready("x");
        EXPECT_FALSE(ServiceNotify("READY=1"));
    }
    {
        // The watchdog was meant for another process (the one that started this one).
        ScopedEnv socket("NOTIFY_SOCKET", listener.Name());
        ScopedEnv watchdog("WATCHDOG_USEC", "1000");
        ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid() + 1));
        CServiceNotifier n;
        EXPECT_EQ(n.WatchdogUsec(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        n.Tick();
        EXPECT_EQ(listener.Next(100), "");
    }
    {
        // A socket that nobody listens on: the send fails, nothing waits.
        ScopedEnv socket("NOTIFY_SOCKET", dir.File("nobody"));
        EXPECT_FALSE(ServiceNotify("READY=1"));
    }
}

std::string TorvaneBinary() {
    if (const char* bin = std::getenv("TORVANE_BIN")) return bin;
    const std::string tvsetup = TVSETUP_BIN;
    return tvsetup.substr(0, tvsetup.rfind('/') + 1) + "torvane";
}

// The real gateway under a stand-in for systemd: READY=1 once its port takes connections,
// the session count as status, the watchdog from its main loop, STOPPING=1 at SIGTERM.
TEST(ServiceNotify, TheGatewayTellsReadinessStatusWatchdogAndStopping) {
    TempDir dir;
    Server echo{&Server::Echo};
    const unsigned port = FreePort();
    const std::string store = dir.File("torvane.reg");
    StoreText()
        .Number("Settings", "NumPorts", 1)
        .Text("Port0", "PortType", "CMapPort")
        .Number("Port0", "PortNumber", port)
        .Number("Port0", "IsListening", 1)
        .Text("Port0", "DefaultHost", "127.0.0.1")
        .Number("Port0", "DefaultPort", echo.Port())
        .Number("Port0", "DefaultEnabled", 1)
        .Number("Settings", "ConsolePort", 0)   // no console: nothing else to listen
        .WriteTo(store);
    NotifyListener listener(dir.File("notify"));
    ASSERT_TRUE(listener.Bound());
    const std::string bin = TorvaneBinary();
    const std::string socketVar = "NOTIFY_SOCKET=" + listener.Name();
    pid_t gateway = ::fork();
    if (gateway == 0) {
        const std::string pidVar = "WATCHDOG_PID=" + std::to_string(::getpid());
        char* envp[] = {const_cast<char*>(socketVar.c_str()), const_cast<char*>("WATCHDOG_USEC=2000000"),
                        const_cast<char*>(pidVar.c_str()), nullptr};
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execle(bin.c_str(), "torvane", "--store", store.c_str(), static_cast<char*>(nullptr), envp);
        _exit(127);
    }
    ASSERT_GT(gateway, 0);
    const std::string ready = listener.Next(10000);
    EXPECT_EQ(ready, "READY=1\nSTATUS=0 sessions");
    {
        // Ready means listening.
        Client c;
        ASSERT_TRUE(c.Connect(port));
        ASSERT_TRUE(c.Send("ping"));
        EXPECT_EQ(c.RecvExactly(4), "ping");
        std::vector<std::string> seen;
        EXPECT_TRUE(listener.WaitFor("STATUS=1 session", 5000, &seen));
        // Half the watchdog interval: fed once a second at the latest.
        EXPECT_TRUE(listener.WaitFor("WATCHDOG=1", 3000, &seen));
    }
    EXPECT_TRUE(listener.WaitFor("STATUS=0 sessions", 5000));
    ::kill(gateway, SIGTERM);
    EXPECT_TRUE(listener.WaitFor("STOPPING=1", 5000));
    int status = 0;
    EXPECT_TRUE(RunningApp::WaitFor([&] { return ::waitpid(gateway, &status, WNOHANG) == gateway; }, 15000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
