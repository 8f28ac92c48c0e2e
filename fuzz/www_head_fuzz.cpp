// The WWW proxy's request: head, request line, rebuilt head and body framing.

#include <string>

#include "FuzzCheck.h"
#include "proxies/WWWProxy.h"
#include "rules/Rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    www::RequestHead head;
    if (www::ReadHead(request, head, 4096) != www::HeadStatus::Complete) return 0;
    FUZZ_CHECK(head.length <= request.size());
    FUZZ_CHECK(head.requestLine.find('\n') == std::string::npos);
    www::RequestTarget target;
    if (www::ParseRequestLine(head.requestLine, target)) {
        FUZZ_CHECK(target.port <= 65535);
        FUZZ_CHECK(target.host.find('@') == std::string::npos);
        const std::string rebuilt = www::RebuildHead(target, head);
        FUZZ_CHECK(rebuilt.compare(0, target.method.size(), target.method) == 0);
        // The rebuilt head ends once, at its end.
        if (!head.simple) FUZZ_CHECK(rebuilt.find("\r\n\r\n") == rebuilt.size() - 4);
        std::string host;
        NormaliseHost(target.host, host);
    }
    // The body, fed in two pieces, never takes more than it is given.
    www::CBodyFramer framer(head);
    const std::string rest = request.substr(head.length);
    std::string body;
    const size_t half = rest.size() / 2;
    const size_t a = framer.Feed(rest.data(), half, body);
    size_t b = 0;
    if (a == half) b = framer.Feed(rest.data() + half, rest.size() - half, body);
    FUZZ_CHECK(body.size() == a + b);
    FUZZ_CHECK(body == rest.substr(0, body.size()));
    return 0;
}
