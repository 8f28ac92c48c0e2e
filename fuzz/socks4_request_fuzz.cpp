// The SOCKS4 request reader, fed in pieces of the sizes the first byte chooses.

#include "FuzzCheck.h"
#include "services/SOCKSProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 16;
    CSOCKSRequest request;
    size_t at = 1;
    while (at < size) {
        const size_t len = std::min(piece, size - at);
        const size_t used = request.Feed(data + at, len);
        FUZZ_CHECK(used <= len);
        at += used;
        if (request.Complete()) {
            // What follows the request is left in the stream.
            FUZZ_CHECK(data[at - 1] == 0);
            FUZZ_CHECK(request.UserId().size() <= socks4::kMaxUserId);
            request.DottedAddress();
            request.Reset();
        } else {
            FUZZ_CHECK(used == len);
        }
    }
    return 0;
}
