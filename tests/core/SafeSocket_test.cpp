// The socket class: error texts, the three I/O methods, lines, connecting.

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/SafeSocket.h"
#include "core/SocketManager.h"
#include "proxies/ProxyTestSupport.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

using namespace tvtest;

namespace {

// Sets the I/O method for one test and restores it.
struct IoMethod {
    int32_t saved;
    explicit IoMethod(int32_t m) : saved(g_nSocketsOption.load()) { g_nSocketsOption = m; }
    ~IoMethod() { g_nSocketsOption = saved; }
};

// A strand that owns the socket under test, so that its notifications arrive, and
// records how a connection ended.
class Owner : public CSocketManager {
public:
    Owner() { m_bAutoDelete = false; }
    bool InitInstance() override { return true; }
    void OnSocketConnect(CSafeSocket*, const CSocketException* failure) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_outcome = failure ? *failure : CSocketException(std::string("connected"));
        m_bDone = true;
    }
    // The outcome of the connection, once it is known.
    std::optional<CSocketException> Outcome() {
        RunningApp::WaitFor([&] {
            std::lock_guard<std::mutex> g(m_lock);
            return m_bDone;
        });
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bDone) return std::nullopt;
        m_bDone = false;
        return m_outcome;
    }
    void Run(const std::function<void()>& fn) { RunOnThread(GetThreadId(), fn); }

private:
    std::mutex m_lock;
    bool m_bDone = false;
    CSocketException m_outcome{0};
};

// A running owner strand, ended with the test.
struct OwnerStrand {
    Owner owner;
    OwnerStrand() { owner.CreateThread(); }
    ~OwnerStrand() {
        PostThreadMessage(owner.GetThreadId(), WM_QUIT, 0, 0);
        RunningApp::WaitFor([&] { return PostThreadMessage(owner.GetThreadId(), WM_TICK, 0, 0) == PostResult::NoSuchThread; });
    }
};

// A connected pair: a gateway socket on its owner's strand and the peer's plain socket.
struct Pair {
    OwnerStrand strand;
    std::unique_ptr<CSafeSocket> sock;
    int peerFd = -1;
    Pair() {
        Listener server("127.0.0.1");
        strand.owner.Run([&] {
            sock = std::make_unique<CSafeSocket>(&strand.owner);
            sock->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
            sock->Connect("127.0.0.1", server.Port(), false);
        });
        peerFd = server.Accept();
        auto outcome = strand.owner.Outcome();
        EXPECT_TRUE(outcome && outcome->GetErrorMessage() == "connected");
    }
    ~Pair() {
        strand.owner.Run([&] { sock.reset(); });
        if (peerFd >= 0) ::close(peerFd);
    }
    template <class F> auto On(F&& fn) {
        decltype(fn()) result{};
        strand.owner.Run([&] { result = fn(); });
        return result;
    }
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

TEST(SafeSocket, ConnectFailuresArriveAsNotifications) {
    OwnerStrand strand;
    std::unique_ptr<CSafeSocket> s;
    strand.owner.Run([&] {
        s = std::make_unique<CSafeSocket>(&strand.owner);
        s->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
        s->Connect("127.0.0.1", FreePort(), false);
    });
    auto refused = strand.owner.Outcome();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->GetCode(), 10061);
    EXPECT_EQ(refused->GetErrorMessage(), "Connection refused by Remote Host");
    bool connected = true;
    strand.owner.Run([&] { connected = s->IsConnected(); });
    EXPECT_FALSE(connected);

    strand.owner.Run([&] {
        s = std::make_unique<CSafeSocket>(&strand.owner);
        s->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
        s->Connect("no-such-host.invalid", 80, false);
    });
    auto unknown = strand.owner.Outcome();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->GetCode(), 0);
    EXPECT_EQ(unknown->GetErrorMessage(), "Host name lookup for no-such-host.invalid failed");
    strand.owner.Run([&] { s.reset(); });
}

TEST(SafeSocket, ReceiveOnEmptySocketReturnsAtOnceInEveryMethod) {
    Pair p;
    char buf[16];
    for (int m : {0, 1, 2}) {
        IoMethod io(m);
        EXPECT_EQ(p.On([&] { return p.sock->Receive(buf, sizeof buf); }), 0) << "method " << m;
    }
    p.PeerSend("abc");
    RunningApp::WaitFor([&] {
        return p.On([&] {
            unsigned long n = 0;
            return p.sock->BytesWaiting(n) && n == 3;
        });
    });
    {
        IoMethod io(3);  // an unknown method moves nothing
        EXPECT_EQ(p.On([&] { return p.sock->Receive(buf, sizeof buf); }), 0);
        EXPECT_EQ(p.On([&] { return p.sock->Send("x", 1); }), 0);
    }
    {
        IoMethod io(0);
        EXPECT_EQ(p.On([&] { return p.sock->Receive(buf, 2); }), 2);
    }
    {
        IoMethod io(2);  // clamped to what waits
        EXPECT_EQ(p.On([&] { return p.sock->Receive(buf, sizeof buf); }), 1);
    }
    EXPECT_EQ(p.On([&] { return p.sock->BytesReceived(); }), 3u);
}

