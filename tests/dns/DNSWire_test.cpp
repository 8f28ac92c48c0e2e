#include "dns/DNSWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace dnswire;

namespace {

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

std::string Wire(const std::string& dotted) {
    uint8_t buf[300];
    size_t n = 0;
    if (!DottedToWire(dotted, buf, sizeof buf, n)) return "";
    return std::string(reinterpret_cast<char*>(buf), n);
}

std::string TypeClass(uint16_t type, uint16_t klass) {
    return std::string{static_cast<char>(type >> 8), static_cast<char>(type), static_cast<char>(klass >> 8),
                       static_cast<char>(klass)};
}

std::string Query(const std::string& dotted, uint16_t type = kTypeA, uint16_t klass = kClassIN) {
    return Header() + Wire(dotted) + TypeClass(type, klass);
}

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
    const std::string label63(63, 'a');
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
    const size_t n = ErrorReply(m, q, kNotImp);
    EXPECT_EQ(n, 12 + 8 + 4u);
    EXPECT_EQ(Read16(m), 0xBEEF);
    EXPECT_EQ(m[2], 0x80 | 0x04 | 0x01);   // QR, AA, RD kept, TC cleared
    EXPECT_EQ(m[3], 0x80 | 0x40 | 4);      // RA, Z kept, RCODE 4
    EXPECT_EQ(QdCount(m), 1);
    EXPECT_EQ(AnCount(m), 0);
    EXPECT_EQ(Read16(m + 8), 0);
    EXPECT_EQ(Read16(m + 10), 0);

    const size_t h = HeaderOnlyReply(m, kFormErr);
    EXPECT_EQ(h, 12u);
    EXPECT_EQ(QdCount(m), 0);
    EXPECT_EQ(RcodeOf(m), kFormErr);
}

TEST(DNSWire, BuildAnswerWritesARecordOrCnameThenA) {
    const uint8_t addr[4] = {192, 0, 2, 10};
    {
        std::string msg = Query("ok.test") + std::string(11, 'X');   // trailing OPT-like bytes
        Question q;
        ASSERT_TRUE(ParseQuestion(U(msg), msg.size(), q));
        uint8_t buf[kMaxMessage] = {};
        std::memcpy(buf, msg.data(), msg.size());
        // The canonical name differs only in case: no CNAME.
        const std::string canon = Wire("OK.Test");
        const size_t n = BuildAnswer(buf, sizeof buf, q, U(canon), canon.size(), addr);
        const std::string expect = Header(0x1234, 0x85, 0x80, 1, 1) + Wire("ok.test") + TypeClass(1, 1) +
                                   Wire("ok.test") + TypeClass(1, 1) + std::string(4, '\0') +
                                   std::string("\x00\x04\xC0\x00\x02\x0A", 6);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), expect);
    }
    {
        std::string msg = Query("alias.test");
        Question q;
        ASSERT_TRUE(ParseQuestion(U(msg), msg.size(), q));
        uint8_t buf[kMaxMessage] = {};
        std::memcpy(buf, msg.data(), msg.size());
        const std::string canon = Wire("ok.test");
        const size_t n = BuildAnswer(buf, sizeof buf, q, U(canon), canon.size(), addr);
        const std::string expect = Header(0x1234, 0x85, 0x80, 1, 2) + Wire("alias.test") + TypeClass(1, 1) +
                                   Wire("alias.test") + TypeClass(5, 1) + std::string(4, '\0') +
                                   std::string("\x00\x09", 2) + canon + Wire("ok.test") + TypeClass(1, 1) +
                                   std::string(4, '\0') + std::string("\x00\x04\xC0\x00\x02\x0A", 6);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), expect);
    }
    {
        // A long question with a long canonical name would pass 512 bytes: nothing is built.
        const std::string longName = std::string(60, 'a') + "." + std::string(60, 'b') + ".test";
        std::string msg = Query(longName);
        Question q;
        ASSERT_TRUE(ParseQuestion(U(msg), msg.size(), q));
        uint8_t buf[kMaxMessage] = {};
        std::memcpy(buf, msg.data(), msg.size());
        const std::string canon =
            Wire(std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e') + ".test");
        EXPECT_EQ(BuildAnswer(buf, sizeof buf, q, U(canon), canon.size(), addr), 0u);
    }
}

TEST(DNSWire, ParseUpstreamReplyTable) {
    const std::string qname = Wire("alias.test");
    const std::string question = qname + TypeClass(1, 1);
    const std::string a = TypeClass(1, 1) + std::string(4, '\0') + std::string("\x00\x04\xC0\x00\x02\x0A", 6);
    const std::string cname = TypeClass(5, 1) + std::string(4, '\0');
    const std::string ptrQ("\xC0\x0C", 2);   // the question's name
    auto rd = [](const std::string& data) {
        return std::string{static_cast<char>(data.size() >> 8), static_cast<char>(data.size())} + data;
    };
    struct Case {
        const char* what;
        std::string reply;
        bool ok;
        int rcode;
        bool hasAddress;
        std::string canonical;
    };
    const Case cases[] = {
        {"A for the name itself", Header(1, 0x81, 0x80, 1, 1) + question + ptrQ + a, true, 0, true, qname},
        {"CNAME then A, compressed",
         Header(1, 0x81, 0x80, 1, 2) + question + ptrQ + cname + rd(std::string("\x02ok\xC0\x12", 5)) +
             std::string("\x02ok\xC0\x12", 5) + a,
         true, 0, true, Wire("ok.test")},
        {"A before CNAME",
         Header(1, 0x81, 0x80, 1, 2) + question + Wire("ok.test") + a + ptrQ + cname + rd(Wire("ok.test")), true, 0,
         true, Wire("ok.test")},
        {"A of another name only", Header(1, 0x81, 0x80, 1, 1) + question + Wire("other.test") + a, true, 0, false,
         qname},
        {"no data", Header(1, 0x81, 0x80, 1, 0) + question, true, 0, false, qname},
        {"name error", Header(1, 0x81, 0x83, 1, 0) + question, true, 3, false, qname},
        {"pointer loop", Header(1, 0x81, 0x80, 1, 1) + question + std::string("\xC0\x1C", 2) + a, false, 0, false, ""},
        {"record past the end", Header(1, 0x81, 0x80, 1, 1) + question + ptrQ + a.substr(0, 12), false, 0, false, ""},
        {"short", Header().substr(0, 8), false, 0, false, ""},
    };
    for (const auto& c : cases) {
        UpstreamAnswer out;
        const bool ok = ParseUpstreamReply(U(c.reply), c.reply.size(), U(qname), qname.size(), out);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!ok || !c.ok) continue;
        EXPECT_EQ(out.rcode, c.rcode) << c.what;
        EXPECT_EQ(out.hasAddress, c.hasAddress) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.canonical), out.canonicalLength), c.canonical) << c.what;
        if (c.hasAddress) {
            EXPECT_EQ(out.address[3], 10) << c.what;
        }
    }
}

TEST(DNSWire, BuildQueryAsksForTypeAWithRecursion) {
    const std::string name = Wire("ok.test");
    uint8_t buf[64];
    const size_t n = BuildQuery(buf, sizeof buf, U(name), name.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), Header(0, 0x01, 0, 1) + name + TypeClass(1, 1));
    EXPECT_EQ(BuildQuery(buf, 12, U(name), name.size()), 0u);
}
