// The POP3 proxy's login line; the first byte is the delimiter setting.

#include <string>

#include "FuzzCheck.h"
#include "proxies/POP3Proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    char delimiter = 0;
    if (!pop3::ValidDelimiter(std::string_view(reinterpret_cast<const char*>(data), 1), delimiter)) delimiter = '#';
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    pop3::Login login;
    if (pop3::ParseLoginLine(line, delimiter, login)) FUZZ_CHECK(login.port <= 65535);
    return 0;
}
