// The event log: the line form, what is stripped from values before they are logged, and the
// bound under a flood.

#include <gtest/gtest.h>

#include "platform/Log.h"
#include "platform/LogTestSupport.h"

using namespace tvtest;

TEST(LogLine, ValuesAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        std::string value, written;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        // A line end in a value cannot start a line of its own.
        {"x\ny event=forged", "\"x\\x0ay event=forged\""},
        {"tab\there", "\"tab\\x09here\""},
        {"k=v", "k=v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tvlog::Quote(c.value), c.written) << c.value;
        // Every value reads back as it was.
        const std::string line = tvlog::Line("test").Add("v", c.value).Add("after", 1).Text();
        bool ok = false;
        auto pairs = ParseLogLine(line, &ok);
        EXPECT_TRUE(ok) << line;
        EXPECT_EQ(pairs["v"], c.value) << line;
        EXPECT_EQ(pairs["after"], "1") << line;
        EXPECT_EQ(pairs["event"], "test");
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    EXPECT_EQ(ParseLogLine(tvlog::Line("t").AddSeconds("d", 61234).Text())["d"], "61.234");
}

TEST(LogLine, SecretsAreStrippedFromUrlsAndHosts) {
    struct Case {
        std::string given, url;
    } urls[] = {
        {"http://bob:secret@example.com/a/b?token=abc#frag", "http://example.com/a/b"},
        {"ftp://anonymous@ftp.example.org/pub/", "ftp://ftp.example.org/pub/"},
        {"http://example.com/mail@home/x", "http://example.com/mail@home/x"},
        {"http://example.com:8080/?q=1", "http://example.com:8080/"},
        {"user:pw@host.example/path", "host.example/path"},
        {"http://[::1]/", "http://[::1]/"},
    };
    for (const auto& c : urls) EXPECT_EQ(tvlog::Url(c.given), c.url) << c.given;
    EXPECT_EQ(tvlog::Host("user:password@ftp.example"), "ftp.example");
    EXPECT_EQ(tvlog::Host("anonymous@me@ftp.example"), "ftp.example");
    EXPECT_EQ(tvlog::Host("ftp.example"), "ftp.example");
}

TEST(LogLine, SystemReasonsForSocketErrors) {
    EXPECT_EQ(tvlog::SystemReason(10048), "Address already in use");
    EXPECT_EQ(tvlog::SystemReason(10013), "Permission denied");
    EXPECT_EQ(tvlog::SystemReason(10049), "Cannot assign requested address");
    EXPECT_EQ(tvlog::SystemReason(10024), "Too many open files");
}

TEST(LogWriter, AFloodIsBoundedAndEveryLineIsAccountedFor) {
    LogCapture log;
    const uint64_t droppedBefore = tvlog::DroppedTotal();
    constexpr int kLines = 5000;
    int accepted = 0;
    for (int i = 0; i < kLines; ++i)
        if (tvlog::Write(tvlog::Kind::Refusal, tvlog::Line("refused").Add("n", i))) ++accepted;
    // Lines about the gateway itself pass even now.
    EXPECT_TRUE(tvlog::Write(tvlog::Kind::Event, tvlog::Line("port-failed").Add("port", 80)));
    // What was turned away is reported within a second or two, with nothing else to write
    // (in one report or a few, a second apart).
    auto reportedSoFar = [&] {
        uint64_t n = 0;
        for (auto& l : log.Find("log-dropped")) n += std::stoull(l["lines"]);
        return n;
    };
    ASSERT_TRUE(RunningApp::WaitFor([&] { return reportedSoFar() >= static_cast<uint64_t>(kLines - accepted); }, 4000));
    const auto refused = log.Find("refused");
    EXPECT_EQ(static_cast<int>(refused.size()), accepted);
    // The burst, and what the rate refills while the loop runs.
    EXPECT_GE(accepted, static_cast<int>(tvlog::kBurst));
    EXPECT_LE(accepted, static_cast<int>(tvlog::kBurst) + 50);
    uint64_t reported = 0;
    for (auto& l : log.Find("log-dropped")) {
        reported += std::stoull(l["lines"]);
        EXPECT_EQ(l["text"], l["lines"] + " lines not logged");
    }
    EXPECT_EQ(reported, static_cast<uint64_t>(kLines - accepted));
    EXPECT_EQ(tvlog::DroppedTotal() - droppedBefore, static_cast<uint64_t>(kLines - accepted));
    EXPECT_EQ(log.Find("port-failed", {{"port", "80"}}).size(), 1u);
    // The recent lines hold what was written, the report included.
    const auto recent = tvlog::Recent();
    ASSERT_FALSE(recent.empty());
    EXPECT_LE(recent.size(), tvlog::kRecent);
    EXPECT_NE(recent.back().find("event=log-dropped"), std::string::npos);
}

TEST(LogWriter, SessionLinesCanBeTurnedOff) {
    LogCapture log;
    tvlog::SetSessionLines(false);
    EXPECT_FALSE(tvlog::Write(tvlog::Kind::Session, tvlog::Line("session").Add("id", "off")));
    EXPECT_TRUE(tvlog::Write(tvlog::Kind::Refusal, tvlog::Line("refused").Add("id", "still")));
    tvlog::SetSessionLines(true);
    EXPECT_TRUE(tvlog::Write(tvlog::Kind::Session, tvlog::Line("session").Add("id", "on")));
    EXPECT_TRUE(log.Find("session", {{"id", "off"}}).empty());
    EXPECT_EQ(log.Find("session", {{"id", "on"}}).size(), 1u);
    EXPECT_EQ(log.Find("refused", {{"id", "still"}}).size(), 1u);
}
