#include "proxies/FTPProxy.h"

#include <strings.h>


TORVANE_REGISTER_PORT(CFTPPort)

namespace ftp {

const char kBadRequestPage[] =
    "400 Bad Request\r\n\r\n"
    "<HTML><HEAD><TITLE>Bad browser setup</TITLE></HEAD>"
    "<BODY><H1>Bad browser setup</H1>"
    "You have tried to make a cern-style proxy request of this FTP proxy. This FTP proxy does not support cern-style proxy requests, "
    "only requests that follow the username@hostname method, "
    "which includes many FTP clients, but no WWW browsers"
    "<P> "
    "If you are using Netscape Navigator, or Microsoft Internet Explorer, there is no reason why you should get this error - "
    "read the user guide for how to set up your browser for SOCKS operation "
    "and you should enjoy full ftp access</BODY>"
    "</HTML>";

}  // namespace ftp

// ---------------------------------------------------------------------------------------
// Parsing of client and server lines. Each step mirrors the scan formats of the protocol
// ("%*s %[^@]@%[^:]:%u", "%*s %u,%u,%u,%u,%u,%u", "%3i") with explicit bounds.

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpace(std::string_view& s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// One blank-delimited token after optional white space; empty when there is none.
std::string_view TakeToken(std::string_view& s) {
    SkipSpace(s);
    size_t n = 0;
    while (n < s.size() && !IsSpace(s[n])) ++n;
    std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A decimal number of at most max after optional white space.
bool TakeNumber(std::string_view& s, unsigned max, unsigned& value) {
    SkipSpace(s);
    size_t n = 0;
    unsigned long v = 0;
    while (n < s.size() && IsDigit(s[n])) {
        v = v * 10 + static_cast<unsigned>(s[n] - '0');
        if (v > max) return false;
        ++n;
    }
    if (n == 0) return false;
    s.remove_prefix(n);
    value = static_cast<unsigned>(v);
    return true;
}

// "a,b,c,d,p1,p2", each number at most 255; the port may not be 0.
bool TakeSixNumbers(std::string_view s, ftp::HostPort& target) {
    unsigned v[6];
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (s.empty() || s.front() != ',') return false;
            s.remove_prefix(1);
        }
        if (!TakeNumber(s, 255, v[i])) return false;
    }
    for (int i = 0; i < 4; ++i) target.address[i] = static_cast<unsigned char>(v[i]);
    target.port = v[4] * 256 + v[5];
    return target.port != 0;
}

}  // namespace

namespace ftp {

std::string HostPort::Address() const {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

bool ParseUserLine(std::string_view line, Login& login) {
    if (TakeToken(line).empty()) return false;
    SkipSpace(line);
    const size_t at = line.find('@');
    if (at == std::string_view::npos || at == 0 || at > kMaxUser) return false;
    std::string_view rest = line.substr(at + 1);
    const size_t colon = rest.find(':');
    std::string_view host = TrimRight(rest.substr(0, colon));
    if (host.empty() || host.size() > kMaxHost) return false;
    unsigned port = kDefaultServerPort;
    if (colon != std::string_view::npos) {
        std::string_view portText = rest.substr(colon + 1);
        if (!TakeNumber(portText, 65535, port) || port == 0 || !TrimRight(portText).empty()) return false;
    }
    login.user = std::string(line.substr(0, at));
    login.host = std::string(host);
    login.port = port;
    return true;
}

bool ParseFirewallUser(std::string_view line, Login& login) {
    if (TakeToken(line).empty()) return false;
    std::string_view token = TakeToken(line);
    if (token.empty() || token.size() > kMaxFirewallUser) return false;
    const size_t at = token.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view host = token.substr(at + 1);
    host = host.substr(0, host.find(':'));
    if (host.empty()) return false;
    login.user = std::string(token);
    login.host = std::string(host);
    login.port = kDefaultServerPort;
    return true;
}

bool ParsePortCommand(std::string_view line, HostPort& target) {
    if (TakeToken(line).empty()) return false;
    return TakeSixNumbers(line, target);
}

bool ParsePassiveReply(std::string_view line, HostPort& target) {
    const size_t open = line.find('(');
    if (open == std::string_view::npos || open == 0) return false;
    return TakeSixNumbers(line.substr(open + 1), target);
}

int ReplyCode(std::string_view line) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool IsBrowserRequest(std::string_view line) {
    const size_t n = sizeof kBrowserRequest - 1;
    return line.size() >= n && strncasecmp(line.data(), kBrowserRequest, n) == 0;
}

}  // namespace ftp

// ---------------------------------------------------------------------------------------
// CFTPPort

CSession* CFTPPort::NewSession(SOCKET accepted, const std::string&) {
    auto* session = new CFTPGWSession(accepted);
    session->SetFirewall(UseFirewall, FirewallHost, FirewallPort);
    return session;
}

const std::string& CFTPPort::GetListText() { return FormatListText("FTP Proxy"); }

void CFTPPort::SaveServiceValues(const std::string& key) {
    m_pHost->WriteNumber(key, "UseFirewall", static_cast<uint32_t>(UseFirewall));
    m_pHost->WriteText(key, "FirewallHost", FirewallHost);
    m_pHost->WriteNumber(key, "FirewallPort", FirewallPort);
}

void CFTPPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, 180);
    if (m_pHost) {
        UseFirewall = static_cast<int32_t>(m_pHost->ReadNumber(key, "UseFirewall", 0));
        FirewallHost = m_pHost->ReadText(key, "FirewallHost", "");
        FirewallPort = m_pHost->ReadNumber(key, "FirewallPort", ftp::kDefaultFirewallPort);
    }
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CFTPGWSession

