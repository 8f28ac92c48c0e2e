#pragma once
// The SOCKS port: versions 4, 4a and 5, told apart by the first byte of each request.
// CSOCKSPort listens on the main thread; each client becomes a CSOCKSSession on a strand of
// its own, which reads one request, puts its target to the rules, answers in the client's
// version and then relays both ways (CONNECT, BIND) or passes datagrams (UDP ASSOCIATE).
//
// Version 4 names an address and the gateway puts the name behind it to the rules; 4a
// (an address of 0.0.0.x) and 5 may name a host, which the gateway looks up itself.
// Version 5 can ask for a user name and password, checked against the port's users.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Port.h"
#include "core/Relay.h"
#include "core/Session.h"
#include "services/SOCKS5Wire.h"
#include "services/SOCKSUsers.h"

namespace socks4 {
constexpr uint8_t kVersion = 4;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kBind = 2;
constexpr uint8_t kReplyVersion = 0;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 91;
constexpr size_t kFixedSize = 8;       // VN, CD, DSTPORT, DSTIP
constexpr size_t kMaxUserId = 119;     // bytes kept of the user ID, its zero not counted
constexpr size_t kMaxHostName = 255;   // bytes kept of a 4a host name, its zero not counted
constexpr size_t kReplySize = 8;
constexpr int kRequestLimitMs = 10000; // a request must be whole this long after its first byte
constexpr int kBindBacklog = 5;
constexpr const char* kServiceName = "SOCKS4 Proxy";

using Reply = std::array<uint8_t, kReplySize>;
// The reply: VN 0, CD, then port and address as they go on the wire (port most significant
// byte first; the address in network order, first octet first).
Reply MakeReply(uint8_t cd, uint16_t port = 0, uint32_t addressNetworkOrder = 0);
}  // namespace socks4

// One SOCKS4 or 4a request, gathered from the stream. Feed takes bytes up to and including
// the user ID's terminating zero (and, for 4a, the host name's) and never one beyond it,
// so bytes that follow the request stay in the stream. A user ID longer than kMaxUserId or
// a host name longer than kMaxHostName is read to its end but not kept.
class CSOCKSRequest {
public:
    // Takes what it needs of data; returns the number of bytes used.
    size_t Feed(const uint8_t* data, size_t len);
    bool Complete() const { return m_bComplete; }
    void Reset() { *this = CSOCKSRequest(); }

    uint8_t Version() const { return m_fixed[0]; }
    uint8_t Command() const { return m_fixed[1]; }
    uint16_t Port() const { return static_cast<uint16_t>(m_fixed[2] << 8 | m_fixed[3]); }
    // DSTIP in network order.
    uint32_t Address() const;
    // DSTIP as "%u.%u.%u.%u".
    std::string DottedAddress() const;
    const std::string& UserId() const { return m_strUserId; }
    bool UserIdTooLong() const { return m_bTooLong; }
    // SOCKS4a: DSTIP 0.0.0.x with x not 0; a host name follows the user ID.
    bool NamesHost() const;
    const std::string& HostName() const { return m_strHost; }
    bool HostNameTooLong() const { return m_bHostTooLong; }
    // Bytes taken so far.
    size_t Taken() const { return m_nTaken; }

private:
    std::array<uint8_t, socks4::kFixedSize> m_fixed{};
    size_t m_nFixed = 0;
    std::string m_strUserId;
    std::string m_strHost;
    bool m_bTooLong = false;
    bool m_bHostTooLong = false;
    bool m_bUserIdDone = false;
    bool m_bComplete = false;
    size_t m_nTaken = 0;
};

class CSOCKSPort : public CPort {
public:
    CSOCKSPort() = default;
    const char* TypeName() const override { return "CSOCKSPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

    int32_t AllowUnresolvedConnects = 0;
    // 1: SOCKS5 clients must log in with a user name and password of Users.
    int32_t SOCKS5Auth = 0;
    // Shared with the sessions, which read it on their strands.
    std::shared_ptr<socksusers::CUserTable> Users = std::make_shared<socksusers::CUserTable>();

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
    void SaveServiceValues(const std::string& key) override;
};

class CSOCKSSession : public CClientServerSession {
public:
    CSOCKSSession(SOCKET accepted, int32_t allowUnresolved, int32_t socks5Auth = 0,
                  std::shared_ptr<socksusers::CUserTable> users = nullptr)
        : CClientServerSession(accepted),
          m_bAllowUnresolved(allowUnresolved != 0),
          m_bSocks5Auth(socks5Auth != 0),
          m_pUsers(std::move(users)) {}

