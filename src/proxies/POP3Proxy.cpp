/*
 * Turns a POP3 client's login line into a mailbox, a host and a port, and runs one session per
 * client that logs in to that server for it. The port hands each new session its delimiter
 * setting. OnClientStart refuses the client when that setting is not exactly one character.
 * OnClientData reads lines until one parses, then stops reading the client and connects.
 * OnServerData then takes one server line, answers a "+OK" line with "USER mailbox" and starts the
 * two-way relay.
 */
#include "proxies/POP3Proxy.h"

#include <algorithm>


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
        // Checked after every digit, so a long run of digits fails before v can overflow: "70000"
        // fails on its fifth digit.
        if (v > 65535) return false;
    }
    // "0" and "000" are refused.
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
    // "USER ann#h:995" leaves "ann#h:995". A line with no blank loses its first four characters
    // instead, or all of them if it is shorter.
    if (blank != std::string_view::npos) line.remove_prefix(blank + 1);
    else line.remove_prefix(std::min<size_t>(4, line.size()));
    // The last delimiter splits the text, so the mailbox may itself hold the delimiter: "a#b#h"
    // gives mailbox "a#b" and host "h".
    const size_t split = line.rfind(delimiter);
    if (split == std::string_view::npos) return false;
    std::string_view mailbox = line.substr(0, split);
    std::string_view server = line.substr(split + 1);
    std::string_view host = server;
    unsigned port = kDefaultPort;
    // The first colon splits host from port, so "h:1:2" gives the port text "1:2", which ParsePort
    // refuses.
    const size_t colon = server.find(':');
    if (colon != std::string_view::npos) {
        host = server.substr(0, colon);
        if (!ParsePort(server.substr(colon + 1), port)) return false;
    }
    // An empty mailbox passes; only the host must be non-empty.
    if (host.empty() || host.size() > kMaxHost || mailbox.size() > kMaxMailbox) return false;
    // The login is written only on success, so a refused line leaves the earlier values as they
    // were.
    login.mailbox = std::string(mailbox);
    login.host = std::string(host);
    login.port = port;
    return true;
}

}  // namespace pop3

// ---------------------------------------------------------------------------------------
// CPOP3Port

CSession* CPOP3Port::NewSession(SOCKET accepted, const std::string&) { return new CPOP3Session(accepted, Delimiter); }

const std::string& CPOP3Port::GetListText() { return FormatListText("POP3 Proxy"); }

void CPOP3Port::SaveServiceValues(const std::string& key) { m_pHost->WriteText(key, "Delimiter", Delimiter); }

void CPOP3Port::LoadSettings(const std::string& key) {
    LoadCommon(key, pop3::kDefaultPort, 1, 60);
    if (m_pHost) Delimiter = m_pHost->ReadText(key, "Delimiter", pop3::kDefaultDelimiter);
    if (IsListening) StartListening();
}

// ---------------------------------------------------------------------------------------
// CPOP3Session

bool CPOP3Session::OnClientStart() {
    m_pClientSocket->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE);
    // The setting is checked once per session, so an invalid one refuses every client before any
    // login.
    if (pop3::ValidDelimiter(m_strDelimiter, m_cDelimiter)) {
        m_pClientSocket->SendText(pop3::kReady);
        return true;
    }
    m_pClientSocket->SendText(pop3::kInvalidDelimiter);
    return false;
}

void CPOP3Session::OnClientData() {
    std::string line;
    while (!m_bLoggingIn) {
        const int n = m_pClientSocket->ReceiveLine(line, '\n');
        if (n == 0) break;
        // A line that is too long or does not parse gets an error, and the loop reads the next
        // line.
        if (n == CSafeSocket::kLineTooLong || !pop3::ParseLoginLine(line, m_cDelimiter, m_login)) {
            m_pClientSocket->SendText(pop3::kBadUsername);
            continue;
        }
        // What the client sends next waits until the server has been logged in to.
        m_bLoggingIn = true;
        // Only closes are heard from now on, so later client bytes stay in its socket until the
        // relay runs.
        m_pClientSocket->AsyncSelect(FD_CLOSE);
        ConnectServer(m_login.host, m_login.port);
    }
}

void CPOP3Session::OnServerConnected() { m_pServerSocket->AsyncSelect(FD_READ | FD_CLOSE); }

void CPOP3Session::OnServerData() {
    // The server's greeting is answered here and never reaches the client.
    std::string greeting;
    const int n = m_pServerSocket->ReceiveLine(greeting, '\n');
    // A zero return means no line was available; nothing else happens.
    if (n == 0) return;
    // A greeting too long is no "+OK": the client gets the rest of the dialogue as it is.
    if (n > 0 && greeting.compare(0, 3, pop3::kServerOk) == 0)
        m_pServerSocket->SendFormat(pop3::kServerUserFormat, m_login.mailbox.c_str());
    // The relay starts whatever the greeting was; a line read here is never passed on to the
    // client.
    StartRelay();
}

void CPOP3Session::OnDenied(const CRuleException&) { EndWithReply(pop3::kHostRefused); }