CFTPGWSession::CFTPGWSession(SOCKET accepted) : CClientServerSession(accepted) {}

CFTPGWSession::~CFTPGWSession() = default;

void CFTPGWSession::SetFirewall(int32_t use, std::string host, unsigned port) {
    m_bUseFirewall = use != 0;
    m_strFirewallHost = std::move(host);
    m_nFirewallPort = port;
}

int CFTPGWSession::ClassifyCommand(const std::string& line) {
    if (line.empty()) return ftp::kCommandEmpty;
    auto is = [&line](const char* word) { return line.size() >= 4 && strncasecmp(line.c_str(), word, 4) == 0; };
    if (is("USER")) return ftp::kCommandUser;
    if (is("PORT")) return ftp::kCommandPort;
    if (is("PASV")) return ftp::kCommandPasv;
    if (is("EPSV") || is("EPRT") || is("LPSV") || is("LPRT")) return ftp::kCommandExtendedData;
    return ftp::kCommandOther;
}

bool CFTPGWSession::OnClientStart() {
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    m_pClientSocket->SendLine(ftp::kGreeting);
    return true;
}

int CFTPGWSession::ExitInstance() {
    m_pDataListenSocket.reset();
    return CClientServerSession::ExitInstance();
}

void CFTPGWSession::OnTick(uintptr_t wParam, intptr_t lParam) {
    // A running transfer keeps the control connection from timing out.
    if (m_pLink->TakeTransfer()) ResetDeadline();
    CSession::OnTick(wParam, lParam);
}

void CFTPGWSession::OnDenied(const CRuleException&) { EndWithReply(ftp::kHostRefused); }

void CFTPGWSession::OnFailure(const CSocketException& e) {
    EndWithReply(ftp::kSocketFailurePrefix + e.GetErrorMessage() + ftp::kLineEnd);
}

void CFTPGWSession::OnSocketOutOfBand(CSafeSocket* socket) {
    // Urgent data (the Telnet synch before an ABOR) goes on as urgent data; it must be read
    // in any case, or it would keep reporting itself.
    if (m_bEnded) return;
    try {
        char buf[16];
        CSafeSocket* to = socket == m_pClientSocket.get() ? m_pServerSocket.get() : m_pClientSocket.get();
        const int n = socket->Receive(buf, sizeof buf, MSG_OOB_FLAG);
        if (n > 0 && to && to->IsConnected()) to->Send(buf, n, MSG_OOB_FLAG);
    } catch (const CSocketException&) {
        End();
    }
}

void CFTPGWSession::OnClientData() {
    if (m_nDrainTimer) {
        DrainBrowser();
        return;
    }
    std::string line;
    while (!m_bEnded && !m_bConnecting && !m_nDrainTimer) {
        const int n = m_pClientSocket->ReceiveLine(line, '\n');
        if (n == 0) break;
        // A line too long is refused whole here: no part of it reaches the server.
        if (n == CSafeSocket::kLineTooLong) m_pClientSocket->SendText(ftp::kLineTooLong);
        else OnClientLine(line);
    }
}

