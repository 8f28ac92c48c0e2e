// The WWW proxy with real clients and real origin servers: curl through the gateway to
// Python's http.server and, where it is installed, nginx.

#include <gtest/gtest.h>

#include "WebTestSupport.h"

using namespace tvtest;
using namespace tvweb;

namespace {

// One file on the origin: its name under the served folder and the exact bytes curl must get back.
struct OriginFiles {
    std::string name;
    std::string data;
};

// Creates the folder and writes three sizes: 3 bytes, 300 KiB plus 7, and 50 MiB. Each random file
// uses its own seed. The returned list holds the expected contents for FetchAll.
std::vector<OriginFiles> MakeFiles(const TempDir& dir, const std::string& folder) {
    std::filesystem::create_directories(dir.File(folder));
    std::vector<OriginFiles> files = {
        {"tiny", "abc"},
        {"mid.bin", RandomBytes(300 * 1024 + 7, 1)},
        {"big.bin", RandomBytes(50 * 1024 * 1024, 2)},
    };
    for (auto& f : files) WriteFile(dir.File(folder + "/" + f.name), f.data);
    return files;
}

// curl through the gateway; the body lands in out. Extra arguments go before the URL.
int Curl(unsigned proxy, const std::string& url, const std::string& out, std::vector<std::string> extra = {}) {
    // --fail turns an HTTP error status into a non-zero exit code. The function returns curl's
    // exit code, which is 0 when the body was saved.
    std::vector<std::string> args = {"curl", "-sS", "--fail", "--max-time", "60", "-o", out,
                                     "-x", "http://127.0.0.1:" + std::to_string(proxy)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return RunProgram(args);
}

void FetchAll(WebGateway& gw, const TempDir& dir, unsigned origin, const std::vector<OriginFiles>& files) {
    for (auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string out = dir.File("got-" + f.name);
        // An ASSERT in a helper returns only from FetchAll. The test goes on, but the failure is
        // still recorded.
        ASSERT_EQ(Curl(gw.ports.www, "http://127.0.0.1:" + std::to_string(origin) + "/" + f.name, out), 0);
        const std::string got = ReadFile(out);
        // Checking the size first gives a readable failure. The byte comparison uses == so 50 MiB
        // is not printed.
        EXPECT_EQ(got.size(), f.data.size());
        EXPECT_TRUE(got == f.data);
    }
}

}  // namespace

TEST(WWWClients, CurlFetchesFilesFromPythonServer) {
    if (!HaveProgram("curl") || !HaveProgram("python3")) GTEST_SKIP() << "curl and python3 are needed";
    TempDir dir;
    const auto files = MakeFiles(dir, "www");
    const unsigned origin = FreePort();
    // Python's http.server serves the www folder on loopback only, at the chosen port.
    Child server({"python3", "-m", "http.server", std::to_string(origin), "--bind", "127.0.0.1", "--directory",
                  dir.File("www")});
    // Waits until the server accepts, so the first fetch cannot race its start-up.
    ASSERT_TRUE(WaitForPort(origin));
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    FetchAll(gw, dir, origin, files);

    // A mixed-case "HTTPS" URL is fetched as plain HTTP.
    const std::string out = dir.File("https");
    // --request-target makes curl send the mixed-case HTTPS URL as the request target while still
    // talking plain HTTP to the proxy. Getting "abc" back shows the proxy fetched /tiny over plain
    // HTTP.
    ASSERT_EQ(Curl(gw.ports.www, "http://127.0.0.1:" + std::to_string(origin) + "/", out,
                   {"--request-target", "HtTpS://127.0.0.1:" + std::to_string(origin) + "/tiny"}),
              0);
    EXPECT_EQ(ReadFile(out), "abc");
    EXPECT_TRUE(gw.Idle());
}

TEST(WWWClients, CurlFetchesFilesFromNginx) {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
    std::string nginx = "/usr/sbin/nginx";
    if (!std::filesystem::exists(nginx)) GTEST_SKIP() << "nginx is not installed";
    TempDir dir;
    const auto files = MakeFiles(dir, "www");
    const unsigned origin = FreePort();
    // The same foreground single-process setup as in the TLS tests, without TLS.
    WriteFile(dir.File("nginx.conf"),
              "daemon off;\nmaster_process off;\nerror_log " + dir.File("error.log") + ";\npid " +
                  dir.File("nginx.pid") + ";\nevents {}\nhttp {\n access_log off;\n server {\n  listen 127.0.0.1:" +
                  std::to_string(origin) + ";\n  root " + dir.File("www") + ";\n }\n}\n");
    Child server({nginx, "-p", dir.Path() + "/", "-e", dir.File("error.log"), "-c", dir.File("nginx.conf")});
    // If nginx never listens, its error log goes into the failure message.
    ASSERT_TRUE(WaitForPort(origin)) << ReadFile(dir.File("error.log"));
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    FetchAll(gw, dir, origin, files);
    EXPECT_TRUE(gw.Idle());
}

TEST(WWWClients, CurlPostBodyArrivesWhole) {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
    // The origin answers with the body it received.
    Recorder seen;
    // The handler reads one request and answers with everything after the empty line as the body.
    // Getting the upload back byte for byte shows the proxy forwarded the whole body.
    Origin origin([&](int fd) {
        const std::string request = ReadRequest(fd, 20000);
        seen.Add(request);
        const size_t at = request.find("\r\n\r\n");
        const std::string body = at == std::string::npos ? "" : request.substr(at + 4);
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    TempDir dir;
    // A 10-byte body and a body of 3 MiB plus 5 bytes, each seeded by its size and each sent
    // through a new gateway.
    for (size_t size : {size_t{10}, size_t{3 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        const std::string body = RandomBytes(size, static_cast<unsigned>(size));
        WriteFile(dir.File("body"), body);
        WebGateway gw;
        ASSERT_TRUE(gw.Started());
        ASSERT_EQ(Curl(gw.ports.www, "http://127.0.0.1:" + std::to_string(origin.Port()) + "/up", dir.File("out"),
                       {"--data-binary", "@" + dir.File("body")}),
                  0);
        EXPECT_TRUE(ReadFile(dir.File("out")) == body);
    }
    // The proxy rewrote the request line from the absolute URL to the path "/up".
    for (auto& r : seen.Items()) EXPECT_EQ(r.rfind("POST /up HTTP/1.1\r\n", 0), 0u);
}

TEST(WWWClients, CurlKeepAliveGetsOneAnswerPerConnection) {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
    Recorder seen;
    // Each connection here serves one request. The answer does not mention the connection, so only
    // the proxy's Connection: close can tell curl not to reuse it.
    Origin origin([&](int fd) {
        seen.Add(ReadRequest(fd));
        // The answer does not say that the connection ends; the server closes it as it
        // was asked to.
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    });
    WebGateway gw;
    ASSERT_TRUE(gw.Started());
    TempDir dir;
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.Port());
    // curl asks for keep-alive and reuses a connection while the server lets it.
    ASSERT_EQ(RunProgram({"curl", "-sS", "--fail", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(gw.ports.www),
                   "-H", "Connection: keep-alive", "-H", "Keep-Alive: timeout=30", base + "/1", base + "/2"},
                  dir.File("out")),
              0);
    EXPECT_EQ(ReadFile(dir.File("out")), "abcabc");
    const auto requests = seen.Items();
    // Two requests arrive even though curl asked for keep-alive, because each answer closes its
    // connection.
    ASSERT_EQ(requests.size(), 2u);
    for (auto& r : requests) {
        std::string lower = r;
        // Lowercasing catches "keep-alive" in any case, whether in a header name or a value.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find("keep-alive"), std::string::npos) << r;
        // "\r\nConnection: close\r\n\r\n" is 2 + 17 + 4 = 23 bytes. A distance of 23 from its
        // start to the end shows it is the last header, with nothing after the head.
        EXPECT_EQ(r.size() - r.find("\r\nConnection: close\r\n\r\n"), 23u) << r;
    }
}
