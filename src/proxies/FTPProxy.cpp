#include "proxies/FTPProxy.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "manager/App.h"
#include "manager/SessionManager.h"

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

void CFTPPort::OnAccept(int) {
    SOCKET h = TryAccept();
    if (h == INVALID_SOCKET) return;
    auto* session = new CFTPGWSession(h);
    session->SetFirewall(UseFirewall, FirewallHost, FirewallPort);
    StartSession(session);
}

const std::string& CFTPPort::GetListText() { return FormatListText("FTP Proxy"); }

void CFTPPort::SaveSettings(const std::string& key) {
    CTorvaneApp& app = TheApp();
    app.WriteText(key, "PortType", TypeName());
    app.WriteNumber(key, "PortNumber", PortNumber);
    app.WriteNumber(key, "IsListening", static_cast<uint32_t>(IsListening));
    app.WriteNumber(key, "UseFirewall", static_cast<uint32_t>(UseFirewall));
    app.WriteText(key, "FirewallHost", FirewallHost);
    app.WriteNumber(key, "FirewallPort", FirewallPort);
    app.WriteNumber(key, "KillOnTimeout", static_cast<uint32_t>(KillOnTimeout));
    app.WriteNumber(key, "Timeout", static_cast<uint32_t>(Timeout));
}

