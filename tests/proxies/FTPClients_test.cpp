// FTP gateway end to end with real peers: Debian's pyftpdlib as the server, curl and lftp
// as clients, in passive and active mode, small files and 50 MB, both directions.

#include <gtest/gtest.h>

#include <filesystem>

#include "ProxyTestSupport.h"
#include "proxies/FTPProxy.h"

using namespace tvtest;

namespace {

// Absolute paths, checked by HaveTools before any test uses them.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kLftp[] = "/usr/bin/lftp";

// The script takes host, port, root and limit as arguments, adds one user rooted at root and, when
// limit is non-zero, throttles both reading and writing on data connections.
const char kServerScript[] = R"PY(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

host, port, root, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
authorizer = DummyAuthorizer()
authorizer.add_user("alice", "secret", root, perm="elradfmwMT")


class Handler(FTPHandler):
    authorizer = authorizer


if limit:
    class Throttled(ThrottledDTPHandler):
        read_limit = limit
        write_limit = limit
    Handler.dtp_handler = Throttled
FTPServer((host, port), Handler).serve_forever()
)PY";

// Names of absent tools are appended to missing; pyftpdlib is checked by importing it, and a
// non-zero exit or a wait past 20 s counts as missing.
bool HaveTools(std::string& missing) {
    for (const char* tool : {kPython, kCurl, kLftp})
        if (!std::filesystem::exists(tool)) missing += std::string(tool) + " ";
    if (Process({kPython, "-c", "import pyftpdlib"}, "/dev/null", "/tmp").Wait(20000) != 0)
        missing += "python3-pyftpdlib";
    return missing.empty();
}

// pyftpdlib on a free loopback port, serving dir/root as user alice, password secret;
// limit > 0 throttles its data connections to that many bytes a second.
class FtpServer {
public:
    FtpServer(const TempDir& dir, unsigned limit = 0) : m_strRoot(dir.File("root")) {
        std::filesystem::create_directories(m_strRoot);
        WriteFile(dir.File("ftpd.py"), kServerScript);
        m_pProcess = std::make_unique<Process>(
            std::vector<std::string>{kPython, dir.File("ftpd.py"), "127.0.0.1", std::to_string(m_nPort), m_strRoot,
                                     std::to_string(limit)},
            dir.File("ftpd.log"), dir.Path());
        // Ready only when the process started and the port accepts connections within 15 s.
        m_bReady = m_pProcess->Started() && WaitForListener("127.0.0.1", m_nPort, 15000);
    }
    bool Ready() const { return m_bReady; }
    unsigned Port() const { return m_nPort; }
    std::string Path(const std::string& name) const { return m_strRoot + "/" + name; }

private:
    std::string m_strRoot;
    // Initialized by its default initializer before the constructor body, so the port is known
    // when the script is launched.
    unsigned m_nPort = FreePort();
    std::unique_ptr<Process> m_pProcess;
    bool m_bReady = false;
};

struct Files {
    std::string small = "tiny\n";
    // 50u << 20 is 52428800 bytes; seed 42 gives the same content on each run.
    std::string big = RandomBytes(50u << 20, 42);
};

// A function-local static, so the 50 MB is generated once and shared by all tests.
const Files& TestFiles() {
    static const Files files;
    return files;
}

// One client session's worth of checks: the server's files listed, both downloaded and both
// uploaded back under new names, every byte the same.
void ExpectTransfers(const TempDir& dir, const FtpServer& server, const std::string& tag,
                     const std::function<int(const std::string& listing)>& run) {
    const Files& f = TestFiles();
    const std::string listing = dir.File(tag + ".list");
    // On a non-zero exit the tool's captured output is printed with the tag.
    ASSERT_EQ(run(listing), 0) << tag << ": " << ReadFile(dir.File(tag + ".out"));
    const std::string names = ReadFile(listing);
    EXPECT_NE(names.find("small.bin"), std::string::npos) << tag << ": " << names;
    EXPECT_NE(names.find("big.bin"), std::string::npos) << tag << ": " << names;
    EXPECT_TRUE(ReadFile(dir.File(tag + "-small.bin")) == f.small) << tag;
    EXPECT_TRUE(ReadFile(dir.File(tag + "-big.bin")) == f.big) << tag;
    // Uploads are read directly from the server's root, bypassing the gateway.
    EXPECT_TRUE(ReadFile(server.Path(tag + "-up-small.bin")) == f.small) << tag;
    EXPECT_TRUE(ReadFile(server.Path(tag + "-up-big.bin")) == f.big) << tag;
}

class FTPClients : public ::testing::Test {
protected:
    // The server and its files come first, so the gateway starts with a live upstream.
    void SetUp() override {
        std::string missing;
        ASSERT_TRUE(HaveTools(missing)) << "missing (Debian packages curl, lftp, python3-pyftpdlib): " << missing;
        m_pServer = std::make_unique<FtpServer>(m_dir);
        ASSERT_TRUE(m_pServer->Ready()) << ReadFile(m_dir.File("ftpd.log"));
        WriteFile(m_pServer->Path("small.bin"), TestFiles().small);
        WriteFile(m_pServer->Path("big.bin"), TestFiles().big);
        m_pApp = std::make_unique<RunningApp>(m_store.Write(m_dir));
        ASSERT_TRUE(m_pApp->Started());
    }
    void TearDown() override {
        // The gateway is stopped before the server it forwards to.
        m_pApp.reset();
        m_pServer.reset();
    }
    std::string UrlUser() const { return "alice%40127.0.0.1%3A" + std::to_string(m_pServer->Port()) + ":secret"; }
    std::string Url(const std::string& path) const {
        // Host and port of the URL are the gateway's; only the user name points at the server.
        return "ftp://" + UrlUser() + "@127.0.0.1:" + std::to_string(m_store.port) + "/" + path;
    }

