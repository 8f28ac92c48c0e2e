// The socket class: error texts, the three I/O methods, lines, connecting.

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/SafeSocket.h"

using namespace tvtest;

namespace {

// Sets the I/O method for one test and restores it.
struct IoMethod {
    int32_t saved;
    explicit IoMethod(int32_t m) : saved(g_nSocketsOption.load()) { g_nSocketsOption = m; }
    ~IoMethod() { g_nSocketsOption = saved; }
};

// A connected pair: a gateway socket and the peer's plain client.
struct Pair {
    int peerFd = -1;
    CSafeSocket sock;
    Server server{[this](int fd) {
        peerFd = fd;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }};
    std::atomic<bool> done{false};
    Pair() {
        sock.Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
        sock.Connect("127.0.0.1", server.Port(), false);
        RunningApp::WaitFor([&] { return peerFd >= 0; });
    }
    ~Pair() { done = true; }
    void PeerSend(const std::string& s) { ::send(peerFd, s.data(), s.size(), 0); }
    std::string PeerRecv(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(peerFd, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
};

}  // namespace

TEST(SocketException, TextsByCode) {
    const std::pair<int, const char*> cases[] = {
        {0, "You should never get this error"},
        {6, "Invalid handle used in Read/Write file"},
        {8, "Not enough memory to perform Read/Write file"},
        {1784, "Invalid user buffer in Read/Write file"},
        {10022, "Could not connect to remote host"},
        {10050, "Remote Network Down"},
        {10051, "Remote Network Unreachable"},
        {10053, "Timed Out"},
        {10054, "Connection Reset by Remote Host"},
        {10055, "Out of buffers"},
        {10060, "Connection to Remote Host timed out"},
        {10061, "Connection refused by Remote Host"},
        {10065, "Host unreachable"},
        {10048, "Socket Error 10048"},
        {-5, "Socket Error -5"},
    };
    for (auto& [code, text] : cases) {
        CSocketException e(code);
        EXPECT_EQ(e.GetCode(), code);
        EXPECT_EQ(e.GetErrorMessage(), text) << code;
    }
    CSocketException own(std::string("Host name lookup for x failed"));
    EXPECT_EQ(own.GetCode(), 0);
    EXPECT_EQ(own.GetErrorMessage(), "Host name lookup for x failed");
}

TEST(SafeSocket, ConnectFailures) {
    CSafeSocket s;
    s.Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
    try {
        s.Connect("127.0.0.1", FreePort(), false);
        FAIL() << "connect to a closed port succeeded";
    } catch (const CSocketException& e) {
        EXPECT_EQ(e.GetCode(), 10061);
        EXPECT_EQ(e.GetErrorMessage(), "Connection refused by Remote Host");
    }
    EXPECT_FALSE(s.IsConnected());

    CSafeSocket t;
    t.Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
    try {
        t.Connect("no-such-host.invalid", 80, true);
        FAIL() << "lookup of an invalid name succeeded";
    } catch (const CSocketException& e) {
        EXPECT_EQ(e.GetCode(), 0);
        EXPECT_EQ(e.GetErrorMessage(), "Host name lookup for no-such-host.invalid failed");
    }
}

TEST(SafeSocket, ReceiveOnEmptySocketReturnsAtOnceInEveryMethod) {
    Pair p;
    char buf[16];
    for (int m : {0, 1, 2}) {
        IoMethod io(m);
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf), 0) << "method " << m;
    }
    p.PeerSend("abc");
    RunningApp::WaitFor([&] {
        unsigned long n = 0;
        return p.sock.BytesWaiting(n) && n == 3;
    });
    {
        IoMethod io(3);  // an unknown method moves nothing
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf), 0);
        EXPECT_EQ(p.sock.Send("x", 1), 0);
    }
    {
        IoMethod io(0);
        EXPECT_EQ(p.sock.Receive(buf, 2), 2);
    }
    {
        IoMethod io(2);  // clamped to what waits
        EXPECT_EQ(p.sock.Receive(buf, sizeof buf), 1);
    }
    EXPECT_EQ(p.sock.BytesReceived(), 3u);
}

TEST(SafeSocket, LinesAndSends) {
    Pair p;
    p.PeerSend("USER a\r\nrest");
    std::string line;
    EXPECT_EQ(p.sock.ReceiveLine(line), 8);
    EXPECT_EQ(line, "USER a\r\n");
    // After leaving blocking mode every event is selected again.
    EXPECT_EQ(p.sock.SelectedEvents(), FD_ALL_EVENTS);

    EXPECT_EQ(p.sock.SendLine("ABCD"), 6);
    EXPECT_EQ(p.PeerRecv(6), "ABCD\r\n");
    EXPECT_EQ(p.sock.SendFormat("%s %u\r\n", "n", 42u), 6);
    EXPECT_EQ(p.PeerRecv(6), "n 42\r\n");
    // A formatted text longer than the buffer is cut, never overrun.
    std::string big(10000, 'x');
    EXPECT_EQ(p.sock.SendFormat("%s", big.c_str()), static_cast<int>(CSafeSocket::kFormatBuffer - 1));
    EXPECT_EQ(p.PeerRecv(CSafeSocket::kFormatBuffer - 1), std::string(CSafeSocket::kFormatBuffer - 1, 'x'));

    // A line cut short by the peer's close keeps the bytes read.
    p.PeerSend("ab");
    ::shutdown(p.peerFd, SHUT_WR);
    EXPECT_EQ(p.sock.ReceiveLine(line), 6);  // "rest" was still queued
    EXPECT_EQ(line, "restab");
}

TEST(SafeSocket, BlockingSendMovesLargeBuffersWhole) {
    Pair p;
    const std::string data(4 << 20, 'q');
    std::thread reader([&] { EXPECT_EQ(p.PeerRecv(data.size()).size(), data.size()); });
    EXPECT_EQ(p.sock.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(p.sock.BytesSent(), data.size());
}
