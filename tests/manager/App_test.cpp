// The application: load and save of the whole configuration, the store file's safety,
// one gateway per store, and shutdown by signal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "setup/ProgramRun.h"
#include "core/Port.h"
#include "services/MapPort.h"

using namespace tvtest;

namespace {

// Everything a load produced, as text, to compare two loads.
std::string Describe(RunningApp& app) {
    std::string out;
    // Every read of the manager goes through OnMain, with out captured by reference and returned
    // only once OnMain has come back, so the whole description is built by that one callback.
    app.OnMain([&] {
        CSessionManager& sm = app.Manager();
        // The three defaults are joined with no separator, so an empty store with all three at
        // zero reads "defaults 000 io 1", which is what MissingFileStartsEmptyWithDefaults
        // expects.
        out += "defaults " + std::to_string(sm.DefaultConnIn()) + std::to_string(sm.DefaultConnOut()) +
               std::to_string(sm.DefaultURLs()) + " io " + std::to_string(sm.SocketsOption()) + "\n";
        for (CPort* p : sm.Ports()) {
            out += p->GetListText() + " kill " + std::to_string(p->KillOnTimeout) + " timeout " +
                   std::to_string(p->Timeout) + "\n";
            // Only map ports add their default target and one line per mapping description; any
            // other port type contributes just its list text, kill flag and timeout.
            if (auto* m = dynamic_cast<CMapPort*>(p)) {
                out += " default " + m->DefaultHost + ":" + std::to_string(m->DefaultPort) + " " +
                       std::to_string(m->DefaultEnabled) + "\n";
                for (auto& map : m->m_mappings) out += " " + map->GetDescription() + "\n";
            }
        }
        // Rules are reached only through EditRules; this callback just reads the vector and
        // changes nothing.
        sm.EditRules([&](std::vector<CRule*>& rules) {
            for (CRule* r : rules) out += r->GetListText() + "\n";
        });
    });
    return out;
}

// The sample has deliberate oddities: Port0 has a Mapping2 past its NumMappings of 2, Port1's type
// differs from CMapPort only in case, Port3 names an unknown type, and Rule2 lies past NumRules 2.
// NumPorts 4 therefore yields two loaded ports.
StoreText SampleStore(unsigned port1, unsigned port2) {
    StoreText s;
    s.Number("Settings", "DefaultConnOut", 0)
        .Number("Settings", "DefaultConnIn", 0)
        .Number("Settings", "DefaultURLs", 1)
        .Number("Settings", "NumPorts", 4)
        .Number("Settings", "NumRules", 2)
        .Text("Port0", "PortType", "CMapPort")
        .Number("Port0", "PortNumber", port1)
        .Number("Port0", "IsListening", 1)
        .Text("Port0", "DefaultHost", "news.example")
        .Number("Port0", "DefaultPort", 119)
        .Number("Port0", "NumMappings", 2)
        .Text("Port0\\Mapping0", "RequestingHost", "192.168.0.5")
        .Text("Port0\\Mapping0", "MappedHost", "smtp.example")
        .Number("Port0\\Mapping0", "MappedPort", 25)
        .Text("Port0\\Mapping1", "RequestingHost", "192.168.0.6")
        .Text("Port0\\Mapping1", "MappedHost", "pop.example")
        .Number("Port0\\Mapping1", "MappedPort", 110)
        // Left over from a longer table: not loaded.
        .Text("Port0\\Mapping2", "RequestingHost", "192.168.0.7")
        .Text("Port1", "PortType", "cmapport")  // unknown (case matters): skipped
        .Number("Port1", "PortNumber", 1)
        .Text("Port2", "PortType", "CMapPort")
        .Number("Port2", "PortNumber", port2)
        .Number("Port2", "KillOnTimeout", 1)
        .Number("Port2", "Timeout", 30)
        .Text("Port3", "PortType", "CNoSuchPort")
        .Number("Rule0", "RuleType", 1)
        .Number("Rule0", "Action", 1)
        .Number("Rule0", "Comparison", 2)
        .Text("Rule0", "Data", "example.com")
        .Number("Rule1", "RuleType", 7)  // kept as it is, never matches
        .Text("Rule1", "Data", "quote \" and back\\slash")
        .Text("Rule2", "Data", "left over");
    return s;
}

}  // namespace

