#include "proxies/POP3Proxy.h"

#include <algorithm>

#include "manager/App.h"
#include "manager/SessionManager.h"

TORVANE_REGISTER_PORT(CPOP3Port)

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal port from 1 to 65535 and nothing else.
bool ParsePort(std::string_view text, unsigned& port) {
    if (text.empty()) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 65535) return false;
    }
    if (v == 0) return false;
    port = static_cast<unsigned>(v);
    return true;
}

}  // namespace

namespace pop3 {

bool ValidDelimiter(std::string_view setting, char& delimiter) {
    setting = Trim(setting);
    if (setting.size() != 1) return false;
    delimiter = setting.front();
    return true;
}

bool ParseLoginLine(std::string_view line, char delimiter, Login& login) {
    line = TrimRight(line);
    const size_t blank = line.find(' ');
    if (blank != std::string_view::npos) line.remove_prefix(blank + 1);
    else line.remove_prefix(std::min<size_t>(4, line.size()));
    const size_t split = line.rfind(delimiter);
    if (split == std::string_view::npos) return false;
    std::string_view mailbox = line.substr(0, split);
    std::string_view server = line.substr(split + 1);
    std::string_view host = server;
    unsigned port = kDefaultPort;
    const size_t colon = server.find(':');
    if (colon != std::string_view::npos) {
        host = server.substr(0, colon);
        if (!ParsePort(server.substr(colon + 1), port)) return false;
    }
    if (host.empty() || host.size() > kMaxHost || mailbox.size() > kMaxMailbox) return false;
    login.mailbox = std::string(mailbox);
    login.host = std::string(host);
    login.port = port;
    return true;
}

}  // namespace pop3

// ---------------------------------------------------------------------------------------
// CPOP3Port

void CPOP3Port::OnAccept(int) {
    SOCKET h = TryAccept();
    if (h == INVALID_SOCKET) return;
    StartSession(new CPOP3Session(h, Delimiter));
}

const std::string& CPOP3Port::GetListText() { return FormatListText("POP3 Proxy"); }

void CPOP3Port::SaveSettings(const std::string& key) {
    CTorvaneApp& app = TheApp();
    app.WriteText(key, "PortType", TypeName());
    app.WriteNumber(key, "PortNumber", PortNumber);
    app.WriteNumber(key, "IsListening", static_cast<uint32_t>(IsListening));
    app.WriteText(key, "Delimiter", Delimiter);
    app.WriteNumber(key, "KillOnTimeout", static_cast<uint32_t>(KillOnTimeout));
    app.WriteNumber(key, "Timeout", static_cast<uint32_t>(Timeout));
}

void CPOP3Port::LoadSettings(const std::string& key) {
    LoadCommon(key, pop3::kDefaultPort, 1, 60);
    Delimiter = TheApp().ReadText(key, "Delimiter", pop3::kDefaultDelimiter);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CPOP3Session

bool CPOP3Session::InitInstance() {
    try {
        m_pClientSocket = new CSafeSocket(this);
        m_pServerSocket = new CSafeSocket(this);
        StartClient(*m_pClientSocket);
        m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
        if (pop3::ValidDelimiter(m_strDelimiter, m_cDelimiter)) {
            m_pClientSocket->SendText(pop3::kReady);
            return true;
        }
        m_pClientSocket->SendText(pop3::kInvalidDelimiter);
    } catch (const CRuleException& e) {
        if (e.GetType() == CONDITION_FROM_HOST) SendToClientQuietly(pop3::kClientRefused);
        m_pClientSocket->Close();
    } catch (const CSocketException&) {
    }
    End();
    return false;
}

void CPOP3Session::OnSocketReceive(CSafeSocket* socket) {
    ResetDeadline();
    if (m_bEnded) return;
    try {
        if (socket == m_pClientSocket && !m_bConnected) Login();
        else if (m_relay.Owns(socket) && m_relay.OnReceive(socket) == CRelay::Finished) End();
    } catch (const CRuleException&) {
        SendToClientQuietly(pop3::kHostRefused);
        End();
    } catch (const CSocketException&) {
        End();
    }
}

void CPOP3Session::Login() {
    std::string line;
    m_pClientSocket->ReceiveLine(line, '\n');
    if (line.empty()) return;  // the client has gone; its close follows
    pop3::Login login;
    if (!pop3::ParseLoginLine(line, m_cDelimiter, login)) {
        m_pClientSocket->SendText(pop3::kBadUsername);
        return;
    }
    CheckTargetAllowed(login.host);
    m_pServerSocket->Create(0, SOCK_TYPE_STREAM, FD_ALL_EVENTS);
    m_pServerSocket->Connect(login.host, login.port, true);
    // The server's greeting is answered here and never reaches the client.
    std::string greeting;
    m_pServerSocket->ReceiveLine(greeting, '\n');
    if (greeting.compare(0, 3, pop3::kServerOk) == 0)
        m_pServerSocket->SendFormat(pop3::kServerUserFormat, login.mailbox.c_str());
    m_bConnected = 1;
    m_relay.Start(m_pClientSocket, m_pServerSocket);
}

void CPOP3Session::OnSocketOutOfBand(CSafeSocket* socket) {
    // Urgent data is passed on as such once relaying; before that it must still be read,
    // or it would keep reporting itself.
    if (m_bEnded) return;
    try {
        if (m_relay.Owns(socket)) {
            if (m_relay.OnOutOfBand(socket) == CRelay::Finished) End();
        } else {
            char c;
            socket->Receive(&c, 1, MSG_OOB_FLAG);
        }
    } catch (const CSocketException&) {
        End();
    }
}

void CPOP3Session::OnSocketSend(CSafeSocket* socket) {
    if (m_bEnded) return;
    try {
        if (m_relay.OnWritable(socket) == CRelay::Finished) End();
    } catch (const CSocketException&) {
        End();
    }
}

void CPOP3Session::OnSocketClose(CSafeSocket* socket) {
    if (m_bEnded) return;
    if (m_relay.Owns(socket)) {
        try {
            if (m_relay.OnClose(socket) != CRelay::Finished) return;
        } catch (const CSocketException&) {
        }
    }
    End();
}
