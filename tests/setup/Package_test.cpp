// The Debian package from this build tree: it builds with cpack, installs with dpkg, its
// programs run from /usr/sbin with their manual pages, and it removes cleanly again.
// Needs root; the machine's package database is changed for the test's duration only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "platform/RegStore.h"
#include "setup/ProgramRun.h"
#include "setup/SetupProgram.h"
#include "setup/SetupTestSupport.h"

using namespace tvtest;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ProgramResult Shell(const std::string& command, int limitMs = 120000) {
    return RunProgram({"/bin/sh", "-c", command + " 2>&1"}, false, limitMs);
}

bool PackageInstalled() {
    return Has(Shell("dpkg-query -W -f='${Status}' torvane").output, "install ok installed");
}

// dpkg takes its own lock and fails at once when another dpkg or apt holds it: retry.
ProgramResult Dpkg(const std::string& args) {
    ProgramResult r;
    for (int attempt = 0; attempt < 60; ++attempt) {
        r = Shell("DEBIAN_FRONTEND=noninteractive dpkg " + args);
        if (r.status == 0 || !Has(r.output, "lock")) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return r;
}

// One package test at a time on this machine, whichever build tree it comes from.
class MachineLock {
public:
    MachineLock() : m_nFd(::open("/tmp/torvane-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        for (int i = 0; i < 6000 && m_nFd >= 0; ++i) {
            if (::flock(m_nFd, LOCK_EX | LOCK_NB) == 0) {
                m_bHeld = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~MachineLock() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    bool Held() const { return m_bHeld; }

private:
    int m_nFd;
    bool m_bHeld = false;
};

// Purges the package at the end of the test, whatever happened in it.
struct Purge {
    ~Purge() { Dpkg("--purge torvane"); }
};

unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DebianPackage, BuildsInstallsRunsAndRemoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a Debian package needs root";
    MachineLock machine;
    ASSERT_TRUE(machine.Held()) << "another package test held the machine for 10 minutes";
    if (PackageInstalled())
        GTEST_SKIP() << "a torvane package is already installed on this machine; the test does not replace it";
    const bool etcExisted = std::filesystem::exists("/etc/torvane");

    TempDir dir;
    ProgramResult built = Shell("cpack -G DEB --config '" + std::string(TORVANE_BUILD_DIR) + "/CPackConfig.cmake' -B '" +
                                dir.Path() + "'");
    ASSERT_EQ(built.status, 0) << built.output;
    std::string deb;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << built.output;
    // lintian, where installed, finds nothing to warn about (overrides carry their reason).
    if (std::filesystem::exists("/usr/bin/lintian")) {
        ProgramResult lint = Shell("lintian --no-tag-display-limit '" + deb + "'", 300000);
        std::istringstream lines(lint.output);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
        EXPECT_NE(lint.status, -1) << "lintian did not finish";
    }
    // The copyright file and the changelog are where Debian's policy wants them.
    ProgramResult contents = Shell("dpkg-deb -c '" + deb + "'");
    EXPECT_TRUE(Has(contents.output, "./usr/share/doc/torvane/copyright")) << contents.output;
    EXPECT_TRUE(Has(contents.output, "./usr/share/doc/torvane/changelog.Debian.gz")) << contents.output;
    EXPECT_FALSE(Has(Shell("dpkg-deb -f '" + deb + "' Maintainer").output, "localhost"));
    // Its dependencies are the libraries the programs link, found by dpkg-shlibdeps.
    ProgramResult depends = Shell("dpkg-deb -f '" + deb + "' Depends");
    EXPECT_TRUE(Has(depends.output, "libc6 (>=")) << depends.output;
    EXPECT_TRUE(Has(depends.output, "libstdc++6 (>=")) << depends.output;

    Purge purge;
    ProgramResult installed = Dpkg("-i '" + deb + "'");
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_TRUE(PackageInstalled());
    EXPECT_EQ(Mode("/usr/sbin/torvane"), 0755u);
    EXPECT_EQ(Mode("/usr/sbin/tvsetup"), 0755u);
    EXPECT_TRUE(Has(Shell("/usr/sbin/torvane --version").output, "torvane 1.3.0"));
    EXPECT_EQ(Mode("/etc/torvane"), etcExisted ? Mode("/etc/torvane") : 0700u);
    EXPECT_TRUE(std::filesystem::is_directory("/etc/torvane"));
    EXPECT_TRUE(Has(ReadFile("/usr/lib/systemd/system/torvane.service"),
                    "ExecStart=/usr/sbin/torvane --store /etc/torvane/torvane.reg"));
    EXPECT_TRUE(std::filesystem::exists("/usr/share/doc/torvane/examples/torvane.reg"));

    // The manual pages render; where dpkg is told to leave manual pages out, the packaged
    // files are rendered instead.
    struct Page { const char* name; std::vector<const char*> says; };
    const Page pages[] = {
        {"torvane", {"--store", "--console-url", "--version", "SIGHUP", "SIGTERM", "8131", "CWWWProxyPort",
                     "/etc/torvane/torvane.reg", "console.token", "MaxSessionsPerClient", "SocketsOption"}},
        {"tvsetup", {"--yes", "--www-port", "--no-dns", "Please enter an integer.", "/etc/torvane/torvane.reg"}},
    };
    for (const Page& page : pages) {
        const std::string file = std::string("/usr/share/man/man8/") + page.name + ".8.gz";
        ProgramResult man = std::filesystem::exists(file)
                                ? Shell(std::string("MANPAGER=cat MANWIDTH=100 man 8 ") + page.name)
                                : Shell("dpkg-deb --fsys-tarfile '" + deb + "' | tar -xO ." + file +
                                        " | MANPAGER=cat MANWIDTH=100 man -l -");
        EXPECT_EQ(man.status, 0) << man.output;
        for (const char* text : page.says) EXPECT_TRUE(Has(man.output, text)) << page.name << ": " << text;
    }

    // The example configuration, written by the installed tvsetup.
    const std::string store = dir.File("store/torvane.reg");
    ProgramResult setupRun = Shell("/usr/sbin/tvsetup --yes --store '" + store + "' --smtp-server mail.test");
    EXPECT_EQ(setupRun.status, 0) << setupRun.output;
    EXPECT_TRUE(Has(setupRun.output, "Setup Completed")) << setupRun.output;
    EXPECT_EQ(Mode(store), 0600u);
    CRegTree tree = CRegStore(store).Load();
    for (const auto& [section, values] : MailTestConfiguration())
        EXPECT_EQ(ValuesOf(tree, section), values) << section;

    // The installed gateway starts on it and opens every port. The ports are the standard
    // ones, so it runs in a network namespace of its own where the machine allows one.
    if (Shell("unshare --net true").status == 0) {
        ProgramResult ran = Shell("timeout --preserve-status -s TERM 2 unshare --net /usr/sbin/torvane --store '" +
                                  store + "'");
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_FALSE(Has(ran.output, "Could not start socket listening")) << ran.output;
    }

    // The installed gateway serves on a store that tvsetup wrote. Its ports are free loopback
    // ports here, so that it neither meets nor disturbs the other tests' servers.
    const unsigned www = FreePort();
    const std::string own = dir.File("own/torvane.reg");
    ProgramResult ownRun = Shell("/usr/sbin/tvsetup --yes --store '" + own + "' --no-pop3 --no-telnet --no-ftp "
                                 "--no-socks --no-realaudio --no-dns --www-port " + std::to_string(www));
    ASSERT_EQ(ownRun.status, 0) << ownRun.output;
    pid_t gateway = ::fork();
    if (gateway == 0) {
        ::execl("/usr/sbin/torvane", "torvane", "--store", own.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Client client;
    EXPECT_TRUE(RunningApp::WaitFor([&] {
        client.Close();
        return client.Connect(www);
    }));
    // The WWW proxy answers a request for a closed port with an HTTP error page.
    client.Send("GET http://127.0.0.1:" + std::to_string(FreePort()) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.RecvAll(10000).rfind("HTTP/1.", 0), 0u);
    ProgramResult again = Shell("/usr/sbin/tvsetup --yes --store '" + own + "' --www-port " + std::to_string(www));
    EXPECT_TRUE(Has(again.output, setup::kRestartGateway)) << again.output;
    ::kill(gateway, SIGTERM);
    int status = 0;
    ::waitpid(gateway, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ProgramResult removed = Dpkg("-r torvane");
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(std::filesystem::exists("/usr/sbin/torvane"));
    EXPECT_FALSE(std::filesystem::exists("/usr/sbin/tvsetup"));
    EXPECT_FALSE(std::filesystem::exists("/usr/lib/systemd/system/torvane.service"));
    if (!etcExisted) {
        ProgramResult purged = Dpkg("--purge torvane");
        EXPECT_EQ(purged.status, 0) << purged.output;
        EXPECT_FALSE(std::filesystem::exists("/etc/torvane"));
    }
    EXPECT_FALSE(PackageInstalled());
}

// The unit is a notify service with a watchdog, hardened to an exposure that
// systemd-analyze rates 4.5 at most, while keeping what pppd needs.
TEST(SystemdUnit, NotifyServiceHardenedForDialUp) {
    const std::string unit = std::string(TORVANE_TEST_DIR) + "/../dist/torvane.service";
    const std::string text = ReadFile(unit);
    for (const char* line : {"Type=notify\n", "WatchdogSec=", "CAP_NET_ADMIN", "CAP_NET_BIND_SERVICE", "/dev/ppp rw",
                             "ReadWritePaths=-/etc/torvane -/etc/ppp /run\n"})
        EXPECT_TRUE(Has(text, line)) << line;
    if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    ProgramResult r = Shell("systemd-analyze security --offline=yes --no-pager '" + unit + "'");
    const std::string marker = "Overall exposure level for torvane.service: ";
    const size_t at = r.output.find(marker);
    ASSERT_NE(at, std::string::npos) << r.output;
    const double exposure = std::stod(r.output.substr(at + marker.size()));
    EXPECT_LE(exposure, 4.5) << r.output;
}

}  // namespace
