// The pppd backend: its pure helpers, and end to end through the gateway with a fake pppd
// that brings up a tun link inside a network namespace of the test's own.

#include "dialler/PppdBackend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <future>

#include "TestSupport.h"
#include "dialler/RASManager.h"

using namespace tvtest;

TEST(PppdHelpers, EntryNames) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {{"provider", true}, {"isp-2.dsl", true}, {"-opt", false}, {".hidden", false},
                          {"../etc", false},  {"a/b", false},      {"", false},     {"tab\there", false}};
    for (const auto& c : cases) EXPECT_EQ(pppd::IsValidEntryName(c.name), c.ok) << c.name;
}

TEST(PppdHelpers, PidFiles) {
    struct Case {
        std::string text;
        bool ok;
        pid_t pid;
        std::string ifname;
    };
    const Case cases[] = {
        {"1234\nppp0\n", true, 1234, "ppp0"},
        {"77\n", true, 77, ""},
        {"77", true, 77, ""},
        {"0\nppp0\n", false, 0, ""},
        {"-5\nppp0\n", false, 0, ""},
        {"12a\nppp0\n", false, 0, ""},
        {"", false, 0, ""},
        {"12\n" + std::string(40, 'x') + "\n", true, 12, ""},   // not an interface name
    };
    for (const auto& c : cases) {
        pid_t pid = 0;
        std::string ifname = "?";
        EXPECT_EQ(pppd::ParsePidFile(c.text, pid, ifname), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(pid, c.pid) << c.text;
            EXPECT_EQ(ifname, c.ifname) << c.text;
        }
    }
}

TEST(PppdHelpers, CommandLinesAndExitTexts) {
    using namespace std::string_literals;
    EXPECT_TRUE(pppd::CommandLineCalls("/usr/sbin/pppd\0call\0isp\0"s, "isp"));
    EXPECT_TRUE(pppd::CommandLineCalls("python3\0/x/fake\0call\0isp\0nodetach\0"s, "isp"));
    EXPECT_FALSE(pppd::CommandLineCalls("/usr/sbin/pppd\0call\0isp2\0"s, "isp"));
    EXPECT_FALSE(pppd::CommandLineCalls("/usr/sbin/pppd\0isp\0call\0"s, "isp"));
    EXPECT_EQ(pppd::ExitText(19, false), "The user name and password were not accepted");
    EXPECT_EQ(pppd::ExitText(16, false), "The modem hung up");
    EXPECT_EQ(pppd::ExitText(42, false), "The dialler ended with exit code 42");
    EXPECT_EQ(pppd::ExitText(9, true), "The dialler was ended by signal 9");
}

TEST(PppdHelpers, NoPppdMeansNotInstalled) {
    TempDir dir;
    CPppdBackend backend(dir.File("pppd"), dir.Path(), dir.Path());
    EXPECT_FALSE(backend.IsAvailable());
    WriteFile(dir.File("isp"), "");
    WriteFile(dir.File("-bad"), "");
    EXPECT_EQ(backend.Entries(), (std::vector<std::string>{"isp"}));
}

namespace {

// Runs the current test again in a new network namespace (as root) and reports its
// result; returns false when this process already is that run.
bool RerunInOwnNetworkNamespace() {
    if (std::getenv("TORVANE_IN_NETNS")) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find the test program";
        return true;
    }
    self[n] = '\0';
    const std::string cmd = "TORVANE_IN_NETNS=1 unshare -n '" + std::string(self) + "' --gtest_filter=" + filter +
                            " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t got;
    while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    const int status = p ? ::pclose(p) : -1;
    if (out.find("unshare failed") != std::string::npos || out.find("Operation not permitted") != std::string::npos) {
        std::printf("%s", out.c_str());
        return true;   // not root: nothing to check here
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return true;
}

// The gateway with a mapped link to an echo server and the fake pppd as its dialler.
class FakePppd {
public:
    TempDir m_dir;
    Server m_echo{&Server::Echo};
    unsigned m_nMapPort = FreePort();
    std::string m_strFake = m_dir.File("fake_pppd.py");
    std::unique_ptr<RunningApp> m_pApp;

