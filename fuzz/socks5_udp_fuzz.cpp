// The SOCKS5 UDP header in front of a datagram, and the header of the answer built back.

#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "services/SOCKS5Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    socks5::UdpHeader h;
    size_t headerLength = 0;
    if (socks5::ParseUdpHeader(data, size, h, headerLength) != socks5::Parse::Complete) return 0;
    FUZZ_CHECK(headerLength <= size && headerLength >= socks5::kUdpHeaderIPv4 - 3);
    FUZZ_CHECK(h.fragment == data[2]);
    if (h.target.type != socks5::kAtypIPv4) return 0;
    // The answer's header, read back, names the same address and port.
    const std::string back = socks5::MakeUdpHeader(h.target.ipv4, h.target.port);
    FUZZ_CHECK(back.size() == socks5::kUdpHeaderIPv4);
    socks5::UdpHeader again;
    size_t againLength = 0;
    FUZZ_CHECK(socks5::ParseUdpHeader(reinterpret_cast<const uint8_t*>(back.data()), back.size(), again, againLength) ==
               socks5::Parse::Complete);
    FUZZ_CHECK(againLength == back.size() && again.target.ipv4 == h.target.ipv4 && again.target.port == h.target.port);
    return 0;
}
