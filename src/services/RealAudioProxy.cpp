/*
 * Proxies a streaming player's TCP session to an audio server and relays its UDP stream. The
 * player's bytes gather in m_strPending, and ProcessPending parses them as parameter records.
 * Those set the host, port, pass-through count and TCP-only flag, while a probe is answered and a
 * connect record triggers the rule check and connection. After the connection the session moves
 * through three stages, kParameters, then kHandOver, then kRelaying. A hand-over passes the
 * pass-through bytes on, swaps the player's and proxy's UDP ports, and then relays. While
 * m_bConnecting is set, parsing pauses and later bytes wait.
 */
#include "services/RealAudioProxy.h"

#include <algorithm>

#include "services/UDPSwitch.h"

TORVANE_REGISTER_PORT(CRealAudioProxyPort)

// ---------------------------------------------------------------------------------------
// Records

unsigned realaudio::Read16(const uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// A record is a two-byte big-endian length, a type byte and a value; the length counts the type
// byte, so the value is length minus one bytes.
realaudio::ParseResult realaudio::ParseParameterRecord(const uint8_t* data, size_t len) {
    ParseResult r;
    if (len < kHeaderSize) return r;
    const unsigned length = Read16(data);
    r.type = data[2];
    r.consumed = kHeaderSize;
    if (length == 0) {
        r.status = ParseStatus::Bad;
        return r;
    }
    // Example: kServerPort with length 3 gives a value length of 2, as expected, so the record is
    // consumed whole at kHeaderSize + 2. With length 5 it is Skipped with only the header
    // consumed, and its four bytes are parsed as the next record.
    const size_t valueLength = length - 1;
    size_t expected;
    switch (r.type) {
        case kConnect:
            r.status = ParseStatus::Record;  // no value byte is read, whatever the length says
            return r;
        case kProbe:
        case kTcpOnly: expected = 1; break;
        case kServerPort:
        case kPassThrough: expected = 2; break;
        case kServerHost:
        case kIgnoredText:
            // Text longer than kMaxText ends the session as Bad rather than being skipped.
            if (valueLength > kMaxText) {
                r.status = ParseStatus::Bad;
                return r;
            }
            expected = valueLength;
            break;
        // An unknown type drops only its header.
        default:
            r.status = ParseStatus::Skipped;
            return r;
    }
    if (valueLength != expected) {
        // The value is not read: its bytes start the next record.
        r.status = ParseStatus::Skipped;
        return r;
    }
    // A complete value is needed before anything is consumed; with consumed 0 the header stays for
    // the next read.
    if (len < kHeaderSize + expected) {
        r.consumed = 0;
        return r;  // NeedMore
    }
    r.status = ParseStatus::Record;
    r.consumed = kHeaderSize + expected;
    r.value.assign(reinterpret_cast<const char*>(data) + kHeaderSize, expected);
    return r;
}

std::string realaudio::MakeMessage(uint8_t code, const std::string& text) {
    // The text is cut so the length, which counts the type and code bytes too, fits in 16 bits.
    // "OK" gives bytes 0x00 0x04, the type, the code, then "OK".
    const std::string t = text.substr(0, 0xFFFF - 2);
    const unsigned length = static_cast<unsigned>(t.size()) + 2;
    std::string m;
    m.push_back(static_cast<char>(length >> 8));
    m.push_back(static_cast<char>(length & 0xFF));
    m.push_back(static_cast<char>(kMessageType));
    m.push_back(static_cast<char>(code));
    m += t;
    return m;
}

// ---------------------------------------------------------------------------------------
// CRealAudioProxyPort

CSession* CRealAudioProxyPort::NewSession(SOCKET accepted, const std::string&) {
    // The client address plays no part; every accepted client gets a session.
    return new CRealAudioProxySession(accepted);
}

const std::string& CRealAudioProxyPort::GetListText() { return FormatListText(realaudio::kServiceName); }

void CRealAudioProxyPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, 60);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CRealAudioProxySession

bool CRealAudioProxySession::OnClientStart() {
    // Out-of-band events are selected so the player's urgent bytes reach OnSocketOutOfBand.
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    return true;
}

int CRealAudioProxySession::ExitInstance() {
    m_pPlayerUdpSocket.reset();
    m_pServerUdpSocket.reset();
    return CClientServerSession::ExitInstance();
}

void CRealAudioProxySession::SendMessage(uint8_t code, const std::string& text) {
    const std::string m = realaudio::MakeMessage(code, text);
    m_pClientSocket->Send(m.data(), static_cast<int>(m.size()));
}

void CRealAudioProxySession::OnFailure(const CSocketException& e) {
    // Before the server is connected the player is told why; later the stream is the
    // server's, and the session just ends.
    if (m_nStage == kParameters && !m_bConnecting)
        EndWithReply(realaudio::MakeMessage(realaudio::kCodeSocketError, e.GetErrorMessage()));
    else
        End();
}

