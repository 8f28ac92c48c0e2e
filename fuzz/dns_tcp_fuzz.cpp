// DNS over TCP: a stream of length-prefixed messages, as a client or an upstream sends it,
// cut into frames and each taken as a query and as an answer.

#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "dns/DNSWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0, start = 0, length = 0;
    size_t frames = 0;
    while (dnswire::TakeFrame(data, size, at, start, length)) {
        FUZZ_CHECK(start + length == at && at <= size);
        ++frames;
        const uint8_t* msg = data + start;
        dnswire::Question q;
        if (length >= 12 && dnswire::ParseQuestion(msg, length, q)) {
            FUZZ_CHECK(q.end <= length);
            dnswire::Edns edns;
            if (!dnswire::ParseEdns(msg, length, q, edns)) edns = dnswire::Edns{};
            std::string upstream(q.end + 11, '\0');
            const size_t n = dnswire::BuildUpstreamQuery(reinterpret_cast<uint8_t*>(upstream.data()), upstream.size(),
                                                         msg, q, edns);
            FUZZ_CHECK(n == q.end + (edns.present ? 11 : 0));
            // The frame as the answer to its own question, cut for UDP and whole for TCP.
            std::string out;
            for (size_t limit : {dnswire::kMaxMessage, dnswire::kMaxTcpMessage}) {
                if (dnswire::ComposeReply(msg, length, msg + 12, q.end - 12, 1, edns, limit, 3, out))
                    FUZZ_CHECK(out.size() <= limit || out.size() == q.end + (edns.present ? 11 : 0));
            }
        }
        uint32_t ttl = 0;
        if (dnswire::CacheTtl(msg, length, ttl)) FUZZ_CHECK(ttl <= dnswire::kMaxCacheTtl);
    }
    // What is left is a frame that has not all come.
    FUZZ_CHECK(size - at < 2 || size - at - 2 < dnswire::Read16(data + at));
    (void)frames;
    return 0;
}
