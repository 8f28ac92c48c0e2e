// tvsetup as a program: what it writes and prints, what it refuses, how it fails, what it
// says to a running gateway, and its questions on a real terminal.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "platform/RegStore.h"
#include "setup/ProgramRun.h"
#include "setup/QuickSetup.h"
#include "setup/SetupProgram.h"
#include "setup/SetupTestSupport.h"

using namespace tvtest;

namespace {

const std::string kEarlierStore =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings]\n"
    "\"NumPorts\"=dword:00000001\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Port0]\n"
    "\"PortType\"=\"CTelnetPort\"\n\"PortNumber\"=dword:00000913\n";

unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TvsetupProgram, WritesTheExampleConfigurationPrivately) {
    TempDir dir;
    const std::string store = dir.File("etc/torvane.reg");
    ProgramResult r = RunProgram({TVSETUP_BIN, "--yes", "--store", store, "--smtp-server", "mail.test"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "Setup Completed")) << r.output;
    EXPECT_FALSE(Has(r.output, setup::kRestartGateway));
    EXPECT_EQ(Mode(store), 0600u);
    EXPECT_EQ(ReadFile(store).rfind("REGEDIT4\n", 0), 0u);
    CRegTree tree = CRegStore(store).Load();
    for (const auto& [section, values] : MailTestConfiguration())
        EXPECT_EQ(ValuesOf(tree, section), values) << section;

    ProgramResult about = RunProgram({TVSETUP_BIN, "--about"});
    EXPECT_EQ(about.status, 0);
    EXPECT_TRUE(Has(about.output, "TVSetup Version 1.0")) << about.output;
    ProgramResult help = RunProgram({TVSETUP_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Has(help.output, "--www-port N")) << help.output;
}

TEST(TvsetupProgram, RefusedCommandLinesLeaveTheStoreAsItWas) {
    struct Case { std::vector<std::string> args; const char* says; };
    const Case cases[] = {
        {{"--www-port", "8o", "--yes"}, "Please enter an integer."},
        {{"--yes", "--pop3-port=70000"}, "Please enter an integer between 1 and 65535."},
        {{}, "--yes"},   // no terminal and no --yes
        {{"--yes", "--bogus"}, "unrecognized option"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string store = dir.File("t.reg");
        WriteFile(store, kEarlierStore);
        std::vector<std::string> argv = {TVSETUP_BIN, "--store", store};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_TRUE(Has(r.output, c.says)) << r.output;
        EXPECT_FALSE(Has(r.output, "Setup Completed")) << r.output;
        EXPECT_EQ(ReadFile(store), kEarlierStore) << c.says;
    }
}

TEST(TvsetupProgram, AStoreThatCannotBeWrittenEndsWithoutSetupCompleted) {
    TempDir dir;
    // The read-only folder must be reachable by the user that runs tvsetup, and that user
    // must not be root (root writes to any folder): as root, run it as nobody.
    const bool root = ::geteuid() == 0;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string bin = dir.File("tvsetup");
    std::filesystem::copy_file(TVSETUP_BIN, bin);
    ::chmod(bin.c_str(), 0755);

    const std::string readOnly = dir.File("ro");
    std::filesystem::create_directory(readOnly);
    const std::string store = readOnly + "/t.reg";
    WriteFile(store, kEarlierStore);
    ::chmod(store.c_str(), 0644);
    ::chmod(readOnly.c_str(), 0555);
    ProgramResult r = RunProgram({bin, "--yes", "--store", store}, root);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "cannot write the configuration store")) << r.output;
    EXPECT_FALSE(Has(r.output, "Setup Completed")) << r.output;
    EXPECT_EQ(ReadFile(store), kEarlierStore);
    ::chmod(readOnly.c_str(), 0755);

    // A store that cannot be parsed is named with its line and never overwritten.
    const std::string broken = dir.File("broken.reg");
    const std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings\n";
    WriteFile(broken, text);
    ProgramResult b = RunProgram({bin, "--yes", "--store", broken});
    EXPECT_EQ(b.status, 1) << b.output;
    EXPECT_TRUE(Has(b.output, broken + ":3:")) << b.output;
    EXPECT_FALSE(Has(b.output, "Setup Completed")) << b.output;
    EXPECT_EQ(ReadFile(broken), text);
}