void CRealAudioProxySession::OnSocketReceive(CSafeSocket* socket) {
    if (m_bEnded) return;
    if (socket != m_pServerUdpSocket.get() && socket != m_pPlayerUdpSocket.get()) {
        CClientServerSession::OnSocketReceive(socket);
        return;
    }
    // UDP traffic pushes back the deadline, so the session lives on while only the stream flows.
    ResetDeadline();
    try {
        if (socket == m_pServerUdpSocket.get()) {
            FromServerUdp();
        } else {
            // Datagrams from the player are not forwarded; they are taken off the queue.
            char buf[realaudio::kMaxDatagram];
            ReceiveWholeDatagram(*m_pPlayerUdpSocket, buf, realaudio::kMaxDatagram);
        }
    } catch (const CSocketException&) {
        End();
    }
}

void CRealAudioProxySession::OnServerData() {
    // Until the relay runs (during the hand-over) the server's bytes go on as they come.
    char buf[realaudio::kRelayBuffer];
    const int n = m_pServerSocket->Receive(buf, sizeof buf);
    if (n > 0) m_pClientSocket->Send(buf, n);
}

void CRealAudioProxySession::FromServerUdp() {
    char buf[realaudio::kMaxDatagram];
    // Until the hand-over is done there is no player port to send to.
    if (m_nStage != kRelaying) {
        ReceiveWholeDatagram(*m_pServerUdpSocket, buf, sizeof buf);
        return;
    }
    int n;
    if (m_bFirstDatagram) {
        // The first datagram from the server fixes the source: from then on only it is taken.
        std::string from;
        unsigned fromPort = 0;
        n = ReceiveWholeDatagram(*m_pServerUdpSocket, buf, sizeof buf, &from, &fromPort);
        if (n <= 0) return;
        // Only the audio server's own address may fix the source; a datagram from any other
        // host is dropped, so that nobody else can take the player's stream over.
        std::string server;
        unsigned serverPort = 0;
        // Only the source address is compared with the TCP peer, not its port; connecting the
        // datagram socket to that address and port then fixes the peer for later datagrams.
        if (!m_pServerSocket->GetPeerName(server, serverPort) || server != from) return;
        m_pServerUdpSocket->Connect(from, fromPort, false);
        m_bFirstDatagram = false;
    } else {
        n = ReceiveWholeDatagram(*m_pServerUdpSocket, buf, sizeof buf);
        if (n <= 0) return;
    }
    try {
        m_pPlayerUdpSocket->Send(buf, n);
    } catch (const CSocketException&) {
        // A datagram that cannot be delivered is lost alone; the TCP session goes on.
    }
}

void CRealAudioProxySession::FromPlayer(bool urgent) {
    char buf[realaudio::kRelayBuffer];
    // An urgent read takes a single out-of-band byte; once the relay has started, every byte goes
    // to it instead of the parser.
    const int n = urgent ? m_pClientSocket->Receive(buf, 1, MSG_OOB_FLAG) : m_pClientSocket->Receive(buf, sizeof buf);
    if (n <= 0) return;
    if (m_relay.Started()) {
        m_relay.Push(m_pClientSocket.get(), buf, static_cast<size_t>(n));
        return;
    }
    m_strPending.append(buf, static_cast<size_t>(n));
    ProcessPending();
}

void CRealAudioProxySession::ProcessPending() {
    // While the server connection is being made, what follows the connect record waits.
    while (!m_bEnded && !m_bConnecting) {
        if (m_nStage == kParameters) {
            const auto* data = reinterpret_cast<const uint8_t*>(m_strPending.data());
            const realaudio::ParseResult r = realaudio::ParseParameterRecord(data, m_strPending.size());
            if (r.status == realaudio::ParseStatus::NeedMore) return;
            // Consumed bytes go even for Bad or Skipped results, and Skipped records are dropped
            // silently.
            m_strPending.erase(0, r.consumed);
            if (r.status == realaudio::ParseStatus::Bad) {
                SendMessage(realaudio::kCodeBadParameters, realaudio::kBadInfo);
                End();
                return;
            }
            if (r.status == realaudio::ParseStatus::Record) HandleRecord(r);
        } else if (m_nStage == kHandOver) {
            if (!HandOver()) return;
        } else {
            // Relaying: the relay takes the player's bytes from here on, those kept first.
            StartRelay(false);
            if (!m_strPending.empty()) m_relay.Push(m_pClientSocket.get(), m_strPending.data(), m_strPending.size());
            m_strPending.clear();
            return;
        }
    }
}

