#pragma once
// DNS wire format for the DNS server: reading a client's question and EDNS record, the
// query sent upstream, the replies made here, and what the client gets of an upstream's
// answer (its ID and spelling, TTLs, truncation). Pure functions over byte
// spans with explicit bounds; nothing here allocates more than the strings it returns.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
constexpr uint16_t kTypeSOA = 6;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kTypeIXFR = 251;
constexpr uint16_t kTypeAXFR = 252;
constexpr uint16_t kClassIN = 1;
// The UDP size advertised upstream and to clients, and the most sent to a client over UDP.
constexpr size_t kUpstreamUdpSize = 1232;
// Longest message over TCP.
constexpr size_t kMaxTcpMessage = 65535;
// Longest time an answer is kept, in seconds.
constexpr uint32_t kMaxCacheTtl = 86400;

enum Rcode : int {
    kNoError = 0,
    kFormErr = 1,
    kServFail = 2,
    kNxDomain = 3,
    kNotImp = 4,
    kRefused = 5,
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

// Replies made by the gateway itself: the header with QR, AA and RA set (ID, OPCODE, RD and
// CD as the query had them), the question, answers whose owner points at the question.
struct LocalRecord {
    uint16_t type;
    std::string data;   // RDATA
};
// out receives the whole reply; withOpt appends an OPT record (size kUpstreamUdpSize).
void BuildLocalReply(const uint8_t* query, const Question& q, uint32_t ttl, const LocalRecord* records,
                     size_t count, bool withOpt, bool dnssecOk, std::string& out);

// The client's EDNS(0) record.
struct Edns {
    bool present = false;
    uint16_t udpSize = 512;
    bool dnssecOk = false;
};
// Finds the OPT record among the records after the first question. False when the records
// are malformed (then no EDNS is assumed).
bool ParseEdns(const uint8_t* msg, size_t len, const Question& q, Edns& out);

// The query sent upstream for a client's: ID 0 (the forwarder sets it), RD, AD and CD as
// the client sent them, the question as it came, and an OPT record when the client had one
// (its size capped at kUpstreamUdpSize, at least 512, DO kept, options left out). Returns
// the length, 0 when cap is too small.
size_t BuildUpstreamQuery(uint8_t* out, size_t cap, const uint8_t* query, const Question& q, const Edns& edns);

// One resource record of a message.
struct RecordSpan {
    size_t start = 0;   // owner name
    size_t end = 0;     // just past RDATA
    size_t fixed = 0;   // TYPE
    uint16_t type = 0;
    int section = 0;    // 0 answer, 1 authority, 2 additional
};
// Lists every record after the question section (QDCOUNT questions). False when malformed.
bool ListRecords(const uint8_t* msg, size_t len, size_t& questionEnd, std::vector<RecordSpan>& out);

// How long an answer may be kept: the smallest TTL of its records for a positive answer;
// for NXDOMAIN and NODATA the smaller of the SOA record's TTL and its MINIMUM; at most a
// day. False when it is not to be kept (another RCODE, truncated, no SOA for a negative
// answer, a TTL of 0, malformed).
bool CacheTtl(const uint8_t* msg, size_t len, uint32_t& ttl);

// The reply a client gets from a whole answer: its own ID and its own spelling of the name
// (clientQuestion, the question section as it asked), every record as it came but the
// answer's OPT record (and anything after it), TTLs less elapsed seconds (never below 0),
// an OPT record of our own when the client sent one, and cut at a record boundary to limit
// bytes with TC set when answer or authority records had to go. False when malformed.
bool ComposeReply(const uint8_t* answer, size_t len, const uint8_t* clientQuestion, size_t questionLength,
                  uint16_t id, const Edns& edns, size_t limit, uint32_t elapsed, std::string& out);

// The next length-prefixed message of a TCP stream from offset at: true with its start and
// length, at moved past it; false while it has not all come (at unchanged).
bool TakeFrame(const uint8_t* data, size_t size, size_t& at, size_t& start, size_t& length);

// Reads a possibly compressed name at offset into wire form (with zero). Sets next to the
// offset after the name in the message. False when malformed.
bool ReadName(const uint8_t* msg, size_t len, size_t offset, uint8_t* out, size_t& outLength, size_t& next);

// Wire-form names equal, ASCII case ignored.
bool SameName(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

}  // namespace dnswire