TEST(SafeSocket, LinesAndSends) {
    Pair p;
    p.PeerSend("USER a\r\nrest");
    std::string line;
    ASSERT_TRUE(RunningApp::WaitFor([&] { return p.On([&] { return p.sock->ReceiveLine(line); }) == 8; }));
    EXPECT_EQ(line, "USER a\r\n");
    // Half a line is not handed over; it waits for the rest.
    EXPECT_EQ(p.On([&] { return p.sock->ReceiveLine(line); }), 0);

    EXPECT_EQ(p.On([&] { return p.sock->SendLine("ABCD"); }), 6);
    EXPECT_EQ(p.PeerRecv(6), "ABCD\r\n");
    EXPECT_EQ(p.On([&] { return p.sock->SendFormat("%s %u\r\n", "n", 42u); }), 6);
    EXPECT_EQ(p.PeerRecv(6), "n 42\r\n");
    // A formatted text longer than the buffer is cut, never overrun.
    std::string big(10000, 'x');
    EXPECT_EQ(p.On([&] { return p.sock->SendFormat("%s", big.c_str()); }), static_cast<int>(CSafeSocket::kFormatBuffer - 1));
    EXPECT_EQ(p.PeerRecv(CSafeSocket::kFormatBuffer - 1), std::string(CSafeSocket::kFormatBuffer - 1, 'x'));

    // The rest of a line that never ends stays in the buffer for whoever takes it.
    p.PeerSend("ab");
    ::shutdown(p.peerFd, SHUT_WR);
    RunningApp::WaitFor([&] {
        p.On([&] { return p.sock->ReceiveLine(line); });
        return p.On([&] {
            unsigned long n = 1;
            return p.sock->BytesWaiting(n) && n == 0;
        });
    });
    EXPECT_EQ(p.On([&] { return p.sock->TakeBuffered(); }), "restab");
}

TEST(SafeSocket, ALineTooLongIsRefusedWholeAndNeverSplit) {
    // Lines of exactly the bound and one byte over it, each with a command after it on the
    // same line, and a line that follows: the long lines are refused once each, nothing of
    // them is handed over, and the next line comes whole.
    Pair p;
    const std::string fits = std::string(CSafeSocket::kMaxLine - 1, 'a') + "\n";
    const std::string over = std::string(CSafeSocket::kMaxLine, 'y') + "TVPP1.0 DIAL QUERY STATUS\r\n";
    std::thread writer([&] { SendAll(p.peerFd, fits + over + over + "NEXT\r\n"); });
    std::vector<std::string> lines;
    int tooLong = 0;
    ASSERT_TRUE(RunningApp::WaitFor([&] {
        p.On([&] {
            std::string line;
            for (int n; (n = p.sock->ReceiveLine(line)) != 0;) {
                if (n == CSafeSocket::kLineTooLong) ++tooLong;
                else lines.push_back(line);
            }
            return 0;
        });
        return !lines.empty() && lines.back() == "NEXT\r\n";
    }));
    writer.join();
    EXPECT_EQ(tooLong, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fits);
    EXPECT_FALSE(p.On([&] { return p.sock->InPartialLine(); }));
}

TEST(SafeSocket, SendNeverWaitsAndKeptBytesGoOutInOrder) {
    Pair p;
    const std::string data = RandomBytes(4 << 20, 3);
    // The peer reads nothing yet: the send returns at once, keeping what cannot go.
    EXPECT_EQ(p.On([&] { return p.sock->Send(data.data(), static_cast<int>(data.size())); }), static_cast<int>(data.size()));
    EXPECT_GT(p.On([&] { return p.sock->Queued(); }), 0u);
    EXPECT_EQ(p.On([&] { return p.sock->SendText("tail"); }), 4);
    EXPECT_EQ(p.PeerRecv(data.size() + 4), data + "tail");
    EXPECT_EQ(p.On([&] { return p.sock->Queued(); }), 0u);
    EXPECT_EQ(p.On([&] { return p.sock->BytesSent(); }), data.size() + 4);
}

TEST(SafeSocket, ClosingKeepsWhatWasSent) {
    Pair p;
    const std::string data = RandomBytes(2 << 20, 4);
    p.On([&] {
        p.sock->Send(data.data(), static_cast<int>(data.size()));
        p.sock->Close();
        return 0;
    });
    // The socket object has let go; the loop still delivers the bytes, then the end.
    EXPECT_EQ(p.PeerRecv(data.size() + 1), data);
}

namespace {

// Reads what its socket receives and records the close; what it does when the peer has
// closed (read to the end or a little at a time, destroy or close its socket from inside
// a notification) is chosen by the test.
class EndOwner : public Owner {
public:
    enum Action { Keep, DestroyAtEndOfRead, DestroyOnClose, CloseOnClose };
    bool m_bReadAll = true;
    Action m_action = Keep;
    std::unique_ptr<CSafeSocket> m_pSocket;
    std::string m_strGot;
    int m_nCloses = 0;
    std::atomic<bool> m_bDone{false};