void CRealAudioProxySession::HandleRecord(const realaudio::ParseResult& r) {
    // Values arrive only at their expected sizes, so the reads of v stay within the value. A host
    // record of length 1 sets an empty host, which ConnectToServer then refuses.
    const auto* v = reinterpret_cast<const uint8_t*>(r.value.data());
    switch (r.type) {
        case realaudio::kConnect: ConnectToServer(); break;
        case realaudio::kProbe:
            m_pClientSocket->Send(realaudio::kProbeAnswer, sizeof realaudio::kProbeAnswer);
            break;
        case realaudio::kServerHost: m_strServerHost = r.value; break;
        case realaudio::kServerPort: m_nServerPort = realaudio::Read16(v); break;
        case realaudio::kPassThrough: m_nPassThrough = realaudio::Read16(v); break;
        case realaudio::kTcpOnly:
            // Once set, the flag stays set for the session.
            if (v[0] != 0) m_bTcpOnly = true;  // a later 0 does not clear it
            break;
        default: break;
    }
}

void CRealAudioProxySession::ConnectToServer() {
    if (m_strServerHost.empty() || m_nServerPort == 0) {
        SendMessage(realaudio::kCodeBadParameters, realaudio::kBadInfo);
        End();
        return;
    }
    try {
        // The rule check comes before any connection; a denial is logged and the player gets the
        // not-authorised reply.
        CheckTargetAllowed(m_strServerHost);
    } catch (const CRuleException& e) {
        NoteDenied(e);
        OnDenied(e);
        return;
    }
    // Set before connecting so the next pass of ProcessPending stops and later records wait for
    // the outcome.
    m_bConnecting = true;
    ConnectServer(m_strServerHost, m_nServerPort, false);
}

void CRealAudioProxySession::OnDenied(const CRuleException&) {
    m_bConnecting = false;
    EndWithReply(realaudio::MakeMessage(realaudio::kCodeSocketError, realaudio::kNotAuthorised));
}

void CRealAudioProxySession::OnConnectFailed(const CSocketException& e) {
    m_bConnecting = false;
    EndWithReply(realaudio::MakeMessage(realaudio::kCodeSocketError, e.GetErrorMessage()));
}

void CRealAudioProxySession::OnServerConnected() {
    m_bConnecting = false;
    // Both datagram sockets are made on port 0, letting the system choose their ports.
    if (!m_bTcpOnly) {
        m_pPlayerUdpSocket = std::make_unique<CSafeSocket>(this);
        m_pPlayerUdpSocket->Create(0, SOCK_TYPE_DGRAM, FD_ALL_EVENTS);
        m_pServerUdpSocket = std::make_unique<CSafeSocket>(this);
        m_pServerUdpSocket->Create(0, SOCK_TYPE_DGRAM, FD_ALL_EVENTS);
    }
    m_pServerSocket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
    SendMessage(realaudio::kCodeOk, realaudio::kConnectedOk);
    // TCP-only sessions skip the hand-over; ProcessPending then resumes with the bytes kept while
    // connecting.
    m_nStage = m_bTcpOnly ? kRelaying : kHandOver;
    ProcessPending();
}

bool CRealAudioProxySession::HandOver() {
    // The pass-through bytes go on as they come; the player's port is taken whole.
    if (m_nPassThrough > 0 && !m_strPending.empty()) {
        const size_t n = std::min<size_t>(m_nPassThrough, m_strPending.size());
        m_pServerSocket->Send(m_strPending.data(), static_cast<int>(n));
        m_strPending.erase(0, n);
        m_nPassThrough -= static_cast<unsigned>(n);
    }
    if (m_nPassThrough > 0 || m_strPending.size() < 2) return false;
    const unsigned playerPort = realaudio::Read16(reinterpret_cast<const uint8_t*>(m_strPending.data()));
    m_strPending.erase(0, 2);
    // The player's UDP socket is aimed at the client's address and the given port. The server is
    // then told the proxy's own server-side UDP port in two big-endian bytes.
    m_pPlayerUdpSocket->Connect(ClientAddress(), playerPort, false);
    std::string any;
    unsigned ownPort = 0;
    m_pServerUdpSocket->LocalName(any, ownPort);
    const uint8_t port[2] = {static_cast<uint8_t>(ownPort >> 8), static_cast<uint8_t>(ownPort & 0xFF)};
    m_pServerSocket->Send(port, sizeof port);
    m_nStage = kRelaying;
    m_bFirstDatagram = true;
    return true;
}

void CRealAudioProxySession::OnSocketOutOfBand(CSafeSocket* socket) {
    if (m_bEnded) return;
    try {
        if (socket == m_pClientSocket.get()) {
            FromPlayer(true);
        } else if (socket == m_pServerSocket.get()) {
            char c;
            // One urgent byte from the server goes through the relay when it runs, otherwise
            // straight to the player.
            if (m_pServerSocket->Receive(&c, 1, MSG_OOB_FLAG) == 1) {
                if (m_relay.Started()) m_relay.Push(m_pServerSocket.get(), &c, 1);
                else m_pClientSocket->Send(&c, 1);
            }
        }
    } catch (const CSocketException& e) {
        OnFailure(e);
    }
}
