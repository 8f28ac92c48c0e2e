#include "proxies/TelnetProxy.h"

#include <sys/socket.h>

#include <algorithm>

#include "manager/App.h"
#include "manager/SessionManager.h"
#include "rules/Rules.h"

TORVANE_REGISTER_PORT(CTelnetPort)

// ---------------------------------------------------------------------------------------
// Command lines

namespace telnet {
namespace {

// The blanks of the C library's scans.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Command ParseCommand(const std::string& line) {
    Command cmd;
    const std::string text = line.substr(0, line.find('\0'));
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t hostStart = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i == hostStart) {
        cmd.status = Command::NoHost;
        return cmd;
    }
    cmd.host = text.substr(hostStart, i - hostStart);
    if (cmd.host.size() > kMaxHost) {
        cmd.status = Command::HostTooLong;
        return cmd;
    }
    cmd.status = Command::Ok;

    // "%u": blanks, an optional sign, decimal digits. No digits leaves the default port.
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return cmd;
    unsigned long value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        if (value > 65535) overflow = true, value = 65536;
    }
    if (overflow || value == 0 || (negative && value != 0)) {
        cmd.status = Command::BadPort;
        return cmd;
    }
    cmd.port = static_cast<unsigned>(value);
    return cmd;
}

}  // namespace telnet

