#pragma once
// DNS wire format for the DNS server: reading a client's question, writing the replies in
// place over the query, and reading an upstream server's answer. Pure functions over byte
// spans with explicit bounds; nothing here allocates more than the strings it returns.

#include <cstddef>
#include <cstdint>
#include <string>

namespace dnswire {

constexpr size_t kHeaderSize = 12;
// Longest datagram taken from a client and longest reply sent to one.
constexpr size_t kMaxMessage = 512;
// A question name in wire form (labels and the terminating zero) must end within this
// many bytes after the header.
constexpr size_t kMaxQuestionName = 128;
// Longest name in wire form, terminating zero included.
constexpr size_t kMaxName = 255;
constexpr unsigned kMaxLabel = 63;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kClassIN = 1;

enum Rcode : int {
    kNoError = 0,
    kFormErr = 1,
    kServFail = 2,
    kNxDomain = 3,
    kNotImp = 4,
};

// Header fields.
inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void Write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline bool IsResponse(const uint8_t* msg) { return (msg[2] & 0x80) != 0; }
inline int Opcode(const uint8_t* msg) { return (msg[2] >> 3) & 0x0F; }
inline int RcodeOf(const uint8_t* msg) { return msg[3] & 0x0F; }
inline uint16_t QdCount(const uint8_t* msg) { return Read16(msg + 4); }
inline uint16_t AnCount(const uint8_t* msg) { return Read16(msg + 6); }

// The first question of a query.
struct Question {
    size_t nameLength = 0;   // wire form without the terminating zero
    size_t end = 0;          // offset just past QTYPE and QCLASS
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    std::string dotted;      // labels joined by '.', bytes as received
};

// Reads the first question at offset 12. Labels are 1 to 63 bytes; a length byte of 0x40
// or more (compression pointers included), a name that does not end within
// kMaxQuestionName bytes, or one that runs past len fails. An empty name (the root) is
// valid with dotted "". Returns false on any failure.
bool ParseQuestion(const uint8_t* msg, size_t len, Question& q);

// Converts a dotted name to wire form with its terminating zero. Fails for an empty label,
// a label over 63 bytes or a name over 255 bytes in wire form. "" and "." give the root.
bool DottedToWire(const std::string& dotted, uint8_t* out, size_t cap, size_t& written);

// Rewrites the header of the reply in place: QR, AA and RA set, RCODE given; ID, OPCODE,
// TC (cleared), RD and Z kept; QDCOUNT = qdcount, the other counts 0.
void SetReplyHeader(uint8_t* msg, int rcode, uint16_t qdcount, uint16_t ancount);

// Error reply over a query whose question parsed: header plus that question, nothing
// after it. Returns the reply's length.
size_t ErrorReply(uint8_t* msg, const Question& q, int rcode);
// Error reply to a datagram without a usable question: the header alone, QDCOUNT 0.
size_t HeaderOnlyReply(uint8_t* msg, int rcode);

// Answer in place over a query whose question parsed: header, the question, then (when
// canonical differs from the question's name, compared without regard to case) a CNAME
// record from the question name to canonical, then one A record for the last name. Names
// are written uncompressed, TTL 0. canonical is in wire form with its zero (may be empty
// for "same as the question"). Returns the length, or 0 when the reply would exceed
// cap or kMaxMessage bytes.
size_t BuildAnswer(uint8_t* msg, size_t cap, const Question& q, const uint8_t* canonical,
                   size_t canonicalLength, const uint8_t address[4]);

// A standard query (RD set) for name (wire form with zero), type A, class IN; the ID is 0
// for the resolver library to fill in. Returns the length, or 0 when cap is too small.
size_t BuildQuery(uint8_t* out, size_t cap, const uint8_t* name, size_t nameLength);

// What an upstream reply says about the name.
struct UpstreamAnswer {
    int rcode = 0;
    bool hasAddress = false;
    uint8_t address[4] = {};
    uint8_t canonical[kMaxName] = {};   // wire form with its zero
    size_t canonicalLength = 0;
};

// Reads an upstream reply to a type A query for name (wire form with zero): its RCODE,
// and by following CNAME records from name (at most 8), the canonical name and its first
// A record. Compressed names are followed with a bounded number of jumps. Returns false
// for a malformed reply (anything running past len).
bool ParseUpstreamReply(const uint8_t* msg, size_t len, const uint8_t* name, size_t nameLength,
                        UpstreamAnswer& out);

// Reads a possibly compressed name at offset into wire form (with zero). Sets next to the
// offset after the name in the message. False when malformed.
bool ReadName(const uint8_t* msg, size_t len, size_t offset, uint8_t* out, size_t& outLength, size_t& next);

// Wire-form names equal, ASCII case ignored.
bool SameName(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

}  // namespace dnswire
