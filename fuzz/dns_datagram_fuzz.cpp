// The DNS server's datagrams: a query from the network and a reply from upstream.

#include <cstring>

#include "FuzzCheck.h"
#include "dns/DNSWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > dnswire::kMaxMessage) return 0;
    uint8_t msg[dnswire::kMaxMessage];
    std::memcpy(msg, data, size);
    dnswire::Question q;
    if (size >= 12 && dnswire::ParseQuestion(msg, size, q)) {
        FUZZ_CHECK(q.end <= size);
        uint8_t reply[dnswire::kMaxMessage];
        std::memcpy(reply, msg, size);
        FUZZ_CHECK(dnswire::ErrorReply(reply, q, 2) <= dnswire::kMaxMessage);
        std::memcpy(reply, msg, size);
        const uint8_t address[4] = {192, 0, 2, 1};
        const uint8_t canonical[] = {3, 'w', 'w', 'w', 0};
        FUZZ_CHECK(dnswire::BuildAnswer(reply, sizeof reply, q, canonical, sizeof canonical, address) <=
                   dnswire::kMaxMessage);
        uint8_t name[dnswire::kMaxName + 1];
        size_t written = 0;
        if (dnswire::DottedToWire(q.dotted, name, sizeof name, written)) FUZZ_CHECK(written <= dnswire::kMaxName + 1);
    }
    // The same bytes as an upstream reply to a query for "example.test".
    static const uint8_t asked[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0};
    dnswire::UpstreamAnswer answer;
    if (size >= 12 && dnswire::ParseUpstreamReply(msg, size, asked, sizeof asked, answer))
        FUZZ_CHECK(answer.canonicalLength <= dnswire::kMaxName);
    return 0;
}
