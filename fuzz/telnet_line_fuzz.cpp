// The Telnet shell's command line, and the host it names as the rules see it.

#include <string>

#include "FuzzCheck.h"
#include "proxies/TelnetProxy.h"
#include "rules/Rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const telnet::Command cmd = telnet::ParseCommand(line);
    if (cmd.status != telnet::Command::Ok) return 0;
    FUZZ_CHECK(!cmd.host.empty() && cmd.host.size() <= telnet::kMaxHost);
    FUZZ_CHECK(cmd.port >= 1 && cmd.port <= 65535);
    std::string host;
    if (NormaliseHost(cmd.host, host)) {
        // One spelling: normalising again changes nothing.
        std::string again;
        FUZZ_CHECK(NormaliseHost(host, again) && again == host);
    }
    return 0;
}
