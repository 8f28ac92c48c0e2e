#include "proxies/WWWProxy.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "rules/Rules.h"

TORVANE_REGISTER_PORT(CWWWProxyPort)

// ---------------------------------------------------------------------------------------
// Requests

namespace www {
namespace {

// The blanks of the C library's scans.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Header lines that would keep either connection open past one exchange, and the client's
// Host, which the URL's host replaces.
bool IsDroppedHeader(std::string_view name) {
    for (const char* dropped : {"Connection", "Keep-Alive", "Proxy-Connection", "Host"})
        if (name.size() == std::strlen(dropped) && strncasecmp(name.data(), dropped, name.size()) == 0) return true;
    return false;
}

}  // namespace

bool ParseRequestLine(const std::string& request, RequestTarget& t) {
    // "%s %s" over the text as a C string: two blank-delimited tokens.
    const size_t end = std::min(request.find('\0'), request.size());
    size_t i = 0;
    while (i < end && IsBlank(request[i])) ++i;
    size_t start = i;
    while (i < end && !IsBlank(request[i])) ++i;
    if (i == start || i - start > kMaxMethod) return false;
    t.method = request.substr(start, i - start);
    while (i < end && IsBlank(request[i])) ++i;
    start = i;
    while (i < end && !IsBlank(request[i])) ++i;
    if (i == start) return false;
    const size_t urlStart = start;
    t.url = request.substr(start, i - start);

    // "%[^:]://%[^/]": a scheme, "://" and a host part, none of them empty.
    const size_t colon = t.url.find(':');
    if (colon == 0 || colon == std::string::npos || colon > kMaxScheme) return false;
    if (t.url.compare(colon, 3, "://") != 0) return false;
    t.scheme = t.url.substr(0, colon);
    const size_t hostStart = colon + 3;
    const size_t slash = t.url.find_first_of("/?", hostStart);
    const size_t hostEnd = slash == std::string::npos ? t.url.size() : slash;
    if (hostEnd == hostStart || hostEnd - hostStart > kMaxHostPart) return false;
    t.hostPart = t.url.substr(hostStart, hostEnd - hostStart);
    t.restOffset = urlStart + hostEnd;

    // User-info ("user:password@") is never the host, and is never passed on.
    const size_t at = t.hostPart.rfind('@');
    const std::string hostPort = at == std::string::npos ? t.hostPart : t.hostPart.substr(at + 1);
    if (hostPort.empty()) return false;

    // "%[^:]:%u": a host and a port, or else the whole host part is the host.
    t.host = hostPort;
    t.port = kDefaultPort;
    t.portGiven = false;
    const size_t portColon = hostPort.find(':');
    if (portColon != 0 && portColon != std::string::npos) {
        size_t j = portColon + 1;
        bool negative = false;
        if (j < hostPort.size() && (hostPort[j] == '+' || hostPort[j] == '-')) negative = hostPort[j++] == '-';
        if (j < hostPort.size() && IsDigit(hostPort[j])) {
            unsigned long value = 0;
            for (; j < hostPort.size() && IsDigit(hostPort[j]); ++j) {
                value = value * 10 + static_cast<unsigned long>(hostPort[j] - '0');
                if (value > 65535) return false;
            }
            if (negative && value != 0) return false;
            t.host = hostPort.substr(0, portColon);
            t.port = static_cast<unsigned>(value);
            t.portGiven = true;
        }
    }
    return true;
}

int32_t ClassifyScheme(const std::string& scheme) {
    if (scheme.empty()) return kSchemeEmpty;
    const char* s = scheme.c_str();
    if (strcasecmp(s, "HTTP") == 0 || strcasecmp(s, "HTTPS") == 0) return kSchemeHTTP;
    if (strcasecmp(s, "FTP") == 0) return kSchemeFTP;
    if (strcasecmp(s, "GOPHER") == 0) return kSchemeGopher;
    if (strcasecmp(s, "WAIS") == 0) return kSchemeWAIS;
    return kSchemeOther;
}

std::string RebuildHead(const RequestTarget& t, const RequestHead& head) {
    std::string out = t.method;
    out += ' ';
    const std::string rest = head.requestLine.substr(std::min(t.restOffset, head.requestLine.size()));
    // A URL with nothing after the host asks for the root.
    if (rest.empty() || rest[0] != '/') out += '/';
    out += rest;
    out += "\r\n";
    if (head.simple) return out;
    out += "Host: " + t.host;
    if (t.portGiven) out += ":" + std::to_string(t.port);
    out += "\r\n";
    for (const std::string& field : head.fields) {
        if (IsDroppedHeader(FieldName(field))) continue;
        out += field;
        out += "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

bool IsConnect(const std::string& requestLine) {
    const size_t n = std::strlen(kConnectMethod);
    return requestLine.compare(0, n, kConnectMethod) == 0 && requestLine.size() > n && IsBlank(requestLine[n]);
}

namespace {
// A port number of 1 to 65535, digits only.
bool ParsePort(std::string_view text, unsigned& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = value;
    return true;
}
}  // namespace

ConnectParse ParseConnectTarget(const std::string& line, ConnectTarget& t) {
    // The method first, as IsConnect sees it; then three blank-separated tokens: the
    // method, the authority, the version.
    if (!IsConnect(line)) return ConnectParse::Malformed;
    std::vector<std::string_view> tokens;
    const std::string_view text(line);
    size_t i = 0;
    while (i < text.size() && tokens.size() < 4) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    if (tokens.size() != 3 || tokens[0] != kConnectMethod || tokens[2].substr(0, 7) != "HTTP/1.")
        return ConnectParse::Malformed;
    const std::string_view authority = tokens[1];
    if (authority.empty() || authority.size() > kMaxConnectHost + 6) return ConnectParse::Malformed;
    t.authority = std::string(authority);
    const size_t colon = authority.rfind(':');
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return ConnectParse::Malformed;
        t.host = std::string(authority.substr(0, close + 1));
        return ConnectParse::IPv6;
    }
    if (colon == std::string_view::npos || colon == 0) return ConnectParse::Malformed;
    const std::string_view host = authority.substr(0, colon);
    if (!ParsePort(authority.substr(colon + 1), t.port)) return ConnectParse::Malformed;
    if (host.size() > kMaxConnectHost || host.find_first_of("/@?#[]") != std::string_view::npos)
        return ConnectParse::Malformed;
    t.host = std::string(host);
    // Colons left in the host: an IPv6 address written without brackets.
    if (host.find(':') != std::string_view::npos) return ConnectParse::IPv6;
    return ConnectParse::Ok;
}

std::optional<std::vector<unsigned>> ParsePortList(const std::string& text) {
    std::vector<unsigned> out;
    size_t at = 0;
    bool any = false;
    for (char c : text)
        if (!IsBlank(c)) any = true;
    if (!any) return out;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        size_t a = at, b = end;
        while (a < b && IsBlank(text[a])) ++a;
        while (b > a && IsBlank(text[b - 1])) --b;
        unsigned port = 0;
        if (!ParsePort(std::string_view(text).substr(a, b - a), port)) return std::nullopt;
        out.push_back(port);
        at = end + 1;
    }
    return out;
}

bool PortListed(const std::string& list, unsigned port) {
    const auto ports = ParsePortList(list);
    return ports && std::find(ports->begin(), ports->end(), port) != ports->end();
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string DeniedDetail(int32_t type, const std::string& value) {
    const char* format;
    switch (type) {
        case CONDITION_FROM_HOST: format = kDeniedClient; break;
        case CONDITION_TO_HOST: format = kDeniedHost; break;
        case CONDITION_URL: format = kDeniedURL; break;
        default: return {};
    }
    const std::string f = format;
    const size_t at = f.find("%s");
    return f.substr(0, at) + HtmlEscape(value) + f.substr(at + 2);
}

}  // namespace www

// ---------------------------------------------------------------------------------------
// CWWWProxyPort

CSession* CWWWProxyPort::NewSession(SOCKET accepted, const std::string&) {
    return new CWWWSession(accepted, ConnectPorts);
}

void CWWWProxyPort::SaveServiceValues(const std::string& key) { m_pHost->WriteText(key, "ConnectPorts", ConnectPorts); }

const std::string& CWWWProxyPort::GetListText() { return FormatListText("WWW Proxy"); }

void CWWWProxyPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, kDefaultTimeout);
    if (m_pHost) ConnectPorts = m_pHost->ReadText(key, "ConnectPorts", www::kDefaultConnectPorts);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CHTTPHandler

