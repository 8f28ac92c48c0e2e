#include "services/TorvaneProxy.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "services/UDPSwitch.h"

TORVANE_REGISTER_PORT(CTorvaneProxyPort)

// ---------------------------------------------------------------------------------------
// Command lines

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Anything over kMaxPort; stands for a number that does not fit.
constexpr unsigned long kTooLarge = tvpp::kMaxPort + 1UL;

// The fields a format converted, as scanf counts them; -1 when a word was too long (the
// line is then not recognised whatever else it holds).
struct Scanned {
    int fields = 0;
    std::vector<std::string> words;
    std::vector<unsigned long> numbers;
};

Scanned Scan(std::string_view line, std::string_view format) {
    Scanned out;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && IsSpace(line[i])) ++i;
    };
    for (size_t j = 0; j < format.size();) {
        const char f = format[j];
        if (IsSpace(f)) {
            while (j < format.size() && IsSpace(format[j])) ++j;
            skipSpace();
            continue;
        }
        if (f != '%') {
            if (i >= line.size() || line[i] != f) return out;
            ++i;
            ++j;
            continue;
        }
        const char spec = format[j + 1];
        j += 2;
        skipSpace();
        if (i >= line.size()) return out;
        if (spec == 's') {
            const size_t start = i;
            while (i < line.size() && !IsSpace(line[i])) ++i;
            if (i - start > tvpp::kMaxHost) {
                out.fields = -1;
                return out;
            }
            out.words.emplace_back(line.substr(start, i - start));
        } else {
            // An optional sign, then decimal digits; a negative number wraps round to a
            // large one, as scanf's %u makes it.
            bool negative = false;
            if (line[i] == '+' || line[i] == '-') {
                negative = line[i] == '-';
                ++i;
            }
            const size_t start = i;
            unsigned long value = 0;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
                value = std::min(kTooLarge, value * 10 + static_cast<unsigned long>(line[i] - '0'));
                ++i;
            }
            if (i == start) return out;
            if (negative && value != 0) value = kTooLarge;
            out.numbers.push_back(value);
        }
        ++out.fields;
    }
    return out;
}

struct Pattern {
    tvpp::Command command;
    const char* format;
    int fields;  // -1: the whole line must equal the format
};

constexpr std::array<Pattern, 10> kPatterns = {{
    {tvpp::Command::Connect, "CONNECT %s %u\r\n", 2},
    {tvpp::Command::ConnectTcp, "TVPP1.0 CONNECT TCP %s %u\r\n", 2},
    {tvpp::Command::ConnectUdp, "TVPP1.0 CONNECT UDP %s %u\r\n", 2},
    {tvpp::Command::ListenTcp, "TVPP1.0 LISTEN TCP %u\r\n", 1},
    {tvpp::Command::ListenUdp, "TVPP1.0 LISTEN UDP %u\r\n", 1},
    {tvpp::Command::ListenMulti, "TVPP1.0 LISTEN MULTI %u LINK TO %s %u\r\n", 3},
    {tvpp::Command::GetInterface, "TVPP1.0 GET INTERFACE %s %u\r\n", 2},
    {tvpp::Command::DialQueryStatus, "TVPP1.0 DIAL QUERY STATUS\r\n", -1},
    {tvpp::Command::DialNow, "TVPP1.0 DIAL NOW\r\n", -1},
    {tvpp::Command::DialReset, "TVPP1.0 DIAL RESET\r\n", -1},
}};

}  // namespace

namespace tvpp {

std::string UpperCase(std::string_view line) {
    std::string out(line);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

Request ParseCommand(std::string_view line) {
    Request r;
    for (const Pattern& p : kPatterns) {
        if (p.fields < 0) {
            if (line == p.format) {
                r.command = p.command;
                return r;
            }
            continue;
        }
        const Scanned s = Scan(line, p.format);
        if (s.fields < 0) return r;
        if (s.fields != p.fields) continue;
        for (unsigned long n : s.numbers)
            if (n > kMaxPort) return r;
        r.command = p.command;
        if (p.command == Command::ListenMulti) {
            r.listenPort = static_cast<unsigned>(s.numbers[0]);
            r.host = s.words[0];
            r.port = static_cast<unsigned>(s.numbers[1]);
        } else {
            if (!s.words.empty()) r.host = s.words[0];
            r.port = static_cast<unsigned>(s.numbers[0]);
        }
        return r;
    }
    return r;
}

}  // namespace tvpp

// ---------------------------------------------------------------------------------------
// CTorvaneProxyPort

CSession* CTorvaneProxyPort::NewSession(SOCKET accepted, const std::string&) {
    return new CTorvaneProxySession(accepted);
}

const std::string& CTorvaneProxyPort::GetListText() { return FormatListText(tvpp::kServiceName); }

void CTorvaneProxyPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, 180);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CTorvaneProxySession: start, replies and failures


