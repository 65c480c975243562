#include "support/services.h"

#include <gtest/gtest.h>

namespace fw::test {
namespace {

TEST(TestServices, PrivatePulseServerAnswers) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    EXPECT_NE(pulse.pactl("list short sinks").find("headphones"), std::string::npos);
    int module = pulse.load_null_sink("extra", "Extra Sink");
    EXPECT_GE(module, 0);
    EXPECT_NE(pulse.pactl("list sinks").find("Extra Sink"), std::string::npos);
}

TEST(TestServices, PrivateXvfbAnswers) {
    XvfbServer x;
    ASSERT_TRUE(x.running());
    int status = -1;
    run_command("xdpyinfo >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace fw::test