TEST(TvsetupRun, SaysThatARunningGatewayMustBeRestarted) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    const std::vector<std::string> args = {"--yes", "--store", store, "--no-dns"};
    std::istringstream in;
    std::ostringstream out, err;
    // No gateway has run here: tvsetup says nothing of one and leaves no lock file behind.
    EXPECT_EQ(setup::RunSetup(args, in, out, err, false), 0) << err.str();
    EXPECT_FALSE(Has(out.str(), setup::kRestartGateway));
    EXPECT_FALSE(std::filesystem::exists(dir.File("Torvane13")));
    {
        // The gateway runs on an empty store: it opens no ports.
        WriteFile(store, "REGEDIT4\n");
        RunningApp app(store);
        ASSERT_TRUE(app.Started());
        std::ostringstream running;
        EXPECT_EQ(setup::RunSetup(args, in, running, err, false), 0) << err.str();
        EXPECT_TRUE(Has(running.str(), "Setup Completed"));
        EXPECT_TRUE(Has(running.str(), setup::kRestartGateway)) << running.str();
        EXPECT_EQ(app.Stop(), 0);
    }
    std::ostringstream after;
    EXPECT_EQ(setup::RunSetup(args, in, after, err, false), 0) << err.str();
    EXPECT_FALSE(Has(after.str(), setup::kRestartGateway));
}

// tvsetup in a tmux session of its own, driven with keys as an administrator would.
class TmuxSession {
public:
    explicit TmuxSession(const std::string& command)
        : m_socket("tvsetup-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count)) {
        m_ok = RunProgram({"/usr/bin/tmux", "-L", m_socket, "-f", "/dev/null", "new-session", "-d", "-x", "200",
                           "-y", "50", command})
                   .status == 0;
    }
    ~TmuxSession() { RunProgram({"/usr/bin/tmux", "-L", m_socket, "kill-server"}); }
    bool Ok() const { return m_ok; }
    std::string Screen() {
        return RunProgram({"/usr/bin/tmux", "-L", m_socket, "capture-pane", "-p", "-J", "-S", "-"}).output;
    }
    void Enter() { RunProgram({"/usr/bin/tmux", "-L", m_socket, "send-keys", "Enter"}); }

private:
    static inline int s_count = 0;
    std::string m_socket;
    bool m_ok = false;
};

// The prompts on the screen, in order ("Telnet Gateway [Y/n]").
std::vector<std::string> Prompts(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    std::string line;
    while (std::getline(in, line)) {
        size_t end = line.rfind("]:");
        if (end != std::string::npos) out.push_back(line.substr(0, end + 1));
    }
    return out;
}

TEST(TvsetupTerminal, AsksInTheFormsOrderAndEnterTakesEachDefault) {
    if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (tools/install-deps.sh)";
    TempDir dir;
    const std::string store = dir.File("t.reg");
    TmuxSession tmux(std::string(TVSETUP_BIN) + " --store " + store + "; echo \"exit status $?\"; sleep 60");
    ASSERT_TRUE(tmux.Ok());
    const std::vector<std::string> want = {
        "Telnet Gateway [Y/n]",  "  Telnet Gateway Port [23]",    "FTP Gateway [Y/n]",
        "  FTP Gateway Port [21]", "WWW Proxy [Y/n]",             "  WWW Proxy Port [80]",
        "SOCKS Server [Y/n]",    "  SOCKS Server Port [1080]",    "POP3 Proxy [Y/n]",
        "  POP3 Proxy Port [110]", "RealAudio Proxy [Y/n]",       "  RealAudio Proxy Port [1090]",
        "DNS Server [Y/n]",      "SMTP Server []",                "News Server []",
        "IRC Server []",         "Write it [Y/n]"};
    std::string screen;
    for (size_t asked = 1; asked <= want.size(); ++asked) {
        ASSERT_TRUE(RunningApp::WaitFor([&] { return Prompts(screen = tmux.Screen()).size() == asked; }))
            << "question " << asked << " did not come:\n" << screen;
        tmux.Enter();
    }
    ASSERT_TRUE(RunningApp::WaitFor([&] { return Has(screen = tmux.Screen(), "exit status"); })) << screen;
    EXPECT_EQ(Prompts(screen), want);
    EXPECT_TRUE(Has(screen, setup::kIntroduction)) << screen;
    EXPECT_TRUE(Has(screen, "Setup Completed")) << screen;
    EXPECT_TRUE(Has(screen, "exit status 0")) << screen;
    CRegTree tree = CRegStore(store).Load();
    EXPECT_EQ(ValuesOf(tree, "Settings"),
              (SectionValues{{"DNSEnabled", RegNumber(1)}, {"NumPorts", RegNumber(6)}, {"Installed", RegNumber(1)}}));
    EXPECT_EQ(ValuesOf(tree, "Port0"), Service("CPOP3Port", 110));
    EXPECT_EQ(ValuesOf(tree, "Port5"), Service("CRealAudioProxyPort", 1090));
}

}  // namespace