void CFTPGWSession::OnClientLine(const std::string& line) {
    if (!m_bFirstLineSeen) {
        if (ftp::IsBrowserRequest(line)) {
            RefuseBrowser();
            return;
        }
        m_bFirstLineSeen = true;
    }
    switch (ClassifyCommand(line)) {
        case ftp::kCommandUser: OnUser(line); break;
        case ftp::kCommandPort: OnPort(line); break;
        case ftp::kCommandExtendedData: m_pClientSocket->SendText(ftp::kNotImplemented); break;
        default:
            // Before the server connection exists nobody else would answer, and a client
            // waits for an answer to every command.
            if (ServerConnected()) m_pServerSocket->SendText(line);
            else m_pClientSocket->SendText(ftp::kEnterUserHost);
            break;
    }
}

void CFTPGWSession::RefuseBrowser() {
    // The browser's request is taken off in rounds, a short pause after each round that
    // found data, so that the page is not answered into a request still arriving.
    m_pClientSocket->TakeBuffered();
    m_nDrained = 0;
    m_nDrainTimer = SetTimer(ftp::kDrainPauseMs);
    DrainBrowser();
}

void CFTPGWSession::DrainBrowser() {
    char buf[ftp::kDrainPiece];
    bool found = false;
    for (;;) {
        const int n = m_pClientSocket->Receive(buf, sizeof buf);
        if (n <= 0) break;
        found = true;
        m_nDrained += static_cast<size_t>(n);
        if (m_nDrained >= ftp::kDrainLimit) break;
    }
    // Reading rests until the pause is over.
    m_pClientSocket->AsyncSelect(FD_CLOSE);
    if (found && m_nDrained < ftp::kDrainLimit) return;
    // A round without data (or the bound): the page goes out and the connection closes.
    KillTimer(m_nDrainTimer);
    m_nDrainTimer = 0;
    m_pClientSocket->SendText(ftp::kBadRequestPage);
    CloseClient();
    End();
}

void CFTPGWSession::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TIMER && m_nDrainTimer != 0 && static_cast<int>(msg.wParam) == m_nDrainTimer) {
        if (!m_bEnded) DrainBrowser();
        return;
    }
    CClientServerSession::OnThreadMessage(msg);
}

void CFTPGWSession::OnUser(const std::string& line) {
    if (ServerConnected() || m_pServerSocket) {
        m_pClientSocket->SendText(ftp::kAlreadyConnected);
        return;
    }
    ftp::Login login;
    const bool usable = m_bUseFirewall ? ftp::ParseFirewallUser(line, login) : ftp::ParseUserLine(line, login);
    if (!usable) {
        m_pClientSocket->SendText(ftp::kEnterUserHost);
        return;
    }
    // With a firewall the upstream gateway reaches the host: the rules see it all the same.
    CheckTargetAllowed(login.host);
    m_strUser = login.user;
    m_strHost = login.host;
    m_nPort = login.port;
    m_bConnecting = true;
    m_pClientSocket->PauseReading(true);
    if (m_bUseFirewall) ConnectServer(m_strFirewallHost, m_nFirewallPort, false);
    else ConnectServer(m_strHost, m_nPort, false);
    // The client's next reply comes from the server, once it has been logged in.
}

void CFTPGWSession::OnServerConnected() {
    m_bConnecting = false;
    // Each direction waits only for its own reader: server replies that the client does
    // not take yet stop the server's side, commands the server does not take yet stop the
    // client's.
    m_pServerSocket->SetSource(m_pClientSocket.get());
    m_pClientSocket->SetSource(m_pServerSocket.get());
    m_pClientSocket->PauseReading(false);
    m_pServerSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    // Lines the client sent meanwhile are taken up now.
    if (m_pClientSocket->HasBufferedLine()) OnClientData();
}

void CFTPGWSession::OnPort(const std::string& line) {
    if (!ServerConnected()) {
        m_pClientSocket->SendText(ftp::kEnterUserHost);
        return;
    }
    ftp::HostPort target;
    // The data connection goes only to the client itself: a PORT that names another host
    // would make the gateway connect there on the client's behalf.
    if (!ftp::ParsePortCommand(line, target) || target.Address() != m_strClientAddress) {
        m_pClientSocket->SendText(ftp::kBadPort);
        return;
    }
    std::string serverSide, serverAddress;
    unsigned unused = 0;
    uint32_t local = 0;
    m_pServerSocket->LocalName(serverSide, unused);
    m_pServerSocket->PeerName(serverAddress, unused);
    if (!ParseDottedAddress(serverSide.c_str(), local)) throw CSocketException(WSAEINVAL);
    m_strDataAddress = target.Address();
    m_nDataPort = target.port;
    m_strDataPeer = serverAddress;
    const unsigned listenPort = OpenDataListener(serverSide);
    const auto* b = reinterpret_cast<const unsigned char*>(&local);
    m_pServerSocket->SendFormat(ftp::kServerPortFormat, b[0], b[1], b[2], b[3], listenPort / 256, listenPort % 256);
}