void CTorvaneProxySession::OnClientRefused(const CRuleException&) { SendToClientQuietly(tvpp::kRuleViolation); }

bool CTorvaneProxySession::OnClientStart() {
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
    return true;
}

int CTorvaneProxySession::ExitInstance() {
    if (m_nLineTimer) KillTimer(m_nLineTimer);
    m_nLineTimer = 0;
    m_pProbeSocket.reset();
    m_pListenSocket.reset();
    return CClientServerSession::ExitInstance();
}

void CTorvaneProxySession::Reply(const char* text) { m_pClientSocket->SendText(text); }

void CTorvaneProxySession::OnDenied(const CRuleException&) { EndWithReply(tvpp::kRuleViolation); }

void CTorvaneProxySession::OnFailure(const CSocketException& e) {
    char line[64];
    std::snprintf(line, sizeof line, tvpp::kError, e.GetCode());
    EndWithReply(line);
}

void CTorvaneProxySession::OnThreadMessage(const ThreadMessage& msg) {
    if (msg.msg == WM_TIMER && static_cast<int>(msg.wParam) == m_nLineTimer) {
        KillTimer(m_nLineTimer);
        m_nLineTimer = 0;
        // The line did not end within the session's time-out: the session ends silently.
        if (m_nStage == kCommand && !m_bBusy && m_pClientSocket && m_pClientSocket->InPartialLine()) End();
        return;
    }
    CClientServerSession::OnThreadMessage(msg);
}

void CTorvaneProxySession::WatchPartialLine() {
    const bool waiting = !m_bEnded && m_nStage == kCommand && !m_bBusy && m_pClientSocket->InPartialLine();
    if (waiting && !m_nLineTimer) {
        const int32_t seconds = std::clamp<int32_t>(Timeout, 1, 2000000);
        m_nLineTimer = SetTimer(static_cast<unsigned>(seconds) * 1000u);
    } else if (!waiting && m_nLineTimer) {
        KillTimer(m_nLineTimer);
        m_nLineTimer = 0;
    }
}

void CTorvaneProxySession::Busy(bool on) {
    m_bBusy = on;
    // While a command is carried out only the client's close is watched: what it sends
    // meanwhile waits in its socket.
    if (m_nStage == kCommand) m_pClientSocket->AsyncSelect(on ? FD_CLOSE : FD_READ | FD_WRITE | FD_CLOSE);
    WatchPartialLine();
}

// ---------------------------------------------------------------------------------------
// Commands

void CTorvaneProxySession::OnClientData() {
    if (m_nStage == kCommand) {
        ReadCommands();
        return;
    }
    if (m_nStage != kRelay || !m_pServerSocket || m_pServerSocket->SocketType() != SOCK_TYPE_DGRAM) return;
    char buf[tvpp::kClientChunk];
    const int n = m_pClientSocket->Receive(buf, sizeof buf);
    if (n > 0) m_pServerSocket->Send(buf, n);
}

void CTorvaneProxySession::ReadCommands() {
    std::string line;
    while (!m_bEnded && m_nStage == kCommand && !m_bBusy) {
        const int n = m_pClientSocket->ReceiveLine(line, '\n');
        if (n == 0) break;
        // A line too long is one unrecognised command, however it goes on.
        if (n == CSafeSocket::kLineTooLong) Reply(tvpp::kNotRecognised);
        else Carry(tvpp::ParseCommand(tvpp::UpperCase(line)));
    }
    if (!m_bEnded) WatchPartialLine();
}

void CTorvaneProxySession::Carry(const tvpp::Request& request) {
    using tvpp::Command;
    m_pServerSocket.reset();
    switch (request.command) {
        case Command::Connect: ConnectTcp(request, true); break;
        case Command::ConnectTcp: ConnectTcp(request, false); break;
        case Command::ConnectUdp: ConnectUdp(request); break;
        case Command::ListenTcp: ListenTcp(request.port); break;
        case Command::ListenUdp: ListenUdp(request.port); break;
        case Command::ListenMulti: ListenMulti(request); break;
        case Command::GetInterface: GetInterface(request); break;
        case Command::DialQueryStatus:
            m_pClientSocket->SendFormat(tvpp::kDiallerStatus, m_pHost ? m_pHost->DiallerStatus().c_str() : "Not Installed");
            break;
        case Command::DialNow: DialNow(); break;
        case Command::DialReset: DialReset(); break;
        case Command::Unknown: Reply(tvpp::kNotRecognised); break;
    }
}