// The sample is loaded, saved, then loaded again, and the second description must equal the first,
// so saving loses nothing the load kept.
TEST(AppStore, LoadSaveLoadGivesTheSameConfiguration) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    SampleStore(FreePort(), FreePort()).WriteTo(store);
    std::string first;
    {
        RunningApp app(store);
        ASSERT_TRUE(app.Started());
        first = Describe(app);
        bool saved = false;
        app.OnMain([&] { saved = app.App().SaveSettings(); });
        ASSERT_TRUE(saved);
    }
    EXPECT_NE(first.find("TCP Mapping Proxy\tEnabled"), std::string::npos) << first;
    EXPECT_EQ(first.find("192.168.0.7"), std::string::npos) << first;
    // Rule0's stored numbers (type 1, action 1, comparison 2) must come back as this
    // deny-subdomain rule text.
    EXPECT_NE(first.find("Deny connections to host is subdomain of example.com"), std::string::npos);
    const std::string saved = ReadFile(store);
    // Two ports survived the load; leftover sections stay in the file but are not counted.
    EXPECT_NE(saved.find("\"NumPorts\"=dword:00000002"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Port3]"), std::string::npos);
    EXPECT_NE(saved.find("Rule2]"), std::string::npos);
    {
        RunningApp again(store);
        ASSERT_TRUE(again.Started());
        EXPECT_EQ(Describe(again), first);
    }
    // The store written by the save must be readable and writable by its owner only, mode 0600.
    struct stat st{};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppStore, MissingFileStartsEmptyWithDefaults) {
    TempDir dir;
    // The store sits in a subdirectory that does not exist yet, and ReadFile afterwards finds the
    // file, so starting also creates the directory.
    const std::string store = dir.File("sub/t.reg");
    RunningApp app(store);
    ASSERT_TRUE(app.Started());
    // With no file there are no ports or rules: only the defaults line, with all three defaults 0
    // and the sockets option 1.
    EXPECT_EQ(Describe(app), "defaults 000 io 1\n");
    // The sections that were read exist now.
    EXPECT_NE(ReadFile(store).find("\\Settings]"), std::string::npos);
}

TEST(AppStore, BrokenFileIsReportedAndKept) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    const std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings]\n"
                             "\"NumPorts\"=dword:00000001\n\"Broken\"=dword:xyz\n";
    std::ofstream(store) << text;
    CTorvaneApp app(store);
    EXPECT_NE(app.RunHere(), 0);
    EXPECT_NE(app.m_strStartError.find(":5:"), std::string::npos) << app.m_strStartError;
    // A load that fails must leave the file byte for byte as it was.
    EXPECT_EQ(ReadFile(store), text);
}

TEST(AppStore, SecondGatewayOnTheSameStoreEndsAtOnce) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    const unsigned port = FreePort();
    StoreText().Number("Settings", "NumPorts", 1)
        .Text("Port0", "PortType", "CMapPort")
        .Number("Port0", "PortNumber", port)
        .Number("Port0", "IsListening", 1)
        .WriteTo(store);
    RunningApp first(store);
    ASSERT_TRUE(first.Started());
    // The second app on the same store must return 1 within a second and leave m_strStartError
    // empty, unlike a broken store, which also sets a message.
    CTorvaneApp second(store);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.RunHere(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(second.m_strStartError.empty());
    // The first goes on undisturbed.
    Client c;
    EXPECT_TRUE(c.Connect(port));
}

TEST(AppStore, KilledDuringSavesLeavesAWholeFile) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    SampleStore(0, 0).WriteTo(store);
    for (int round = 0; round < 20; ++round) {
        // The child never leaves this loop; it rewrites the store over and over, each time with 50
        // values whose length runs from 100 to 149 as i grows, so successive files differ in size.
        // Only SIGKILL ends it.
        pid_t pid = ::fork();
        if (pid == 0) {
            CRegStore s(store);
            for (uint32_t i = 0;; ++i)
                s.Update([&](CRegTree& t) {
                    for (int k = 0; k < 50; ++k)
                        t.Set("Port" + std::to_string(k), "Value", RegText(std::string(100 + i % 50, 'v')));
                    return true;
                });
        }
        // The delay before the kill grows by 3 ms a round (5, 8, 11 ... 62 ms), so the kills land
        // at different points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Wherever the kill struck, the file left behind must still load without throwing.
        EXPECT_NO_THROW(CRegStore(store).Load()) << "round " << round;
    }
}

