/*
 * Table tests for the DNS wire helpers: parsing a question, encoding dotted names, error and
 * header-only replies, choosing a cache TTL, composing a client's reply from an upstream answer,
 * and building the query sent upstream. The local helpers assemble messages byte by byte (header,
 * encoded name, type and class, records, OPT), so each case states its exact input. Expected
 * values are written as offsets and sizes counted from these pieces. No test shares state with
 * another.
 */
#include "dns/DNSWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace dnswire;

namespace {

// Everything is big-endian: the ID, two flag bytes, then the question, answer, authority and
// additional counts. The default flags1 0x01 sets only RD, giving a plain recursive query; id
// 0x1234 becomes bytes 0x12 0x34.
std::string Header(uint16_t id = 0x1234, uint8_t flags1 = 0x01, uint8_t flags2 = 0x00, uint16_t qd = 1,
                   uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
    std::string h(12, '\0');
    h[0] = static_cast<char>(id >> 8);
    h[1] = static_cast<char>(id);
    h[2] = static_cast<char>(flags1);
    h[3] = static_cast<char>(flags2);
    h[4] = static_cast<char>(qd >> 8), h[5] = static_cast<char>(qd);
    h[6] = static_cast<char>(an >> 8), h[7] = static_cast<char>(an);
    h[8] = static_cast<char>(ns >> 8), h[9] = static_cast<char>(ns);
    h[10] = static_cast<char>(ar >> 8), h[11] = static_cast<char>(ar);
    return h;
}

// This relies on the code under test. A name that DottedToWire refuses becomes "", which would
// leave a message with no name at all. The 300-byte buffer is above the 255-byte name limit.
std::string Wire(const std::string& dotted) {
    uint8_t buf[300];
    size_t n = 0;
    if (!DottedToWire(dotted, buf, sizeof buf, n)) return "";
    return std::string(reinterpret_cast<char*>(buf), n);
}

// Type and then class, each as two big-endian bytes: type 15, class 1 gives 00 0F 00 01.
std::string TypeClass(uint16_t type, uint16_t klass) {
    return std::string{static_cast<char>(type >> 8), static_cast<char>(type), static_cast<char>(klass >> 8),
                       static_cast<char>(klass)};
}

std::string Query(const std::string& dotted, uint16_t type = kTypeA, uint16_t klass = kClassIN) {
    return Header() + Wire(dotted) + TypeClass(type, klass);
}

// A byte view of the string's own storage, so it stays valid only while that string lives and is
// unchanged.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

TEST(DNSWire, ParseQuestionTable) {
    struct Case {
        const char* what;
        std::string msg;
        bool ok;
        std::string dotted;
        uint16_t qtype;
    };
    // 63 is the longest label accepted; the 0x40 case below, a 64-byte label, must fail.
    const std::string label63(63, 'a');
    // A length byte with the top bits set (0xC0) is a compression pointer and is refused in a
    // question. In the 128-byte case the name has 132 bytes before its zero, still under 255, and
    // is refused anyway.
    const Case cases[] = {
        {"plain name", Query("www.example.org"), true, "www.example.org", 1},
        {"type MX kept", Query("a.bc", 15), true, "a.bc", 15},
        {"root name", Header() + std::string(1, '\0') + TypeClass(1, 1), true, "", 1},
        {"63-byte label", Query(label63 + ".test"), true, label63 + ".test", 1},
        {"length byte 0x40", Header() + "\x40" + std::string(64, 'a') + std::string(1, '\0') + TypeClass(1, 1), false, "", 0},
        {"length byte 0xFF", Header() + "\xFF" + std::string(40, 'a') + std::string(1, '\0') + TypeClass(1, 1), false, "", 0},
        {"compression pointer", Header() + "\xC0\x0C" + TypeClass(1, 1), false, "", 0},
        {"label runs past the end", Header() + "\x05" + "ab", false, "", 0},
        {"no type and class", Header() + Wire("a.bc"), false, "", 0},
        {"type without class", Header() + Wire("a.bc") + "\x00\x01", false, "", 0},
        {"no zero within 128 bytes", Header() + std::string(1, '\x3f') + std::string(63, 'a') + "\x3f" + std::string(63, 'b') +
             "\x03" "abc" + std::string(1, '\0') + TypeClass(1, 1), false, "", 0},
        {"no question", Header(0x1234, 1, 0, 0) + Wire("a.bc") + TypeClass(1, 1), false, "", 0},
        {"header only", Header(), false, "", 0},
        {"short", Header().substr(0, 5), false, "", 0},
    };
    for (const auto& c : cases) {
        Question q;
        const bool ok = ParseQuestion(U(c.msg), c.msg.size(), q);
        EXPECT_EQ(ok, c.ok) << c.what;
        // Fields are checked only when both sides expect success, so a wrong result is reported
        // once by the ok check. end must be the offset just past the class.
        if (ok && c.ok) {
            EXPECT_EQ(q.dotted, c.dotted) << c.what;
            EXPECT_EQ(q.qtype, c.qtype) << c.what;
            EXPECT_EQ(q.end, c.msg.size()) << c.what;
        }
    }
}

TEST(DNSWire, DottedToWireTable) {
    struct Case {
        std::string dotted;
        bool ok;
        std::string wire;
    };
    // A trailing dot encodes like none; "" is the root, a single zero byte; an empty label,
    // leading or inner, is refused.
    const Case cases[] = {
        {"a.bc", true, std::string("\x01" "a" "\x02" "bc", 5) + std::string(1, '\0')},
        {"a.bc.", true, std::string("\x01" "a" "\x02" "bc", 5) + std::string(1, '\0')},
        {"", true, std::string(1, '\0')},
        {"a..b", false, ""},
        {".a", false, ""},
        {std::string(64, 'x') + ".test", false, ""},
        // 4 labels of 63 bytes are 256 bytes with lengths, over the 255 limit.
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false, ""},
    };
    for (const auto& c : cases) {
        uint8_t buf[400];
        size_t n = 0;
        const bool ok = DottedToWire(c.dotted, buf, sizeof buf, n);
        EXPECT_EQ(ok, c.ok) << c.dotted;
        if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), c.wire) << c.dotted;
        }
    }
}