void CTorvaneProxySession::ConnectTcp(const tvpp::Request& request, bool plain) {
    // A new data path ends a LISTEN MULTI: its listening socket closes.
    m_pListenSocket.reset();
    m_strTargetHost = request.host;
    m_nTargetPort = request.port;
    m_nMode = kTcpConnect;
    m_bPlainConnect = plain;
    ConnectServer(m_strTargetHost, m_nTargetPort);
    Busy(true);
}

void CTorvaneProxySession::ConnectUdp(const tvpp::Request& request) {
    m_pListenSocket.reset();
    m_strTargetHost = request.host;
    m_nTargetPort = request.port;
    m_nMode = kUdpConnect;
    CheckTargetAllowed(m_strTargetHost);
    m_pServerSocket = std::make_unique<CSafeSocket>(this);
    m_pServerSocket->Create(0, SOCK_TYPE_DGRAM, FD_CLOSE);
    // The address the host leads to is put to the rules too, as for a TCP connection.
    m_pServerSocket->CheckTargetsAs(CONDITION_TO_HOST);
    m_pServerSocket->Connect(m_strTargetHost, m_nTargetPort, true);
    Busy(true);
    // Without a gateway to ask for the link, a dotted address is connected at once.
    if (m_pServerSocket->IsConnected()) OnServerConnected();
}

void CTorvaneProxySession::CheckListenPort(unsigned port) {
    if (port != 0 && port < tvpp::kFirstUserPort) throw CSocketException(WSAEACCES);
}

unsigned CTorvaneProxySession::BoundPort(const CSafeSocket& socket) {
    socket.LocalName(m_strLocalAddress, m_nLocalPort);
    return m_nLocalPort;
}

void CTorvaneProxySession::ListenTcp(unsigned port) {
    CheckListenPort(port);
    // One listening socket at a time: an earlier one (LISTEN MULTI's) closes first.
    m_pListenSocket.reset();
    m_pListenSocket = std::make_unique<CSafeSocket>(this);
    m_pListenSocket->Create(port, SOCK_TYPE_STREAM, FD_ACCEPT);
    m_pListenSocket->Listen(tvpp::kListenBacklog);
    m_pClientSocket->SendFormat(tvpp::kListening, BoundPort(*m_pListenSocket));
    m_nMode = kTcpListen;
    m_nStage = kWaiting;
    m_pClientSocket->AsyncSelect(FD_CLOSE);
}

void CTorvaneProxySession::ListenUdp(unsigned port) {
    CheckListenPort(port);
    m_pListenSocket.reset();
    m_pServerSocket = std::make_unique<CSafeSocket>(this);
    m_pServerSocket->Create(port, SOCK_TYPE_DGRAM, FD_READ | FD_CLOSE);
    m_pClientSocket->SendFormat(tvpp::kListening, BoundPort(*m_pServerSocket));
    m_nMode = kUdpListen;
    m_nStage = kWaiting;
    m_pClientSocket->AsyncSelect(FD_CLOSE);
}

void CTorvaneProxySession::ListenMulti(const tvpp::Request& request) {
    CheckListenPort(request.listenPort);
    // Each link puts its target to the rules again when it connects; a target refused
    // already is refused here, before anything listens for it. An address is judged once
    // the addresses of the names that deny rules name are known.
    std::string host;
    uint32_t address = 0;
    if (m_pHost && NormaliseHost(request.host, host) && ParseDottedAddress(host.c_str(), address)) {
        const bool known = m_pHost->AwaitRuleNames([this, request] {
            Step([&] {
                Busy(false);
                ListenMultiChecked(request);
                ReadCommands();
            });
        });
        if (!known) {
            Busy(true);
            return;
        }
    }
    ListenMultiChecked(request);
}

