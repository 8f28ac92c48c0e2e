// The answer cache and the hosts table on their own.

#include "dns/DNSCache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "dns/HostsTable.h"
#include "dns/DnsTestSupport.h"

namespace {

using tvtest::Be16;

// A question section for name (dotted, one label per part) type A class IN.
std::string Question(const std::string& dotted) { return tvtest::DnsName(dotted) + Be16(1) + Be16(1); }

// An answer with one A record of the given TTL.
std::string Answer(const std::string& dotted, uint32_t ttl) {
    // Header: ID 1, standard response flags, one question, one answer; the answer's name is a
    // compression pointer to offset 12, where the question name starts, then type A, class IN, the
    // TTL as two 16-bit halves, and four bytes of data.
    return Be16(1) + Be16(0x8180) + Be16(1) + Be16(1) + Be16(0) + Be16(0) + Question(dotted) +
           std::string("\xC0\x0C\x00\x01\x00\x01", 6) + Be16(ttl >> 16) + Be16(ttl & 0xFFFF) + Be16(4) + "abcd";
}

// Builds a key from the question with both flags off, as the cache would for a plain lookup.
std::string Key(const std::string& dotted) {
    const std::string q = Question(dotted);
    return CDNSCache::Key(reinterpret_cast<const uint8_t*>(q.data()), q.size(), false, false);
}

void Store(CDNSCache& c, const std::string& dotted, uint32_t ttl, uint32_t now) {
    const std::string a = Answer(dotted, ttl);
    c.Store(Key(dotted), reinterpret_cast<const uint8_t*>(a.data()), a.size(), now);
}

}  // namespace

// The byte at size − 3 is the low byte of the question type, so setting it to 28 asks for AAAA; a
// different type, or the third argument set, must give another key.
TEST(DNSCache, KeyIgnoresCaseButNotTypeOrFlags) {
    EXPECT_EQ(Key("WwW.Example.TEST"), Key("www.example.test"));
    EXPECT_NE(Key("www.example.test"), Key("www.example.tesu"));
    const std::string q = Question("a.test");
    std::string aaaa = q;
    aaaa[aaaa.size() - 3] = 28;
    EXPECT_NE(CDNSCache::Key(reinterpret_cast<const uint8_t*>(aaaa.data()), aaaa.size(), false, false), Key("a.test"));
    EXPECT_NE(CDNSCache::Key(reinterpret_cast<const uint8_t*>(q.data()), q.size(), true, false), Key("a.test"));
}

// Times passed in are milliseconds and elapsed is whole seconds: stored at 1000 and found at 3500
// gives 2; at 11000, 10 s on with TTL 10, the entry is expired and removed.
TEST(DNSCache, EntriesExpireWithTheirTtlAndTheLeastRecentlyUsedGoFirst) {
    CDNSCache c(2);
    uint32_t elapsed = 0;
    Store(c, "a.test", 10, 1000);
    ASSERT_NE(c.Find(Key("a.test"), 3500, elapsed), nullptr);
    EXPECT_EQ(elapsed, 2u);
    EXPECT_EQ(c.Find(Key("a.test"), 11000, elapsed), nullptr);   // 10 s later: gone
    EXPECT_EQ(c.Size(), 0u);

    Store(c, "a.test", 300, 0);
    Store(c, "b.test", 300, 0);
    // Finding a entry makes it the most recently used, so storing c into the full cache of two
    // drops b.
    ASSERT_NE(c.Find(Key("a.test"), 0, elapsed), nullptr);   // a is now the most recent
    Store(c, "c.test", 300, 0);
    EXPECT_EQ(c.Size(), 2u);
    EXPECT_NE(c.Find(Key("a.test"), 0, elapsed), nullptr);
    EXPECT_EQ(c.Find(Key("b.test"), 0, elapsed), nullptr);
    EXPECT_NE(c.Find(Key("c.test"), 0, elapsed), nullptr);

    // A TTL of 0 is not kept; capacity 0 keeps nothing and empties the cache.
    Store(c, "d.test", 0, 0);
    EXPECT_EQ(c.Find(Key("d.test"), 0, elapsed), nullptr);
    c.SetCapacity(0);
    EXPECT_EQ(c.Size(), 0u);
    Store(c, "e.test", 300, 0);
    EXPECT_EQ(c.Size(), 0u);
}

// The table skips comments, lines with a bad address and addresses with no name; an IPv6 address
// still makes its name known, with no IPv4 addresses.
TEST(HostsTable, ParsesNamesAliasesAndReverseNames) {
    CHostsTable t;
    t.Parse("# comment\n192.168.1.5 nas.lan nas  # trailing\n192.168.1.5 other.lan\n10.0.0.1 Router.LAN\n"
            "::1 localhost6\nnot-an-address name\n\n10.0.0.2\n");
    auto addr = [](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    };
    ASSERT_NE(t.Addresses("NAS"), nullptr);
    EXPECT_EQ(*t.Addresses("nas."), std::vector<uint32_t>{addr("192.168.1.5")});
    EXPECT_EQ(*t.Addresses("router.lan"), std::vector<uint32_t>{addr("10.0.0.1")});
    ASSERT_NE(t.Addresses("localhost6"), nullptr);
    EXPECT_TRUE(t.Addresses("localhost6")->empty());   // known, without an IPv4 address
    EXPECT_EQ(t.Addresses("name"), nullptr);
    // An address listed on two lines maps back to the first name given for it.
    EXPECT_EQ(t.NameOf(addr("192.168.1.5")), "nas.lan");   // the first name given
    EXPECT_EQ(t.NameOf(addr("10.0.0.2")), "");

    struct Case {
        const char* name;
        bool ok;
        const char* address;
    };
    // A reverse name must be exactly four decimal octets from 0 to 255 under in-addr.arpa, in any
    // case and with or without a final dot.
    const Case cases[] = {
        {"5.1.168.192.in-addr.arpa", true, "192.168.1.5"}, {"5.1.168.192.IN-ADDR.ARPA.", true, "192.168.1.5"},
        {"1.168.192.in-addr.arpa", false, ""},             {"256.1.168.192.in-addr.arpa", false, ""},
        {"x.1.168.192.in-addr.arpa", false, ""},           {"5.1.168.192.ip6.arpa", false, ""},
        {"in-addr.arpa", false, ""},                       {"1.2.3.4.5.in-addr.arpa", false, ""},
    };
    for (const auto& c : cases) {
        uint32_t a = 0;
        EXPECT_EQ(ParseReverseName(c.name, a), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(a, addr(c.address)) << c.name;
        }
    }
}