    int ExitInstance() override;
    void OnSocketAccept(CSafeSocket* socket) override;
    void OnSocketReceive(CSafeSocket* socket) override;
    void OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) override;
    void OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) override;
    void OnThreadMessage(const ThreadMessage& msg) override;

    // Datagrams held for a target whose name is being looked up, and targets remembered
    // per association; beyond these, datagrams are dropped and old decisions forgotten.
    static constexpr size_t kMaxHeldDatagrams = 32;
    static constexpr size_t kMaxTargets = 256;
    // Datagrams read per notification, so that one busy association leaves the loop turns.
    static constexpr int kDatagramsPerEvent = 32;
    static constexpr size_t kMaxDatagram = 65507;

protected:
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerConnected() override;
    void OnConnectFailed(const CSocketException& e) override;
    void OnDenied(const CRuleException& e) override;

private:
    enum class Phase {
        kIdle,        // waiting for the first byte of a request
        kV4Request,   // a SOCKS4 request is arriving
        kV5Greeting,  // SOCKS5 method negotiation
        kV5Login,     // the username/password sub-negotiation
        kV5Checking,  // the password is being checked
        kV5Request,   // the SOCKS5 request
        kWorking,     // looking up, connecting: the client is not read
        kBindWait,    // first BIND reply sent; waiting for the application server
        kRelay,
        kUdp,         // a UDP association: the TCP connection only keeps it alive
    };
    // What one UDP association knows of one target host.
    struct UdpTarget {
        enum State { kPending, kAllowed, kDenied } state = kPending;
        uint32_t address = 0;
        std::vector<std::pair<uint16_t, std::string>> held;  // port and data, in order
        LookupHandle lookup;
    };

    std::unique_ptr<CSafeSocket> m_pBindSocket;
    // The probe connection that tells the gateway's own address towards the application
    // server of a BIND.
    std::unique_ptr<CSafeSocket> m_pProbeSocket;
    std::unique_ptr<CSafeSocket> m_pUdpSocket;
    bool m_bAllowUnresolved;
    bool m_bSocks5Auth;
    std::shared_ptr<socksusers::CUserTable> m_pUsers;
    Phase m_phase = Phase::kIdle;
    uint8_t m_nVersion = 0;
    CSOCKSRequest m_request;
    socks5::Request m_request5;
    // Bytes read from the client but not yet used; what follows an acted-on request goes
    // on first once the relay runs.
    std::string m_strIn;
    LookupHandle m_lookup;
    int m_nRequestTimer = 0;
    unsigned m_nBindPort = 0;
    // The only address that may connect to the bind socket (network order).
    uint32_t m_nBindPeer = 0;
    std::shared_ptr<int> m_pAlive = std::make_shared<int>(0);

    // UDP association.
    uint32_t m_nUdpClient = 0;      // the client's address, network order
    unsigned m_nUdpClientPort = 0;  // 0 until the client has named or used one
    std::map<std::string, UdpTarget> m_udpTargets;
    std::set<std::pair<uint32_t, unsigned>> m_udpPeers;  // where datagrams went: answers may come back
    std::vector<char> m_udpBuffer;

    void StartRequestTimer();
    void StopRequestTimer();
    // Between the first byte of a request (or SOCKS5 message) and its last: the time limit
    // of the first byte applies.
    bool ReadingMessage() const;
    // Reads what the client has sent and goes on with the messages it completes: a
    // request of either version, or the next SOCKS5 message.
    void ReadMessages();
    // SOCKS4 and 4a. Each Take function uses a message from the front of m_strIn and is
    // true when the next one may be read at once.
    bool TakeRequest4();
    void OnReverseName(const std::string& name);
    void DoConnect4(const std::string& name);
    void DoBind4(const std::string& name);
    // Chooses the target of a request: the reverse name, put to the rules as ruleType, or
    // (with the allow-unresolved flag) the dotted address. False when it is not allowed.
    bool ChooseTarget(const std::string& name, int32_t ruleType, std::string& target);
    // SOCKS5.
    bool TakeGreeting();
    bool TakeLogin();
    bool TakeRequest();
    void OnLoginChecked(bool ok);
    void DoUdpAssociate();
    // Both versions.
    void StartBind(const std::string& target, unsigned port);
    void StartRelayWithEarlyBytes();
    // Stops reading the client while its request is acted on.
    void HoldClient();
    // Refuses the request with the version's code and ends the session.
    void Refuse(uint8_t code5);
    void SendReply4(uint8_t cd, uint16_t port = 0, uint32_t address = 0);
    void SendReply5(uint8_t code, uint32_t address = 0, uint16_t port = 0);
    // UDP.
    void OnDatagrams();
    void FromUdpClient(const char* data, size_t len);
    void ToUdpClient(uint32_t from, unsigned fromPort, const char* data, size_t len);
    void SendToTarget(const UdpTarget& target, uint16_t port, const std::string& data);
    void OnUdpTargetResolved(const std::string& host, int err, uint32_t address);
    // A decision for a target host: the rules on the host as given, then the deny-only check
    // of the address it leads to.
    bool UdpTargetAllowed(const std::string& host, uint32_t address, bool addressKnown);
};