void CTorvaneProxySession::ListenMultiChecked(const tvpp::Request& request) {
    CheckTargetAllowed(request.host);
    m_nLocalPort = request.listenPort;
    m_strTargetHost = request.host;
    m_nTargetPort = request.port;
    m_pListenSocket.reset();
    m_pListenSocket = std::make_unique<CSafeSocket>(this);
    m_pListenSocket->Create(m_nLocalPort, SOCK_TYPE_STREAM, FD_ACCEPT);
    m_pListenSocket->Listen(tvpp::kListenBacklog);
    m_pClientSocket->SendFormat(tvpp::kListening, BoundPort(*m_pListenSocket));
    m_nMode = kMultiListen;
}

void CTorvaneProxySession::GetInterface(const tvpp::Request& request) {
    CheckTargetAllowed(request.host);
    // A real connection, dialling when needed; its local address is the answer. The
    // address it goes to is put to the rules as for any other connection.
    m_pProbeSocket = std::make_unique<CSafeSocket>(this);
    m_pProbeSocket->Create(0, SOCK_TYPE_STREAM, 0);
    m_pProbeSocket->CheckTargetsAs(CONDITION_TO_HOST);
    m_pProbeSocket->Connect(request.host, request.port, true);
    Busy(true);
}

void CTorvaneProxySession::InterfaceKnown(const CSocketException* failure) {
    if (failure) throw *failure;
    // A probe whose local name cannot be read is left to the session's end.
    m_pProbeSocket->LocalName(m_strLocalAddress, m_nLocalPort);
    m_pProbeSocket.reset();
    m_pClientSocket->SendFormat(tvpp::kInterfaceIs, m_strLocalAddress.c_str());
    Busy(false);
    ReadCommands();
}

void CTorvaneProxySession::DialNow() {
    if (!m_pHost) {
        m_pClientSocket->SendFormat(tvpp::kDialFinished, "Not Installed");
        return;
    }
    if (m_pHost->LinkConnected()) {
        m_pClientSocket->SendFormat(tvpp::kAlreadyConnected, m_pHost->DiallerStatus().c_str());
        return;
    }
    Busy(true);
    // The dial does not depend on the automatic-connection setting. A dial that fails
    // every attempt is a failure with a text only, so its code is 0.
    m_pHost->RequestDial([this](int code, const std::string& text) {
        Step([&] {
            if (code != 0) throw CSocketException(text);
            m_pClientSocket->SendFormat(tvpp::kDialFinished, m_pHost->DiallerStatus().c_str());
            Busy(false);
            ReadCommands();
        });
    });
}

void CTorvaneProxySession::DialReset() {
    // This session is one of the registered sessions; any other one keeps the link up. A
    // count that cannot be read safely counts as others being there.
    size_t sessions = 0;
    if (!m_pHost || !m_pHost->CountSessions(sessions) || sessions > 1) {
        Reply(tvpp::kConnectedUsers);
        return;
    }
    Busy(true);
    m_pHost->HangUp([this] {
        Step([&] {
            m_pClientSocket->SendFormat(tvpp::kResetFinished, m_pHost->DiallerStatus().c_str());
            Busy(false);
            ReadCommands();
        });
    });
}

// ---------------------------------------------------------------------------------------
// Connections and the data path

void CTorvaneProxySession::OnSocketConnect(CSafeSocket* socket, const CSocketException* failure) {
    if (m_pProbeSocket && socket == m_pProbeSocket.get()) {
        Step([&] { InterfaceKnown(failure); });
        return;
    }
    CClientServerSession::OnSocketConnect(socket, failure);
}

void CTorvaneProxySession::OnSocketDenied(CSafeSocket* socket, const CRuleException& denial) {
    if (m_pProbeSocket && socket == m_pProbeSocket.get()) {
        m_pProbeSocket.reset();
        Step([&] { OnDenied(denial); });
        return;
    }
    CClientServerSession::OnSocketDenied(socket, denial);
}

bool CTorvaneProxySession::PeerAllowed(const std::string& peer) const {
    // A peer that reaches a listening socket is a connection from that host; only a rule
    // refuses it (the default answers are for the gateway's own clients).
    try {
        if (m_pHost) m_pHost->CheckDenied(CCondition(CONDITION_FROM_HOST, peer));
        return true;
    } catch (const CRuleException&) {
        return false;
    }
}

void CTorvaneProxySession::OnServerConnected() {
    m_bBusy = false;
    if (m_nMode == kTcpConnect && m_bPlainConnect) {
        Reply(tvpp::kConnectedOk);
    } else {
        BoundPort(*m_pServerSocket);
        m_pClientSocket->SendFormat(tvpp::kSocketIs, m_strLocalAddress.c_str(), m_nLocalPort);
    }
    BeginRelay();
}

