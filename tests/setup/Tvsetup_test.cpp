// tvsetup as a program: what it writes and prints, what it refuses, how it fails, what it
// says to a running gateway, and its questions on a real terminal.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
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

// A small earlier store in the REGEDIT4 text form, a Settings section counting one port and a
// Port0 service, that refused runs must leave exactly as written.
const std::string kEarlierStore =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings]\n"
    "\"NumPorts\"=dword:00000001\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Port0]\n"
    "\"PortType\"=\"CTelnetPort\"\n\"PortNumber\"=dword:00000913\n";

// Keeps the permission bits together with the setuid, setgid and sticky bits, so a store written
// 0600 compares as 0600u; a path that cannot be stat'ed gives 0 and fails any mode check.
unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TvsetupProgram, WritesTheExampleConfigurationPrivately) {
    TempDir dir;
    const std::string store = dir.File("etc/torvane.reg");
    // With --yes no question is asked, so every value keeps its initial value except the SMTP
    // server, which adds the mapped link that MailTestConfiguration expects as Port0.
    ProgramResult r = RunProgram({TVSETUP_BIN, "--yes", "--store", store, "--smtp-server", "mail.test"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "Setup Completed")) << r.output;
    // No gateway has run on this store, so the note about restarting one must not appear.
    EXPECT_FALSE(Has(r.output, setup::kRestartGateway));
    EXPECT_EQ(Mode(store), 0600u);
    // rfind from position 0 matches only at the very start, so this checks that the file begins
    // with the REGEDIT4 header.
    EXPECT_EQ(ReadFile(store).rfind("REGEDIT4\n", 0), 0u);
    CRegTree tree = CRegStore(store).Load();
    // Each section is compared as an ordered list, so values written in another order fail as
    // surely as wrong values.
    for (const auto& [section, values] : MailTestConfiguration())
        EXPECT_EQ(ValuesOf(tree, section), values) << section;

    ProgramResult about = RunProgram({TVSETUP_BIN, "--about"});
    EXPECT_EQ(about.status, 0);
    EXPECT_TRUE(Has(about.output, "TVSetup Version 1.0")) << about.output;
    ProgramResult help = RunProgram({TVSETUP_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Has(help.output, "--www-port N")) << help.output;
}

// TORVANE_BIN wins when set; otherwise the gateway is taken from tvsetup's folder, e.g.
// "/b/bin/tvsetup" gives "/b/bin/torvane", and a path without a slash gives plain "torvane"
// because npos + 1 wraps to 0.
std::string TorvaneBinary() {
    if (const char* bin = std::getenv("TORVANE_BIN")) return bin;
    const std::string tvsetup = TVSETUP_BIN;
    return tvsetup.substr(0, tvsetup.rfind('/') + 1) + "torvane";
}

TEST(TvsetupProgram, BothProgramsTellTheirVersionAndOptions) {
    for (const std::string& bin : {std::string(TVSETUP_BIN), TorvaneBinary()}) {
        ProgramResult version = RunProgram({bin, "--version"});
        EXPECT_EQ(version.status, 0) << bin;
        // Both programs must print the same version, followed by a newline.
        EXPECT_TRUE(Has(version.output, " 1.3.0\n")) << version.output;
        ProgramResult help = RunProgram({bin, "--help"});
        EXPECT_EQ(help.status, 0) << bin;
        for (const char* option : {"--store", "--version", "--help"})
            EXPECT_TRUE(Has(help.output, option)) << bin << ": " << help.output;
    }
    EXPECT_TRUE(Has(RunProgram({TorvaneBinary(), "--help"}).output, "--console-url"));
    // An unknown option ends the gateway with status 2, the status tvsetup also gives a refused
    // command line.
    EXPECT_EQ(RunProgram({TorvaneBinary(), "--bogus"}).status, 2);
}

// Sorted, so two listings of one folder compare equal whatever order the directory yields them in.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A store that is not a regular file, or that others could write, is refused by both
// programs with a message and exit status 1; nothing beside it is created or changed,
// and a FIFO is not waited on.
TEST(TvsetupProgram, UnsafeStoresAreRefusedAndLeftAsTheyWere) {
    // make builds the unsafe store inside the temporary folder and returns its path; says is text
    // both programs must print when they refuse it.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> make;   // the store's path
        const char* says;
    };
    const std::vector<Case> cases = {
        {"device", [](const std::string&) { return std::string("/dev/null"); }, "it is a device"},
        {"fifo", [](const std::string& d) { ::mkfifo((d + "/t.reg").c_str(), 0600); return d + "/t.reg"; }, "FIFO"},
        {"0777 folder", [](const std::string& d) {
             ::mkdir((d + "/open").c_str(), 0700);
             WriteFile(d + "/open/t.reg", kEarlierStore);
             ::chmod((d + "/open").c_str(), 0777);
             return d + "/open/t.reg";
         }, "writable by group or others (mode 0777)"},
        {"0666 store", [](const std::string& d) {
             WriteFile(d + "/t.reg", kEarlierStore);
             ::chmod((d + "/t.reg").c_str(), 0666);
             return d + "/t.reg";
         }, "writable by group or others (mode 0666)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string store = c.make(dir.Path());
        // For /dev/null the folder is /dev, so the check on its listing holds for the device case
        // too.
        const std::string folder = store.substr(0, store.rfind('/'));
        const std::vector<std::string> before = Entries(folder);
        // Only a regular file is read here: a FIFO would hold the test itself.
        const std::string content = std::filesystem::is_regular_file(store) ? ReadFile(store) : "";
        ProgramResult setupRun = RunProgram({TVSETUP_BIN, "--yes", "--store", store}, false, 10000);
        EXPECT_EQ(setupRun.status, 1) << setupRun.output;
        EXPECT_TRUE(Has(setupRun.output, c.says)) << setupRun.output;
        EXPECT_FALSE(Has(setupRun.output, "Setup Completed")) << setupRun.output;
        ProgramResult gateway = RunProgram({TorvaneBinary(), "--store", store}, false, 10000);
        EXPECT_EQ(gateway.status, 1) << gateway.output;
        EXPECT_TRUE(Has(gateway.output, c.says)) << gateway.output;
        // Neither program may leave anything beside the store, such as a lock or a temporary file.
        EXPECT_EQ(Entries(folder), before);
        // The device and the FIFO give empty content, so only the two regular-file cases are
        // compared byte for byte.
        if (!content.empty()) {
            EXPECT_EQ(ReadFile(store), content);
        }
    }
    struct stat st {};
    // The device case ran both programs against /dev/null, so it must still be a character device
    // afterwards.
    EXPECT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(TvsetupProgram, PlantedLockSymlinksAreNotFollowed) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    const std::string target = dir.File("target");
    // The planted link points at a file that does not exist, so a program that followed it would
    // create target.
    ASSERT_EQ(::symlink(target.c_str(), (store + ".lock").c_str()), 0);
    ProgramResult setupRun = RunProgram({TVSETUP_BIN, "--yes", "--store", store});
    EXPECT_EQ(setupRun.status, 1) << setupRun.output;
    EXPECT_TRUE(Has(setupRun.output, "symbolic link")) << setupRun.output;
    // Refusing the lock must happen before the store is created.
    EXPECT_FALSE(std::filesystem::exists(store));

    // The gateway's instance lock, the same.
    ::unlink((store + ".lock").c_str());
    // A valid store is needed first, so that the gateway reaches its instance lock instead of
    // failing on the store.
    ASSERT_EQ(RunProgram({TVSETUP_BIN, "--yes", "--store", store, "--no-dns"}).status, 0);
    // Torvane13 beside the store is the gateway's instance lock; here it is a link to the same
    // missing target.
    ASSERT_EQ(::symlink(target.c_str(), dir.File("Torvane13").c_str()), 0);
    ProgramResult gateway = RunProgram({TorvaneBinary(), "--store", store}, false, 10000);
    EXPECT_EQ(gateway.status, 1) << gateway.output;
    EXPECT_TRUE(Has(gateway.output, "symbolic link")) << gateway.output;
    // target still missing shows the link was not followed, and the absent console.token shows the
    // gateway stopped before writing its token.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(dir.File("console.token")));
}

// tvsetup killed at random moments of its write leaves at most temporary files, which the
// next write removes; the store is whole after every kill.
TEST(TvsetupProgram, KillsMidWriteLeaveNoTemporaryFileAfterTheNextRun) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    // A large store (many rules) makes each write take a while.
    StoreText text;
    // 3000 values of 200 letters each, the letter cycling a..z with i % 26, so each write of the
    // store has far more to do.
    for (int i = 0; i < 3000; ++i)
        text.Text("Rule" + std::to_string(i), "Data", std::string(200, 'a' + i % 26));
    text.WriteTo(store);
    ::chmod(store.c_str(), 0600);
    // A fixed seed makes the kill delays the same on every run of the test.
    std::mt19937 rng(17);
    int leftBehind = 0;
    for (int i = 0; i < 50; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child's output goes to /dev/null so that fifty runs do not flood the test's
            // output.
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(TVSETUP_BIN, "tvsetup", "--yes", "--store", store.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit leaves without running the test process's exit
            // handlers in the child.
            _exit(127);
        }
        // Each kill comes between 0 and 39999 microseconds after the fork, so over 50 runs they
        // land at different stages of the write.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Every kill must leave a store that still parses, whatever moment it hit.
        EXPECT_NO_THROW(CRegStore(store).Load()) << "kill " << i;
        // Leftover temporary files are only counted for the printed tally; finding some after a
        // kill is allowed.
        for (const std::string& name : Entries(dir.Path())) leftBehind += Has(name, ".tmp.") ? 1 : 0;
    }
    // Whatever the kills hit, one more writer is certain to find.
    WriteFile(store + ".tmp.k1ll3d", "partial");
    ProgramResult r = RunProgram({TVSETUP_BIN, "--yes", "--store", store});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& name : Entries(dir.Path())) EXPECT_FALSE(Has(name, ".tmp.")) << name;
    std::printf("temporary files seen after the kills: %d\n", leftBehind);
}

