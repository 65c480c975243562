/*
 * Starts the private test services and checks that they answer. Each audio server kind runs as a
 * PulseServer and is queried through pactl. After a stop and a start it must come back with
 * "headphones" as the default sink again, and without the null sink loaded earlier. An XvfbServer
 * must accept an xdpyinfo connection.
 */
#include "support/services.h"

#include <gtest/gtest.h>

namespace fw::test {
namespace {

class AudioServerTest : public ::testing::TestWithParam<AudioServerKind> {};

TEST_P(AudioServerTest, PrivateServerAnswersAndComesBackAfterARestart) {
    PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    EXPECT_EQ(pulse.pactl("get-default-sink"), "headphones\n");
    int module = pulse.load_null_sink("extra", "Extra Sink");
    EXPECT_GE(module, 0);
    EXPECT_NE(pulse.pactl("list sinks").find("Extra Sink"), std::string::npos);

    pulse.stop();
    int status = 0;
    // While the server is stopped, pactl has to report failure through a nonzero status.
    pulse.pactl("info", &status);
    EXPECT_NE(status, 0);
    ASSERT_TRUE(pulse.start());
    EXPECT_EQ(pulse.pactl("get-default-sink"), "headphones\n");
    EXPECT_EQ(pulse.pactl("list sinks").find("Extra Sink"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, AudioServerTest, ::testing::ValuesIn(every_audio_server),
                         [](const auto& info) { return audio_server_name(info.param); });

TEST(TestServices, PrivateXvfbAnswers) {
    XvfbServer x;
    ASSERT_TRUE(x.running());
    int status = -1;
    run_command("xdpyinfo >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace fw::test