void CTorvaneProxySession::BeginRelay() {
    m_nStage = kRelay;
    WatchPartialLine();
    if (m_pServerSocket->SocketType() == SOCK_TYPE_STREAM) {
        // Urgent bytes are not relayed as urgent, but they are not lost either.
        StartRelay(false);
        return;
    }
    // Bytes that came after the command line go first, in datagrams as the rest will.
    SendAsDatagrams(m_pClientSocket->TakeBuffered());
    m_pServerSocket->AsyncSelect(FD_READ | FD_CLOSE);
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
}

void CTorvaneProxySession::SendAsDatagrams(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += tvpp::kClientChunk) {
        const size_t n = std::min<size_t>(tvpp::kClientChunk, bytes.size() - at);
        m_pServerSocket->Send(bytes.data() + at, static_cast<int>(n));
    }
}

void CTorvaneProxySession::OnServerData() {
    if (m_nStage == kWaiting && m_nMode == kUdpListen) FirstDatagram();
    else if (m_nStage == kRelay) FromDatagramSocket();
}

void CTorvaneProxySession::FirstDatagram() {
    char buf[tvpp::kMaxFirstDatagram];
    std::string from;
    unsigned fromPort = 0;
    // A datagram too long for the waiting stage is dropped whole, and the wait goes on.
    const int n = ReceiveWholeDatagram(*m_pServerSocket, buf, sizeof buf, &from, &fromPort);
    if (n <= 0) return;
    // A sender that the rules refuse is dropped, and the wait goes on.
    if (!PeerAllowed(from)) return;
    // From now on the socket exchanges datagrams with this sender only. It is on the LAN
    // side of a datagram that has arrived, so no dial is asked for.
    m_pServerSocket->Connect(from, fromPort, false);
    m_strPeerAddress = from;
    m_nPeerPort = fromPort;
    m_pClientSocket->SendFormat(tvpp::kConnectionFrom, from.c_str(), fromPort);
    m_pClientSocket->Send(buf, n);
    BeginRelay();
}

void CTorvaneProxySession::FromDatagramSocket() {
    char buf[tvpp::kMaxDatagram];
    std::string from;
    unsigned fromPort = 0;
    const int n = ReceiveWholeDatagram(*m_pServerSocket, buf, sizeof buf, &from, &fromPort);
    if (n <= 0) return;
    // Datagrams from other senders that were queued before LISTEN UDP chose its sender
    // are not the sender's.
    if (m_nMode == kUdpListen && (from != m_strPeerAddress || fromPort != m_nPeerPort)) return;
    m_pClientSocket->Send(buf, n);
}

void CTorvaneProxySession::OnSocketAccept(CSafeSocket* socket) {
    if (m_bEnded || !m_pListenSocket || socket != m_pListenSocket.get()) return;
    if (m_nMode != kMultiListen && !(m_nMode == kTcpListen && m_nStage == kWaiting)) return;
    SOCKET h = INVALID_SOCKET;
    try {
        h = m_pListenSocket->AcceptHandle();
        std::string peer;
        unsigned peerPort = 0;
        PeerNameOf(h, peer, peerPort);
        if (!PeerAllowed(peer)) {
            // Closed unanswered; the listening socket waits on for another peer.
            CloseHandle(h);
            return;
        }
        if (m_nMode == kTcpListen) {
            m_pServerSocket = std::make_unique<CSafeSocket>(this);
            m_pServerSocket->AttachAccepted(std::exchange(h, INVALID_SOCKET));
            if (!m_pServerSocket->AsyncSelect(FD_ALL_EVENTS)) throw CSocketException(CAsyncSocket::GetLastError());
            // LISTEN TCP serves exactly one connection.
            m_pListenSocket.reset();
            m_pClientSocket->SendFormat(tvpp::kConnectionFrom, peer.c_str(), peerPort);
            BeginRelay();
            return;
        }
        m_pClientSocket->SendFormat(tvpp::kCreatingLink, peer.c_str(), peerPort);
        // The link checks its own rules, registers and relays on its own strand, and
        // outlives this session.
        StartChildSession(new CGeneric2EndSession(std::exchange(h, INVALID_SOCKET), m_strTargetHost, m_nTargetPort));
    } catch (const CSocketException&) {
        CloseHandle(h);
        End();
    }
}