    void OnSocketReceive(CSafeSocket* s) override {
        char buf[8];
        for (;;) {
            const int n = s->Receive(buf, sizeof buf);
            m_strGot.append(buf, static_cast<size_t>(n));
            if (n == 0 || !m_bReadAll) break;
        }
        if (s->EndRead() && m_action == DestroyAtEndOfRead) {
            m_pSocket.reset();
            m_bDone = true;
        }
    }
    void OnSocketClose(CSafeSocket* s) override {
        ++m_nCloses;
        if (m_action == DestroyOnClose) m_pSocket.reset();
        if (m_action == CloseOnClose) s->Close();
        m_bDone = true;
    }
};

}  // namespace

TEST(SafeSocket, ThePeersCloseComesAfterItsLastBytesWhateverTheOwnerDoes) {
    const struct {
        bool readAll;
        EndOwner::Action action;
        int closes;  // -1: either (a socket destroyed at the end of its reads is told of
                     // the close only when the end came in a later wake-up than the bytes)
    } cases[] = {
        {true, EndOwner::Keep, 1},
        {false, EndOwner::Keep, 1},
        {true, EndOwner::DestroyAtEndOfRead, -1},
        {true, EndOwner::DestroyOnClose, 1},
        {false, EndOwner::DestroyOnClose, 1},
        {true, EndOwner::CloseOnClose, 1},
    };
    const std::string data = RandomBytes(100, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "readAll " << c.readAll << " action " << c.action);
        Listener server("127.0.0.1");
        EndOwner owner;
        owner.m_bReadAll = c.readAll;
        owner.m_action = c.action;
        owner.CreateThread();
        owner.Run([&] {
            owner.m_pSocket = std::make_unique<CSafeSocket>(&owner);
            owner.m_pSocket->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
            owner.m_pSocket->Connect("127.0.0.1", server.Port(), false);
        });
        const int peer = server.Accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(owner.Outcome());
        // The bytes and the end are there together when reads are selected, as from a peer
        // that writes and closes at once.
        ASSERT_EQ(::send(peer, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ::close(peer);
        owner.Run([&] { owner.m_pSocket->AsyncSelect(FD_READ | FD_CLOSE); });
        EXPECT_TRUE(RunningApp::WaitFor([&] { return owner.m_bDone.load(); }));
        std::string got;
        int closes = -1;
        owner.Run([&] {
            got = owner.m_strGot;
            closes = owner.m_nCloses;
            owner.m_pSocket.reset();
        });
        EXPECT_EQ(got, data);
        if (c.closes >= 0) EXPECT_EQ(closes, c.closes);
        else EXPECT_LE(closes, 1);
        PostThreadMessage(owner.GetThreadId(), WM_QUIT, 0, 0);
        RunningApp::WaitFor([&] { return PostThreadMessage(owner.GetThreadId(), WM_TICK, 0, 0) == PostResult::NoSuchThread; });
    }
}

TEST(SafeSocket, ReadsStoppedLazilyStayStoppedAndComeBack) {
    // A socket that only hears of the close while its owner works, as a proxy holds its
    // client: bytes sent meanwhile are not notified, the close is, and selecting reads
    // again brings the bytes.
    for (const bool peerCloses : {false, true}) {
        SCOPED_TRACE(peerCloses ? "peer closes" : "peer sends");
        Listener server("127.0.0.1");
        EndOwner owner;
        owner.CreateThread();
        owner.Run([&] {
            owner.m_pSocket = std::make_unique<CSafeSocket>(&owner);
            owner.m_pSocket->Create(0, SOCK_TYPE_STREAM, FD_CONNECT | FD_READ | FD_CLOSE);
            owner.m_pSocket->Connect("127.0.0.1", server.Port(), false);
        });
        const int peer = server.Accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(owner.Outcome());
        owner.Run([&] { owner.m_pSocket->AsyncSelectLazily(FD_CLOSE); });
        ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
        if (peerCloses) ::close(peer);
        if (peerCloses) {
            EXPECT_TRUE(RunningApp::WaitFor([&] { return owner.m_bDone.load(); }));
        } else {
            // Nothing is notified while reads are stopped; give the loop its chance.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string got;
        int closes = -1;
        owner.Run([&] {
            got = owner.m_strGot;
            closes = owner.m_nCloses;
        });
        EXPECT_EQ(got, "");
        EXPECT_EQ(closes, peerCloses ? 1 : 0);
        if (!peerCloses) {
            owner.Run([&] { owner.m_pSocket->AsyncSelect(FD_READ | FD_CLOSE); });
            ::close(peer);
            EXPECT_TRUE(RunningApp::WaitFor([&] { return owner.m_bDone.load(); }));
            owner.Run([&] { got = owner.m_strGot; });
            EXPECT_EQ(got, "hello");
        }
        owner.Run([&] { owner.m_pSocket.reset(); });
        PostThreadMessage(owner.GetThreadId(), WM_QUIT, 0, 0);
        RunningApp::WaitFor([&] { return PostThreadMessage(owner.GetThreadId(), WM_TICK, 0, 0) == PostResult::NoSuchThread; });
    }
}
