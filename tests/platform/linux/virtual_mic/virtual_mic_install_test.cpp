// The virtual-microphone installer against private audio servers, PulseAudio and PipeWire: one
// real input, removal that takes only its own, the device kept across restarts, the user's
// devices of the same names left alone, several programs at once, removals that cannot finish,
// killed installs, defaults that stay the user's, and failures that leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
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

// The modules an earlier version loaded, without a token, as pactl's shell words.
const std::string EARLIER_PROPERTIES = "\\'device.description=\\\"ferrowave Mic\\\"\\'";
const std::string EARLIER_SINK =
    "module-null-sink sink_name=ferrowave_mic norewinds=1 sink_properties=" + EARLIER_PROPERTIES;
const std::string EARLIER_SOURCE =
    "module-remap-source source_name=ferrowave_mic_in master=ferrowave_mic.monitor "
    "source_properties=" +
    EARLIER_PROPERTIES;

bool exists(const Result<fs::path>& path) { return path && fs::exists(*path); }

VirtualMicPaths paths() { return virtual_mic_paths().value(); }

// The files the installer left in its folder and in the drop-in's, apart from the lock.
std::vector<std::string> files_left() {
    std::vector<std::string> out;
    const VirtualMicPaths p = paths();
    for (const fs::path& folder : {p.folder, p.drop_in.parent_path()}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path() != p.lock) out.push_back(entry.path().filename().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The installer in a process of its own; its answer ("ok" or the error text) in a file.
class ToolRun {
public:
    ToolRun(const fs::path& dir, const std::string& action, std::vector<std::string> prefix = {})
        : m_answer(dir / ("answer-" + std::to_string(++s_runs))),
          m_child(with_prefix(std::move(prefix), action), fs::path(m_answer).concat(".log")) {}

    // The exit status, -1 when a signal ended it.
    std::optional<int> wait() { return m_child.wait_exit(3 * test::patience); }
    std::string answer() const { return test::read_file(m_answer); }
    std::string log() const { return test::read_file(fs::path(m_answer).concat(".log")); }

private:
    std::vector<std::string> with_prefix(std::vector<std::string> argv,
                                         const std::string& action) const {
        argv.insert(argv.end(), {FW_VIRTUAL_MIC_TOOL, action, m_answer.string()});
        return argv;
    }

    static inline std::atomic<int> s_runs{0};
    fs::path m_answer;
    test::ChildProcess m_child;
};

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
    // Modules whose arguments carry an owner's token: the installer's.
    long owned_modules() const {
        std::istringstream lines(pulse.pactl("list short modules"));
        long n = 0;
        for (std::string line; std::getline(lines, line);) {
            n += line.find("ferrowave.owner=") != std::string::npos;
        }
        return n;
    }
    // What an install leaves in the configuration folders.
    std::vector<std::string> installed_files() const {
        if (pipewire()) return {"ferrowave-mic.conf", "virtual-mic"};
        return {"virtual-mic"};
    }
    // A removal by another run of the program, which leaves no device and no file.
    void remove_leaving_nothing() const {
        auto removed = make_pulse_virtual_mic()->uninstall();
        ASSERT_TRUE(removed) << removed.error().text;
        EXPECT_TRUE(no_device());
        EXPECT_EQ(owned_modules(), 0);
        EXPECT_EQ(files_left(), std::vector<std::string>{});
    }
    int load(const std::string& module_and_arguments) const {
        try {
            return std::stoi(pulse.pactl("load-module " + module_and_arguments));
        } catch (...) {
            return -1;
        }
    }
    std::string default_of(const std::string& what) const {
        std::string name = pulse.pactl("get-default-" + what);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    PulseServer pulse{GetParam()};
    // Paths in the installer's texts are shown from the home folder.
    test::EnvGuard home{"HOME", pulse.dir().string()};
};

TEST_P(VirtualMicInstall, InstallTwiceGivesOneRealInputAndRemoveTakesOnlyItsOwn) {
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.load_null_sink("other", "Other Sink"), 0);
    ASSERT_GE(pulse.load_null_sink("voice", "Voice Feed"), 0);
    pulse.pactl("load-module module-remap-source master=voice.monitor source_name=usermic");
    pulse.pactl("set-default-source usermic");
    const auto other_drop_in =
        pulse.config_home() / "pipewire" / "pipewire-pulse.conf.d" / "50-other.conf";
    fs::create_directories(other_drop_in.parent_path());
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
    EXPECT_EQ(owned_modules(), 2);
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
    EXPECT_EQ(files_left(), std::vector<std::string>{"50-other.conf"});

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
    EXPECT_EQ(owned_modules(), 2);
    ASSERT_TRUE(installer->uninstall());
    installer.reset();
    // The server has run its start-up commands, drop-ins included, when it answers.
    pulse.stop();
    ASSERT_TRUE(pulse.start());
    EXPECT_TRUE(no_device());
}

// Only PipeWire's server reads drop-ins.
class VirtualMicDropIn : public VirtualMicInstall {};

TEST_P(VirtualMicDropIn, TheUsersOwnDropInStillRunsBesideOurs) {
    ASSERT_TRUE(pulse.running());
    // Sorted after ours: PipeWire 0.3 runs it only if ours lets the server go on.
    const fs::path mine = paths().drop_in.parent_path() / "zz-mine.conf";
    fs::create_directories(mine.parent_path());
    test::write_file(mine,
                     "pulse.cmd = [ { cmd = \"load-module\" "
                     "args = \"module-null-sink sink_name=mine\" } ]\n");
    ASSERT_TRUE(make_pulse_virtual_mic()->install());

    pulse.stop();
    ASSERT_TRUE(pulse.start());
    EXPECT_TRUE(test::eventually([&] { return one_device(); }, test::patience));
    EXPECT_EQ(count(names(pulse, "sinks"), "mine"), 1) << pulse.pactl("list short modules");
    ASSERT_TRUE(make_pulse_virtual_mic()->uninstall());
}

TEST_P(VirtualMicInstall, TheUsersOwnDevicesOfOurNamesAreNeverTaken) {
    ASSERT_TRUE(pulse.running());
    struct Case {
        const char* label;
        std::string module;
        std::string name;
        const char* kind;  // "sinks" or "sources"
    };
    const Case cases[] = {
        {"a sink whose arguments start as ours",
         "module-null-sink sink_name=ferrowave_mic sink_properties=device.description=Mine",
         "ferrowave_mic", "sinks"},
        {"a sink with its arguments in another order",
         "module-null-sink sink_properties=device.description=Mine sink_name=ferrowave_mic",
         "ferrowave_mic", "sinks"},
        {"a sink with an earlier version's arguments, without its record", EARLIER_SINK,
         "ferrowave_mic", "sinks"},
        {"an input", "module-remap-source source_name=ferrowave_mic_in master=headphones.monitor",
         "ferrowave_mic_in", "sources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int mine = load(c.module);
        ASSERT_GE(mine, 0);
        auto installed = make_pulse_virtual_mic()->install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().text,
                  "já existe um dispositivo chamado " + c.name + " que não é do ferrowave");
        // Nothing loaded, nothing recorded.
        EXPECT_EQ(owned_modules(), 0);
        EXPECT_EQ(count(names(pulse, "sinks"), "ferrowave_mic.2"), 0);
        EXPECT_EQ(files_left(), std::vector<std::string>{});

        auto removed = make_pulse_virtual_mic()->uninstall();
        EXPECT_TRUE(removed) << removed.error().text;
        EXPECT_EQ(count(names(pulse, c.kind), c.name), 1);
        pulse.unload_module(mine);
    }
}

TEST_P(VirtualMicInstall, AnEarlierVersionsInstallIsTakenOverByInstallAndByRemoval) {
    ASSERT_TRUE(pulse.running());
    for (const bool reinstall : {true, false}) {
        SCOPED_TRACE(reinstall ? "install" : "removal");
        // What an earlier version loaded and recorded: no token anywhere.
        ASSERT_GE(load(EARLIER_SINK), 0);
        ASSERT_GE(load(EARLIER_SOURCE), 0);
        fs::create_directories(paths().folder);
        test::write_file(paths().record, "instalado\n");
        if (reinstall) {
            auto installed = make_pulse_virtual_mic()->install();
            ASSERT_TRUE(installed) << installed.error().text;
            EXPECT_TRUE(one_device()) << pulse.pactl("list short modules");
            EXPECT_EQ(owned_modules(), 2);
        }
        remove_leaving_nothing();
    }
}

TEST_P(VirtualMicInstall, FourProgramsInstallingAtOnceLeaveOneDeviceAndOneRemovalTakesIt) {
    ASSERT_TRUE(pulse.running());
    std::vector<std::unique_ptr<ToolRun>> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(std::make_unique<ToolRun>(pulse.dir(), "install"));
    for (auto& run : runs) {
        ASSERT_TRUE(run->wait()) << run->log();
        EXPECT_EQ(run->answer(), "ok") << run->log();
    }
    EXPECT_TRUE(one_device()) << pulse.pactl("list short modules");
    EXPECT_EQ(owned_modules(), 2);
    EXPECT_EQ(files_left(), installed_files());
    remove_leaving_nothing();
}

TEST_P(VirtualMicInstall, RemovalThatCannotDeleteTheRecordUnloadsNothing) {
    ASSERT_TRUE(pulse.running());
    const VirtualMicPaths p = paths();
    // The removal may run as another user, who writes its answer here.
    test::TempDir answers;
    fs::permissions(answers.path(), fs::perms::all);
    std::string record;
    struct Case {
        const char* label;
        std::function<std::vector<std::string>()> break_it;  // returns the tool's prefix
        std::function<void()> mend;
        std::string text;
    };
    const Case cases[] = {
        {"a read-only configuration folder",
         [&] {
             fs::permissions(p.folder, fs::perms::owner_write, fs::perm_options::remove);
             if (::geteuid() != 0) return std::vector<std::string>{};
             // Root writes anywhere: the removal runs as a user without rights here.
             fs::permissions(pulse.dir(), fs::perms::others_exec, fs::perm_options::add);
             return std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
         },
         [&] { fs::permissions(p.folder, fs::perms::owner_write, fs::perm_options::add); },
         "não consegui apagar ~/config/com.ferrowave.desktop/virtual-mic"},
        {"the record replaced by a folder",
         [&] {
             fs::remove(p.record);
             fs::create_directories(p.record / "inside");
             return std::vector<std::string>{};
         },
         [&] {
             fs::remove_all(p.record);
             test::write_file(p.record, record);
         },
         "não consegui ler ~/config/com.ferrowave.desktop/virtual-mic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(make_pulse_virtual_mic()->install());
        record = test::read_file(p.record);
        const std::vector<std::string> before = files_left();

        ToolRun removal(answers.path(), "uninstall", c.break_it());
        EXPECT_EQ(removal.wait(), 1) << removal.log();
        EXPECT_EQ(removal.answer(), c.text) << removal.log();
        EXPECT_TRUE(one_device());
        EXPECT_EQ(owned_modules(), 2);
        EXPECT_EQ(files_left(), before);

        c.mend();
        remove_leaving_nothing();
    }
}

TEST_P(VirtualMicInstall, RemovalFromAStalledServerFailsAndTheNextOneFinishes) {
    ASSERT_TRUE(pulse.running());
    auto installer = make_pulse_virtual_mic();
    ASSERT_TRUE(installer->install());
    {
        test::StoppedServer stopped(pulse.pid());
        auto removed = installer->uninstall();
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().text, "o servidor de áudio não respondeu a tempo");
        // Nothing brings the device back, and the next removal knows what to unload.
        EXPECT_FALSE(exists(virtual_mic_state_file()));
        EXPECT_FALSE(exists(virtual_mic_drop_in()));
        EXPECT_TRUE(fs::exists(paths().pending));
    }
    EXPECT_TRUE(one_device());
    remove_leaving_nothing();
}

TEST_P(VirtualMicInstall, AKilledInstallLeavesNoTemporaryFileAfterTheNextInstall) {
    ASSERT_TRUE(pulse.running());
    struct Case {
        const char* label;
        int size_limit;     // bytes: the process is killed as it writes past them
        fs::path leftover;  // the file it was writing
        bool pipewire_only;
    };
    const VirtualMicPaths p = paths();
    const Case cases[] = {
        {"while writing the record", 8, fs::path(p.record).concat(".tmp"), false},
        {"while writing the drop-in", 128, fs::path(p.drop_in).concat(".tmp"), true},
    };
    // Without shared memory, whose size the limit would also cut, libpulse writes no file.
    const fs::path client_config = pulse.dir() / "client.conf";
    test::write_file(client_config, "enable-shm = no\nenable-memfd = no\n");
    for (const Case& c : cases) {
        if (c.pipewire_only && !pipewire()) continue;
        SCOPED_TRACE(c.label);
        ToolRun killed(pulse.dir(), "install",
                       {"env", "PULSE_CLIENTCONFIG=" + client_config.string(), "prlimit",
                        "--fsize=" + std::to_string(c.size_limit), "--core=0", "--"});
        ASSERT_EQ(killed.wait(), -1) << killed.log();
        ASSERT_TRUE(fs::exists(c.leftover)) << killed.log();

        auto installed = make_pulse_virtual_mic()->install();
        ASSERT_TRUE(installed) << installed.error().text;
        EXPECT_TRUE(one_device());
        EXPECT_EQ(files_left(), installed_files());
        remove_leaving_nothing();
    }
}

TEST_P(VirtualMicInstall, DefaultsStayTheUsersWhenTheirDevicesGoAndAfterARestart) {
    ASSERT_TRUE(pulse.running());
    auto installer = make_pulse_virtual_mic();
    ASSERT_TRUE(installer->install());
    installer->keep_installed([] {});
    // Devices the user plugs in after the install, and a headset chosen as the defaults.
    auto plug_in_usb = [&] {
        return load("module-null-sink sink_name=usbspk norewinds=1") >= 0 &&
               load("module-remap-source master=usbspk.monitor source_name=usbmic") >= 0;
    };
    ASSERT_TRUE(plug_in_usb());
    const int headset = load("module-null-sink sink_name=headset norewinds=1");
    const int headset_mic = load("module-remap-source master=headset.monitor source_name=hsmic");
    ASSERT_GE(headset_mic, 0);
    pulse.pactl("set-default-sink headset");
    pulse.pactl("set-default-source hsmic");
    ASSERT_TRUE(test::eventually([&] { return default_of("source") == "hsmic"; }, test::patience));

    auto defaults_are_the_users = [&] {
        EXPECT_TRUE(
            test::eventually([&] { return default_of("source") == "usbmic"; }, test::patience))
            << default_of("source");
        EXPECT_NE(default_of("sink"), "ferrowave_mic");
    };
    pulse.unload_module(headset_mic);
    pulse.unload_module(headset);
    defaults_are_the_users();

    pulse.stop();
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(test::eventually([&] { return one_device(); }, test::patience));
    ASSERT_TRUE(plug_in_usb());
    defaults_are_the_users();
}

INSTANTIATE_TEST_SUITE_P(, VirtualMicInstall, ::testing::ValuesIn(test::every_audio_server),
                         [](const auto& info) { return test::audio_server_name(info.param); });

INSTANTIATE_TEST_SUITE_P(, VirtualMicDropIn, ::testing::Values(AudioServerKind::PipeWire),
                         [](const auto& info) { return test::audio_server_name(info.param); });

TEST(VirtualMicInstallFailure, NoAudioServerFailsWithItsReasonAndLeavesNothing) {
    test::TempDir dir;
    test::EnvGuard server("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
    test::EnvGuard config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    auto installer = make_pulse_virtual_mic();
    auto installed = installer->install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text,
              "nenhum servidor de áudio encontrado (PulseAudio ou PipeWire)");
    EXPECT_FALSE(fs::exists(dir.path() / "config"));
    EXPECT_TRUE(installer->uninstall());
}

TEST(VirtualMicInstallFailure, RefusedModuleAnswersItsReasonAndLeavesNothing) {
    PulseServer pulse(AudioServerKind::PulseAudio, {"--disallow-module-loading=yes"});
    ASSERT_TRUE(pulse.running());
    auto installer = make_pulse_virtual_mic();
    auto installed = installer->install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "o servidor de áudio recusou o dispositivo ferrowave_mic");
    EXPECT_EQ(count(names(pulse, "sinks"), "ferrowave_mic"), 0);
    EXPECT_FALSE(exists(virtual_mic_state_file()));
    EXPECT_FALSE(exists(virtual_mic_drop_in()));
}

}  // namespace
}  // namespace fw