void CFTPGWSession::OnServerData() {
    std::string line;
    while (!m_bEnded) {
        const int n = m_pServerSocket->ReceiveLine(line, '\n');
        if (n == 0) break;
        // A reply line too long is not passed on, as fragments are not.
        if (n > 0) OnServerLine(line);
    }
}

void CFTPGWSession::OnServerLine(const std::string& line) {
    const int code = ftp::ReplyCode(line);
    if (code < 0) return;  // continuation lines and fragments are not passed on
    if (code == ftp::kCodeGreeting) {
        // The greeting stays here; its last line is answered with the user name.
        if (line.size() < 4 || line[3] != '-') m_pServerSocket->SendFormat(ftp::kServerUserFormat, m_strUser.c_str());
        return;
    }
    if (code == ftp::kCodePassive) {
        OnPassiveReply(line);
        return;
    }
    m_pClientSocket->SendText(line);
}

void CFTPGWSession::OnPassiveReply(const std::string& line) {
    ftp::HostPort target;
    if (!ftp::ParsePassiveReply(line, target)) return;
    std::string clientSide, serverAddress;
    unsigned unused = 0;
    uint32_t local = 0;
    m_pClientSocket->LocalName(clientSide, unused);
    m_pServerSocket->PeerName(serverAddress, unused);
    if (!ParseDottedAddress(clientSide.c_str(), local)) throw CSocketException(WSAEINVAL);
    // The data connection goes to the server the control connection reached, whatever
    // address the reply names: a reply naming another host would make the gateway connect
    // there on the server's behalf.
    m_strDataAddress = serverAddress;
    m_nDataPort = target.port;
    m_strDataPeer = m_strClientAddress;
    const unsigned listenPort = OpenDataListener(clientSide);
    const auto* b = reinterpret_cast<const unsigned char*>(&local);
    m_pClientSocket->SendFormat(ftp::kPassiveReplyFormat, b[0], b[1], b[2], b[3], listenPort / 256, listenPort % 256);
}

unsigned CFTPGWSession::OpenDataListener(const std::string& localAddress) {
    m_pDataListenSocket.reset();
    auto listener = std::make_unique<CSafeSocket>(this);
    listener->Create(0, SOCK_TYPE_STREAM, FD_ACCEPT, localAddress.c_str());
    listener->Listen(5);
    std::string address;
    unsigned port = 0;
    listener->LocalName(address, port);
    m_pDataListenSocket = std::move(listener);
    return port;
}

void CFTPGWSession::OnSocketAccept(CSafeSocket* socket) {
    if (m_bEnded || socket != m_pDataListenSocket.get()) return;
    try {
        const SOCKET h = socket->AcceptHandle();
        std::string peerAddress;
        if (!PeerAddressOf(h, peerAddress) || peerAddress != m_strDataPeer) {
            // Not the peer this data connection is for; the listener waits on.
            CloseHandle(h);
            return;
        }
        StartChildSession(new CFTPDataSession(h, m_strDataAddress, m_nDataPort, m_strClientAddress, m_pLink));
        // One data connection per PORT or PASV.
        m_pDataListenSocket.reset();
    } catch (const CSocketException&) {
        End();
    }
}

// ---------------------------------------------------------------------------------------
// CFTPDataSession

CFTPDataSession::CFTPDataSession(SOCKET accepted, std::string address, unsigned port, std::string clientAddress,
                                 std::shared_ptr<CFTPControlLink> control)
    : CGeneric2EndSession(accepted, std::move(address), port), m_pControl(std::move(control)) {
    m_strClientAddress = std::move(clientAddress);
}

void CFTPDataSession::OnSocketReceive(CSafeSocket* socket) {
    CGeneric2EndSession::OnSocketReceive(socket);
    if (m_pControl) m_pControl->NoteTransfer();
}