TEST(DNSWire, ErrorReplyKeepsHeaderFieldsAndDropsWhatFollowsTheQuestion) {
    // RD set, a Z bit set, an OPT record after the question (as dig sends).
    std::string msg = Header(0xBEEF, 0x01 | 0x02, 0x40, 1, 0, 0, 1) + Wire("x.test") + TypeClass(15, 1) +
                      std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11);
    Question q;
    ASSERT_TRUE(ParseQuestion(U(msg), msg.size(), q));
    uint8_t* m = reinterpret_cast<uint8_t*>(msg.data());
    // The reply is written over the query's own buffer: 12 header bytes, 8 for x.test (1+1+1+4+1)
    // and 4 for type and class make 24, so the 11-byte OPT is dropped.
    const size_t n = ErrorReply(m, q, kNotImp);
    EXPECT_EQ(n, 12 + 8 + 4u);
    EXPECT_EQ(Read16(m), 0xBEEF);
    // The input had RD and TC (0x03); the expected 0x85 is QR, AA and RD.
    EXPECT_EQ(m[2], 0x80 | 0x04 | 0x01);   // QR, AA, RD kept, TC cleared
    // The input's 0x40 Z bit stays beside RA 0x80 and RCODE 4, giving 0xC4.
    EXPECT_EQ(m[3], 0x80 | 0x40 | 4);      // RA, Z kept, RCODE 4
    EXPECT_EQ(QdCount(m), 1);
    EXPECT_EQ(AnCount(m), 0);
    EXPECT_EQ(Read16(m + 8), 0);
    EXPECT_EQ(Read16(m + 10), 0);

    // This cuts the same buffer back to its header, zeroes QDCOUNT and sets the given RCODE.
    const size_t h = HeaderOnlyReply(m, kFormErr);
    EXPECT_EQ(h, 12u);
    EXPECT_EQ(QdCount(m), 0);
    EXPECT_EQ(RcodeOf(m), kFormErr);
}

