// The DNS server's datagrams: a query from the network and an answer from upstream.

#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "dns/DNSCache.h"
#include "dns/DNSWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs longer than kMaxMessage are skipped, so the copy into the fixed buffer fits.
    if (size > dnswire::kMaxMessage) return 0;
    uint8_t msg[dnswire::kMaxMessage];
    std::memcpy(msg, data, size);
    dnswire::Question q;
    // Only a message of at least 12 bytes, a DNS header, is read as a query, and the question it
    // finds must end inside it.
    if (size >= 12 && dnswire::ParseQuestion(msg, size, q)) {
        FUZZ_CHECK(q.end <= size);
        dnswire::Edns edns;
        if (dnswire::ParseEdns(msg, size, q, edns)) FUZZ_CHECK(edns.udpSize >= 512);
        uint8_t query[dnswire::kMaxMessage + 11];
        // The upstream query may add at most 11 bytes to the question, the size of an OPT record
        // with no options.
        FUZZ_CHECK(dnswire::BuildUpstreamQuery(query, sizeof query, msg, q, edns) <= q.end + 11);
        uint8_t reply[dnswire::kMaxMessage];
        // ErrorReply works on its own copy, and the reply it makes may be no longer than the
        // query.
        std::memcpy(reply, msg, size);
        FUZZ_CHECK(dnswire::ErrorReply(reply, q, 2) <= size);
        std::string local;
        const dnswire::LocalRecord a{dnswire::kTypeA, "\x01\x02\x03\x04"};
        dnswire::BuildLocalReply(msg, q, 10, &a, 1, edns.present, edns.dnssecOk, local);
        // One A record with four data bytes adds 16 bytes (name pointer 2, type 2, class 2, TTL 4,
        // length 2, data 4), plus 11 for an OPT record when the query had EDNS.
        FUZZ_CHECK(local.size() == q.end + 16 + (edns.present ? 11 : 0));
        uint8_t name[dnswire::kMaxName + 1];
        size_t written = 0;
        if (dnswire::DottedToWire(q.dotted, name, sizeof name, written)) FUZZ_CHECK(written <= dnswire::kMaxName + 1);
        FUZZ_CHECK(!CDNSCache::Key(msg + 12, q.end - 12, false, false).empty());
    }
    // The same bytes as an upstream's answer to a question for "example.test".
    static const uint8_t asked[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    uint32_t ttl = 0;
    // Any bytes, read as an upstream answer, either give no TTL or one from 1 to kMaxCacheTtl.
    if (dnswire::CacheTtl(msg, size, ttl)) FUZZ_CHECK(ttl > 0 && ttl <= dnswire::kMaxCacheTtl);
    std::string out;
    dnswire::Edns edns;
    // A reply may pass its limit only as far as header and question: with limit 12, 12 plus the
    // 18-byte question gives 30.
    for (size_t limit : {size_t{12}, size_t{512}}) {
        if (dnswire::ComposeReply(msg, size, asked, sizeof asked, 0x4242, edns, limit, 5, out))
            FUZZ_CHECK(out.size() <= std::max(limit, 12 + sizeof asked));
    }
    return 0;
}