    FakePppd() {
        std::filesystem::copy_file(std::string(TORVANE_TEST_DIR) + "/dialler/fake_pppd.py", m_strFake);
        std::filesystem::permissions(m_strFake, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(m_dir.File("peers"));
        std::filesystem::create_directories(m_dir.File("run"));
        WriteFile(m_dir.File("peers/isp"), "# the provider\n");
    }
    ~FakePppd() {
        m_pApp.reset();
        // Any fake still running is ended (the outside one the test started).
        for (pid_t pid : Pids()) ::kill(pid, SIGKILL);
    }
    void Plan(const std::string& text) { WriteFile(m_dir.File("plan"), text); }
    std::string Log() { return ReadFile(m_dir.File("log")); }
    size_t Runs() {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("\"start\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::vector<pid_t> Pids() {
        std::vector<pid_t> out;
        std::string log = Log();
        for (size_t at = 0; (at = log.find("\"pid\": ", at)) != std::string::npos; ++at)
            out.push_back(static_cast<pid_t>(std::stol(log.substr(at + 7))));
        return out;
    }
    // The processes that the fake logged (itself and any child) still living.
    std::vector<pid_t> Living() {
        std::vector<pid_t> out;
        for (pid_t pid : Pids())
            if (Alive(pid)) out.push_back(pid);
        return out;
    }
    // A process that ended is gone even while it waits, a zombie, for a parent to reap it.
    static bool Alive(pid_t pid) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    StoreText Store(int autoDisconnect) {
        StoreText s;
        s.Number("Settings", "NumPorts", 1)
            .Text("Port0", "PortType", "CMapPort")
            .Number("Port0", "PortNumber", m_nMapPort)
            .Number("Port0", "IsListening", 1)
            .Text("Port0", "DefaultHost", "127.0.0.1")
            .Number("Port0", "DefaultPort", m_echo.Port())
            .Number("Port0", "DefaultEnabled", 1)
            .Text("Dialler", "PppdPath", m_strFake)
            .Text("Dialler", "PeersDir", m_dir.File("peers"))
            .Text("Dialler", "PidDir", m_dir.File("run"))
            .Text("Dialler", "Profile", "isp")
            .Text("Dialler", "Username", "alice")
            .Number("Dialler", "SavePassword", 1)
            .Text("Dialler", "Password", ScramblePassword("pa ss"))
            .Number("Dialler", "AutoConnect", 1)
            .Number("Dialler", "Retries", 2)
            .Number("Dialler", "AutoDisconnect", static_cast<uint32_t>(autoDisconnect))
            .Number("Dialler", "DisconnectAfter", 0);
        return s;
    }
    void Start(int autoDisconnect) {
        Store(autoDisconnect).WriteTo(m_dir.File("torvane.reg"));
        m_pApp = std::make_unique<RunningApp>(m_dir.File("torvane.reg"));
    }
    CRASManager& Dialler() { return *m_pApp->App().Dialler(); }
    bool StatusBecomes(const std::string& text, int ms = 8000) {
        return RunningApp::WaitFor([&] { return Dialler().StatusText() == text; }, ms);
    }
};

bool LoopbackUp() { return std::system("ip link set lo up") == 0; }

}  // namespace

TEST(PppdEndToEnd, MappedLinkDialsOnceRelaysAndIdleHangsUp) {
    if (RerunInOwnNetworkNamespace()) return;
    ASSERT_TRUE(LoopbackUp());
    FakePppd f;
    // The fake starts a child process of its own, as pppd starts its scripts.
    f.Plan("up 0.3 fork\n");
    f.Start(1);
    ASSERT_TRUE(f.m_pApp->Started());
    ASSERT_EQ(f.Dialler().StatusText(), "Off line");

    {
        Client c(f.m_nMapPort);
        ASSERT_TRUE(c.Send("hello through the link"));
        EXPECT_EQ(c.RecvExactly(22, 15000), "hello through the link");
        EXPECT_EQ(f.Runs(), 1u);
        const std::string log = f.Log();
        EXPECT_NE(log.find("\"call\", \"isp\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"user\", \"alice\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"password\": \"pa ss\""), std::string::npos) << log;
        EXPECT_EQ(log.find("\"pa ss\","), std::string::npos) << "password among the arguments: " << log;
        EXPECT_EQ(f.Dialler().StatusText(), "On line to isp");
        EXPECT_TRUE(f.Dialler().IsDialled());
        // While the session lasts the link stays up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(f.Dialler().IsConnected());
    }
    // The last user gone, the idle minutes (0) are up at the next check: hung up.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return f.Log().find("\"term\"") != std::string::npos; }, 8000)) << f.Log();
    EXPECT_TRUE(f.StatusBecomes("Off line"));
    EXPECT_EQ(f.Runs(), 1u);
    // The hang-up reached the fake's whole process group, its child included.
    EXPECT_TRUE(RunningApp::WaitFor([&] { return f.Living().empty(); }, 8000)) << f.Log();
}

TEST(PppdEndToEnd, LinkStartedOutsideIsOnLineAndLeftAlone) {
    if (RerunInOwnNetworkNamespace()) return;
    ASSERT_TRUE(LoopbackUp());
    FakePppd f;
    f.Plan("up 0\n");
    // As `pon isp` would start it.
    const std::string cmd = "'" + f.m_strFake + "' call isp nodetach linkname isp >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return std::filesystem::exists(f.m_dir.File("run/ppp-isp.pid")); }));
    f.Start(1);
    ASSERT_TRUE(f.m_pApp->Started());
    EXPECT_TRUE(f.StatusBecomes("On line to isp"));
    EXPECT_FALSE(f.Dialler().IsDialled());
    // No dial for a connection, no idle hang-up, none at shutdown.
    {
        Client c(f.m_nMapPort);
        ASSERT_TRUE(c.Send("x"));
        EXPECT_EQ(c.RecvExactly(1, 5000), "x");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    f.m_pApp->Stop();
    EXPECT_EQ(f.Runs(), 1u);
    EXPECT_EQ(f.Log().find("\"term\""), std::string::npos) << f.Log();
    ASSERT_EQ(f.Pids().size(), 1u);
    EXPECT_EQ(::kill(f.Pids()[0], 0), 0);
}

TEST(PppdEndToEnd, FailedAttemptsAreRetriedAndReported) {
    if (RerunInOwnNetworkNamespace()) return;
    ASSERT_TRUE(LoopbackUp());
    FakePppd f;
    f.Plan("exit 19 0.1\n");
    f.Start(0);
    ASSERT_TRUE(f.m_pApp->Started());
    std::string text;
    int code = -1;
    std::promise<void> done;
    f.Dialler().RequestDial([&](int c, const std::string& t) {
        code = c;
        text = t;
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(code, CRASManager::kDialFailed);
    EXPECT_EQ(text, "Dialler could not connect to isp");
    EXPECT_EQ(f.Runs(), 2u);
    // Both children were reaped.
    for (pid_t pid : f.Pids()) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

TEST(PppdEndToEnd, ShutdownHangsUpTheLinkItDialled) {
    if (RerunInOwnNetworkNamespace()) return;
    ASSERT_TRUE(LoopbackUp());
    FakePppd f;
    f.Plan("up 0\n");
    f.Start(0);
    ASSERT_TRUE(f.m_pApp->Started());
    f.Dialler().KickDialler();
    ASSERT_TRUE(f.StatusBecomes("On line to isp"));
    f.m_pApp->Stop();
    EXPECT_TRUE(RunningApp::WaitFor([&] { return f.Log().find("\"term\"") != std::string::npos; })) << f.Log();
}

namespace {

std::string TorvaneBinary() {
    if (const char* bin = std::getenv("TORVANE_BIN")) return bin;
    const std::string tvsetup = TVSETUP_BIN;
    return tvsetup.substr(0, tvsetup.rfind('/') + 1) + "torvane";
}

}  // namespace

// The real program: a dialler process that ignores SIGTERM and has started a child of its
// own is gone, child included, within 10 s of the gateway's SIGTERM, and the gateway
// itself has ended by then. Needs no tun link: the attempt is still under way.
TEST(PppdEndToEnd, AStubbornForkingPppdEndsWithTheGateway) {
    FakePppd f;
    f.Plan("hold fork stubborn\n");
    f.Store(0).WriteTo(f.m_dir.File("torvane.reg"));
    const std::string bin = TorvaneBinary();
    const std::string store = f.m_dir.File("torvane.reg");
    const std::string errors = f.m_dir.File("stderr");
    pid_t gateway = ::fork();
    if (gateway == 0) {
        ::freopen(errors.c_str(), "w", stderr);
        ::execl(bin.c_str(), "torvane", "--store", store.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(gateway, 0);
    // A check that fails below leaves early: the gateway must not outlive the test, or it
    // would hold the test run's output open.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{gateway};
    // A client of the mapped link makes the gateway dial.
    Client client;
    ASSERT_TRUE(RunningApp::WaitFor([&] {
        client.Close();
        return client.Connect(f.m_nMapPort);
    })) << ReadFile(errors);
    ASSERT_TRUE(RunningApp::WaitFor([&] { return f.Log().find("\"child\"") != std::string::npos; }, 10000))
        << f.Log() << ReadFile(errors);
    ASSERT_EQ(f.Living().size(), 2u) << f.Log();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(gateway, SIGTERM), 0);
    int status = 0;
    const bool ended = RunningApp::WaitFor([&] { return ::waitpid(gateway, &status, WNOHANG) == gateway; }, 10000);
    if (!ended) {
        ::kill(gateway, SIGKILL);
        ::waitpid(gateway, &status, 0);
    }
    reaper.pid = 0;
    EXPECT_TRUE(ended) << "the gateway did not end within 10 s";
    EXPECT_TRUE(RunningApp::WaitFor([&] { return f.Living().empty(); }, 10000));
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LE(took, std::chrono::seconds(10));
    EXPECT_TRUE(f.Living().empty()) << f.Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(errors);
}
