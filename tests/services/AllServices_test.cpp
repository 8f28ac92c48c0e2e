// Every service at once: peers that both write before they read get everything through,
// and a client that stops halfway through its first line is ended by the time-out.

#include <gtest/gtest.h>

#include <thread>

#include "proxies/ProxyTestSupport.h"

using namespace tvtest;

namespace {

// Bytes each peer writes before it reads: more than the kernel holds on one side of a
// connection, so a gateway that stops reading one side while it waits on the other hangs.
constexpr size_t kPayload = 3 << 20;
constexpr int kWaitMs = 30000;

std::string Record(uint8_t type, const std::string& value) {
    const size_t length = value.size() + 1;
    std::string r;
    r.push_back(static_cast<char>(length >> 8));
    r.push_back(static_cast<char>(length & 0xFF));
    r.push_back(static_cast<char>(type));
    return r + value;
}

// FTP passes lines: the payload is many command lines one way and reply lines the other.
std::string Lines(const char* prefix, size_t bytes, unsigned seed) {
    std::string out;
    std::mt19937 rng(seed);
    while (out.size() < bytes) out += std::string(prefix) + " " + std::to_string(rng()) + std::string(80, 'x') + "\r\n";
    return out;
}

struct ServiceCase {
    const char* name;
    const char* type;
    bool lines = false;   // the payload must be protocol lines
    bool ircPort = false; // the server must listen on port 6667 of its own address
    // Port values the case needs, given the server's address and port.
    std::function<void(ProxyStore&, const std::string&, unsigned)> store;
    // The client's steps up to the point where its bytes go to the server as they are.
    std::function<bool(Client&, const std::string&, unsigned)> open;
    // The server's steps up to the same point.
    std::function<bool(int)> serve;
    // The start of a first line, never finished.
    std::string half;
    // What the gateway says before it reads that line.
    std::function<void(Client&)> greet;
};

std::vector<ServiceCase> Cases() {
    auto nothing = [](Client&) {};
    return {
        {"mapped link", "CMapPort", false, false,
         [](ProxyStore& s, const std::string& a, unsigned p) {
             s.Text("DefaultHost", a).Number("DefaultPort", p).Number("DefaultEnabled", 1);
         },
         [](Client&, const std::string&, unsigned) { return true; }, [](int) { return true; }, "", nothing},
        {"SOCKS4", "CSOCKSPort", false, false,
         [](ProxyStore& s, const std::string&, unsigned) { s.Number("AllowUnresolvedConnects", 1); },
         [](Client& c, const std::string&, unsigned p) {
             std::string req = {4, 1, static_cast<char>(p >> 8), static_cast<char>(p & 0xFF), 127, 0, 0, 1, 'u', 0};
             return c.Send(req) && c.RecvExactly(8) == std::string({0, 90, 0, 0, 0, 0, 0, 0});
         },
         [](int) { return true; }, std::string("\x04\x01\x00", 3), nothing},
        {"Telnet", "CTelnetPort", false, false, {},
         [](Client& c, const std::string& a, unsigned p) {
             c.RecvUntil("Torvane>");
             c.Send(a + " " + std::to_string(p) + "\n");
             return c.RecvUntil("connected\r\n").find("connected\r\n") != std::string::npos;
         },
         [](int) { return true; }, "half", [](Client& c) { c.RecvUntil("Torvane>"); }},
        {"IRC", "CIRCPort", false, true, {},
         [](Client& c, const std::string& a, unsigned) { return c.Send("NICK nick@" + a + "\r\n"); },
         [](int fd) { return RecvLine(fd) == "NICK nick\n"; }, "NICK half", nothing},
        {"POP3", "CPOP3Port", false, false, [](ProxyStore& s, const std::string&, unsigned) { s.Text("Delimiter", "#"); },
         [](Client& c, const std::string& a, unsigned p) {
             c.RecvUntil("\r\n");
             return c.Send("USER box#" + a + ":" + std::to_string(p) + "\r\n");
         },
         [](int fd) { return SendAll(fd, "+OK hello\r\n") && RecvLine(fd) == "USER box\r\n"; }, "USER half",
         [](Client& c) { c.RecvUntil("\r\n"); }},
        {"FTP", "CFTPPort", true, false, {},
         [](Client& c, const std::string& a, unsigned p) {
             c.RecvUntil("\r\n");
             return c.Send("USER alice@" + a + ":" + std::to_string(p) + "\r\n");
         },
         [](int fd) { return SendAll(fd, "220 hello\r\n") && RecvLine(fd) == "USER alice\r\n"; }, "USER half",
         [](Client& c) { c.RecvUntil("\r\n"); }},
        {"RealAudio", "CRealAudioProxyPort", false, false, {},
         [](Client& c, const std::string& a, unsigned p) {
             const std::string port = {static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)};
             c.Send(Record(2, a) + Record(3, port) + Record(5, std::string(1, '\x01')) + Record(0, ""));
             const std::string ok = "Connected OK";
             return c.RecvExactly(4 + ok.size()).substr(4) == ok;
         },
         [](int) { return true; }, std::string("\x00", 1), nothing},
        {"control protocol", "CTorvaneProxyPort", false, false, {},
         [](Client& c, const std::string& a, unsigned p) {
             c.Send("CONNECT " + a + " " + std::to_string(p) + "\r\n");
             return c.RecvExactly(18) == "200 Connected OK\r\n";
         },
         [](int) { return true; }, "CONNECT 127.0.0.1", nothing},
    };
}