void CHTTPHandler::StartRequest() {
    CWWWSession& s = *m_pSession;
    s.ConnectTo(s.m_strHost, s.m_bPortGiven ? s.m_nPort : www::kDefaultPort);
}

void CHTTPHandler::OnServerConnected() {
    CWWWSession& s = *m_pSession;
    s.ServerSocket()->SendText(s.m_strHead);
    // The body follows the head; the answer goes back until the server closes.
    s.RelayAnswer();
}

// ---------------------------------------------------------------------------------------
// CConnectHandler

void CConnectHandler::StartRequest() {
    CWWWSession& s = *m_pSession;
    s.ConnectTo(s.m_strHost, s.m_nPort);
}

void CConnectHandler::OnServerConnected() { m_pSession->StartTunnel(); }

// ---------------------------------------------------------------------------------------
// CWWWSession

bool CWWWSession::OnClientStart() {
    // Registered at once, so that the idle time-out also ends a client that never
    // completes its request. Urgent data is heard too (and dropped until the relay runs,
    // HTTP has none), so that the relay's start needs no change of the poller's interest.
    m_pClientSocket->AsyncSelect(FD_READ | FD_OOB | FD_CLOSE);
    return true;
}

int CWWWSession::ExitInstance() {
    m_pHandler.reset();
    return CClientServerSession::ExitInstance();
}

