// The virtual-microphone installer against private audio servers, PulseAudio and PipeWire: one
// real input, removal that takes only its own, the device kept across restarts, and failures
// that leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/pulse_audio_host.h"
#include "platform/linux/pulse_virtual_mic.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using test::AudioServerKind;
using test::PulseServer;

// The names in the second column of `pactl list short <what>`.
std::vector<std::string> names(const PulseServer& pulse, const std::string& what) {
    std::vector<std::string> out;
    std::istringstream lines(pulse.pactl("list short " + what));
    std::string line;
    while (std::getline(lines, line)) {
        std::string index, name;
        std::istringstream(line) >> index >> name;
        out.push_back(name);
    }
    return out;
}

long count(const std::vector<std::string>& list, const std::string& name) {
    return std::count(list.begin(), list.end(), name);
}

// How many devices named "ferrowave Mic" a program sees, as inputs and as outputs.
struct Seen {
    int inputs = 0;
    int outputs = 0;
    bool operator==(const Seen&) const = default;
};

Seen seen_by_programs() {
    Seen seen;
    auto devices = make_pulse_audio_host()->devices();
    if (!devices) return Seen{-1, -1};
    for (const AudioDevice& d : *devices) {
        if (d.name != "ferrowave Mic") continue;
        seen.inputs += d.can_input;
        seen.outputs += d.can_output;
    }
    return seen;
}

bool exists(const Result<std::filesystem::path>& path) {
    return path && std::filesystem::exists(*path);
}

class VirtualMicInstall : public ::testing::TestWithParam<AudioServerKind> {
protected:
    bool pipewire() const { return GetParam() == AudioServerKind::PipeWire; }
    // Exactly one sink and one input of ours, as the server lists them.
    bool one_device() const {
        return count(names(pulse, "sinks"), "ferrowave_mic") == 1 &&
               count(names(pulse, "sources"), "ferrowave_mic_in") == 1;
    }
    bool no_device() const {
        return count(names(pulse, "sinks"), "ferrowave_mic") == 0 &&
               count(names(pulse, "sources"), "ferrowave_mic_in") == 0;
    }

    PulseServer pulse{GetParam()};
};

TEST_P(VirtualMicInstall, InstallTwiceGivesOneRealInputAndRemoveTakesOnlyItsOwn) {
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.load_null_sink("other", "Other Sink"), 0);
    ASSERT_GE(pulse.load_null_sink("voice", "Voice Feed"), 0);
    pulse.pactl("load-module module-remap-source master=voice.monitor source_name=usermic");
    pulse.pactl("set-default-source usermic");
    const auto other_drop_in =
        pulse.config_home() / "pipewire" / "pipewire-pulse.conf.d" / "50-other.conf";
    std::filesystem::create_directories(other_drop_in.parent_path());
    test::write_file(other_drop_in, "# someone else's\n");

    auto installer = make_pulse_virtual_mic();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto installed = installer->install();
        ASSERT_TRUE(installed) << installed.error().text;
        // Listed by the time install answers: one input that is not a monitor, and its sink.
        EXPECT_EQ(seen_by_programs(), (Seen{1, 1}));
        EXPECT_TRUE(one_device());
    }
    // Another run of the program finds it installed.
    ASSERT_TRUE(make_pulse_virtual_mic()->install());
    EXPECT_TRUE(one_device());
    EXPECT_TRUE(exists(virtual_mic_state_file()));
    EXPECT_EQ(exists(virtual_mic_drop_in()), pipewire());
    EXPECT_EQ(pulse.pactl("get-default-source"), "usermic\n");

    auto removed = installer->uninstall();
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(seen_by_programs(), (Seen{0, 0}));
    EXPECT_TRUE(no_device());
    EXPECT_EQ(count(names(pulse, "sinks"), "other"), 1);
    EXPECT_EQ(count(names(pulse, "sources"), "usermic"), 1);
    EXPECT_EQ(pulse.pactl("get-default-source"), "usermic\n");
    EXPECT_EQ(test::read_file(other_drop_in), "# someone else's\n");
    EXPECT_FALSE(exists(virtual_mic_state_file()));
    EXPECT_FALSE(exists(virtual_mic_drop_in()));

    // Nothing installed: removing again succeeds and touches nothing.
    EXPECT_TRUE(installer->uninstall());
    EXPECT_EQ(count(names(pulse, "sinks"), "other"), 1);
}

TEST_P(VirtualMicInstall, DeviceComesBackAfterARestartAndANewLogin) {
    ASSERT_TRUE(pulse.running());
    std::atomic<int> appeared{0};
    {
        auto installer = make_pulse_virtual_mic();
        ASSERT_TRUE(installer->install());
        installer->keep_installed([&] { ++appeared; });

        pulse.stop();
        ASSERT_TRUE(pulse.start());
        ASSERT_TRUE(test::eventually([&] { return appeared.load() > 0; }, test::patience));
        EXPECT_TRUE(test::eventually([&] { return one_device(); }, test::patience));
        EXPECT_EQ(seen_by_programs(), (Seen{1, 1}));
    }

    // A new login: the server starts before any program does.
    pulse.stop();
    ASSERT_TRUE(pulse.start());
    if (pipewire()) {
        // The server's own drop-in brings it back.
        EXPECT_TRUE(test::eventually([&] { return one_device(); }, test::patience))
            << pulse.pactl("list short modules");
    } else {
        EXPECT_TRUE(no_device());
    }
    // The program, once started, keeps it, and removing it keeps it away.
    auto installer = make_pulse_virtual_mic();
    installer->keep_installed([] {});
    EXPECT_TRUE(test::eventually([&] { return one_device(); }, test::patience))
        << pulse.pactl("list short modules");
    ASSERT_TRUE(installer->uninstall());
    installer.reset();
    // The server has run its start-up commands, drop-ins included, when it answers.
    pulse.stop();
    ASSERT_TRUE(pulse.start());
    EXPECT_TRUE(no_device());
}

INSTANTIATE_TEST_SUITE_P(, VirtualMicInstall, ::testing::ValuesIn(test::every_audio_server),
                         [](const auto& info) { return test::audio_server_name(info.param); });

TEST(VirtualMicInstallFailure, NoAudioServerFailsWithItsReasonAndLeavesNothing) {
    test::TempDir dir;
    test::EnvGuard server("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
    test::EnvGuard config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    auto installer = make_pulse_virtual_mic();
    auto installed = installer->install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "servidor de áudio indisponível: Connection refused");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config"));
    EXPECT_TRUE(installer->uninstall());
}

TEST(VirtualMicInstallFailure, RefusedModuleAnswersItsReasonAndLeavesNothing) {
    PulseServer pulse(AudioServerKind::PulseAudio, {"--disallow-module-loading=yes"});
    ASSERT_TRUE(pulse.running());
    auto installer = make_pulse_virtual_mic();
    auto installed = installer->install();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().text.starts_with("servidor de áudio recusou module-null-sink: "))
        << installed.error().text;
    EXPECT_NE(installed.error().text, "servidor de áudio recusou module-null-sink: ");
    EXPECT_EQ(count(names(pulse, "sinks"), "ferrowave_mic"), 0);
    EXPECT_FALSE(exists(virtual_mic_state_file()));
}

}  // namespace
}  // namespace fw