// Ports added in the console survive a run of tvsetup --yes, after its own, and it says
// so; a port of the set-up's that takes the number of one of them is refused.
TEST(TvsetupProgram, PortsItDidNotWriteAreKeptAndNamed) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    // Without an SMTP server tvsetup writes six ports of its own, Port0 to Port5, so the console's
    // port becomes Port6 and NumPorts 7.
    ASSERT_EQ(RunProgram({TVSETUP_BIN, "--yes", "--store", store, "--no-dns"}).status, 0);
    // The console adds a mapped link as the seventh port.
    CRegStore(store).Update([](CRegTree& t) {
        t.Set("Port6", "PortType", RegText("CMapPort"));
        t.Set("Port6", "PortNumber", RegNumber(8081));
        t.Set("Port6", "IsListening", RegNumber(1));
        t.Set("Port6", "DefaultHost", RegText("web.test"));
        t.Set("Port6", "DefaultPort", RegNumber(80));
        t.Set("Settings", "NumPorts", RegNumber(7));
        return true;
    });
    // With an SMTP server tvsetup now writes seven ports of its own, so the kept port moves after
    // them: 7 own plus 1 kept gives Port7 and NumPorts 8.
    ProgramResult r = RunProgram({TVSETUP_BIN, "--yes", "--store", store, "--smtp-server", "mail.test"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "Kept 1 port that this setup did not write, after its own:\n  8081\tMapped Link to web.test:80\n"))
        << r.output;
    CRegTree tree = CRegStore(store).Load();
    EXPECT_EQ(RegValueAsNumber(*tree.Find("Settings", "NumPorts")), 8u);
    EXPECT_EQ(RegValueAsText(*tree.Find("Port7", "DefaultHost")), "web.test");

    const std::string written = ReadFile(store);
    // A clash with the kept port is found against the store and gives status 1, while the clash at
    // 270 between two of the set-up's own ports is a refused command line with status 2.
    ProgramResult clash = RunProgram({TVSETUP_BIN, "--yes", "--store", store, "--www-port", "8081"});
    EXPECT_EQ(clash.status, 1) << clash.output;
    EXPECT_TRUE(Has(clash.output, "Port 8081 is given to the WWW Proxy and to the kept port")) << clash.output;
    ProgramResult own = RunProgram({TVSETUP_BIN, "--yes", "--store", store, "--socks-port", "110"});
    EXPECT_EQ(own.status, 2) << own.output;
    EXPECT_TRUE(Has(own.output, "Port 110 is given to the POP3 Proxy and to the SOCKS Server")) << own.output;
    // Neither refused run may have rewritten the store.
    EXPECT_EQ(ReadFile(store), written);
}

