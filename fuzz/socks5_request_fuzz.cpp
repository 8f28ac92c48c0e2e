// The SOCKS5 client messages: greeting, log-in and request, read one after another from the
// start of the input as the session reads them, and the SOCKS4a request reader.

#include <string>

#include "FuzzCheck.h"
#include "services/SOCKS5Wire.h"
#include "services/SOCKSProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    size_t used = 0;
    socks5::Greeting g;
    if (socks5::ParseGreeting(data, size, g, used) == socks5::Parse::Complete) {
        FUZZ_CHECK(used >= 3 && used <= size && g.methods.size() == used - 2);
        at = used;
    }
    socks5::Credentials c;
    used = 0;
    if (socks5::ParseCredentials(data + at, size - at, c, used) == socks5::Parse::Complete) {
        FUZZ_CHECK(used <= size - at && used == 3 + c.user.size() + c.password.size());
        FUZZ_CHECK(!c.user.empty() && c.user.size() <= 255 && c.password.size() <= 255);
        at += used;
    }
    socks5::Request r;
    used = 0;
    const socks5::Parse p = socks5::ParseRequest(data + at, size - at, r, used);
    if (p == socks5::Parse::Complete) {
        FUZZ_CHECK(used <= size - at && used <= socks5::kMaxMessage);
        const std::string host = r.target.Host();
        if (r.target.type == socks5::kAtypDomain) FUZZ_CHECK(!host.empty() && host.size() <= 255);
        std::string reply = socks5::MakeReply(r.failure, r.target.ipv4, r.target.port);
        FUZZ_CHECK(reply.size() == 10);
    } else if (p == socks5::Parse::NeedMore) {
        // A prefix of a message is never more than the longest message.
        FUZZ_CHECK(size - at <= socks5::kMaxMessage);
    }
    // The same bytes as a SOCKS4 or 4a request: never taken past its last zero byte.
    CSOCKSRequest four;
    const size_t taken = four.Feed(data, size);
    FUZZ_CHECK(taken <= size);
    if (four.Complete()) {
        FUZZ_CHECK(data[taken - 1] == 0);
        FUZZ_CHECK(four.HostName().size() <= socks4::kMaxHostName);
        if (!four.NamesHost()) FUZZ_CHECK(four.HostName().empty());
    }
    return 0;
}
