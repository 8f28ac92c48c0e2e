/*
 * Reads and writes SOCKS5 messages over raw byte buffers. Each parser returns NeedMore until the
 * whole message is present, then fills its output and reports how many bytes it took. Requests and
 * UDP headers share ReadAddress, which moves a cursor over ATYP, the address and the port. The
 * builders always write address type IPv4, so every reply and UDP header is ten bytes long.
 */
#include "services/SOCKS5Wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace socks5 {
namespace {

// Reads ATYP, the address and the port at data[at]; advances at. Unknown address types
// are Malformed, since their length cannot be known.
Parse ReadAddress(const uint8_t* data, size_t len, size_t& at, Address& out) {
    if (at >= len) return Parse::NeedMore;
    out.type = data[at++];
    size_t addressLen = 0;
    switch (out.type) {
        case kAtypIPv4: addressLen = 4; break;
        case kAtypIPv6: addressLen = 16; break;
        case kAtypDomain:
            if (at >= len) return Parse::NeedMore;
            addressLen = data[at++];
            if (addressLen == 0) return Parse::Malformed;
            break;
        default: return Parse::Malformed;
    }
    // at never passes len here, so the subtraction cannot wrap; the port's two bytes must be
    // present as well. Example: domain "ab" on port 80 needs 2+2 bytes after the length byte.
    if (len - at < addressLen + 2) return Parse::NeedMore;
    // IPv6 bytes are skipped, not stored; the caller sees only the type.
    if (out.type == kAtypIPv4) std::memcpy(&out.ipv4, data + at, 4);
    else if (out.type == kAtypDomain) out.name.assign(reinterpret_cast<const char*>(data + at), addressLen);
    at += addressLen;
    // Big-endian: bytes 0x1F 0x90 give 8080.
    out.port = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    return Parse::Complete;
}

void PutAddress(std::string& out, uint32_t addressNetworkOrder, uint16_t port) {
    out.push_back(static_cast<char>(kAtypIPv4));
    // The address is already in network order, so its bytes in memory are copied as they stand.
    out.append(reinterpret_cast<const char*>(&addressNetworkOrder), 4);
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

}  // namespace

bool Greeting::Offers(uint8_t method) const { return std::find(methods.begin(), methods.end(), method) != methods.end(); }

Parse ParseGreeting(const uint8_t* data, size_t len, Greeting& out, size_t& used) {
    // A single byte that is not version 5 is already known to be bad.
    if (len < 2) return len == 1 && data[0] != kVersion ? Parse::Malformed : Parse::NeedMore;
    if (data[0] != kVersion || data[1] == 0) return Parse::Malformed;
    const size_t n = data[1];
    if (len < 2 + n) return Parse::NeedMore;
    out.methods.assign(data + 2, data + 2 + n);
    used = 2 + n;
    return Parse::Complete;
}

Parse ParseCredentials(const uint8_t* data, size_t len, Credentials& out, size_t& used) {
    if (len < 1) return Parse::NeedMore;
    if (data[0] != kAuthVersion) return Parse::Malformed;
    if (len < 2) return Parse::NeedMore;
    const size_t ulen = data[1];
    if (ulen == 0) return Parse::Malformed;
    // ULEN, the name and the PLEN byte must all be present before PLEN is read; a PLEN of 0 gives
    // an empty password.
    if (len < 2 + ulen + 1) return Parse::NeedMore;
    const size_t plen = data[2 + ulen];
    if (len < 3 + ulen + plen) return Parse::NeedMore;
    out.user.assign(reinterpret_cast<const char*>(data + 2), ulen);
    out.password.assign(reinterpret_cast<const char*>(data + 3 + ulen), plen);
    used = 3 + ulen + plen;
    return Parse::Complete;
}

Parse ParseRequest(const uint8_t* data, size_t len, Request& out, size_t& used) {
    out.failure = kGeneralFailure;
    // A wrong version is rejected at once, even before the header is whole.
    if (len >= 1 && data[0] != kVersion) return Parse::Malformed;
    if (len < 4) return Parse::NeedMore;
    out.command = data[1];
    size_t at = 3;
    const Parse p = ReadAddress(data, len, at, out.target);
    // An empty domain name keeps general failure; an unknown address type answers 08.
    if (p == Parse::Malformed && out.target.type != kAtypDomain) out.failure = kAddressNotSupported;
    if (p != Parse::Complete) return p;
    used = at;
    return Parse::Complete;
}

Parse ParseUdpHeader(const uint8_t* data, size_t len, UdpHeader& out, size_t& headerLength) {
    if (len < 4) return Parse::NeedMore;
    out.fragment = data[2];
    size_t at = 3;
    const Parse p = ReadAddress(data, len, at, out.target);
    if (p != Parse::Complete) return p;
    headerLength = at;
    return Parse::Complete;
}

std::string Address::Host() const {
    if (type == kAtypDomain) return name;
    if (type != kAtypIPv4) return {};
    const auto* a = reinterpret_cast<const uint8_t*>(&ipv4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

std::string MakeReply(uint8_t code, uint32_t addressNetworkOrder, uint16_t port) {
    std::string out;
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(code));
    out.push_back('\0');
    PutAddress(out, addressNetworkOrder, port);
    return out;
}

std::string MakeUdpHeader(uint32_t addressNetworkOrder, uint16_t port) {
    // RSV, RSV and FRAG are all zero.
    std::string out(3, '\0');
    PutAddress(out, addressNetworkOrder, port);
    return out;
}

}  // namespace socks5
