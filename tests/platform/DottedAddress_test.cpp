// Dotted-decimal addresses: the hand-written formatter against the library's parser.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/AsyncSocket.h"

TEST(DottedAddress, FormatsEveryByteWidthAndParsesBack) {
    for (const char* text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "10.9.99.100", "192.168.100.9",
                             "1.20.3.40", "100.10.1.0"}) {
        uint32_t a = 0;
        ASSERT_TRUE(ParseDottedAddress(text, a)) << text;
        EXPECT_EQ(FormatDottedAddress(a), text);
    }
}