namespace {
std::string Be16s(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string Be32s(uint32_t v) { return Be16s(v >> 16) + Be16s(v & 0xFFFF); }
// A record whose owner points at the question; ttl and data given.
std::string Rr(uint16_t type, uint32_t ttl, const std::string& data, const std::string& owner = "\xC0\x0C") {
    return owner + Be16s(type) + Be16s(1) + Be32s(ttl) + Be16s(data.size()) + data;
}
// SOA data: two names, then serial, refresh, retry and expire, then minimum last, which is the
// field the negative cases test.
std::string Soa(uint32_t ttl, uint32_t minimum) {
    const std::string data = Wire("ns.test") + Wire("host.test") + Be32s(1) + Be32s(2) + Be32s(3) + Be32s(4) + Be32s(minimum);
    return Rr(kTypeSOA, ttl, data, Wire("test"));
}
// An 11-byte OPT: root owner, type OPT, the UDP size in the class field, TTL 0 and no data.
std::string Opt(uint16_t size = 1232) { return std::string(1, '\0') + Be16s(kTypeOPT) + Be16s(size) + Be32s(0) + Be16s(0); }
}  // namespace

TEST(DNSWire, CacheTtlTable) {
    const std::string q = Wire("a.test") + TypeClass(1, 1);
    struct Case {
        const char* what;
        std::string msg;
        bool keep;
        uint32_t ttl;
    };
    // Flags 0x81/0x80 mark a recursive response with RA; 0x83 in the second byte is NXDOMAIN, 0x82
    // SERVFAIL, and 0x83 in the first byte sets TC. For negative answers the lower of SOA TTL and
    // minimum is expected: 3600 against 5 gives 5, 7 against 900 gives 7.
    const Case cases[] = {
        {"smallest TTL of the records", Header(1, 0x81, 0x80, 1, 2) + q + Rr(1, 300, "abcd") + Rr(1, 60, "abce"), true, 60},
        {"OPT is not a record's TTL", Header(1, 0x81, 0x80, 1, 1, 0, 1) + q + Rr(1, 300, "abcd") + Opt(), true, 300},
        {"clamped to a day", Header(1, 0x81, 0x80, 1, 1) + q + Rr(1, 900000, "abcd"), true, 86400},
        {"TTL 0 is not kept", Header(1, 0x81, 0x80, 1, 1) + q + Rr(1, 0, "abcd"), false, 0},
        {"NXDOMAIN: SOA minimum", Header(1, 0x81, 0x83, 1, 0, 1) + q + Soa(3600, 5), true, 5},
        {"NXDOMAIN: SOA TTL when smaller", Header(1, 0x81, 0x83, 1, 0, 1) + q + Soa(7, 900), true, 7},
        {"NODATA with SOA", Header(1, 0x81, 0x80, 1, 0, 1) + q + Soa(3600, 30), true, 30},
        {"NXDOMAIN without SOA", Header(1, 0x81, 0x83, 1) + q, false, 0},
        {"SERVFAIL", Header(1, 0x81, 0x82, 1) + q, false, 0},
        {"truncated", Header(1, 0x83, 0x80, 1, 1) + q + Rr(1, 300, "abcd"), false, 0},
        {"record past the end", Header(1, 0x81, 0x80, 1, 1) + q + Rr(1, 300, "abcd").substr(0, 12), false, 0},
    };
    for (const auto& c : cases) {
        uint32_t ttl = 0;
        EXPECT_EQ(CacheTtl(U(c.msg), c.msg.size(), ttl), c.keep) << c.what;
        if (c.keep) {
            EXPECT_EQ(ttl, c.ttl) << c.what;
        }
    }
}

TEST(DNSWire, ComposeReplyKeepsTheClientsIdAndSpellingAndCountsTtlsDown) {
    const std::string asked = Wire("MiXeD.TeSt") + TypeClass(1, 1);
    const std::string answer = Header(0x9999, 0x81, 0x80, 1, 1, 0, 1) + Wire("mixed.test") + TypeClass(1, 1) +
                               Rr(1, 300, "\x01\x02\x03\x04") + Opt(4096);
    std::string out;
    Edns none;
    // The arguments are the upstream answer, the client's question, the client's ID 0x4242, its
    // EDNS, a 512-byte limit and 100 to count down. Each TTL loses that amount, so 300 becomes
    // 200.
    ASSERT_TRUE(ComposeReply(U(answer), answer.size(), U(asked), asked.size(), 0x4242, none, 512, 100, out));
    EXPECT_EQ(out.substr(0, 2), "\x42\x42");
    EXPECT_EQ(out.substr(12, asked.size()), asked);
    // The upstream's OPT record is gone for a client without EDNS; TTL 300 - 100.
    EXPECT_EQ(out.size(), 12 + asked.size() + 16);
    EXPECT_EQ(out.substr(12 + asked.size() + 6, 4), Be32s(200));
    EXPECT_EQ(out.substr(10, 2), Be16s(0));
    // A client with EDNS gets an OPT record of ours; a TTL never goes below 0.
    Edns edns;
    edns.present = true;
    edns.udpSize = 4096;
    // With 1000 to count down from a 300 TTL the result stops at 0 rather than wrapping.
    ASSERT_TRUE(ComposeReply(U(answer), answer.size(), U(asked), asked.size(), 1, edns, 1232, 1000, out));
    EXPECT_EQ(out.substr(10, 2), Be16s(1));
    EXPECT_EQ(out.substr(12 + asked.size() + 6, 4), Be32s(0));
    // The OPT carries 1232, the size passed to ComposeReply, not the client's or the upstream's
    // 4096.
    EXPECT_EQ(out.substr(out.size() - 11), Opt(1232));
}

TEST(DNSWire, ComposeReplyTruncatesAtARecordBoundary) {
    const std::string q = Wire("big.test") + TypeClass(16, 1);
    std::string answer = Header(1, 0x81, 0x80, 1, 20) + q;
    // Each TXT record is 2+10 bytes of fixed fields plus 100 of data, 112 in all. The question is
    // 10+4 = 14 bytes, so (512-12-14)/112 keeps 4 records and the reply is 474 bytes.
    for (int i = 0; i < 20; ++i) answer += Rr(16, 60, std::string(1, char(99)) + std::string(99, 'x'));
    std::string out;
    Edns none;
    ASSERT_TRUE(ComposeReply(U(answer), answer.size(), U(q), q.size(), 1, none, 512, 0, out));
    EXPECT_LE(out.size(), 512u);
    EXPECT_TRUE(out[2] & 0x02);   // TC
    const unsigned kept = (static_cast<uint8_t>(out[6]) << 8) | static_cast<uint8_t>(out[7]);
    EXPECT_EQ(kept, (512 - 12 - q.size()) / 112);
    EXPECT_EQ(out.size(), 12 + q.size() + kept * 112);
    // Whole when the limit allows.
    ASSERT_TRUE(ComposeReply(U(answer), answer.size(), U(q), q.size(), 1, none, 65535, 0, out));
    // With no count-down and a question spelled as in the answer, the untruncated reply matches
    // the upstream answer byte for byte.
    EXPECT_EQ(out.size(), answer.size());
    EXPECT_FALSE(out[2] & 0x02);
}

TEST(DNSWire, UpstreamQueryKeepsQuestionFlagsAndCapsEdnsSize) {
    // Second flag byte 0x10 is CD. The OPT TTL 0x8000 is the DO bit, read as dnssecOk, and 4 bytes
    // of option data follow.
    const std::string clientQuery = Header(0x7777, 0x01, 0x10, 1, 0, 0, 1) + Wire("Www.Test") + TypeClass(65, 1) +
                                    std::string(1, '\0') + Be16s(kTypeOPT) + Be16s(4096) + Be32s(0x8000) + Be16s(4) +
                                    std::string("\x00\x0A\x00\x00", 4);   // an option, which is not passed on
    Question q;
    ASSERT_TRUE(ParseQuestion(U(clientQuery), clientQuery.size(), q));
    Edns edns;
    ASSERT_TRUE(ParseEdns(U(clientQuery), clientQuery.size(), q, edns));
    EXPECT_TRUE(edns.present);
    EXPECT_EQ(edns.udpSize, 4096);
    EXPECT_TRUE(edns.dnssecOk);
    uint8_t out[512];
    const size_t n = BuildUpstreamQuery(out, sizeof out, U(clientQuery), q, edns);
    const std::string sent(reinterpret_cast<char*>(out), n);
    // The built query has ID 0, the client's flags and question spelling, and an OPT capped from
    // 4096 down to 1232. DO is kept and the option is dropped, so the data length is 0.
    EXPECT_EQ(sent, Header(0, 0x01, 0x10, 1, 0, 0, 1) + Wire("Www.Test") + TypeClass(65, 1) + std::string(1, '\0') +
                        Be16s(kTypeOPT) + Be16s(1232) + Be32s(0x8000) + Be16s(0));
    // Without EDNS nothing is added.
    const std::string plain = Query("www.test");
    ASSERT_TRUE(ParseQuestion(U(plain), plain.size(), q));
    ASSERT_TRUE(ParseEdns(U(plain), plain.size(), q, edns));
    EXPECT_FALSE(edns.present);
    // A query without an OPT is copied as it stands: same length, no record added.
    EXPECT_EQ(BuildUpstreamQuery(out, sizeof out, U(plain), q, edns), plain.size());
}