void CFTPPort::LoadSettings(const std::string& key) {
    CTorvaneApp& app = TheApp();
    LoadCommon(key, 0, 1, 180);
    UseFirewall = static_cast<int32_t>(app.ReadNumber(key, "UseFirewall", 0));
    FirewallHost = app.ReadText(key, "FirewallHost", "");
    FirewallPort = app.ReadNumber(key, "FirewallPort", ftp::kDefaultFirewallPort);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CFTPGWSession

CFTPGWSession::CFTPGWSession(SOCKET accepted) : CClientServerSession(accepted) {}

CFTPGWSession::~CFTPGWSession() = default;

void CFTPGWSession::SetFirewall(int32_t use, std::string host, unsigned port) {
    m_bUseFirewall = use;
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

bool CFTPGWSession::InitInstance() {
    try {
        m_pClientSocket = new CSafeSocket(this);
        m_pServerSocket = new CSafeSocket(this);
        StartClient(*m_pClientSocket);
        m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
        m_pClientSocket->SendLine(ftp::kGreeting);
        return true;
    } catch (const CRuleException& e) {
        if (e.GetType() == CONDITION_FROM_HOST) SendToClientQuietly(ftp::kClientRefused);
        m_pClientSocket->Close();
    } catch (const CSocketException&) {
    }
    End();
    return false;
}

int CFTPGWSession::ExitInstance() {
    delete m_pDataListenSocket;
    m_pDataListenSocket = nullptr;
    return CClientServerSession::ExitInstance();
}

void CFTPGWSession::OnTick(uintptr_t wParam, intptr_t lParam) {
    // A running transfer keeps the control connection from timing out.
    if (m_pLink->TakeTransfer()) ResetDeadline();
    CSession::OnTick(wParam, lParam);
}

void CFTPGWSession::OnSocketReceive(CSafeSocket* socket) {
    ResetDeadline();
    if (m_bEnded) return;
    try {
        if (socket == m_pClientSocket) OnClientLine();
        else if (socket == m_pServerSocket) OnServerLine();
    } catch (const CRuleException&) {
        SendToClientQuietly(ftp::kHostRefused);
        End();
    } catch (const CSocketException& e) {
        SendToClientQuietly(ftp::kSocketFailurePrefix + e.GetErrorMessage() + ftp::kLineEnd);
        End();
    }
}

void CFTPGWSession::OnSocketOutOfBand(CSafeSocket* socket) {
    // Urgent data (the Telnet synch before an ABOR) goes on as urgent data; it must be read
    // in any case, or it would keep reporting itself.
    if (m_bEnded) return;
    try {
        char buf[16];
        CSafeSocket* to = socket == m_pClientSocket ? m_pServerSocket : m_pClientSocket;
        int n = socket->Receive(buf, sizeof buf, MSG_OOB_FLAG);
        if (n > 0 && to->m_hSocket != INVALID_SOCKET) to->Send(buf, n, MSG_OOB_FLAG);
    } catch (const CSocketException&) {
        End();
    }
}

void CFTPGWSession::OnClientLine() {
    std::string line;
    m_pClientSocket->ReceiveLine(line, '\n');
    if (line.empty()) return;  // the client has gone; its close follows
    if (!m_bFirstLineSeen) {
        if (ftp::IsBrowserRequest(line)) {
            RefuseBrowser();
            return;
        }
        m_bFirstLineSeen = 1;
    }
    switch (ClassifyCommand(line)) {
        case ftp::kCommandUser: OnUser(line); break;
        case ftp::kCommandPort: OnPort(line); break;
        case ftp::kCommandExtendedData: m_pClientSocket->SendText(ftp::kNotImplemented); break;
        default:
            // Before the server connection exists nobody else would answer, and a client
            // waits for an answer to every command.
            if (m_pServerSocket->IsConnected()) m_pServerSocket->SendText(line);
            else m_pClientSocket->SendText(ftp::kEnterUserHost);
            break;
    }
}

void CFTPGWSession::RefuseBrowser() {
    char buf[ftp::kDrainPiece];
    size_t drained = 0;
    for (;;) {
        int n = m_pClientSocket->Receive(buf, sizeof buf);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
        if (drained >= ftp::kDrainLimit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(ftp::kDrainPauseMs));
    }
    m_pClientSocket->SendText(ftp::kBadRequestPage);
    m_pClientSocket->Close();
    End();
}

void CFTPGWSession::OnUser(const std::string& line) {
    if (m_pServerSocket->IsConnected()) {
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
    m_pServerSocket->Create(0, SOCK_TYPE_STREAM, FD_ALL_EVENTS);
    if (m_bUseFirewall) m_pServerSocket->Connect(m_strFirewallHost, m_nFirewallPort, true);
    else m_pServerSocket->Connect(m_strHost, m_nPort, true);
    // The client's next reply comes from the server, once it has been logged in.
}

void CFTPGWSession::OnPort(const std::string& line) {
    if (!m_pServerSocket->IsConnected()) {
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
    if (!m_pServerSocket->GetSockName(serverSide, unused) || !m_pServerSocket->GetPeerName(serverAddress, unused) ||
        !ParseDottedAddress(serverSide.c_str(), local))
        throw CSocketException(CAsyncSocket::GetLastError());
    m_strDataAddress = target.Address();
    m_nDataPort = target.port;
    m_strDataPeer = serverAddress;
    const unsigned listenPort = OpenDataListener(serverSide);
    const auto* b = reinterpret_cast<const unsigned char*>(&local);
    m_pServerSocket->SendFormat(ftp::kServerPortFormat, b[0], b[1], b[2], b[3], listenPort / 256, listenPort % 256);
}

void CFTPGWSession::OnServerLine() {
    std::string line;
    m_pServerSocket->ReceiveLine(line, '\n');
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
    if (!m_pClientSocket->GetSockName(clientSide, unused) || !m_pServerSocket->GetPeerName(serverAddress, unused) ||
        !ParseDottedAddress(clientSide.c_str(), local))
        throw CSocketException(CAsyncSocket::GetLastError());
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
    delete m_pDataListenSocket;
    m_pDataListenSocket = nullptr;
    auto listener = std::make_unique<CSafeSocket>(this);
    listener->Create(0, SOCK_TYPE_STREAM, FD_ACCEPT, localAddress.c_str());
    listener->Listen(5);
    std::string address;
    unsigned port = 0;
    if (!listener->GetSockName(address, port)) throw CSocketException(CAsyncSocket::GetLastError());
    m_pDataListenSocket = listener.release();
    return port;
}

void CFTPGWSession::OnSocketAccept(CSafeSocket* socket) {
    if (m_bEnded || socket != m_pDataListenSocket) return;
    try {
        SOCKET h = socket->AcceptHandle();
        CAsyncSocket peer;
        peer.m_hSocket = h;
        std::string peerAddress;
        unsigned peerPort = 0;
        const bool named = peer.GetPeerName(peerAddress, peerPort);
        peer.m_hSocket = INVALID_SOCKET;
        if (!named || peerAddress != m_strDataPeer) {
            // Not the peer this data connection is for; the listener waits on.
            ::close(h);
            return;
        }
        auto* data = new CFTPDataSession(h, m_strDataAddress, m_nDataPort, m_strClientAddress, m_pLink);
        data->SetTimeout(KillOnTimeout, Timeout);
        if (!data->CreateThread()) delete data;  // its destructor closes the handle
        // One data connection per PORT or PASV.
        delete m_pDataListenSocket;
        m_pDataListenSocket = nullptr;
    } catch (const CSocketException&) {
        End();
    }
}

void CFTPGWSession::OnSocketClose(CSafeSocket* socket) {
    if (socket == m_pClientSocket || socket == m_pServerSocket) End();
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
