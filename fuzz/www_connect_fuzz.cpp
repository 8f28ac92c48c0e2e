// The WWW proxy's CONNECT request: its head, its target and the port list it is held to.

#include <string>

#include "FuzzCheck.h"
#include "proxies/WWWProxy.h"
#include "rules/Rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line, up to a NUL, is also tried as a port list.
    const std::string list = input.substr(0, input.find_first_of(std::string("\n\0", 2)));
    if (const auto ports = www::ParsePortList(list)) {
        for (unsigned p : *ports) {
            FUZZ_CHECK(p >= 1 && p <= 65535);
            FUZZ_CHECK(www::PortListed(list, p));
        }
    }
    www::RequestHead head;
    if (www::ReadHead(input, head, 4096) != www::HeadStatus::Complete) return 0;
    www::ConnectTarget t;
    const www::ConnectParse p = www::ParseConnectTarget(head.requestLine, t);
    if (p == www::ConnectParse::Ok) {
        FUZZ_CHECK(www::IsConnect(head.requestLine));
        FUZZ_CHECK(t.port >= 1 && t.port <= 65535);
        FUZZ_CHECK(!t.host.empty() && t.host.size() <= www::kMaxConnectHost);
        FUZZ_CHECK(t.host.find_first_of(":/@") == std::string::npos);
        FUZZ_CHECK(t.authority == t.host + ":" + std::to_string(t.port) || t.authority.size() > t.host.size());
        std::string host;
        NormaliseHost(t.host, host);
    }
    return 0;
}
