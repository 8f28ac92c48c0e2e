#pragma once
// SOCKS version 4: CSOCKSPort listens on the main thread; each client becomes a
// CSOCKSSession on its own thread, which reads one request, puts the host name behind the
// requested address to the rules, answers with the 8-byte reply and relays both ways.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Port.h"
#include "core/Relay.h"
#include "core/Session.h"

namespace socks4 {
constexpr uint8_t kVersion = 4;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kBind = 2;
constexpr uint8_t kReplyVersion = 0;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 91;
constexpr size_t kFixedSize = 8;       // VN, CD, DSTPORT, DSTIP
constexpr size_t kMaxUserId = 119;     // bytes kept of the user ID, its zero not counted
constexpr size_t kReplySize = 8;
constexpr int kRequestLimitMs = 10000; // the whole request must arrive within this
constexpr int kBindBacklog = 5;
constexpr const char* kServiceName = "SOCKS4 Proxy";

using Reply = std::array<uint8_t, kReplySize>;
// The reply: VN 0, CD, then port and address as they go on the wire (port most significant
// byte first; the address in network order, first octet first).
Reply MakeReply(uint8_t cd, uint16_t port = 0, uint32_t addressNetworkOrder = 0);
}  // namespace socks4

// One SOCKS4 request, gathered from the stream. Feed takes bytes up to and including the
// user ID's terminating zero and never one beyond it, so bytes that follow the request stay
// in the stream. A user ID longer than kMaxUserId is read to its end but not kept.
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

private:
    std::array<uint8_t, socks4::kFixedSize> m_fixed{};
    size_t m_nFixed = 0;
    std::string m_strUserId;
    bool m_bTooLong = false;
    bool m_bComplete = false;
};

class CSOCKSPort : public CPort {
public:
    CSOCKSPort() = default;
    const char* TypeName() const override { return "CSOCKSPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

    int32_t AllowUnresolvedConnects = 0;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
    void SaveServiceValues(const std::string& key) override;
};

class CSOCKSSession : public CClientServerSession {
public:
    CSOCKSSession(SOCKET accepted, int32_t allowUnresolved)
        : CClientServerSession(accepted), m_bAllowUnresolved(allowUnresolved) {}

    int ExitInstance() override;
    void OnSocketAccept(CSafeSocket* socket) override;
    void OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) override;
    void OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) override;
    void OnThreadMessage(const ThreadMessage& msg) override;

protected:
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerConnected() override;
    void OnConnectFailed(const CSocketException& e) override;
    void OnDenied(const CRuleException& e) override;

private:
    std::unique_ptr<CSafeSocket> m_pBindSocket;
    // The probe connection that tells the gateway's own address towards the application
    // server of a BIND.
    std::unique_ptr<CSafeSocket> m_pProbeSocket;
    int32_t m_bAllowUnresolved;
    CSOCKSRequest m_request;
    LookupHandle m_lookup;
    int m_nRequestTimer = 0;
    unsigned m_nBindPort = 0;

    // Takes the request's bytes as they arrive; acts on it once it is whole.
    void ReadRequest();
    void OnReverseName(const std::string& name);
    void DoConnect(const std::string& name);
    void DoBind(const std::string& name);
    void BindReady();
    // Chooses the target of a request: the reverse name, put to the rules as ruleType, or
    // (with the allow-unresolved flag) the dotted address. False when it is not allowed.
    bool ChooseTarget(const std::string& name, int32_t ruleType, std::string& target);
    void Reject();
    void SendReply(uint8_t cd, uint16_t port = 0, uint32_t address = 0);
};
