#pragma once
// RealAudio proxy: CRealAudioProxyPort listens on the main thread; each player becomes a
// CRealAudioProxySession on its own thread. The player names the audio server in parameter
// records; the session connects, answers in a message record and relays the TCP stream.
// Unless the player asks for TCP only, the player's UDP port in the stream is replaced by
// a port of the gateway, and the server's datagrams to it are passed on to the player.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Port.h"
#include "core/Session.h"

namespace realaudio {
// Parameter record types (player to gateway).
constexpr uint8_t kConnect = 0;
constexpr uint8_t kProbe = 1;
constexpr uint8_t kServerHost = 2;
constexpr uint8_t kServerPort = 3;
constexpr uint8_t kPassThrough = 4;
constexpr uint8_t kTcpOnly = 5;
constexpr uint8_t kIgnoredText = 6;
// The answer to a probe record.
constexpr uint8_t kProbeAnswer[4] = {2, 0, 1, 1};

// Message records (gateway to player).
constexpr uint8_t kMessageType = 6;
constexpr uint8_t kCodeOk = 0;
constexpr uint8_t kCodeSocketError = 1;
constexpr uint8_t kCodeBadParameters = 2;
constexpr const char* kConnectedOk = "Connected OK";
constexpr const char* kBadInfo = "Bad Info Passed";
constexpr const char* kNotAuthorised = "You are not authorised to connect to this host";

constexpr size_t kHeaderSize = 3;  // length (2, most significant byte first) and type
constexpr size_t kMaxText = 255;
constexpr int kRelayBuffer = 2048;
constexpr int kMaxDatagram = 512;
constexpr const char* kServiceName = "RealAudio Proxy";

enum class ParseStatus {
    NeedMore,  // the record is not whole yet; nothing is taken
    Record,    // a record to act on
    Skipped,   // only the header is taken (unknown type, or a value of the wrong size)
    Bad,       // a length of 0, or a text over kMaxText bytes
};

struct ParseResult {
    ParseStatus status = ParseStatus::NeedMore;
    size_t consumed = 0;
    uint8_t type = 0;
    std::string value;
};

// Looks at the start of data for one parameter record.
ParseResult ParseParameterRecord(const uint8_t* data, size_t len);
// A message record: length (text + 2), type 6, code, text.
std::string MakeMessage(uint8_t code, const std::string& text);
// A two-byte value, most significant byte first.
unsigned Read16(const uint8_t* p);
}  // namespace realaudio

class CRealAudioProxyPort : public CPort {
public:
    CRealAudioProxyPort() = default;
    const char* TypeName() const override { return "CRealAudioProxyPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
};

class CRealAudioProxySession : public CClientServerSession {
public:
    explicit CRealAudioProxySession(SOCKET accepted) : CClientServerSession(accepted) {}

    int ExitInstance() override;
    void OnSocketReceive(CSafeSocket* socket) override;
    // Urgent data is passed on as ordinary data: it is not relayed as urgent, but not lost.
    void OnSocketOutOfBand(CSafeSocket* socket) override;

    enum Stage { kParameters = 0, kHandOver = 1, kRelaying = 2 };

protected:
    bool OnClientStart() override;
    void OnClientData() override { FromPlayer(false); }
    void OnServerData() override;
    void OnServerConnected() override;
    void OnConnectFailed(const CSocketException& e) override;
    void OnDenied(const CRuleException& e) override;
    void OnFailure(const CSocketException& e) override;

private:
    std::unique_ptr<CSafeSocket> m_pPlayerUdpSocket;
    std::unique_ptr<CSafeSocket> m_pServerUdpSocket;
    std::string m_strServerHost;
    unsigned m_nServerPort = 0;
    unsigned m_nPassThrough = 0;
    bool m_bTcpOnly = false;
    bool m_bFirstDatagram = false;
    int32_t m_nStage = kParameters;
    bool m_bConnecting = false;
    // Bytes from the player not yet acted on: a record or hand-over split across segments.
    std::string m_strPending;

    // Reads from the player (urgent: its one urgent byte) and acts on what has come.
    void FromPlayer(bool urgent);
    // Acts on what m_strPending holds, as far as it is whole.
    void ProcessPending();
    // One parameter record.
    void HandleRecord(const realaudio::ParseResult& record);
    void ConnectToServer();
    // The UDP hand-over; false until all of its bytes have arrived.
    bool HandOver();
    void FromServerUdp();
    void SendMessage(uint8_t code, const std::string& text);
};
