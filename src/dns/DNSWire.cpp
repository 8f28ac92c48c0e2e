#include "dns/DNSWire.h"

#include <cstring>

namespace dnswire {

namespace {

uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Bytes of the record header after the owner name: TYPE, CLASS, TTL, RDLENGTH.
constexpr size_t kRecordFixed = 10;
constexpr int kMaxJumps = 16;
constexpr int kMaxChain = 8;

// Appends one uncompressed resource record; false when it does not fit.
bool AppendRecord(uint8_t* msg, size_t cap, size_t& at, const uint8_t* owner, size_t ownerLength,
                  uint16_t type, const uint8_t* data, size_t dataLength) {
    if (at + ownerLength + kRecordFixed + dataLength > cap) return false;
    std::memcpy(msg + at, owner, ownerLength);
    at += ownerLength;
    Write16(msg + at, type);
    Write16(msg + at + 2, kClassIN);
    std::memset(msg + at + 4, 0, 4);   // TTL 0: the gateway keeps no cache, nor should its clients
    Write16(msg + at + 8, static_cast<uint16_t>(dataLength));
    at += kRecordFixed;
    std::memcpy(msg + at, data, dataLength);
    at += dataLength;
    return true;
}

}  // namespace

bool ParseQuestion(const uint8_t* msg, size_t len, Question& q) {
    if (len < kHeaderSize || QdCount(msg) == 0) return false;
    size_t i = kHeaderSize;
    std::string dotted;
    for (;;) {
        if (i >= len || i - kHeaderSize >= kMaxQuestionName) return false;
        const unsigned label = msg[i];
        if (label == 0) break;
        if (label > kMaxLabel) return false;
        if (i + 1 + label > len) return false;
        if (!dotted.empty() || i > kHeaderSize) dotted += '.';
        dotted.append(reinterpret_cast<const char*>(msg + i + 1), label);
        i += 1 + label;
    }
    // i is at the terminating zero, which must also end within the limit.
    if (i - kHeaderSize >= kMaxQuestionName) return false;
    if (i + 5 > len) return false;
    q.nameLength = i - kHeaderSize;
    q.qtype = Read16(msg + i + 1);
    q.qclass = Read16(msg + i + 3);
    q.end = i + 5;
    q.dotted = std::move(dotted);
    return true;
}

bool DottedToWire(const std::string& dotted, uint8_t* out, size_t cap, size_t& written) {
    size_t at = 0;
    size_t start = 0;
    const size_t n = (dotted.size() > 0 && dotted.back() == '.') ? dotted.size() - 1 : dotted.size();
    if (n > 0) {
        while (start <= n) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos || dot > n) dot = n;
            const size_t label = dot - start;
            if (label == 0 || label > kMaxLabel) return false;
            if (at + 1 + label + 1 > cap || at + 1 + label + 1 > kMaxName) return false;
            out[at++] = static_cast<uint8_t>(label);
            std::memcpy(out + at, dotted.data() + start, label);
            at += label;
            start = dot + 1;
        }
    }
    if (at + 1 > cap) return false;
    out[at++] = 0;
    written = at;
    return true;
}

void SetReplyHeader(uint8_t* msg, int rcode, uint16_t qdcount, uint16_t ancount) {
    // Flags: QR and AA set, TC cleared, OPCODE and RD kept; RA set, Z kept, RCODE given.
    msg[2] = static_cast<uint8_t>((msg[2] & 0x79) | 0x84);
    msg[3] = static_cast<uint8_t>((msg[3] & 0x70) | 0x80 | (rcode & 0x0F));
    Write16(msg + 4, qdcount);
    Write16(msg + 6, ancount);
    Write16(msg + 8, 0);
    Write16(msg + 10, 0);
}

size_t ErrorReply(uint8_t* msg, const Question& q, int rcode) {
    SetReplyHeader(msg, rcode, 1, 0);
    return q.end;
}

size_t HeaderOnlyReply(uint8_t* msg, int rcode) {
    SetReplyHeader(msg, rcode, 0, 0);
    return kHeaderSize;
}