TEST(AppProcess, SigtermClosesPortsAndSessions) {
    const char* bin = std::getenv("TORVANE_BIN");
    if (!bin) GTEST_SKIP() << "TORVANE_BIN not set";
    TempDir dir;
    const std::string store = dir.File("t.reg");
    Server echo(Server::Echo);
    const unsigned port = FreePort();
    StoreText().Number("Settings", "NumPorts", 1)
        .Text("Port0", "PortType", "CMapPort")
        .Number("Port0", "PortNumber", port)
        .Number("Port0", "IsListening", 1)
        .Text("Port0", "DefaultHost", "127.0.0.1")
        .Number("Port0", "DefaultPort", echo.Port())
        .Number("Port0", "DefaultEnabled", 1)
        .WriteTo(store);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(bin, bin, "--store", store.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Client c;
    // Each attempt closes the previous client first, and connecting is retried until the started
    // program listens.
    ASSERT_TRUE(RunningApp::WaitFor([&] {
        c.Close();
        return c.Connect(port);
    }));
    ASSERT_TRUE(c.Send("ping"));
    ASSERT_EQ(c.RecvExactly(4), "ping");
    // A second copy on the same store ends at once, silently.
    int status = 0;
    pid_t second = ::fork();
    if (second == 0) {
        ::execl(bin, bin, "--store", store.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::waitpid(second, &status, 0);
    // Exit status 1 is the same result RunHere gives for a second in-process app on a store
    // already in use.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(c.ClosedWithin(5000));  // the session was ended
    ::waitpid(pid, &status, 0);
    // After SIGTERM the program must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Client after;
    EXPECT_FALSE(after.Connect(port));  // the port is closed
}

TEST(AppStore, CountsBeyondTheirBoundStopTheStartAndLeaveTheStore) {
    struct Case {
        const char* section;
        const char* name;
        uint32_t value;
    };
    // Each case puts one count above its bound, either just past it (4097 ports, 65537 rules) or
    // at all ones. The message must quote the name and the value in decimal, for example
    // 4294967295.
    const Case cases[] = {
        {"Settings", "NumPorts", 0xFFFFFFFF},
        {"Settings", "NumPorts", 4097},
        {"Settings", "NumRules", 0xFFFFFFFF},
        {"Settings", "NumRules", 65537},
        {"Port0", "NumMappings", 0xFFFFFFFF},
        {"Dialler", "NumSites", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        TempDir dir;
        const std::string store = dir.File("t.reg");
        StoreText text;
        // A valid one-port base is written first, then the single oversized count from the case is
        // added.
        text.Number("Settings", "NumPorts", 1).Text("Port0", "PortType", "CMapPort").Number("Port0", "PortNumber", 0);
        text.Number(c.section, c.name, c.value).WriteTo(store);
        const std::string before = ReadFile(store);
        CTorvaneApp app(store);
        EXPECT_EQ(app.RunHere(), 1);
        EXPECT_NE(app.m_strStartError.find(std::string("\"") + c.name + "\""), std::string::npos) << app.m_strStartError;
        EXPECT_NE(app.m_strStartError.find(std::to_string(c.value)), std::string::npos) << app.m_strStartError;
        // A start that stops on a bad count must not rewrite the store.
        EXPECT_EQ(ReadFile(store), before);
    }
}

TEST(AppProcess, HugePortCountExitsOneWithAMessage) {
    const char* bin = std::getenv("TORVANE_BIN");
    if (!bin) GTEST_SKIP() << "TORVANE_BIN not set";
    TempDir dir;
    const std::string store = dir.File("t.reg");
    StoreText().Number("Settings", "NumPorts", 0xFFFFFFFF).WriteTo(store);
    const ProgramResult r = RunProgram({bin, "--store", store}, false, 10000);
    EXPECT_EQ(r.status, 1);
    // The all-ones count must appear in decimal in the program's output, together with its name
    // and section.
    EXPECT_NE(r.output.find("\"NumPorts\" in \"Settings\" is 4294967295"), std::string::npos) << r.output;
}

TEST(AppStore, MissingNumberedSectionsAreNotWrittenBack) {
    TempDir dir;
    const std::string store = dir.File("t.reg");
    const unsigned port = FreePort();
    // The counts promise Port0 to Port2 and Rule0 to Rule1, but only Port1 exists, and its
    // NumMappings of 2 has no Mapping sections behind it.
    StoreText()
        .Number("Settings", "NumPorts", 3)
        .Number("Settings", "NumRules", 2)
        .Text("Port1", "PortType", "CMapPort")
        .Number("Port1", "PortNumber", port)
        .Number("Port1", "NumMappings", 2)
        .WriteTo(store);
    {
        RunningApp app(store);
        ASSERT_TRUE(app.Started());
        // Only the section that is present is loaded, so there is exactly one port.
        EXPECT_EQ(app.Manager().Ports().size(), 1u);
        EXPECT_EQ(app.Stop(), 0);
    }
    const std::string text = ReadFile(store);
    // After a clean Stop, the save must not create any of the absent numbered sections.
    for (const char* section : {"\\Port0]", "\\Port2]", "\\Rule0]", "\\Rule1]", "\\Mapping0]"})
        EXPECT_EQ(text.find(section), std::string::npos) << section;
    EXPECT_NE(text.find("\\Port1]"), std::string::npos);
}
