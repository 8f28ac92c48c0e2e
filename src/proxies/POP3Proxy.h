#pragma once
// POP3 proxy. A mail client logs in with a user name of mailbox, delimiter, server host and
// an optional ":port"; the gateway greets it, connects to that server, swallows the server's
// greeting, sends "USER mailbox" and from then on relays both directions unchanged, so that
// the client's first answer from the server is the reply to its USER command.
//
// CPOP3Port lives on the main strand; each CPOP3Session owns its two sockets and runs as a
// strand of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Port.h"
#include "core/Session.h"

namespace pop3 {

inline constexpr char kReady[] = "+OK Torvane V1.3 POP3 Gateway ready\r\n";
inline constexpr char kInvalidDelimiter[] = "-ERR Torvane V1.3 POP3 Gateway invalid delimiter\r\n";
inline constexpr char kClientRefused[] = "-ERR You are not authorised to talk to this server Goodbye!\r\n";
inline constexpr char kBadUsername[] = "-ERR bad username\r\n";
inline constexpr char kHostRefused[] = "-ERR You are not authorised to connect to this host\r\n";
inline constexpr char kServerUserFormat[] = "USER %s\r\n";
inline constexpr char kServerOk[] = "+OK";

inline constexpr unsigned kDefaultPort = 110;
inline constexpr char kDefaultDelimiter[] = "#";

// Bounds of the texts taken from the login line.
inline constexpr size_t kMaxMailbox = 255;
inline constexpr size_t kMaxHost = 255;

struct Login {
    std::string mailbox;
    std::string host;
    unsigned port = kDefaultPort;
};

// The delimiter setting with white space stripped from both ends; true when exactly one
// character is left.
bool ValidDelimiter(std::string_view setting, char& delimiter);
// The client's login line, whatever its command word: everything after the first blank
// (or after four characters), split at the last delimiter into mailbox and server, the
// server as host[:port]. False when there is no delimiter, the host is empty, a text is
// too long, or the port is not a number from 1 to 65535.
bool ParseLoginLine(std::string_view line, char delimiter, Login& login);

}  // namespace pop3

class CPOP3Port : public CPort {
public:
    CPOP3Port() { PortNumber = pop3::kDefaultPort; }

    const char* TypeName() const override { return "CPOP3Port"; }
    const std::string& GetListText() override;
    void LoadSettings(const std::string& key) override;

    // Empty on creation: the administrator chooses one in the dialog.
    std::string Delimiter;

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;
    void SaveServiceValues(const std::string& key) override;
};

class CPOP3Session : public CClientServerSession {
public:
    CPOP3Session(SOCKET accepted, std::string delimiter) : CClientServerSession(accepted), m_strDelimiter(std::move(delimiter)) {}

protected:
    void OnClientRefused(const CRuleException&) override { SendToClientQuietly(pop3::kClientRefused); }
    bool OnClientStart() override;
    void OnClientData() override;
    void OnServerConnected() override;
    void OnServerData() override;
    void OnDenied(const CRuleException&) override;

private:
    std::string m_strDelimiter;
    char m_cDelimiter = '#';
    pop3::Login m_login;
    bool m_bLoggingIn = false;
};