    TempDir m_dir;
    // The third argument is the timeout in seconds, as the timeout test's 2 gives its two-second
    // timeout.
    ProxyStore m_store{"CFTPPort", 1, 180};
    std::unique_ptr<FtpServer> m_pServer;
    std::unique_ptr<RunningApp> m_pApp;
};

}  // namespace

TEST_F(FTPClients, CurlListsDownloadsAndUploadsInPassiveAndActiveMode) {
    // A per-mode tag keeps each run's listing, downloads and uploads apart.
    for (const std::string mode : {"passive", "active"}) {
        const std::string tag = "curl-" + mode;
        ExpectTransfers(m_dir, *m_pServer, tag, [&](const std::string& listing) {
            auto curl = [&](std::vector<std::string> args) {
                std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "120"};
                // Active mode: curl tries EPRT, is refused by the gateway and falls back to
                // PORT; passive mode the same with EPSV and PASV.
                if (mode == "active") argv.insert(argv.end(), {"-P", "127.0.0.1"});
                argv.insert(argv.end(), args.begin(), args.end());
                return RunTool(argv, m_dir, m_dir.File(tag + ".out"));
            };
            // Each step runs only if the previous one succeeded, so the first failing exit code is
            // returned.
            int rc = curl({"-o", listing, Url("")});
            if (rc == 0) rc = curl({"-o", m_dir.File(tag + "-small.bin"), Url("small.bin")});
            if (rc == 0) rc = curl({"-o", m_dir.File(tag + "-big.bin"), Url("big.bin")});
            // The files just downloaded are uploaded, so a bad download also shows up in the
            // upload check.
            if (rc == 0) rc = curl({"-T", m_dir.File(tag + "-small.bin"), Url(tag + "-up-small.bin")});
            if (rc == 0) rc = curl({"-T", m_dir.File(tag + "-big.bin"), Url(tag + "-up-big.bin")});
            return rc;
        });
    }
}

TEST_F(FTPClients, LftpListsDownloadsAndUploadsInPassiveAndActiveMode) {
    for (const std::string mode : {"passive", "active"}) {
        const std::string tag = "lftp-" + mode;
        ExpectTransfers(m_dir, *m_pServer, tag, [&](const std::string& listing) {
            // lftp's defaults otherwise: it sends FEAT and AUTH TLS before USER, and PASV
            // or PORT for every transfer.
            const std::string script =
                "set ftp:passive-mode " + std::string(mode == "passive" ? "on" : "off") +
                "; set net:max-retries 1; set net:timeout 30; set xfer:clobber on"
                "; open -u 'alice@127.0.0.1:" + std::to_string(m_pServer->Port()) + ",secret' -p " +
                std::to_string(m_store.port) + " 127.0.0.1" +
                "; cls -1 > " + listing +
                "; get small.bin -o " + m_dir.File(tag + "-small.bin") +
                "; get big.bin -o " + m_dir.File(tag + "-big.bin") +
                "; put " + m_dir.File(tag + "-small.bin") + " -o " + tag + "-up-small.bin" +
                "; put " + m_dir.File(tag + "-big.bin") + " -o " + tag + "-up-big.bin";
            // -c runs the script and exits, returning its status.
            return RunTool({kLftp, "-c", script}, m_dir, m_dir.File(tag + ".out"));
        });
    }
}

TEST(FTPClientsTimeout, LongTransferKeepsTheControlSessionAlive) {
    std::string missing;
    ASSERT_TRUE(HaveTools(missing)) << "missing: " << missing;
    TempDir dir;
    // 1 MB at 200 KB/s: about five seconds of transfer against a two-second timeout.
    FtpServer server(dir, 200000);
    ASSERT_TRUE(server.Ready()) << ReadFile(dir.File("ftpd.log"));
    const std::string data = RandomBytes(1000000, 5);
    WriteFile(server.Path("slow.bin"), data);
    // Two seconds of idle time end a control session, well under the slow transfer.
    ProxyStore store("CFTPPort", 1, 2);
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    const std::string url = "ftp://alice%40127.0.0.1%3A" + std::to_string(server.Port()) + ":secret@127.0.0.1:" +
                            std::to_string(store.port) + "/slow.bin";

    // The timeout is in force: an idle control session ends.
    Client idle(store.port);
    // The idle client reads only the greeting and then sends nothing, so the gateway has to close
    // it within 6 s.
    ASSERT_EQ(idle.RecvUntil("\r\n"), std::string(ftp::kGreeting) + "\r\n");
    EXPECT_TRUE(idle.ClosedWithin(6000));

    for (const std::string mode : {"passive", "active"}) {
        std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "60", "-o", dir.File(mode + ".bin"), url};
        // -P goes right after the curl path; its position among the options does not matter to
        // curl.
        if (mode == "active") argv.insert(argv.begin() + 1, {"-P", "127.0.0.1"});
        // curl fails unless the "226" arrives on the control connection after the transfer.
        EXPECT_EQ(RunTool(argv, dir, dir.File(mode + ".out")), 0) << mode << ": " << ReadFile(dir.File(mode + ".out"));
        // The whole million bytes must match, proving the transfer was not cut by the timeout.
        EXPECT_TRUE(ReadFile(dir.File(mode + ".bin")) == data) << mode;
    }
}
