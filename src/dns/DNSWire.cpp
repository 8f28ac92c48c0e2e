/*
 * Reads and writes DNS messages in caller-supplied byte buffers, with every access checked against
 * an explicit length. ParseQuestion and ParseEdns read a client query into a Question and an Edns.
 * From those, BuildUpstreamQuery makes the forwarded query, and SetReplyHeader, ErrorReply,
 * HeaderOnlyReply and BuildLocalReply make the replies sent from here. ListRecords splits an
 * upstream answer into record spans, which both CacheTtl and ComposeReply walk, and ReadName's
 * pointer handling underlies every name skip. A Question must come from the same buffer it is used
 * with, since q.end serves as an offset into it.
 */
#include "dns/DNSWire.h"

#include <algorithm>
#include <cstring>

namespace dnswire {

namespace {

// Folds only ASCII A to Z; bytes 128 and up pass unchanged.
uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Bytes of the record header after the owner name: TYPE, CLASS, TTL, RDLENGTH.
constexpr size_t kRecordFixed = 10;
// Caps the compression pointers ReadName follows per name, so a pointer loop fails instead of
// spinning.
constexpr int kMaxJumps = 16;

}  // namespace

bool ParseQuestion(const uint8_t* msg, size_t len, Question& q) {
    if (len < kHeaderSize || QdCount(msg) == 0) return false;
    size_t i = kHeaderSize;
    std::string dotted;
    for (;;) {
        // The first test catches a name running off the datagram; the second stops it once it
        // reaches kMaxQuestionName bytes, which also bounds dotted.
        if (i >= len || i - kHeaderSize >= kMaxQuestionName) return false;
        const unsigned label = msg[i];
        if (label == 0) break;
        // Compression pointers (0xC0) fail here too, so the question name must be written out in
        // full.
        if (label > kMaxLabel) return false;
        if (i + 1 + label > len) return false;
        // A dot goes before every label but the first; the root name leaves dotted empty.
        if (!dotted.empty() || i > kHeaderSize) dotted += '.';
        dotted.append(reinterpret_cast<const char*>(msg + i + 1), label);
        i += 1 + label;
    }
    // i is at the terminating zero, which must also end within the limit.
    if (i - kHeaderSize >= kMaxQuestionName) return false;
    // QTYPE and QCLASS take the four bytes after the zero. For 01 'a' 01 'b' 00 at offset 12, i
    // ends at 16, nameLength is 4 and end is 21.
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
    // One trailing dot is dropped, so "a.b." equals "a.b" and "." equals "".
    const size_t n = (dotted.size() > 0 && dotted.back() == '.') ? dotted.size() - 1 : dotted.size();
    if (n > 0) {
        // Each pass emits one label and moves start past its dot: for "a.b" (n 3) passes run at
        // start 0 and 2, then start 4 ends the loop. ".a", "a..b" and "a.." meet an empty label
        // and fail.
        while (start <= n) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos || dot > n) dot = n;
            const size_t label = dot - start;
            if (label == 0 || label > kMaxLabel) return false;
            // The final + 1 reserves the terminating zero, so a name passing here always fits with
            // it.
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

// msg must hold the 12 header bytes; NSCOUNT and ARCOUNT become 0, so any authority or additional
// records in the buffer are no longer counted.
void SetReplyHeader(uint8_t* msg, int rcode, uint16_t qdcount, uint16_t ancount) {
    // Flags: QR and AA set, TC cleared, OPCODE and RD kept; RA set, Z kept, RCODE given.
    msg[2] = static_cast<uint8_t>((msg[2] & 0x79) | 0x84);
    msg[3] = static_cast<uint8_t>((msg[3] & 0x70) | 0x80 | (rcode & 0x0F));
    Write16(msg + 4, qdcount);
    Write16(msg + 6, ancount);
    Write16(msg + 8, 0);
    Write16(msg + 10, 0);
}

// Returning q.end keeps only the first question; every byte after it is left out of the reply.
size_t ErrorReply(uint8_t* msg, const Question& q, int rcode) {
    SetReplyHeader(msg, rcode, 1, 0);
    return q.end;
}

size_t HeaderOnlyReply(uint8_t* msg, int rcode) {
    SetReplyHeader(msg, rcode, 0, 0);
    return kHeaderSize;
}

// out needs kMaxName bytes. next is set two bytes past the first pointer met, or past the zero
// when there was none, so it always marks where the name ends in place.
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
            // The low 14 bits are an absolute offset: C0 0C jumps to offset 12, the first
            // question's name.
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

namespace {

// Walks past a possibly compressed name; false when malformed.
bool SkipName(const uint8_t* msg, size_t len, size_t& at) {
    uint8_t scratch[kMaxName];
    size_t n = 0;
    // at is both the start offset (passed by value) and next, so on success it lands just past the
    // name.
    return ReadName(msg, len, at, scratch, n, at);
}

// Root owner, TYPE 41, CLASS carrying the UDP size, TTL whose third byte holds DO, RDLENGTH 0.
void AppendOpt(std::string& out, bool dnssecOk) {
    const uint8_t opt[11] = {0, 0, kTypeOPT, static_cast<uint8_t>(kUpstreamUdpSize >> 8),
                             static_cast<uint8_t>(kUpstreamUdpSize & 0xFF), 0, 0,
                             static_cast<uint8_t>(dnssecOk ? 0x80 : 0), 0, 0, 0};
    out.append(reinterpret_cast<const char*>(opt), sizeof opt);
}

uint32_t Read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Write32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void BuildLocalReply(const uint8_t* query, const Question& q, uint32_t ttl, const LocalRecord* records,
                     size_t count, bool withOpt, bool dnssecOk, std::string& out) {
    out.assign(reinterpret_cast<const char*>(query), q.end);
    auto* h = reinterpret_cast<uint8_t*>(out.data());
    // h is used only before anything is appended, since appending can move the buffer; the ARCOUNT
    // write takes data() afresh.
    SetReplyHeader(h, kNoError, 1, static_cast<uint16_t>(count));
    h[3] = static_cast<uint8_t>(h[3] & ~0x20);   // AD: nothing here was validated
    for (size_t i = 0; i < count; ++i) {
        // Each answer is these 12 bytes then its RDATA: pointer to offset 12, TYPE, CLASS IN, TTL,
        // RDLENGTH.
        uint8_t fixed[12] = {0xC0, 0x0C};   // the owner is the question's name
        Write16(fixed + 2, records[i].type);
        Write16(fixed + 4, kClassIN);
        Write32(fixed + 6, ttl);
        Write16(fixed + 10, static_cast<uint16_t>(records[i].data.size()));
        out.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
        out += records[i].data;
    }
    if (withOpt) {
        AppendOpt(out, dnssecOk);
        Write16(reinterpret_cast<uint8_t*>(out.data()) + 10, 1);
    }
}

bool TakeFrame(const uint8_t* data, size_t size, size_t& at, size_t& start, size_t& length) {
    // Testing at > size first keeps size - at from wrapping. Example: at 0 over 00 03 x y z gives
    // start 2, length 3 and at 5.
    if (at > size || size - at < 2) return false;
    const size_t n = Read16(data + at);
    if (size - at - 2 < n) return false;
    start = at + 2;
    length = n;
    at += 2 + n;
    return true;
}

bool ListRecords(const uint8_t* msg, size_t len, size_t& questionEnd, std::vector<RecordSpan>& out) {
    out.clear();
    if (len < kHeaderSize) return false;
    size_t at = kHeaderSize;
    for (unsigned i = 0; i < QdCount(msg); ++i) {
        if (!SkipName(msg, len, at) || at + 4 > len) return false;
        at += 4;
    }
    questionEnd = at;
    const unsigned counts[3] = {AnCount(msg), Read16(msg + 8), Read16(msg + 10)};
    for (int section = 0; section < 3; ++section) {
        for (unsigned i = 0; i < counts[section]; ++i) {
            RecordSpan r;
            r.start = at;
            if (!SkipName(msg, len, at) || at + kRecordFixed > len) return false;
            r.fixed = at;
            r.type = Read16(msg + at);
            // RDLENGTH is the last two of the ten fixed bytes after TYPE.
            const size_t end = at + kRecordFixed + Read16(msg + at + 8);
            if (end > len) return false;
            r.end = at = end;
            r.section = section;
            out.push_back(r);
        }
    }
    return true;
}

bool ParseEdns(const uint8_t* msg, size_t len, const Question& q, Edns& out) {
    out = Edns{};
    // Only a query with one question is read further; the records follow it.
    if (QdCount(msg) != 1) return true;
    size_t at = q.end;
    const unsigned counts[3] = {AnCount(msg), Read16(msg + 8), Read16(msg + 10)};
    for (int section = 0; section < 3; ++section) {
        for (unsigned i = 0; i < counts[section]; ++i) {
            if (!SkipName(msg, len, at) || at + kRecordFixed > len) return false;
            const size_t end = at + kRecordFixed + Read16(msg + at + 8);
            if (end > len) return false;
            // Only OPT in the additional section counts; if several appear, the last one read
            // wins.
            if (section == 2 && Read16(msg + at) == kTypeOPT) {
                out.present = true;
                const uint16_t size = Read16(msg + at + 2);
                out.udpSize = size < 512 ? 512 : size;
                // TTL bytes are extended RCODE, version, then flags; DO is the top bit at at + 6.
                out.dnssecOk = (msg[at + 6] & 0x80) != 0;
            }
            at = end;
        }
    }
    return true;
}

size_t BuildUpstreamQuery(uint8_t* out, size_t cap, const uint8_t* query, const Question& q, const Edns& edns) {
    // Only the first question is copied. Example: "a.b" type A gives question 9 and, with EDNS,
    // total 12 + 9 + 11 = 32.
    const size_t question = q.end - kHeaderSize;
    const size_t total = kHeaderSize + question + (edns.present ? 11 : 0);
    if (total > cap) return 0;
    std::memset(out, 0, kHeaderSize);
    out[2] = static_cast<uint8_t>(query[2] & 0x01);   // RD
    out[3] = static_cast<uint8_t>(query[3] & 0x30);   // AD, CD
    Write16(out + 4, 1);
    std::memcpy(out + kHeaderSize, query + kHeaderSize, question);
    if (edns.present) {
        uint8_t* opt = out + kHeaderSize + question;
        const size_t size = edns.udpSize > kUpstreamUdpSize ? kUpstreamUdpSize : edns.udpSize;
        const uint8_t fixed[11] = {0, 0, kTypeOPT, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF),
                                   0, 0, static_cast<uint8_t>(edns.dnssecOk ? 0x80 : 0), 0, 0, 0};
        std::memcpy(opt, fixed, sizeof fixed);
        Write16(out + 10, 1);
    }
    return total;
}

bool CacheTtl(const uint8_t* msg, size_t len, uint32_t& ttl) {
    // 0x02 in byte 2 is TC; a truncated answer is never cached.
    if (len < kHeaderSize || (msg[2] & 0x02)) return false;
    const int rcode = RcodeOf(msg);
    if (rcode != kNoError && rcode != kNxDomain) return false;
    size_t questionEnd = 0;
    std::vector<RecordSpan> records;
    if (!ListRecords(msg, len, questionEnd, records)) return false;
    // NOERROR without answers (NODATA) and NXDOMAIN both take the SOA path.
    const bool positive = rcode == kNoError && AnCount(msg) > 0;
    bool found = false;
    uint32_t least = kMaxCacheTtl;
    for (const auto& r : records) {
        // In a positive answer every non-OPT record lowers the result, authority and additional
        // included.
        if (r.type == kTypeOPT) continue;
        const uint32_t t = Read32(msg + r.fixed + 4);
        if (positive) {
            if (t < least) least = t;
            found = true;
        } else if (r.section == 1 && r.type == kTypeSOA) {
            // MINIMUM is the last four bytes of the SOA's data.
            const size_t rdlength = Read16(msg + r.fixed + 8);
            // SOA data holds two names then five 32-bit fields, so under 20 bytes cannot hold
            // MINIMUM. Example: TTL 3600 and MINIMUM 300 give 300.
            if (rdlength < 20) return false;
            const uint32_t minimum = Read32(msg + r.end - 4);
            least = std::min({least, t, minimum});
            found = true;
            break;
        }
    }
    if (!found || least == 0) return false;
    ttl = least;
    return true;
}

bool ComposeReply(const uint8_t* answer, size_t len, const uint8_t* clientQuestion, size_t questionLength,
                  uint16_t id, const Edns& edns, size_t limit, uint32_t elapsed, std::string& out) {
    size_t questionEnd = 0;
    std::vector<RecordSpan> records;
    if (!ListRecords(answer, len, questionEnd, records)) return false;
    // With the client's question exactly as long as the answer's, every kept byte stays at its
    // offset, so compression pointers to earlier bytes still reach the same names.
    if (QdCount(answer) != 1 || questionEnd != kHeaderSize + questionLength) return false;
    out.assign(reinterpret_cast<const char*>(answer), kHeaderSize);
    out.append(reinterpret_cast<const char*>(clientQuestion), questionLength);
    // Example: limit 512 with EDNS leaves 501 bytes for header, question and records.
    const size_t room = edns.present ? (limit > 11 ? limit - 11 : 0) : limit;
    unsigned counts[3] = {0, 0, 0};
    bool cut = false;
    for (const auto& r : records) {
        // The upstream's OPT record is its own; anything after it is left out with it.
        if (r.type == kTypeOPT) break;
        if (out.size() + (r.end - r.start) > room) {
            // Dropping additional records alone leaves TC clear.
            cut = r.section < 2;
            break;
        }
        const size_t at = out.size();
        out.append(reinterpret_cast<const char*>(answer + r.start), r.end - r.start);
        uint8_t* ttl = reinterpret_cast<uint8_t*>(out.data()) + at + (r.fixed - r.start) + 4;
        const uint32_t t = Read32(ttl);
        Write32(ttl, t > elapsed ? t - elapsed : 0);
        ++counts[r.section];
    }
    // Taken after the record appends, which may move the buffer; the count below includes the OPT
    // that AppendOpt adds last.
    auto* h = reinterpret_cast<uint8_t*>(out.data());
    Write16(h, id);
    if (cut) h[2] = static_cast<uint8_t>(h[2] | 0x02);
    Write16(h + 6, static_cast<uint16_t>(counts[0]));
    Write16(h + 8, static_cast<uint16_t>(counts[1]));
    Write16(h + 10, static_cast<uint16_t>(counts[2] + (edns.present ? 1 : 0)));
    if (edns.present) AppendOpt(out, edns.dnssecOk);
    return true;
}

}  // namespace dnswire
