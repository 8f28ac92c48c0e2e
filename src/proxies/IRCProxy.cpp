#include "proxies/IRCProxy.h"

#include <strings.h>

#include "manager/App.h"
#include "manager/SessionManager.h"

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

void CIRCPort::OnAccept(int) {
    SOCKET h = TryAccept();
    if (h == INVALID_SOCKET) return;
    StartSession(new CIRCSession(h));
}

const std::string& CIRCPort::GetListText() { return FormatListText("IRC Proxy"); }

void CIRCPort::SaveSettings(const std::string& key) { SaveCommon(key); }

void CIRCPort::LoadSettings(const std::string& key) {
    LoadCommon(key, irc::kDefaultPort, 1, 60);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CIRCSession

bool CIRCSession::InitInstance() {
    try {
        m_pClientSocket = new CSafeSocket(this);
        m_pServerSocket = new CSafeSocket(this);
        StartClient(*m_pClientSocket);
        m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
        return true;
    } catch (const CRuleException& e) {
        if (e.GetType() == CONDITION_FROM_HOST) SendToClientQuietly(irc::kClientRefused);
        m_pClientSocket->Close();
    } catch (const CSocketException&) {
    }
    End();
    return false;
}

void CIRCSession::OnSocketReceive(CSafeSocket* socket) {
    ResetDeadline();
    if (m_bEnded) return;
    try {
        if (socket == m_pClientSocket) {
            OnClientLine();
        } else if (socket == m_pServerSocket) {
            char buf[irc::kRelayBuffer];
            int n = m_pServerSocket->Receive(buf, sizeof buf);
            if (n > 0) m_pClientSocket->Send(buf, n);
        }
    } catch (const CRuleException&) {
        SendToClientQuietly(irc::kHostRefused);
        End();
    } catch (const CSocketException&) {
        End();
    }
}

void CIRCSession::OnClientLine() {
    std::string line;
    m_pClientSocket->ReceiveLine(line, '\n');
    if (line.empty()) return;  // the client has gone; its close follows
    // Once the server is reached every line goes there as it is, a NICK line included:
    // a second NICK is a change of nickname on that server, not a new connection.
    if (m_pServerSocket->IsConnected()) {
        m_pServerSocket->SendText(line);
        return;
    }
    irc::Nick nick;
    if (irc::IsNickLine(line) && irc::ParseNickLine(line, nick)) ConnectServer(nick);
    // Anything else before the NICK line is dropped.
}

void CIRCSession::ConnectServer(const irc::Nick& nick) {
    CheckTargetAllowed(nick.server);
    m_pServerSocket->Create(0, SOCK_TYPE_STREAM, FD_ALL_EVENTS);
    m_pServerSocket->Connect(nick.server, irc::kServerPort, true);
    m_pServerSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
    m_pServerSocket->SendFormat(irc::kServerNickFormat, nick.nickname.c_str());
}

void CIRCSession::OnSocketOutOfBand(CSafeSocket* socket) {
    // IRC has no urgent data; a stray urgent byte is read and dropped so that it does not
    // keep reporting itself.
    char c;
    try {
        socket->Receive(&c, 1, MSG_OOB_FLAG);
    } catch (const CSocketException&) {
        End();
    }
}

void CIRCSession::OnSocketClose(CSafeSocket* socket) {
    try {
        if (socket == m_pClientSocket) m_pServerSocket->Close();
        else if (socket == m_pServerSocket) m_pClientSocket->Close();
    } catch (const CSocketException&) {
    }
    End();
}
