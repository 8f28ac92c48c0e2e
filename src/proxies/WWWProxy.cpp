#include "proxies/WWWProxy.h"

#include <strings.h>

#include "rules/Rules.h"

TORVANE_REGISTER_PORT(CWWWProxyPort)

// ---------------------------------------------------------------------------------------
// Requests

namespace www {
namespace {

// The blanks of the C library's scans.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Header lines that would keep either connection open past one exchange.
bool IsConnectionHeader(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Connection"})
        if (strcasecmp(name.c_str(), hop) == 0) return true;
    return false;
}

}  // namespace

bool HeadComplete(const std::string& request) {
    if (request.find("\r\n") == std::string::npos) return false;
    if (request.find("HTTP/") != std::string::npos && request.find("\r\n\r\n") == std::string::npos) return false;
    return true;
}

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
    const size_t slash = t.url.find('/', hostStart);
    const size_t hostEnd = slash == std::string::npos ? t.url.size() : slash;
    if (hostEnd == hostStart || hostEnd - hostStart > kMaxHostPart) return false;
    t.hostPart = t.url.substr(hostStart, hostEnd - hostStart);
    t.restOffset = urlStart + hostEnd;

    // "%[^:]:%u": a host and a port, or else the whole host part is the host.
    t.host = t.hostPart;
    t.port = kDefaultPort;
    t.portGiven = false;
    const size_t portColon = t.hostPart.find(':');
    if (portColon != 0 && portColon != std::string::npos) {
        size_t j = portColon + 1;
        bool negative = false;
        if (j < t.hostPart.size() && (t.hostPart[j] == '+' || t.hostPart[j] == '-')) negative = t.hostPart[j++] == '-';
        if (j < t.hostPart.size() && IsDigit(t.hostPart[j])) {
            unsigned long value = 0;
            for (; j < t.hostPart.size() && IsDigit(t.hostPart[j]); ++j) {
                value = value * 10 + static_cast<unsigned long>(t.hostPart[j] - '0');
                if (value > 65535) return false;
            }
            if (negative && value != 0) return false;
            t.host = t.hostPart.substr(0, portColon);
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

std::string RebuildRequest(const std::string& method, const std::string& rest) {
    std::string out = method;
    out += ' ';
    // A URL with nothing after the host asks for the root.
    if (rest.empty() || IsBlank(rest[0])) out += '/';

    const size_t headEnd = rest.find("\r\n\r\n");
    const size_t firstEnd = rest.find("\r\n");
    if (headEnd == std::string::npos || firstEnd == std::string::npos) {
        out += rest;  // a request line alone has no header lines to change
        return out;
    }
    out.append(rest, 0, firstEnd + 2);
    // Header lines end at a line feed (with or without the carriage return before it);
    // a line that starts with a blank continues the one before.
    size_t pos = firstEnd + 2;
    const size_t headersEnd = headEnd + 2;
    bool dropping = false;
    while (pos < headersEnd) {
        size_t nl = rest.find('\n', pos);
        if (nl == std::string::npos || nl >= headersEnd) nl = headersEnd - 1;
        const std::string line = rest.substr(pos, nl + 1 - pos);
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (!continuation) dropping = IsConnectionHeader(line);
        if (!dropping) out += line;
        pos = nl + 1;
    }
    out += "Connection: close\r\n\r\n";
    out.append(rest, headEnd + 4, std::string::npos);
    return out;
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

CSession* CWWWProxyPort::NewSession(SOCKET accepted, const std::string&) { return new CWWWSession(accepted); }

const std::string& CWWWProxyPort::GetListText() { return FormatListText("WWW Proxy"); }

void CWWWProxyPort::LoadSettings(const std::string& key) {
    LoadCommon(key, 0, 1, kDefaultTimeout);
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
    s.m_strMethod = www::RebuildRequest(s.m_strMethod, s.m_strRest);
    s.ServerSocket()->SendText(s.m_strMethod);
    // Body bytes the client sends from here on follow the request; the answer goes back
    // until the server closes.
    s.RelayAnswer();
}

// ---------------------------------------------------------------------------------------
// CWWWSession

bool CWWWSession::OnClientStart() {
    // Registered at once, so that the idle time-out also ends a client that never
    // completes its request.
    m_pClientSocket->AsyncSelect(FD_READ | FD_CLOSE);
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

bool CWWWSession::CollectHead() {
    char buf[www::kHeadRead];
    for (;;) {
        const int n = m_pClientSocket->Receive(buf, sizeof buf);
        if (n <= 0) return false;
        m_strRequest.append(buf, static_cast<size_t>(n));
        if (www::HeadComplete(m_strRequest)) return true;
        if (m_strRequest.size() > www::kMaxHead) return false;
    }
}

bool CWWWSession::ParseRequest() {
    www::RequestTarget t;
    if (!www::ParseRequestLine(m_strRequest, t)) return false;
    const CCondition url(CONDITION_URL, t.url);
    m_strHost = t.host;
    m_nPort = t.port;
    m_bPortGiven = t.portGiven ? 1 : 0;
    const CCondition host(CONDITION_TO_HOST, m_strHost);
    m_strMethod = t.method;
    m_nSchemeClass = ClassifyScheme(t.scheme);
    m_strRest = m_strRequest.substr(t.restOffset);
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
    m_pClientSocket->AsyncSelect(0);
    m_pHandler->StartRequest();
}

void CWWWSession::OnClientData() {
    if (m_bRequestComplete) return;
    if (!CollectHead()) {
        if (m_strRequest.size() <= www::kMaxHead) return;  // wait for more
        SendMalformed();
        Finish();
        return;
    }
    if (!ParseRequest()) {
        SendMalformed();
        Finish();
        return;
    }
    m_bRequestComplete = 1;
    StartHandler();
}

void CWWWSession::OnServerConnected() {
    if (m_pHandler) m_pHandler->OnServerConnected();
}

void CWWWSession::OnSocketReceive(CSafeSocket* socket) {
    if (!m_bEnded && m_pServerSocket && socket == m_pServerSocket.get() && m_relay.Started()) m_bResponseStarted = 1;
    CClientServerSession::OnSocketReceive(socket);
}

void CWWWSession::OnSocketClose(CSafeSocket* socket) {
    if (!m_bEnded && socket == m_pClientSocket.get() && m_relay.Started()) {
        // The client has finished sending. Its answer is still relayed: a client that
        // shuts down its sending side after the request waits for it, and one that has
        // gone away makes the next send fail, which ends the exchange.
        m_bClientInputEnded = 1;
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
