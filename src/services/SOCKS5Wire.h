#pragma once
// The SOCKS version 5 messages (method negotiation, username/password log-in, requests,
// replies and the UDP datagram header) as pure functions over bytes. Each parser reads one
// message from the start of what has arrived, never past it, and says how many bytes it
// took; used by the SOCKS session and by the fuzzers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace socks5 {

constexpr uint8_t kVersion = 5;

// Authentication methods.
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodNoneAcceptable = 0xFF;

// The username/password sub-negotiation.
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kAuthSuccess = 0;
constexpr uint8_t kAuthFailure = 1;

// Commands.
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdBind = 2;
constexpr uint8_t kCmdUdpAssociate = 3;

// Address types.
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Reply codes.
constexpr uint8_t kSucceeded = 0x00;
constexpr uint8_t kGeneralFailure = 0x01;
constexpr uint8_t kNotAllowed = 0x02;
constexpr uint8_t kHostUnreachable = 0x04;
constexpr uint8_t kConnectionRefused = 0x05;
constexpr uint8_t kCommandNotSupported = 0x07;
constexpr uint8_t kAddressNotSupported = 0x08;

// The longest of the three client messages (a log-in with two 255-byte fields).
constexpr size_t kMaxMessage = 3 + 255 + 255;
// The UDP header in front of a datagram to an IPv4 address.
constexpr size_t kUdpHeaderIPv4 = 10;

enum class Parse { NeedMore, Complete, Malformed };

struct Greeting {
    std::vector<uint8_t> methods;
    bool Offers(uint8_t method) const;
};
// VER 5, NMETHODS (at least 1), METHODS.
Parse ParseGreeting(const uint8_t* data, size_t len, Greeting& out, size_t& used);

struct Credentials {
    std::string user;
    std::string password;
};
// VER 1, ULEN, UNAME, PLEN, PASSWD; a name may not be empty.
Parse ParseCredentials(const uint8_t* data, size_t len, Credentials& out, size_t& used);

struct Address {
    uint8_t type = kAtypIPv4;
    uint32_t ipv4 = 0;   // network order, for kAtypIPv4
    std::string name;    // for kAtypDomain, as sent (1 to 255 bytes)
    uint16_t port = 0;
    // The host as the client gave it: the dotted address, or the name.
    std::string Host() const;
};

struct Request {
    uint8_t command = 0;
    Address target;
    // On Malformed: the reply code to answer with (08 for an address type that is not
    // one of the three, 01 otherwise).
    uint8_t failure = kGeneralFailure;
};
// VER 5, CMD, RSV, ATYP, DST.ADDR, DST.PORT. An IPv6 address is read whole (type 4): the
// caller refuses it. A command other than the three is read and left to the caller.
Parse ParseRequest(const uint8_t* data, size_t len, Request& out, size_t& used);

struct UdpHeader {
    uint8_t fragment = 0;
    Address target;
};
// RSV (2), FRAG, ATYP, DST.ADDR, DST.PORT in front of a datagram; headerLength is where
// the data starts. NeedMore means the datagram is shorter than its header.
Parse ParseUdpHeader(const uint8_t* data, size_t len, UdpHeader& out, size_t& headerLength);

// VER 5, REP, RSV, ATYP 1, BND.ADDR (network order), BND.PORT.
std::string MakeReply(uint8_t code, uint32_t addressNetworkOrder = 0, uint16_t port = 0);
// The header in front of a datagram that came from an IPv4 address and port.
std::string MakeUdpHeader(uint32_t addressNetworkOrder, uint16_t port);

}  // namespace socks5