size_t BuildAnswer(uint8_t* msg, size_t cap, const Question& q, const uint8_t* canonical,
                   size_t canonicalLength, const uint8_t address[4]) {
    if (cap > kMaxMessage) cap = kMaxMessage;
    const uint8_t* qname = msg + kHeaderSize;
    const size_t qnameLength = q.nameLength + 1;
    const bool alias = canonicalLength > 0 && !SameName(qname, qnameLength, canonical, canonicalLength);
    size_t at = q.end;
    if (alias) {
        // The question's name is still in place before `at`, so it is copied from there.
        uint8_t owner[kMaxName];
        std::memcpy(owner, qname, qnameLength);
        if (!AppendRecord(msg, cap, at, owner, qnameLength, kTypeCNAME, canonical, canonicalLength)) return 0;
        if (!AppendRecord(msg, cap, at, canonical, canonicalLength, kTypeA, address, 4)) return 0;
    } else {
        uint8_t owner[kMaxName];
        std::memcpy(owner, qname, qnameLength);
        if (!AppendRecord(msg, cap, at, owner, qnameLength, kTypeA, address, 4)) return 0;
    }
    SetReplyHeader(msg, kNoError, 1, alias ? 2 : 1);
    return at;
}

size_t BuildQuery(uint8_t* out, size_t cap, const uint8_t* name, size_t nameLength) {
    if (kHeaderSize + nameLength + 4 > cap) return 0;
    std::memset(out, 0, kHeaderSize);
    out[2] = 0x01;   // RD
    Write16(out + 4, 1);
    std::memcpy(out + kHeaderSize, name, nameLength);
    Write16(out + kHeaderSize + nameLength, kTypeA);
    Write16(out + kHeaderSize + nameLength + 2, kClassIN);
    return kHeaderSize + nameLength + 4;
}

bool ReadName(const uint8_t* msg, size_t len, size_t offset, uint8_t* out, size_t& outLength, size_t& next) {
    size_t at = offset;
    size_t written = 0;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (at >= len) return false;
        const unsigned label = msg[at];
        if ((label & 0xC0) == 0xC0) {
            if (at + 1 >= len || ++jumps > kMaxJumps) return false;
            if (!jumped) next = at + 2;
            jumped = true;
            at = ((label & 0x3F) << 8) | msg[at + 1];
            continue;
        }
        if (label > kMaxLabel) return false;   // 0x40 and 0x80 forms are not in use
        if (label == 0) {
            if (written + 1 > kMaxName) return false;
            out[written++] = 0;
            if (!jumped) next = at + 1;
            outLength = written;
            return true;
        }
        if (at + 1 + label > len || written + 1 + label + 1 > kMaxName) return false;
        std::memcpy(out + written, msg + at, 1 + label);
        written += 1 + label;
        at += 1 + label;
    }
}

bool SameName(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    if (aLength != bLength) return false;
    // Length bytes are below 'A', so lowering every byte leaves them as they are.
    for (size_t i = 0; i < aLength; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool ParseUpstreamReply(const uint8_t* msg, size_t len, const uint8_t* name, size_t nameLength,
                        UpstreamAnswer& out) {
    if (len < kHeaderSize) return false;
    out = UpstreamAnswer{};
    out.rcode = RcodeOf(msg);
    std::memcpy(out.canonical, name, nameLength);
    out.canonicalLength = nameLength;

    size_t at = kHeaderSize;
    uint8_t scratch[kMaxName];
    size_t scratchLength = 0;
    for (unsigned i = 0; i < QdCount(msg); ++i) {
        if (!ReadName(msg, len, at, scratch, scratchLength, at)) return false;
        if (at + 4 > len) return false;
        at += 4;
    }
    const size_t answers = at;
    const unsigned ancount = AnCount(msg);
    // Records usually come in chain order, but a few passes allow for any order.
    for (int pass = 0; pass < kMaxChain + 1 && !out.hasAddress; ++pass) {
        bool moved = false;
        at = answers;
        for (unsigned i = 0; i < ancount; ++i) {
            uint8_t owner[kMaxName];
            size_t ownerLength = 0;
            if (!ReadName(msg, len, at, owner, ownerLength, at)) return false;
            if (at + kRecordFixed > len) return false;
            const uint16_t type = Read16(msg + at);
            const uint16_t klass = Read16(msg + at + 2);
            const size_t rdlength = Read16(msg + at + 8);
            const size_t rdata = at + kRecordFixed;
            if (rdata + rdlength > len) return false;
            at = rdata + rdlength;
            if (klass != kClassIN || !SameName(owner, ownerLength, out.canonical, out.canonicalLength)) continue;
            if (type == kTypeA && rdlength == 4) {
                std::memcpy(out.address, msg + rdata, 4);
                out.hasAddress = true;
                break;
            }
            if (type == kTypeCNAME && pass < kMaxChain) {
                size_t after = 0;
                if (!ReadName(msg, rdata + rdlength, rdata, scratch, scratchLength, after)) return false;
                std::memcpy(out.canonical, scratch, scratchLength);
                out.canonicalLength = scratchLength;
                moved = true;
            }
        }
        if (!moved) break;
    }
    return true;
}

}  // namespace dnswire
