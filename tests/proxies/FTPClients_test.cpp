// FTP gateway end to end with real peers: Debian's pyftpdlib as the server, curl and lftp
// as clients, in passive and active mode, small files and 50 MB, both directions.

#include <gtest/gtest.h>

#include <filesystem>

#include "ProxyTestSupport.h"
#include "proxies/FTPProxy.h"

using namespace tvtest;

namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kLftp[] = "/usr/bin/lftp";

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
    FtpServer(const TempDir& dir, unsigned limit = 0) : root_(dir.File("root")) {
        std::filesystem::create_directories(root_);
        WriteFile(dir.File("ftpd.py"), kServerScript);
        process_ = std::make_unique<Process>(
            std::vector<std::string>{kPython, dir.File("ftpd.py"), "127.0.0.1", std::to_string(port_), root_,
                                     std::to_string(limit)},
            dir.File("ftpd.log"), dir.Path());
        ready_ = process_->Started() && WaitForListener("127.0.0.1", port_, 15000);
    }
    bool Ready() const { return ready_; }
    unsigned Port() const { return port_; }
    std::string Path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
    unsigned port_ = FreePort();
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

struct Files {
    std::string small = "tiny\n";
    std::string big = RandomBytes(50u << 20, 42);
};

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
    ASSERT_EQ(run(listing), 0) << tag << ": " << ReadFile(dir.File(tag + ".out"));
    const std::string names = ReadFile(listing);
    EXPECT_NE(names.find("small.bin"), std::string::npos) << tag << ": " << names;
    EXPECT_NE(names.find("big.bin"), std::string::npos) << tag << ": " << names;
    EXPECT_TRUE(ReadFile(dir.File(tag + "-small.bin")) == f.small) << tag;
    EXPECT_TRUE(ReadFile(dir.File(tag + "-big.bin")) == f.big) << tag;
    EXPECT_TRUE(ReadFile(server.Path(tag + "-up-small.bin")) == f.small) << tag;
    EXPECT_TRUE(ReadFile(server.Path(tag + "-up-big.bin")) == f.big) << tag;
}

class FTPClients : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        ASSERT_TRUE(HaveTools(missing)) << "missing (Debian packages curl, lftp, python3-pyftpdlib): " << missing;
        server_ = std::make_unique<FtpServer>(dir_);
        ASSERT_TRUE(server_->Ready()) << ReadFile(dir_.File("ftpd.log"));
        WriteFile(server_->Path("small.bin"), TestFiles().small);
        WriteFile(server_->Path("big.bin"), TestFiles().big);
        app_ = std::make_unique<RunningApp>(store_.Write(dir_));
        ASSERT_TRUE(app_->Started());
    }
    void TearDown() override {
        app_.reset();
        server_.reset();
    }
    std::string UrlUser() const { return "alice%40127.0.0.1%3A" + std::to_string(server_->Port()) + ":secret"; }
    std::string Url(const std::string& path) const {
        return "ftp://" + UrlUser() + "@127.0.0.1:" + std::to_string(store_.port) + "/" + path;
    }

    TempDir dir_;
    ProxyStore store_{"CFTPPort", 1, 180};
    std::unique_ptr<FtpServer> server_;
    std::unique_ptr<RunningApp> app_;
};

}  // namespace

TEST_F(FTPClients, CurlListsDownloadsAndUploadsInPassiveAndActiveMode) {
    for (const std::string mode : {"passive", "active"}) {
        const std::string tag = "curl-" + mode;
        ExpectTransfers(dir_, *server_, tag, [&](const std::string& listing) {
            auto curl = [&](std::vector<std::string> args) {
                std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "120"};
                // Active mode: curl tries EPRT, is refused by the gateway and falls back to
                // PORT; passive mode the same with EPSV and PASV.
                if (mode == "active") argv.insert(argv.end(), {"-P", "127.0.0.1"});
                argv.insert(argv.end(), args.begin(), args.end());
                return RunTool(argv, dir_, dir_.File(tag + ".out"));
            };
            int rc = curl({"-o", listing, Url("")});
            if (rc == 0) rc = curl({"-o", dir_.File(tag + "-small.bin"), Url("small.bin")});
            if (rc == 0) rc = curl({"-o", dir_.File(tag + "-big.bin"), Url("big.bin")});
            if (rc == 0) rc = curl({"-T", dir_.File(tag + "-small.bin"), Url(tag + "-up-small.bin")});
            if (rc == 0) rc = curl({"-T", dir_.File(tag + "-big.bin"), Url(tag + "-up-big.bin")});
            return rc;
        });
    }
}

TEST_F(FTPClients, LftpListsDownloadsAndUploadsInPassiveAndActiveMode) {
    for (const std::string mode : {"passive", "active"}) {
        const std::string tag = "lftp-" + mode;
        ExpectTransfers(dir_, *server_, tag, [&](const std::string& listing) {
            // lftp's defaults otherwise: it sends FEAT and AUTH TLS before USER, and PASV
            // or PORT for every transfer.
            const std::string script =
                "set ftp:passive-mode " + std::string(mode == "passive" ? "on" : "off") +
                "; set net:max-retries 1; set net:timeout 30; set xfer:clobber on"
                "; open -u 'alice@127.0.0.1:" + std::to_string(server_->Port()) + ",secret' -p " +
                std::to_string(store_.port) + " 127.0.0.1" +
                "; cls -1 > " + listing +
                "; get small.bin -o " + dir_.File(tag + "-small.bin") +
                "; get big.bin -o " + dir_.File(tag + "-big.bin") +
                "; put " + dir_.File(tag + "-small.bin") + " -o " + tag + "-up-small.bin" +
                "; put " + dir_.File(tag + "-big.bin") + " -o " + tag + "-up-big.bin";
            return RunTool({kLftp, "-c", script}, dir_, dir_.File(tag + ".out"));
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
    ProxyStore store("CFTPPort", 1, 2);
    RunningApp app(store.Write(dir));
    ASSERT_TRUE(app.Started());
    const std::string url = "ftp://alice%40127.0.0.1%3A" + std::to_string(server.Port()) + ":secret@127.0.0.1:" +
                            std::to_string(store.port) + "/slow.bin";

    // The timeout is in force: an idle control session ends.
    Client idle(store.port);
    ASSERT_EQ(idle.RecvUntil("\r\n"), std::string(ftp::kGreeting) + "\r\n");
    EXPECT_TRUE(idle.ClosedWithin(6000));

    for (const std::string mode : {"passive", "active"}) {
        std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "60", "-o", dir.File(mode + ".bin"), url};
        if (mode == "active") argv.insert(argv.begin() + 1, {"-P", "127.0.0.1"});
        // curl fails unless the "226" arrives on the control connection after the transfer.
        EXPECT_EQ(RunTool(argv, dir, dir.File(mode + ".out")), 0) << mode << ": " << ReadFile(dir.File(mode + ".out"));
        EXPECT_TRUE(ReadFile(dir.File(mode + ".bin")) == data) << mode;
    }
}
