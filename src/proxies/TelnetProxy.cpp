/*
 * Runs a Telnet gateway in which each client types "HOST [PORT]" at a prompt and is then connected
 * through to that host. The session reads client bytes into m_strInput, and FeedInput gives them
 * one at a time to the active shell. CTelnetShell edits the line and, on a line feed, parses it,
 * checks the rules and opens a host socket asynchronously. While it connects, Busy() makes the
 * session stop reading and keep the input. Once it is connected, the rest goes to the host and a
 * relay runs. Socket notifications reach the session, which routes them through ShellOf to the
 * owning shell. A finished shell is parked in m_finished.
 */
#include "proxies/TelnetProxy.h"

#include <algorithm>

#include "rules/Rules.h"

TORVANE_REGISTER_PORT(CTelnetPort)

// ---------------------------------------------------------------------------------------
// Command lines

namespace telnet {
namespace {

// The blanks of the C library's scans.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// "h 2323 x" gives host "h" and port 2323. "h", "h abc" and "h +x" keep port 23. "h 0", "h -5" and
// "h 99999" give BadPort, and a line of blanks gives NoHost.
Command ParseCommand(const std::string& line) {
    Command cmd;
    // Only the text before the first zero byte is parsed.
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
        // Clamping keeps the value from overflowing on a long run of digits, while the flag still
        // refuses it.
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

// ---------------------------------------------------------------------------------------
// CTelnetPort

CSession* CTelnetPort::NewSession(SOCKET accepted, const std::string&) { return new CTelnetSession(accepted); }

const std::string& CTelnetPort::GetListText() { return FormatListText("Telnet Proxy"); }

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
    // Echo goes out only while the session's m_bEcho is set; lines are collected either way.
    if (m_pSession->m_bEcho) m_pSession->ClientSocket()->SendChar(c);
}

// ---------------------------------------------------------------------------------------
// CTelnetShell

CTelnetShell::CTelnetShell(CTelnetSession* owner) : CShell(owner, telnet::kPrompt) {}

CTelnetShell::~CTelnetShell() = default;

void CTelnetShell::ReleaseHostSocket() { m_pHostSocket.reset(); }

void CTelnetShell::OnInputChar(unsigned char c) {
    // Once connected, typed bytes do not come here: FeedInput pushes them to the host instead.
    if (!m_bConnected) EditLine(c);
}

void CTelnetShell::PushToHost(const std::string& bytes) {
    // Before the connection, or with nothing to send, the bytes are ignored. A failed push ends
    // the shell.
    if (!m_bConnected || bytes.empty()) return;
    try {
        m_relay.Push(m_pSession->ClientSocket(), bytes.data(), bytes.size());
    } catch (const CSocketException&) {
        Finish();
    }
}

void CTelnetShell::Finish() {
    // The host socket may be the one whose handler runs now: it is closed, not freed.
    if (m_pHostSocket) m_pHostSocket->Close();
    m_bConnected = false;
    m_bConnecting = false;
    // Flags are cleared first, because the session may move this shell to m_finished and activate
    // another one.
    m_pSession->ShellFinished(this);
}

void CTelnetShell::EditLine(unsigned char c) {
    // Skipping drops the next two bytes whatever they are, even a line feed.
    if (m_nSkip > 0) {
        --m_nSkip;
        return;
    }
    switch (c) {
        case telnet::kIAC:
            // A Telnet command: it and the (up to) two bytes after it are dropped.
            m_nSkip = 2;
            break;
        case telnet::kBackspace:
            // Backspace on an empty line does nothing; otherwise backspace, blank, backspace
            // erases the character on the terminal.
            if (!m_strLine.empty()) {
                SendChar(static_cast<char>(telnet::kBackspace));
                SendChar(' ');
                SendChar(static_cast<char>(telnet::kBackspace));
                m_strLine.pop_back();
            }
            break;
        case telnet::kLineFeed:
            SendChar('\r');
            SendChar('\n');
            if (m_bLineTooLong) {
                // Refused whole, as any line that cannot name a connection: never cut down
                // to a command that was not typed.
                SendText(telnet::kLineTooLong);
            } else if (!m_strLine.empty()) {
                ExecuteLine();
            } else {
                ShowPrompt();
            }
            // The line and its too-long mark are reset after every line feed, whatever became of
            // the line.
            m_strLine.clear();
            m_bLineTooLong = false;
            break;
        // Carriage returns are ignored, so CR LF and a bare LF both end a line.
        case telnet::kCarriageReturn:
            break;
        default:
            // A line that can no longer be a command stops growing; the rest is dropped.
            if (m_strLine.size() >= telnet::kMaxLine) {
                // With kMaxLine 1024, the 1025th character sets the flag and is neither echoed nor
                // kept.
                m_bLineTooLong = true;
                break;
            }
            SendChar(static_cast<char>(c));
            m_strLine.push_back(static_cast<char>(c));
    }
}

// Parse errors and rule refusals only print a message, and the shell goes on collecting. The host
// name is checked before any socket exists. CheckTargetsAs has the resolved address checked too,
// which reaches OnSocketDenied.
void CTelnetShell::ExecuteLine() {
    const telnet::Command cmd = telnet::ParseCommand(m_strLine);
    switch (cmd.status) {
        case telnet::Command::Ok: break;
        case telnet::Command::NoHost: SendText(telnet::kNoHost); return;
        case telnet::Command::HostTooLong: SendText(telnet::kHostTooLong); return;
        case telnet::Command::BadPort: SendText(telnet::kBadPort); return;
    }
    // Without a gateway host, no rules are checked.
    CGatewayHost* host = m_pSession->Host();
    try {
        if (host) host->CheckRules(CCondition(CONDITION_TO_HOST, cmd.host));
    } catch (const CRuleException& e) {
        m_pSession->LogRefusal(e);
        SendText(telnet::kHostRefused + cmd.host + "\r\n");
        return;
    }
    try {
        // Any earlier host socket is released before the new one is made.
        ReleaseHostSocket();
        m_pHostSocket = std::make_unique<CSafeSocket>(m_pSession->Manager());
        m_pHostSocket->Create(0, SOCK_TYPE_STREAM, FD_CONNECT);
        m_pHostSocket->CheckTargetsAs(CONDITION_TO_HOST);
        SendText(telnet::kConnecting + cmd.host + telnet::kConnectingEnd);
        // Kept for the refusal text of OnSocketDenied.
        m_strTarget = cmd.host;
        m_pSession->Record().SetTarget(cmd.host, cmd.port);
        // Set before Connect, so that Busy() is already true if typed input is fed in meanwhile.
        m_bConnecting = true;
        m_pHostSocket->Connect(cmd.host, cmd.port, true);
    } catch (const CSocketException& e) {
        // A failure that is thrown at once takes the same path as an asynchronous failure, with
        // the exception as its cause.
        OnSocketConnect(m_pHostSocket.get(), &e);
    }
}

void CTelnetShell::OnSocketConnect(CSafeSocket*, const CSocketException* failure) {
    m_bConnecting = false;
    if (failure) {
        // The failed socket is released at once; the shell goes on collecting. The text
        // goes out without a line end, and a client that has gone ends the session.
        const std::string text = failure->GetErrorMessage();
        // Released before sending, so a send that throws finds no half-open host socket.
        ReleaseHostSocket();
        try {
            SendText(text);
        } catch (const CSocketException&) {
            Finish();
            return;
        }
        // Input kept while connecting is taken up again, still by the line editor.
        m_pSession->ShellReady();
        return;
    }
    std::string address;
    unsigned port = 0;
    // The connected address is recorded only when the peer name can be read.
    if (m_pHostSocket->GetPeerName(address, port)) m_pSession->Record().SetConnected(address);
    try {
        SendText(telnet::kConnected);
        // Set before the relay starts, so that ShellReady's FeedInput pushes the kept input to the
        // host.
        m_bConnected = true;
        // Bytes pass both ways from now on; when the host closes, its last bytes reach the
        // client before the shell says so.
        m_relay.Start(m_pSession->ClientSocket(), m_pHostSocket.get(), true, false);
    } catch (const CSocketException&) {
        Finish();
        return;
    }
    m_pSession->ShellReady();
}

void CTelnetShell::OnSocketDenied(CSafeSocket*, const CRuleException& denial) {
    // The refusal is logged, the socket is released, and the shell goes back to collecting lines
    // as after a failed connection.
    m_pSession->LogRefusal(denial);
    m_bConnecting = false;
    ReleaseHostSocket();
    try {
        SendText(telnet::kHostRefused + m_strTarget + "\r\n");
    } catch (const CSocketException&) {
        Finish();
        return;
    }
    m_pSession->ShellReady();
}

void CTelnetShell::AfterRelay(CRelay::Result result) {
    // Only a finished relay ends the shell, after the kTerminated text; any other result leaves it
    // running.
    if (result == CRelay::Finished) FinishWith(telnet::kTerminated);
}

void CTelnetShell::FinishWith(const char* text) {
    m_pSession->SendToClientQuietly(text);
    Finish();
}

void CTelnetShell::OnSocketReceive(CSafeSocket* socket) {
    // Data is taken only by a connected shell that is still the active one.
    if (!m_bConnected || !m_pSession->IsActiveShell(this)) return;
    try {
        AfterRelay(m_relay.OnReceive(socket));
    } catch (const CSocketException&) {
        Finish();
    }
}

void CTelnetShell::OnSocketSend(CSafeSocket* socket) {
    if (!m_bConnected) return;
    try {
        AfterRelay(m_relay.OnWritable(socket));
    } catch (const CSocketException&) {
        Finish();
    }
}

void CTelnetShell::OnSocketOutOfBand(CSafeSocket* socket) {
    try {
        if (m_bConnected) {
            AfterRelay(m_relay.OnOutOfBand(socket));
        } else {
            char c;
            // Before the connection, one urgent byte is read and dropped.
            socket->Receive(&c, 1, MSG_OOB_FLAG);
        }
    } catch (const CSocketException&) {
        Finish();
    }
}

void CTelnetShell::OnSocketClose(CSafeSocket* socket) {
    // While connected, the host's close goes through the relay so that its last bytes reach the
    // client first.
    if (m_bConnected && socket == m_pHostSocket.get()) {
        try {
            AfterRelay(m_relay.OnClose(socket));
        } catch (const CSocketException&) {
            Finish();
        }
        return;
    }
    // A host socket that closes before the connection gets the terminated text; any other socket
    // ends the shell without it.
    if (socket == m_pHostSocket.get()) FinishWith(telnet::kTerminated);
    else Finish();
}

// ---------------------------------------------------------------------------------------
// CTelnetSession

bool CTelnetSession::OnClientStart() {
    // Each session starts with one connection shell, which is made active and shows the prompt
    // before the client is read.
    auto* shell = new CTelnetShell(this);
    AddShell(shell);
    ActivateShell(shell);
    m_pClientSocket->AsyncSelect(FD_READ | FD_CLOSE);
    return true;
}

int CTelnetSession::ExitInstance() {
    // The active pointer is cleared before the shells it points into are destroyed.
    m_pActiveShell = nullptr;
    m_shells.clear();
    m_finished.clear();
    return CClientServerSession::ExitInstance();
}

void CTelnetSession::AddShell(CShell* shell) { m_shells.emplace_back(shell); }

void CTelnetSession::ActivateShell(CShell* shell) {
    m_pActiveShell = shell;
    shell->ShowPrompt();
}

// Yields nullptr for the client socket and for any socket no shell owns.
CShell* CTelnetSession::ShellOf(const CSafeSocket* socket) const {
    for (const auto& s : m_shells)
        if (s->OwnsSocket(socket)) return s.get();
    return nullptr;
}

void CTelnetSession::ShellFinished(CShell* shell) {
    // Taken before removal, because the shell may be the active one.
    const bool wasActive = IsActiveShell(shell);
    auto it = std::find_if(m_shells.begin(), m_shells.end(),
                           [shell](const std::unique_ptr<CShell>& s) { return s.get() == shell; });
    if (it != m_shells.end()) {
        // Moved, not destroyed, since the finishing shell's own handler may still be on the stack.
        m_finished.push_back(std::move(*it));
        m_shells.erase(it);
    }
    // A shell that was not active leaves the client untouched.
    if (!wasActive) return;
    m_pActiveShell = nullptr;
    if (!m_shells.empty()) {
        try {
            ActivateShell(m_shells.front().get());
            return;
        } catch (const CSocketException&) {
            // The client cannot take the next shell's prompt: it has gone, and so does
            // the session, below.
        }
    }
    CloseClient();
    End();
}

void CTelnetSession::ShellReady() {
    // Nothing is resumed once the session has ended or the client socket is gone.
    if (m_bEnded || !m_pClientSocket) return;
    m_pClientSocket->AsyncSelect(FD_READ | FD_CLOSE);
    FeedInput();
}

void CTelnetSession::FeedInput() {
    // Characters go to the active shell one at a time; once it connects, the rest of what
    // was typed goes to the host as it is.
    size_t used = 0;
    // Input "h\nabc" with a connection starting at "\n" uses two bytes and then stops on Busy(),
    // so "abc" stays until ShellReady.
    while (used < m_strInput.size() && m_pActiveShell && !m_bEnded) {
        if (m_pActiveShell->Busy()) {
            // Nothing more is read until the shell is free again.
            m_pClientSocket->AsyncSelect(FD_CLOSE);
            break;
        }
        auto* shell = dynamic_cast<CTelnetShell*>(m_pActiveShell);
        if (shell && shell->Connected()) {
            const std::string rest = m_strInput.substr(used);
            used = m_strInput.size();
            shell->PushToHost(rest);
            break;
        }
        m_pActiveShell->OnInputChar(static_cast<unsigned char>(m_strInput[used++]));
    }
    // Consumed bytes are erased once, after the loop.
    m_strInput.erase(0, used);
}

void CTelnetSession::OnSocketReceive(CSafeSocket* socket) {
    if (m_bEnded) return;
    try {
        if (socket != m_pClientSocket.get()) {
            if (CShell* shell = ShellOf(socket)) shell->OnSocketReceive(socket);
            return;
        }
        // Only what the client types keeps its session alive.
        ResetDeadline();
        if (!m_pActiveShell) return;
        auto* shell = dynamic_cast<CTelnetShell*>(m_pActiveShell);
        // With nothing kept back, a connected shell's relay reads the client socket itself.
        if (shell && shell->Connected() && m_strInput.empty()) {
            shell->OnSocketReceive(socket);
            return;
        }
        char buf[512];
        const int n = m_pClientSocket->Receive(buf, sizeof buf);
        // A read that returns nothing or fails without throwing leaves the kept input as it is.
        if (n <= 0) return;
        m_strInput.append(buf, static_cast<size_t>(n));
        FeedInput();
    } catch (const CSocketException&) {
        // The client connection failed: nobody is left to read anything.
        End();
    }
}

void CTelnetSession::OnSocketSend(CSafeSocket* socket) {
    if (m_bEnded || !m_pActiveShell) return;
    // Notifications for sockets no shell owns, such as the client socket, go to the active shell.
    if (CShell* shell = ShellOf(socket)) shell->OnSocketSend(socket);
    else m_pActiveShell->OnSocketSend(socket);
}

void CTelnetSession::OnSocketOutOfBand(CSafeSocket* socket) {
    if (m_bEnded) return;
    // Urgent data on the client goes to the active shell. On a shell socket it goes to that shell.
    // Otherwise one byte is read and dropped.
    CShell* shell = socket == m_pClientSocket.get() ? m_pActiveShell : ShellOf(socket);
    if (shell) {
        shell->OnSocketOutOfBand(socket);
        return;
    }
    try {
        char c;
        socket->Receive(&c, 1, MSG_OOB_FLAG);
    } catch (const CSocketException&) {
        End();
    }
}

void CTelnetSession::OnSocketClose(CSafeSocket* socket) {
    if (m_bEnded) return;
    if (socket == m_pClientSocket.get()) {
        // A client close ends the whole session at once, whatever its shells are doing.
        End();
        return;
    }
    if (CShell* shell = ShellOf(socket)) shell->OnSocketClose(socket);
}

void CTelnetSession::OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) {
    if (m_bEnded) return;
    // Notifications for sockets that no shell owns any longer are ignored.
    if (CShell* shell = ShellOf(socket)) shell->OnSocketConnect(socket, failure);
}

void CTelnetSession::OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) {
    if (m_bEnded) return;
    if (CShell* shell = ShellOf(socket)) shell->OnSocketDenied(socket, denial);
}