// A gateway with the case's port, and a server for it.
struct ServiceGateway {
    TempDir dir;
    std::string address;
    unsigned serverPort = 0;
    std::unique_ptr<Listener> server;
    std::unique_ptr<ProxyStore> store;
    std::unique_ptr<RunningApp> app;
    ServiceGateway(const ServiceCase& c, int timeout) {
        address = c.ircPort ? LoopbackWithFreePort(6667) : "127.0.0.1";
        server = std::make_unique<Listener>(address.c_str(), c.ircPort ? 6667 : 0);
        serverPort = server->Port();
        store = std::make_unique<ProxyStore>(c.type, 1, timeout);
        if (c.store) c.store(*store, address, serverPort);
        app = std::make_unique<RunningApp>(store->Write(dir));
    }
};

// Reads exactly n bytes from fd within ms.
std::string ReadExactly(int fd, size_t n, int ms) {
    std::string out;
    out.reserve(n);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    while (out.size() < n) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace

TEST(AllServices, BothEndsWriteBeforeTheyRead) {
    for (const ServiceCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        ServiceGateway s(c, 60);
        ASSERT_TRUE(s.app->Started());
        Client client(s.store->port);
        ASSERT_TRUE(c.open(client, s.address, s.serverPort));
        const int fd = s.server->Accept();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(c.serve(fd));

        const std::string up = c.lines ? Lines("NOOP", kPayload, 1) : RandomBytes(kPayload, 1);
        const std::string down = c.lines ? Lines("200", kPayload, 2) : RandomBytes(kPayload, 2);
        std::string atServer;
        std::thread server([&] {
            SendAll(fd, down);
            atServer = ReadExactly(fd, up.size(), kWaitMs);
        });
        SendAll(client.Fd(), up);
        const std::string atClient = ReadExactly(client.Fd(), down.size(), kWaitMs);
        server.join();
        EXPECT_TRUE(atClient == down) << "client got " << atClient.size() << " of " << down.size();
        EXPECT_TRUE(atServer == up) << "server got " << atServer.size() << " of " << up.size();
        ::close(fd);
    }
}

TEST(AllServices, HalfALineThenSilenceEndsAtTheTimeOut) {
    for (const ServiceCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        ServiceGateway s(c, 2);
        ASSERT_TRUE(s.app->Started());
        Client client(s.store->port);
        c.greet(client);
        if (!c.half.empty()) client.Send(c.half);
        // Waiting for the line end holds nothing open beyond the two-second time-out.
        client.RecvAll(8000);
        EXPECT_TRUE(client.ClosedWithin(0));
        EXPECT_TRUE(RunningApp::WaitFor([&] { return s.app->Manager().SessionCount() == 0; }));
    }
}
