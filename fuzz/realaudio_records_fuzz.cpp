// The RealAudio proxy's parameter records, one after another.

#include "FuzzCheck.h"
#include "services/RealAudioProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    // Records are read until the parser wants more bytes or refuses one; each record taken must
    // use at least 3 bytes, so the loop always moves on.
    for (;;) {
        const realaudio::ParseResult r = realaudio::ParseParameterRecord(data + at, size - at);
        if (r.status == realaudio::ParseStatus::NeedMore || r.status == realaudio::ParseStatus::Bad) break;
        FUZZ_CHECK(r.consumed >= 3 && r.consumed <= size - at);
        FUZZ_CHECK(r.value.size() <= realaudio::kMaxText);
        at += r.consumed;
    }
    return 0;
}
