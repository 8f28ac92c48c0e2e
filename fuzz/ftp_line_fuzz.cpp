// The FTP gateway's command and reply lines.

#include <string>

#include "FuzzCheck.h"
#include "proxies/FTPProxy.h"
#include "rules/Rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    ftp::Login login;
    if (ftp::ParseUserLine(line, login)) {
        // A parsed USER line must name a real TCP port, 1 to 65535, and its host, once normalised,
        // must be non-empty with no trailing dot.
        FUZZ_CHECK(login.port >= 1 && login.port <= 65535);
        std::string host;
        if (NormaliseHost(login.host, host)) FUZZ_CHECK(!host.empty() && host.back() != '.');
    }
    // No promise of these calls is checked; they run on every line so the sanitizers see them.
    ftp::Login firewall;
    ftp::ParseFirewallUser(line, firewall);
    ftp::HostPort target;
    if (ftp::ParsePortCommand(line, target)) FUZZ_CHECK(target.port <= 65535);
    if (ftp::ParsePassiveReply(line, target)) FUZZ_CHECK(target.port <= 65535);
    const int code = ftp::ReplyCode(line);
    (void)code;
    ftp::IsBrowserRequest(line);
    CFTPGWSession::ClassifyCommand(line);
    return 0;
}
