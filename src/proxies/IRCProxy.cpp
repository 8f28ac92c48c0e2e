#include "proxies/IRCProxy.h"

#include <strings.h>


TORVANE_REGISTER_PORT(CIRCPort)

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

namespace irc {

bool IsNickLine(std::string_view line) {
    return line.size() >= 4 && strncasecmp(line.data(), kNickCommand, 4) == 0;
}

bool ParseNickLine(std::string_view line, Nick& nick) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view argument = line.substr(blank + 1);
    const size_t at = argument.find('@');
    if (at == std::string_view::npos) return false;
    std::string_view nickname = argument.substr(0, at);
    std::string_view server = TrimRight(argument.substr(at + 1));
    if (nickname.empty() || server.empty() || nickname.size() > kMaxNickname || server.size() > kMaxServer)
        return false;
    nick.nickname = std::string(nickname);
    nick.server = std::string(server);
    return true;
}

}  // namespace irc

// ---------------------------------------------------------------------------------------
// CIRCPort

CSession* CIRCPort::NewSession(SOCKET accepted, const std::string&) { return new CIRCSession(accepted); }

const std::string& CIRCPort::GetListText() { return FormatListText("IRC Proxy"); }

void CIRCPort::LoadSettings(const std::string& key) {
    LoadCommon(key, irc::kDefaultPort, 1, 60);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CIRCSession

bool CIRCSession::OnClientStart() {
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    return true;
}

void CIRCSession::OnClientData() {
    // Lines before the NICK line are dropped. Once it has come, what follows waits in the
    // socket until the server is there, and then goes there as it is.
    std::string line;
    while (!m_bConnecting) {
        const int n = m_pClientSocket->ReceiveLine(line, '\n');
        if (n == 0) break;
        // A line too long is dropped whole, as any other line that is not a NICK line.
        irc::Nick nick;
        if (n == CSafeSocket::kLineTooLong || !irc::IsNickLine(line) || !irc::ParseNickLine(line, nick)) continue;
        m_strNickname = nick.nickname;
        m_bConnecting = true;
        m_pClientSocket->AsyncSelect(FD_CLOSE);
        ConnectServer(nick.server, irc::kServerPort);
    }
}

void CIRCSession::OnServerConnected() {
    m_pServerSocket->SendFormat(irc::kServerNickFormat, m_strNickname.c_str());
    StartRelay();
}

void CIRCSession::OnDenied(const CRuleException&) { EndWithReply(irc::kHostRefused); }