namespace {

// Closes the client connection so that the text sent last still arrives: the end of
// stream goes out behind it, and input that was never read is taken off first, since
// closing over unread input makes the kernel reset the connection instead.
void CloseClient(CSafeSocket* socket) {
    if (!socket || socket->m_hSocket == INVALID_SOCKET) return;
    ::shutdown(socket->m_hSocket, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < telnet::kDrainReads; ++i)
        if (::recv(socket->m_hSocket, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    socket->Close();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CTelnetPort

void CTelnetPort::OnAccept(int) {
    SOCKET h = TryAccept();
    if (h == INVALID_SOCKET) return;
    StartSession(new CTelnetSession(h));
}

const std::string& CTelnetPort::GetListText() { return FormatListText("Telnet Proxy"); }

void CTelnetPort::SaveSettings(const std::string& key) { SaveCommon(key); }

void CTelnetPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, kDefaultTimeout);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CShell

void CShell::ShowPrompt() { SendText(m_strPrompt); }

void CShell::SendText(const char* text) { m_pSession->ClientSocket()->SendText(text); }

void CShell::SendText(const std::string& text) { m_pSession->ClientSocket()->SendText(text); }

void CShell::SendChar(char c) {
    if (m_pSession->m_bEcho) m_pSession->ClientSocket()->SendChar(c);
}

// ---------------------------------------------------------------------------------------
// CTelnetShell

CTelnetShell::CTelnetShell(CTelnetSession* owner) : CShell(owner, telnet::kPrompt) {}

CTelnetShell::~CTelnetShell() { delete m_pHostSocket; }

void CTelnetShell::ReleaseHostSocket() {
    delete m_pHostSocket;
    m_pHostSocket = nullptr;
}

void CTelnetShell::OnInputChar(unsigned char c) {
    if (!m_bConnected) {
        EditLine(c);
        return;
    }
    // Connected: every byte goes to the host in a send of its own, unechoed.
    try {
        m_pHostSocket->SendChar(static_cast<char>(c));
    } catch (const CSocketException&) {
        Finish();
    }
}

void CTelnetShell::Finish() {
    // The host socket may be the one whose handler runs now: it is closed, not freed.
    if (m_pHostSocket) m_pHostSocket->Close();
    m_bConnected = 0;
    m_pSession->ShellFinished(this);
}

void CTelnetShell::EditLine(unsigned char c) {
    switch (c) {
        case telnet::kIAC: {
            // A Telnet command: it and the (up to) two bytes after it are dropped.
            char skip[2];
            m_pSession->ClientSocket()->Receive(skip, sizeof skip);
            break;
        }
        case telnet::kBackspace:
            if (!m_strLine.empty()) {
                SendChar(8);
                SendChar(' ');
                SendChar(8);
                m_strLine.pop_back();
            }
            break;
        case telnet::kLineFeed:
            SendChar('\r');
            SendChar('\n');
            if (!m_strLine.empty()) ExecuteLine();
            else ShowPrompt();
            m_strLine.clear();
            break;
        case telnet::kCarriageReturn:
            break;
        default:
            // A line that can no longer be a command stops growing; the rest is dropped.
            if (m_strLine.size() >= telnet::kMaxLine) break;
            SendChar(static_cast<char>(c));
            m_strLine.push_back(static_cast<char>(c));
    }
}

void CTelnetShell::ExecuteLine() {
    const telnet::Command cmd = telnet::ParseCommand(m_strLine);
    switch (cmd.status) {
        case telnet::Command::Ok: break;
        case telnet::Command::NoHost: SendText(telnet::kNoHost); return;
        case telnet::Command::HostTooLong: SendText(telnet::kHostTooLong); return;
        case telnet::Command::BadPort: SendText(telnet::kBadPort); return;
    }
    try {
        TheApp().SessionManager()->CheckRules(CCondition(CONDITION_TO_HOST, cmd.host));
    } catch (const CRuleException&) {
        SendText(telnet::kHostRefused + cmd.host + "\r\n");
        return;
    }
    try {
        ReleaseHostSocket();
        m_pHostSocket = new CSafeSocket(this);
        m_pHostSocket->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
        SendText(telnet::kConnecting + cmd.host + telnet::kConnectingEnd);
        m_pHostSocket->Connect(cmd.host, cmd.port, true);
        SendText(telnet::kConnected);
        m_pHostSocket->AsyncSelect(FD_READ | FD_CLOSE);
        m_bConnected = 1;
    } catch (const CSocketException& e) {
        // The failed socket is released at once; the shell goes on collecting. The text
        // goes out without a line end, and a client that has gone ends the session.
        ReleaseHostSocket();
        try {
            SendText(e.GetErrorMessage());
        } catch (const CSocketException&) {
            Finish();
        }
    }
}

void CTelnetShell::OnSocketReceive(CSafeSocket* socket) {
    if (socket != m_pHostSocket || !m_pSession->IsActiveShell(this)) return;
    try {
        char buf[telnet::kHostRead];
        int n = m_pHostSocket->Receive(buf, sizeof buf);
        if (n > 0) m_pSession->ClientSocket()->Send(buf, n);
    } catch (const CSocketException&) {
        Finish();
    }
}

void CTelnetShell::OnSocketClose(CSafeSocket* socket) {
    try {
        if (socket == m_pHostSocket) SendText(telnet::kTerminated);
    } catch (const CSocketException&) {
    }
    Finish();
}

// ---------------------------------------------------------------------------------------
// CTelnetSession

bool CTelnetSession::InitInstance() {
    m_pClientSocket = new CSafeSocket(this);
    try {
        AdoptClient(*m_pClientSocket);
    } catch (const CSocketException&) {
        End();
        return false;
    }
    try {
        CheckClientAllowed();
    } catch (const CRuleException& e) {
        if (e.GetType() == CONDITION_FROM_HOST) {
            try {
                m_pClientSocket->SendText(telnet::kClientRefused);
            } catch (const CSocketException&) {
            }
        }
        CloseClient(m_pClientSocket);
        End();
        return false;
    }
    try {
        auto* shell = new CTelnetShell(this);
        AddShell(shell);
        ActivateShell(shell);
        Register();
        m_pClientSocket->AsyncSelect(FD_READ | FD_CLOSE);
    } catch (const CSocketException&) {
        End();
        return false;
    }
    return true;
}

int CTelnetSession::ExitInstance() {
    delete m_pClientSocket;
    m_pClientSocket = nullptr;
    m_pActiveShell = nullptr;
    m_shells.clear();
    m_finished.clear();
    return 0;
}

void CTelnetSession::End() {
    Kill();
    // A session that never registered is not known to the manager: it quits by itself.
    PostThreadMessage(GetThreadId(), WM_QUIT, 0, 0);
}

void CTelnetSession::AddShell(CShell* shell) { m_shells.emplace_back(shell); }

void CTelnetSession::ActivateShell(CShell* shell) {
    m_pActiveShell = shell;
    shell->ShowPrompt();
}

void CTelnetSession::ShellFinished(CShell* shell) {
    const bool wasActive = IsActiveShell(shell);
    auto it = std::find_if(m_shells.begin(), m_shells.end(),
                           [shell](const std::unique_ptr<CShell>& s) { return s.get() == shell; });
    if (it != m_shells.end()) {
        m_finished.push_back(std::move(*it));
        m_shells.erase(it);
    }
    if (!wasActive) return;
    m_pActiveShell = nullptr;
    if (!m_shells.empty()) {
        try {
            ActivateShell(m_shells.front().get());
            return;
        } catch (const CSocketException&) {
        }
    }
    CloseClient(m_pClientSocket);
    End();
}

void CTelnetSession::OnSocketReceive(CSafeSocket* socket) {
    ResetDeadline();
    if (socket != m_pClientSocket || !m_pActiveShell) return;
    try {
        unsigned char c;
        if (m_pClientSocket->Receive(&c, 1) == 1) m_pActiveShell->OnInputChar(c);
    } catch (const CSocketException&) {
        // The client connection failed: nobody is left to read anything.
        End();
    }
}

void CTelnetSession::OnSocketClose(CSafeSocket* socket) {
    if (socket == m_pClientSocket) End();
}
