// The IRC proxy's NICK line.

#include <string>

#include "FuzzCheck.h"
#include "proxies/IRCProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    irc::Nick nick;
    // Only lines IsNickLine accepts are parsed, and a parsed one must give both a nickname and a
    // server.
    if (irc::IsNickLine(line) && irc::ParseNickLine(line, nick)) {
        FUZZ_CHECK(!nick.nickname.empty());
        FUZZ_CHECK(!nick.server.empty());
    }
    return 0;
}