void CWWWSession::Finish() {
    CloseClient();
    End();
}

www::HeadStatus CWWWSession::CollectHead() {
    char buf[www::kHeadRead];
    for (;;) {
        const int n = m_pClientSocket->Receive(buf, sizeof buf);
        if (n <= 0) return www::HeadStatus::NeedMore;
        m_strRequest.append(buf, static_cast<size_t>(n));
        // The head ends where the first empty line is, on the same reading that finds it.
        const www::HeadStatus status = www::ReadHead(m_strRequest, m_head, www::kMaxHead);
        if (status != www::HeadStatus::NeedMore) return status;
    }
}

bool CWWWSession::ParseRequest() {
    www::RequestTarget t;
    if (!www::ParseRequestLine(m_head.requestLine, t)) return false;
    const CCondition url(CONDITION_URL, t.url);
    m_strHost = t.host;
    m_nPort = t.port;
    m_bPortGiven = t.portGiven;
    const CCondition host(CONDITION_TO_HOST, m_strHost);
    m_nSchemeClass = ClassifyScheme(t.scheme);
    m_strHead = www::RebuildHead(t, m_head);
    if (m_pHost) {
        m_pHost->CheckRules(url);
        m_pHost->CheckRules(host);
    }
    return true;
}

void CWWWSession::StartHandler() {
    if (m_nSchemeClass != www::kSchemeHTTP) {
        SendUnsupported();
        Finish();
        return;
    }
    if (m_pHandler) return;
    m_pHandler = std::make_unique<CHTTPHandler>(this);
    // The client's further bytes wait until the request has gone on.
    m_pClientSocket->AsyncSelectLazily(0);
    m_pHandler->StartRequest();
}

void CWWWSession::OnClientData() {
    if (m_bRequestComplete) return;
    const www::HeadStatus status = CollectHead();
    if (status == www::HeadStatus::NeedMore) return;
    if (status == www::HeadStatus::Complete && www::IsConnect(m_head.requestLine)) {
        StartConnect();
        return;
    }
    if (status == www::HeadStatus::Malformed || !ParseRequest()) {
        SendMalformed();
        Finish();
        return;
    }
    m_bRequestComplete = true;
    StartHandler();
}

void CWWWSession::StartConnect() {
    www::ConnectTarget t;
    switch (www::ParseConnectTarget(m_head.requestLine, t)) {
        case www::ConnectParse::Malformed:
            SendMalformed();
            Finish();
            return;
        case www::ConnectParse::IPv6:
            SendBadGateway(www::kBadGatewayIPv6, t.authority);
            Finish();
            return;
        case www::ConnectParse::Ok: break;
    }
    m_bTunnel = true;
    m_strAuthority = t.authority;
    m_strHost = t.host;
    m_nPort = t.port;
    m_bPortGiven = true;
    if (!www::PortListed(m_strConnectPorts, t.port)) {
        SendPortRefused(t.port);
        Finish();
        return;
    }
    // The client, the target as written and its host go to the rules as for a GET; the
    // address the host leads to goes to the deny rules when the connection is made.
    if (m_pHost) {
        m_pHost->CheckRules(CCondition(CONDITION_URL, t.authority));
        m_pHost->CheckRules(CCondition(CONDITION_TO_HOST, t.host));
    }
    m_bRequestComplete = true;
    m_pHandler = std::make_unique<CConnectHandler>(this);
    // The client's further bytes wait in its socket until the tunnel is there.
    m_pClientSocket->AsyncSelectLazily(0);
    m_pHandler->StartRequest();
}

void CWWWSession::StartTunnel() {
    m_pClientSocket->SendText(www::kConnectEstablished);
    m_bResponseStarted = true;
    StartRelay();
    const std::string early = m_strRequest.substr(std::min(m_head.length, m_strRequest.size()));
    m_strRequest.clear();
    if (!early.empty()) m_relay.Push(m_pClientSocket.get(), early.data(), early.size());
}

void CWWWSession::OnConnectFailed(const CSocketException& e) {
    if (!m_bTunnel) {
        OnFailure(e);
        return;
    }
    SendBadGateway(www::kBadGatewayConnect, m_strAuthority, e.GetErrorMessage());
    Finish();
}