TEST(TvsetupProgram, RefusedCommandLinesLeaveTheStoreAsItWas) {
    struct Case { std::vector<std::string> args; const char* says; };
    // Every case must end with status 2 and leave the earlier store unchanged; "8o" has a letter
    // o, 70000 is above the highest port, and the empty case is refused because it has neither a
    // terminal nor --yes.
    const Case cases[] = {
        {{"--www-port", "8o", "--yes"}, "Please enter an integer."},
        {{"--yes", "--pop3-port=70000"}, "Please enter an integer between 1 and 65535."},
        {{}, "--yes"},   // no terminal and no --yes
        {{"--yes", "--bogus"}, "unrecognized option"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string store = dir.File("t.reg");
        // Each case gets its own store holding kEarlierStore, so a write by one case cannot hide
        // behind another.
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
    // The binary is copied into the 0755 folder and made executable by all, so that nobody can run
    // it when the test is root.
    const std::string bin = dir.File("tvsetup");
    std::filesystem::copy_file(TVSETUP_BIN, bin);
    ::chmod(bin.c_str(), 0755);

    const std::string readOnly = dir.File("ro");
    std::filesystem::create_directory(readOnly);
    const std::string store = readOnly + "/t.reg";
    WriteFile(store, kEarlierStore);
    ::chmod(store.c_str(), 0644);
    // The store is the running user's own (a store of another user is refused outright).
    if (root) {
        // As root, the store is handed to nobody so that it belongs to the user who runs tvsetup.
        ASSERT_EQ(::chown(store.c_str(), kNobody, kNobody), 0);
    }
    ::chmod(readOnly.c_str(), 0555);
    ProgramResult r = RunProgram({bin, "--yes", "--store", store}, root);
    // Any nonzero status is accepted here; the message and the untouched store are what is
    // checked.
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
        // The gateway is running while tvsetup writes, so the restart note must be printed.
        EXPECT_TRUE(Has(running.str(), setup::kRestartGateway)) << running.str();
        EXPECT_EQ(app.Stop(), 0);
    }
    std::ostringstream after;
    // After the gateway has stopped, the note must not appear again.
    EXPECT_EQ(setup::RunSetup(args, in, after, err, false), 0) << err.str();
    EXPECT_FALSE(Has(after.str(), setup::kRestartGateway));
}

// tvsetup in a tmux session of its own, driven with keys as an administrator would.
class TmuxSession {
public:
    // The socket name joins the process id with a per-process count, so each session runs on its
    // own tmux server; no config file is read, and the 200 by 50 window keeps the prompts from
    // wrapping.
    explicit TmuxSession(const std::string& command)
        : m_strSocket("tvsetup-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count)) {
        m_bOk = RunProgram({"/usr/bin/tmux", "-L", m_strSocket, "-f", "/dev/null", "new-session", "-d", "-x", "200",
                           "-y", "50", command})
                   .status == 0;
    }
    // Killing the server also ends the shell and its sleep.
    ~TmuxSession() { RunProgram({"/usr/bin/tmux", "-L", m_strSocket, "kill-server"}); }
    bool Ok() const { return m_bOk; }
    std::string Screen() {
        // -J joins wrapped lines and "-S -" captures from the start of the history, so prompts
        // that have scrolled off are still seen.
        return RunProgram({"/usr/bin/tmux", "-L", m_strSocket, "capture-pane", "-p", "-J", "-S", "-"}).output;
    }
    void Enter() { RunProgram({"/usr/bin/tmux", "-L", m_strSocket, "send-keys", "Enter"}); }

private:
    static inline int s_count = 0;
    std::string m_strSocket;
    bool m_bOk = false;
};

// The prompts on the screen, in order ("Telnet Gateway [Y/n]").
std::vector<std::string> Prompts(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    std::string line;
    while (std::getline(in, line)) {
        // The last "]:" is used and the text is kept up to and including the bracket, so "Telnet
        // Gateway [Y/n]: y" gives "Telnet Gateway [Y/n]" and the indentation of the port questions
        // stays.
        size_t end = line.rfind("]:");
        if (end != std::string::npos) out.push_back(line.substr(0, end + 1));
    }
    return out;
}

TEST(TvsetupTerminal, AsksInTheFormsOrderAndEnterTakesEachDefault) {
    if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (tools/install-deps.sh)";
    TempDir dir;
    const std::string store = dir.File("t.reg");
    // Once tvsetup ends, the shell prints its status and sleeps, keeping the pane alive long
    // enough to capture the final screen.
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
    // Enter is pressed only once exactly `asked` prompts are shown, so each key answers one
    // question, 17 in all.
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
    // With every default and no SMTP server, six services are written and no mapped link, so
    // NumPorts is 6.
    EXPECT_EQ(ValuesOf(tree, "Settings"),
              (SectionValues{{"DNSEnabled", RegNumber(1)}, {"NumPorts", RegNumber(6)}, {"Installed", RegNumber(1)}}));
    // The store order, POP3 first and RealAudio last, differs from the order in which the
    // questions are asked.
    EXPECT_EQ(ValuesOf(tree, "Port0"), Service("CPOP3Port", 110));
    EXPECT_EQ(ValuesOf(tree, "Port5"), Service("CRealAudioProxyPort", 1090));
}

}  // namespace
