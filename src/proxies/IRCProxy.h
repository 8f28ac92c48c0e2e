#pragma once
// IRC proxy. The client's nickname carries the real server (nickname@server): on that NICK
// line the gateway connects to the server's port 6667, sends it the plain nickname and from
// then on passes the client's lines to the server and the server's data to the client.
// Lines that come before the NICK line are dropped; the gateway sends no greeting.
//
// CIRCPort lives on the main strand; each CIRCSession owns its two sockets and runs as a
// strand of its own. Once the server is reached the two connections are relayed.

#include <string>
#include <string_view>

#include "core/Port.h"
#include "core/Session.h"

namespace irc {

inline constexpr char kClientRefused[] = "-ERR You are not authorised to talk to this server Goodbye!\r\n";
inline constexpr char kHostRefused[] = "-ERR You are not authorised to connect to this host\r\n";
inline constexpr char kServerNickFormat[] = "NICK %s\n";
inline constexpr char kNickCommand[] = "NICK";

inline constexpr unsigned kServerPort = 6667;
inline constexpr unsigned kDefaultPort = 6667;
inline constexpr int kRelayBuffer = 2048;

// Bounds of the texts taken from the NICK line.
inline constexpr size_t kMaxNickname = 63;
inline constexpr size_t kMaxServer = 255;

struct Nick {
    std::string nickname;
    std::string server;
};

// True when the line's first four characters are "NICK" in any case.
bool IsNickLine(std::string_view line);
// "NICK nickname@server": the argument after the first blank, split at its first "@"; the
// server without the line end. False when there is no blank or no "@", either part is
// empty, or a part is too long.
bool ParseNickLine(std::string_view line, Nick& nick);

}  // namespace irc

class CIRCPort : public CPort {
public:
    CIRCPort() { PortNumber = irc::kDefaultPort; }

    const char* TypeName() const override { return "CIRCPort"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
};

class CIRCSession : public CClientServerSession {
public:
    explicit CIRCSession(SOCKET accepted) : CClientServerSession(accepted) {}

protected:
    void OnClientRefused(const CRuleException&) override { SendToClientQuietly(irc::kClientRefused); }
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerConnected() override;
    void OnDenied(const CRuleException&) override;

private:
    std::string m_strNickname;
    bool m_bConnecting = false;
};