void CWWWSession::OnServerConnected() {
    if (m_pHandler) m_pHandler->OnServerConnected();
}

void CWWWSession::RelayAnswer() {
    StartRelay(true, false);
    m_pBody = std::make_unique<www::CBodyFramer>(m_head);
    // Body bytes that came with the head go first.
    const std::string early = m_strRequest.substr(std::min(m_head.length, m_strRequest.size()));
    m_strRequest.clear();
    ForwardBody(early.data(), early.size());
}

void CWWWSession::ForwardBody(const char* data, size_t len) {
    if (!m_pBody || m_pBody->Done() || m_pBody->Broken()) return;  // past the body: dropped
    std::string body;
    m_pBody->Feed(data, len, body);
    if (!body.empty()) m_relay.Push(m_pClientSocket.get(), body.data(), body.size());
    // A chunked body that breaks off cannot be passed on as it is: the exchange ends.
    if (m_pBody->Broken()) Finish();
}

void CWWWSession::ForwardClientBytes() {
    char buf[www::kRelayRead];
    const int n = m_pClientSocket->Receive(buf, sizeof buf);
    if (n > 0) ForwardBody(buf, static_cast<size_t>(n));
}

void CWWWSession::OnSocketReceive(CSafeSocket* socket) {
    if (m_bEnded) return;
    if (m_pServerSocket && socket == m_pServerSocket.get() && m_relay.Started()) m_bResponseStarted = true;
    if (socket == m_pClientSocket.get() && m_relay.Started() && !m_bTunnel) {
        // The client's bytes go through the body framer, not straight to the relay.
        ResetDeadline();
        try {
            ForwardClientBytes();
        } catch (const CSocketException& e) {
            OnFailure(e);
        }
        return;
    }
    CClientServerSession::OnSocketReceive(socket);
}

void CWWWSession::OnSocketClose(CSafeSocket* socket) {
    if (!m_bEnded && socket == m_pClientSocket.get() && m_relay.Started() && !m_bTunnel) {
        // The client has finished sending. Its answer is still relayed: a client that
        // shuts down its sending side after the request waits for it, and one that has
        // gone away makes the next send fail, which ends the exchange.
        m_bClientInputEnded = true;
        return;
    }
    CClientServerSession::OnSocketClose(socket);
}

void CWWWSession::OnDenied(const CRuleException& e) {
    SendDenied(e);
    Finish();
}

void CWWWSession::OnFailure(const CSocketException& e) {
    // Once the answer has begun, a page would only corrupt it.
    if (!m_bResponseStarted) SendError(e);
    Finish();
}

// ---------------------------------------------------------------------------------------
// Pages. Sends of a page that fail are dropped: the connection closes after it anyway.

namespace {
template <class... Pieces> void SendPieces(CSafeSocket* socket, const Pieces&... pieces) {
    if (!socket) return;
    try {
        (socket->SendText(pieces), ...);
    } catch (const CSocketException&) {
        // The client has gone: the connection closes after the page in any case.
    }
}
}  // namespace

void CWWWSession::SendDenied(const CRuleException& e) {
    SendPieces(m_pClientSocket.get(), www::kDeniedStatus, www::kDeniedHead, www::kDeniedReason,
               www::DeniedDetail(e.GetType(), e.GetText()), www::kPageEnd);
}

void CWWWSession::SendError(const CSocketException& e) {
    SendPieces(m_pClientSocket.get(), www::kErrorStatus, www::kErrorHead, www::HtmlEscape(e.GetErrorMessage()),
               www::kPageEnd);
}

void CWWWSession::SendMalformed() { SendPieces(m_pClientSocket.get(), www::kMalformedPage); }

void CWWWSession::SendUnsupported() { SendPieces(m_pClientSocket.get(), www::kUnsupportedStatus, www::kUnsupportedBody); }

namespace {
// format with its one "%s" replaced by the escaped value.
std::string Fill(const char* format, const std::string& value) {
    const std::string f = format;
    const size_t at = f.find("%s");
    return f.substr(0, at) + www::HtmlEscape(value) + f.substr(at + 2);
}
}  // namespace

void CWWWSession::SendBadGateway(const char* format, const std::string& value, const std::string& detail) {
    SendPieces(m_pClientSocket.get(), www::kBadGatewayStatus, www::kBadGatewayHead, Fill(format, value),
               www::HtmlEscape(detail), www::kPageEnd);
}

void CWWWSession::SendPortRefused(unsigned port) {
    SendPieces(m_pClientSocket.get(), www::kDeniedStatus, www::kDeniedHead, www::kDeniedReason,
               Fill(www::kDeniedPort, std::to_string(port)), www::kPageEnd);
}
