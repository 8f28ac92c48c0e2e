// RealAudio proxy: record parsing, and a scripted player end to end with a real gateway, a
// real audio server (TCP and UDP) on loopback.

#include <gtest/gtest.h>

#include <condition_variable>

#include "TestSupport.h"
#include "UdpTestSupport.h"
#include "services/RealAudioProxy.h"

using namespace tvtest;
using realaudio::ParseStatus;

namespace {

// A parameter record: length (type + value), type, value.
std::string Record(int type, const std::string& value = "") {
    // The length field counts the type byte plus the value, big-endian over two bytes, so
    // Record(2, "abc") is 0, 4, 2, 'a', 'b', 'c', and a 256-byte value gives a length of 257,
    // written as 1, 1.
    const size_t l = value.size() + 1;
    return Bytes({static_cast<int>(l >> 8), static_cast<int>(l & 0xFF), type}) + value;
}
// Big-endian, high byte first: 7070 is 0x1B9E and becomes 0x1B, 0x9E, which is why the
// one-value-byte port case below holds only 0x1B.
std::string Port16(unsigned p) { return Bytes({static_cast<int>(p >> 8), static_cast<int>(p & 0xFF)}); }
// The code is narrowed to one byte before it reaches MakeMessage; ConnectedOkIsSixteenBytes pins
// down the layout this produces.
std::string Message(int code, const std::string& text) { return realaudio::MakeMessage(static_cast<uint8_t>(code), text); }

// The audio server's TCP side: keeps what the proxy sends and lets the test answer.
class AudioServer {
public:
    // The callback runs once for each accepted connection. It publishes the fd under the lock
    // before reading, so that Send can wake and answer. It then appends everything received until
    // the peer closes or recv fails. Only the most recent connection's fd is kept.
    AudioServer()
        : m_server([this](int fd) {
              {
                  std::lock_guard<std::mutex> g(m_lock);
                  m_nFd = fd;
              }
              m_cv.notify_all();
              char buf[4096];
              for (;;) {
                  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                  if (n <= 0) break;
                  std::lock_guard<std::mutex> g(m_lock);
                  m_strReceived.append(buf, static_cast<size_t>(n));
                  m_cv.notify_all();
              }
          }) {}
    unsigned Port() const { return m_server.Port(); }
    int Accepted() const { return m_server.Accepted(); }
    // Waits up to 5 s for n bytes in all.
    std::string Received(size_t n) {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait_for(g, std::chrono::seconds(5), [&] { return m_strReceived.size() >= n; });
        return m_strReceived;
    }
    // This waits for the proxy to connect before sending. MSG_NOSIGNAL turns a write to a closed
    // peer into an error rather than SIGPIPE. The result is true only when one send call takes
    // every byte.
    bool Send(const std::string& s) {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait_for(g, std::chrono::seconds(5), [&] { return m_nFd >= 0; });
        return m_nFd >= 0 && ::send(m_nFd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::string m_strReceived;
    // This stays at -1 until the first accept, and Send checks it both in the wait predicate and
    // again afterwards.
    int m_nFd = -1;
    Server m_server;  // last: its threads use the members above
};

// This builds a store with one listening RealAudio port and, when a host is given, one rule naming
// it. It then starts the app from that file, so the app sees the settings from its first read.
struct RealAudioGateway {
    TempDir dir;
    // The port is chosen before the app starts and written into the store, so the gateway binds
    // this exact number.
    unsigned port = FreePort();
    StoreText store;
    std::unique_ptr<RunningApp> app;
    explicit RealAudioGateway(const std::string& deniedHost = "") {
        store.Number("Settings", "NumPorts", 1)
            .Text("Port0", "PortType", "CRealAudioProxyPort")
            .Number("Port0", "PortNumber", port)
            .Number("Port0", "IsListening", 1);
        if (!deniedHost.empty())
            store.Number("Settings", "NumRules", 1)
                .Number("Rule0", "RuleType", 1)
                .Number("Rule0", "Action", 1)
                .Number("Rule0", "Comparison", 0)
                .Text("Rule0", "Data", deniedHost);
        // The file must be complete before RunningApp is constructed, because the app loads its
        // settings from it.
        store.WriteTo(dir.File("t.reg"));
        app = std::make_unique<RunningApp>(dir.File("t.reg"));
    }
};

// Sends s one byte at a time, so that every record arrives split across segments.
void SendSplit(Client& c, const std::string& s) {
    for (char ch : s) {
        ASSERT_TRUE(c.Send(std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

TEST(RealAudioRecords, ParseTable) {
    struct Case {
        const char* name;
        std::string input;
        ParseStatus status;
        size_t consumed;
        std::string value;
    };
    // 255 is the largest accepted host; the next case adds one byte to show that 256 is refused.
    const std::string host255(255, 'h');
    const std::vector<Case> cases = {
        {"header not whole", Bytes({0, 1}), ParseStatus::NeedMore, 0, ""},
        {"connect reads no value", Record(0) + "zz", ParseStatus::Record, 3, ""},
        {"connect with a length over 1 still reads no value", Bytes({0, 5, 0, 9}), ParseStatus::Record, 3, ""},
        {"length 0 is bad", Bytes({0, 0, 2}), ParseStatus::Bad, 3, ""},
        {"probe", Record(1, "x"), ParseStatus::Record, 4, "x"},
        {"probe value not here yet", Bytes({0, 2, 1}), ParseStatus::NeedMore, 0, ""},
        {"port 7070", Record(3, Port16(7070)), ParseStatus::Record, 5, Port16(7070)},
        {"port with one value byte is skipped", Bytes({0, 2, 3, 0x1B}), ParseStatus::Skipped, 3, ""},
        {"pass-through split", Bytes({0, 3, 4, 0}), ParseStatus::NeedMore, 0, ""},
        {"tcp only with two bytes is skipped", Record(5, "ab"), ParseStatus::Skipped, 3, ""},
        {"host", Record(2, "audio.example"), ParseStatus::Record, 16, "audio.example"},
        {"host of 255 bytes", Record(2, host255), ParseStatus::Record, 258, host255},
        {"host of 256 bytes is bad", Record(2, host255 + "h"), ParseStatus::Bad, 3, ""},
        {"host not whole", Record(2, "abc").substr(0, 5), ParseStatus::NeedMore, 0, ""},
        {"text 6 empty", Record(6), ParseStatus::Record, 3, ""},
        {"text 6 of 300 bytes is bad", Record(6, std::string(300, 't')), ParseStatus::Bad, 3, ""},
        {"unknown type, header only", Record(9, "abc"), ParseStatus::Skipped, 3, ""},
    };
    // Each input is parsed from its start. NeedMore reports 0 consumed, and Bad and Skipped report
    // only the 3 header bytes. For example, "host" is 3 header bytes plus 13 name bytes, which
    // gives 16.
    for (const auto& c : cases) {
        const auto r = realaudio::ParseParameterRecord(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
    }
}

// The length field counts the two bytes after it plus the text: "Connected OK" is 12 characters,
// so the field is 14 and the whole message is 16. "Bad Info Passed" has 15 characters, which gives
// 17.
TEST(RealAudioRecords, ConnectedOkIsSixteenBytes) {
    EXPECT_EQ(Message(0, "Connected OK"), Bytes({0, 14, 6, 0}) + "Connected OK");
    EXPECT_EQ(Message(2, "Bad Info Passed"), Bytes({0, 17, 6, 2}) + "Bad Info Passed");
}

// ---------------------------------------------------------------------------------------
// Port

TEST(RealAudioPort, LoadsDefaultsAndListsItself) {
    RealAudioGateway gw;
    ASSERT_TRUE(gw.app->Started());
    // OnMain runs the check on the app's main thread, where the port list is read. KillOnTimeout
    // and Timeout are absent from the store, so these are the port's own defaults.
    gw.app->OnMain([&] {
        CPort* p = gw.app->Manager().Ports().at(0);
        EXPECT_EQ(std::string(p->TypeName()), "CRealAudioProxyPort");
        EXPECT_EQ(p->KillOnTimeout, 1);
        EXPECT_EQ(p->Timeout, 60);
        EXPECT_EQ(p->GetListText(), std::to_string(gw.port) + "\tRealAudio Proxy\tEnabled");
        // Saving under a different section name and reading it back shows that the port writes its
        // type and number wherever it is told.
        p->SaveSettings("Port3");
        EXPECT_EQ(gw.app->App().ReadText("Port3", "PortType", ""), "CRealAudioProxyPort");
        EXPECT_EQ(gw.app->App().ReadNumber("Port3", "PortNumber", 0), gw.port);
    });
}

// ---------------------------------------------------------------------------------------
// Sessions

void RunPlayerScript(RealAudioGateway& gw) {
    // Every socket is fresh on each call, so the script can run again against the same gateway for
    // each I/O method.
    AudioServer audio;
    UdpSocket serverUdp;  // the audio server's datagram side
    UdpSocket playerUdp;  // the player's datagram port
    Client player(gw.port);

    SendSplit(player, Record(1, "\x01"));
    EXPECT_EQ(player.RecvExactly(4), Bytes({2, 0, 1, 1}));
    // The host, server port, pass-through record and connect record go out byte by byte, and the
    // proxy answers only once the connect record arrives.
    SendSplit(player, Record(2, "127.0.0.1") + Record(3, Port16(audio.Port())) + Record(4, Port16(4)) + Record(0));
    EXPECT_EQ(player.RecvExactly(16), Bytes({0, 14, 6, 0}) + "Connected OK");

    // Four bytes pass unchanged, the next two are the player's UDP port, the rest passes.
    SendSplit(player, "ABCD" + Port16(playerUdp.Port()) + "tail");
    // This expects 4 + 2 + 4 = 10 bytes at the server, with the player's port replaced in the
    // middle two bytes.
    const std::string got = audio.Received(10);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.substr(0, 4), "ABCD");
    EXPECT_EQ(got.substr(6), "tail");
    // This rebuilds the big-endian port the gateway put in place of the player's. It must differ
    // from the player's own port, because the server is told to send to the gateway.
    const unsigned gatewayUdp = static_cast<uint8_t>(got[4]) << 8 | static_cast<uint8_t>(got[5]);
    EXPECT_NE(gatewayUdp, playerUdp.Port());

    // A datagram from another host before the server's first is not passed on.
    std::string d;
    UdpSocket stranger(0, "127.0.0.5");
    ASSERT_TRUE(stranger.SendTo("intruder", gatewayUdp));
    EXPECT_FALSE(playerUdp.Recv(d, nullptr, 300));

    // The server's datagrams reach the player's own UDP port.
    unsigned gatewayPlayerSide = 0;
    ASSERT_TRUE(serverUdp.SendTo("audio-1", gatewayUdp));
    ASSERT_TRUE(playerUdp.Recv(d, &gatewayPlayerSide));
    EXPECT_EQ(d, "audio-1");
    // A 512-byte datagram passes whole, and the 513-byte one after it does not arrive, which puts
    // the limit at exactly 512.
    ASSERT_TRUE(serverUdp.SendTo(std::string(512, 's'), gatewayUdp));
    ASSERT_TRUE(playerUdp.Recv(d));
    EXPECT_EQ(d, std::string(512, 's'));
    // Longer datagrams are dropped whole.
    ASSERT_TRUE(serverUdp.SendTo(std::string(513, 'l'), gatewayUdp));
    EXPECT_FALSE(playerUdp.Recv(d, nullptr, 300));

    // Once the first datagram fixed the source, another source is not passed on.
    UdpSocket otherPort;
    ASSERT_TRUE(otherPort.SendTo("intruder", gatewayUdp));
    EXPECT_FALSE(playerUdp.Recv(d, nullptr, 300));

    // Nor is anything the player sends to the gateway's UDP sockets.
    ASSERT_TRUE(playerUdp.SendTo("upstream", gatewayPlayerSide));
    ASSERT_TRUE(playerUdp.SendTo("upstream", gatewayUdp));
    EXPECT_FALSE(serverUdp.Recv(d, nullptr, 300));

    // TCP still flows both ways.
    ASSERT_TRUE(audio.Send("from server"));
    EXPECT_EQ(player.RecvExactly(11), "from server");
    ASSERT_TRUE(player.Send("more"));
    // The 10 earlier bytes plus "more" make 14, so the new data starts at offset 10.
    EXPECT_EQ(audio.Received(14).substr(10), "more");
}


// The whole player exchange, under each of the three I/O methods.
TEST(RealAudioSession, PlayerConnectsHandsOverItsUdpPortAndGetsDatagrams) {
    RealAudioGateway gw;
    ASSERT_TRUE(gw.app->Started());
    // One gateway serves all three methods in turn, so sessions from one method must not disturb
    // the next. Method 1 is restored afterwards.
    for (int method : {1, 0, 2}) {
        SCOPED_TRACE("I/O method " + std::to_string(method));
        gw.app->Manager().SetSocketsOption(method);
        RunPlayerScript(gw);
    }
    gw.app->Manager().SetSocketsOption(1);
}

TEST(RealAudioSession, TcpOnlyRelaysTheStreamUnchanged) {
    AudioServer audio;
    RealAudioGateway gw;
    ASSERT_TRUE(gw.app->Started());
    Client player(gw.port);
    // Records and the first stream bytes in one segment.
    ASSERT_TRUE(player.Send(Record(5, "\x01") + Record(5, std::string(1, '\0')) + Record(2, "localhost") +
                            Record(3, Port16(audio.Port())) + Record(0)));
    EXPECT_EQ(player.RecvExactly(16), Bytes({0, 14, 6, 0}) + "Connected OK");
    ASSERT_TRUE(player.Send("ABCDEFGH"));
    EXPECT_EQ(audio.Received(8), "ABCDEFGH");
    // Urgent data goes on as ordinary data.
    ASSERT_TRUE(player.Send("!", MSG_OOB));
    EXPECT_EQ(audio.Received(9), "ABCDEFGH!");
    ASSERT_TRUE(audio.Send("back"));
    EXPECT_EQ(player.RecvExactly(4), "back");
}

TEST(RealAudioSession, FailuresAnswerAMessageRecordAndClose) {
    // One audio server serves every case, and the final Accepted check shows that no failing case
    // ever reached it.
    AudioServer audio;
    const std::string host = Record(2, "127.0.0.1");
    const std::string port = Record(3, Port16(audio.Port()));
    struct Case {
        const char* name;
        std::string denied;
        std::string records;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"no port", "", host + Record(0), Message(2, "Bad Info Passed")},
        {"no host", "", port + Record(0), Message(2, "Bad Info Passed")},
        // Its value byte 0 starts the next record: 0, 1, 0 is a connect, with no port known.
        {"port record with one value byte", "", host + Bytes({0, 2, 3, 0}) + Bytes({1, 0}),
         Message(2, "Bad Info Passed")},
        {"length 0", "", Bytes({0, 0, 2}), Message(2, "Bad Info Passed")},
        {"host over 255 bytes", "", Record(2, std::string(256, 'h')), Message(2, "Bad Info Passed")},
        {"server host denied", "127.0.0.1", host + port + Record(0),
         Message(1, "You are not authorised to connect to this host")},
        {"server refuses", "", host + Record(3, Port16(FreePort())) + Record(0),
         Message(1, "Connection refused by Remote Host")},
    };
    for (const auto& c : cases) {
        // Each case gets its own gateway, because the deny rule is fixed when the store is
        // written.
        RealAudioGateway gw(c.denied);
        ASSERT_TRUE(gw.app->Started()) << c.name;
        Client player(gw.port);
        ASSERT_TRUE(player.Send(c.records)) << c.name;
        // RecvAll reads until the gateway closes, so equality shows both the message and that
        // nothing follows it.
        EXPECT_EQ(player.RecvAll(5000), c.answer) << c.name;
        // A failed setup must also remove the session, not just answer it.
        EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.app->Manager().SessionCount() == 0; })) << c.name;
    }
    EXPECT_EQ(audio.Accepted(), 0);
}

TEST(RealAudioSession, PlayerClosingEndsTheSession) {
    AudioServer audio;
    RealAudioGateway gw;
    ASSERT_TRUE(gw.app->Started());
    {
        // The inner scope destroys the client, closing the player's connection, and the session
        // count must then fall from 1 to 0.
        Client player(gw.port);
        ASSERT_TRUE(player.Send(Record(2, "127.0.0.1") + Record(3, Port16(audio.Port())) + Record(0)));
        ASSERT_EQ(player.RecvExactly(16).size(), 16u);
        EXPECT_EQ(gw.app->Manager().SessionCount(), 1u);
    }
    EXPECT_TRUE(RunningApp::WaitFor([&] { return gw.app->Manager().SessionCount() == 0; }));
}
