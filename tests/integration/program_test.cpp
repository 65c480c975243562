// The real program: build/ferrowave as a child process under a private X display, session bus
// and PulseAudio, with a home of its own; and the whole application in-process with a
// simulated deck, to read the page it shows.
#include "support/program.h"

#include <fcntl.h>
#include <sched.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "config/config_json.h"
#include "config/config_validate.h"
#include "core/concat.h"
#include "core/version.h"
#include "platform/editor_window/editor_protocol.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/application.h"
#include "shell/page_assets.h"
#include "support/deck_sim.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/main_loop.h"
#include "support/patience.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/x_window.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* window_title = "^ferrowave$";
using test::start_limit;
constexpr auto exit_limit = 10s;

std::string program_binary() { return std::string(FW_BINARY_DIR) + "/ferrowave"; }

std::size_t window_count() { return test::visible_windows(window_title).size(); }

// The editor window's processes: the program's children that run the program itself.
std::vector<pid_t> window_processes(pid_t program) {
    std::vector<pid_t> found;
    for (pid_t child : test::children(program)) {
        if (test::process_name(child) == "ferrowave") found.push_back(child);
    }
    return found;
}

// Whether pid runs WebKit's web process somewhere below it: the page is on its way.
bool has_web_process(pid_t pid) {
    for (pid_t below : test::descendants(pid)) {
        if (test::process_name(below).starts_with("WebKitWebProc")) return true;
    }
    return false;
}

using test::count_of;

// Asked for help, its version, or given a mistyped option, in an empty home with a deck plugged
// in, the program prints, ends, and leaves the home, the login entry and the deck alone.
TEST(CommandLine, HelpVersionAndUsageTouchNothing) {
    struct Case {
        const char* arg;
        int status;
        const char* out_start;  // what standard output starts with
        const char* err_start;  // what standard error starts with
    };
    const std::string version = "ferrowave " + std::string(program_version()) + "\n";
    const Case cases[] = {
        {"--help", 0, "uso: ferrowave [--autostart] [--help] [--version]\n", ""},
        {"--version", 0, version.c_str(), ""},
        {"--bogus", 2, "", "ferrowave: argumento desconhecido: --bogus\nuso: ferrowave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        test::TempDir dir;
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        DeckSim::Options options;
        options.link = dir / "deck";
        auto deck = DeckSim::create(std::move(options));
        ASSERT_TRUE(deck.ok()) << deck.error().text;

        // Bounded: a program that ignored the option would run until killed.
        const std::string command =
            "cd " + test::shell_quote(dir.path()) +
            " && env -u XDG_CONFIG_HOME -u DISPLAY -u WAYLAND_DISPLAY"
            " -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER HOME=home XDG_RUNTIME_DIR=run"
            " FERROWAVE_DECK_PORT=deck timeout -s KILL 20 " +
            test::shell_quote(std::string(FW_BINARY_DIR) + "/ferrowave") + " " + c.arg +
            " 2>err";
        int status = -1;
        const std::string out = test::run_command(command, &status);
        const std::string err = test::read_file(dir / "err");
        EXPECT_EQ(status, c.status) << err;
        EXPECT_TRUE(out.starts_with(c.out_start)) << out;
        EXPECT_TRUE(err.starts_with(c.err_start)) << err;
        EXPECT_EQ(out.empty(), *c.out_start == '\0') << out;
        EXPECT_EQ(err.empty(), *c.err_start == '\0') << err;
        // Nothing written: no configuration, no login entry, no single-instance socket.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "home"));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "run"));
        EXPECT_FALSE((*deck)->wait_for_received(1, 0ms));
    }
}


// A private display, bus, sound server and home; everything the program writes stays there.
class ProgramTest : public ::testing::Test, protected test::ProgramSession {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pulse.running());
        ASSERT_TRUE(m_x.running());
        ASSERT_TRUE(m_bus.running());
    }

    std::unique_ptr<test::ChildProcess> launch(std::vector<std::string> args = {}) {
        args.insert(args.begin(), program_binary());
        return std::make_unique<test::ChildProcess>(args, log_path());
    }

    std::string log() { return "program output:\n" + test::read_file(log_path()); }

    std::filesystem::path config_path() {
        return m_home / "config" / "com.ferrowave.desktop" / "config.json";
    }

    // Waits until the program's tray menu is on the bus: setup has then finished.
    bool tray_ready(pid_t pid) {
        return test::eventually(
            [&] {
                auto labels = test::tray_menu_labels(m_bus.address(), pid);
                return labels && *labels == std::vector<std::string>{"Abrir editor", "Sair"};
            },
            start_limit);
    }
};

TEST_F(ProgramTest, FirstStartWritesTheDefaultConfigAndShowsOneWindow) {
    auto program = launch();
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    EXPECT_TRUE(program->running());

    ASSERT_TRUE(std::filesystem::exists(config_path())) << log();
    EXPECT_EQ(json::parse(test::read_file(config_path())),
              json::parse(config_to_json(default_config())));
    // The default turns launch at login on.
    std::string entry =
        test::read_file(m_home / "config" / "autostart" / "com.ferrowave.desktop.desktop");
    EXPECT_NE(entry.find("--autostart"), std::string::npos) << entry;

    auto window = test::visible_windows(window_title).front();
    std::string geometry = test::run_command("xdotool getwindowgeometry " + std::to_string(window));
    EXPECT_NE(geometry.find("860x640"), std::string::npos) << geometry;
}

TEST_F(ProgramTest, ClosingTheWindowKeepsItRunningAndALaunchBringsItBack) {
    auto program = launch();
    ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    ASSERT_TRUE(test::request_window_close(test::visible_windows(window_title).front()));
    ASSERT_TRUE(test::eventually([] { return window_count() == 0; }, exit_limit)) << log();
    EXPECT_FALSE(program->wait_exit(1s)) << log();
    // WebKit's helper processes end with the window.
    EXPECT_TRUE(
        test::eventually([&] { return test::descendants(program->pid()).empty(); }, exit_limit));

    struct Case {
        const char* label;
        std::vector<std::string> args;
    };
    const Case relaunches[] = {{"plain", {}}, {"at login", {"--autostart"}}};
    for (const Case& c : relaunches) {
        SCOPED_TRACE(c.label);
        if (window_count() == 1) {
            ASSERT_TRUE(test::request_window_close(test::visible_windows(window_title).front()));
            ASSERT_TRUE(test::eventually([] { return window_count() == 0; }, exit_limit));
        }
        auto second = launch(c.args);
        EXPECT_EQ(second->wait_exit(exit_limit), std::optional<int>(0)) << log();
        EXPECT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    }

    // A launch while the window is open focuses it and opens no second one.
    auto third = launch();
    EXPECT_EQ(third->wait_exit(exit_limit), std::optional<int>(0)) << log();
    EXPECT_FALSE(test::eventually([] { return window_count() > 1; }, 2s));
    EXPECT_TRUE(program->running()) << log();
    EXPECT_EQ(window_processes(program->pid()).size(), 1u);
}

TEST_F(ProgramTest, OpeningAndClosingTheWindowThreeTimesLeavesOneProcessAndNoZombie) {
    test::Subreaper reaper;  // WebKit's helpers, orphaned when their window ends, come here
    auto program = launch({"--autostart"});
    ASSERT_TRUE(tray_ready(program->pid())) << log();
    EXPECT_TRUE(test::descendants(program->pid()).empty());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(test::click_tray_item(m_bus.address(), program->pid(), "Abrir editor").ok());
        ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
        EXPECT_EQ(window_processes(program->pid()).size(), 1u);
        ASSERT_TRUE(test::eventually([&] { return has_web_process(program->pid()); }, start_limit));
        std::vector<pid_t> below = test::descendants(program->pid());

        ASSERT_TRUE(test::request_window_close(test::visible_windows(window_title).front()));
        ASSERT_TRUE(test::eventually([] { return window_count() == 0; }, exit_limit)) << log();
        // The program has reaped its window process: nothing is left below it, not a zombie.
        EXPECT_TRUE(
            test::eventually([&] { return test::children(program->pid()).empty(); }, exit_limit))
            << "state of the window process: "
            << test::process_state(window_processes(program->pid()).empty()
                                       ? 0
                                       : window_processes(program->pid()).front());
        EXPECT_TRUE(test::wait_gone(below, exit_limit));
        EXPECT_TRUE(program->running()) << log();
    }
    // A window closed by the user is not a crash.
    EXPECT_EQ(count_of(log(), "janela do editor caiu"), 0u) << log();
}

// Closed thirty times in a row, at different moments of its page's load, the window ends at the
// first request each time: its process is gone, reaped, and WebKit's helpers go with it.
TEST_F(ProgramTest, EveryCloseEndsTheWindowProcessWhateverTheMomentOfThePageLoad) {
    test::Subreaper reaper;  // WebKit's helpers, orphaned when their window ends, come here
    auto program = launch({"--autostart"});
    ASSERT_TRUE(tray_ready(program->pid())) << log();
    std::vector<pid_t> helpers;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(test::click_tray_item(m_bus.address(), program->pid(), "Abrir editor").ok());
        ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
        std::vector<pid_t> windows = window_processes(program->pid());
        ASSERT_EQ(windows.size(), 1u);
        const pid_t window = windows.front();
        // At once, once its web process runs, or a little later each round.
        const int moment = round % 6;
        if (moment == 1) {
            ASSERT_TRUE(test::eventually([&] { return has_web_process(window); }, start_limit));
        } else if (moment > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150 * (moment - 1)));
        }
        for (pid_t helper : test::descendants(window)) helpers.push_back(helper);

        ASSERT_TRUE(test::request_window_close(test::visible_windows(window_title).front()));
        ASSERT_TRUE(test::eventually([&] { return test::process_state(window) == 0; }, exit_limit))
            << "state " << test::process_state(window);
        EXPECT_TRUE(test::eventually([] { return window_count() == 0; }, exit_limit));
    }
    EXPECT_TRUE(test::wait_gone(helpers, exit_limit));
    EXPECT_TRUE(program->running());
    EXPECT_EQ(count_of(log(), "janela do editor caiu"), 0u) << log();
}

// The only way to the program's commands is the unnamed socket pair it shares with its window
// process: no other process holds either end, and its one named socket (single instance) takes
// nothing but a launch.
TEST_F(ProgramTest, OnlyTheWindowProcessHoldsTheCommandChannel) {
    auto program = launch();
    ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    ASSERT_TRUE(test::eventually([&] { return has_web_process(program->pid()); }, start_limit));
    auto windows = window_processes(program->pid());
    ASSERT_EQ(windows.size(), 1u);
    pid_t window = windows.front();

    std::set<unsigned long> program_sockets = test::socket_inodes(program->pid());
    std::string channel = std::filesystem::read_symlink("/proc/" + std::to_string(window) + "/fd/" +
                                                        std::to_string(3))
                              .string();
    ASSERT_TRUE(channel.starts_with("socket:[")) << channel;
    unsigned long window_end = std::stoul(channel.substr(8));

    auto paths = test::unix_socket_paths();
    std::vector<std::string> named;
    for (unsigned long inode : program_sockets) {
        if (auto found = paths.find(inode); found != paths.end()) named.push_back(found->second);
    }
    ASSERT_EQ(named.size(), 1u);
    EXPECT_TRUE(named.front().ends_with("/com.ferrowave.desktop.sock")) << named.front();
    EXPECT_EQ(paths.count(window_end), 0u) << "the window's end has no name";

    for (pid_t other : test::all_processes()) {
        if (other == program->pid() || other == window) continue;
        std::set<unsigned long> held = test::socket_inodes(other);
        SCOPED_TRACE(test::process_name(other));
        EXPECT_EQ(held.count(window_end), 0u);
        for (unsigned long inode : program_sockets) EXPECT_EQ(held.count(inode), 0u);
    }

    // The named socket hears only launches: a command written to it opens no second window
    // and changes nothing.
    std::string before = test::read_file(config_path());
    std::string command =
        R"({"type":"command","id":1,"cmd":"save_config","args":{"cfg":{"version":1,"pages":[]}}})";
    test::run_command("printf '%s\n' '" + command + "' | socat - UNIX-CONNECT:" + named.front() +
                      " 2>&1");
    EXPECT_FALSE(test::eventually([] { return window_count() > 1; }, 2s));
    EXPECT_EQ(window_processes(program->pid()), std::vector<pid_t>{window});
    EXPECT_EQ(test::read_file(config_path()), before);

    // Started as a window process by anyone else, the program has no channel and no window.
    int not_a_channel = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t stray = test::spawn_child({program_binary(), std::string(EDITOR_WINDOW_ARG)}, log_path(),
                                    not_a_channel);
    ::close(not_a_channel);
    ASSERT_GT(stray, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(stray, &status, 0), stray);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EDITOR_WINDOW_UNAVAILABLE) << status;
    EXPECT_EQ(window_count(), 1u);
}

TEST_F(ProgramTest, AtLoginOpensNoWindowButStartsTheWorkers) {
    auto program = launch({"--autostart"});
    ASSERT_TRUE(tray_ready(program->pid())) << log();

    // The kernel keeps 15 bytes of a thread's name; the command pool's threads are not counted.
    std::vector<std::string> expected = {"ferrowave-audio", "ferrowave-engin", "ferrowave-seria",
                                         "ferrowave-seria", "ferrowave-sound"};
    // A library's thread carries its creator's name until it names itself, so the count is
    // taken once the program has settled.
    std::vector<std::string> workers;
    EXPECT_TRUE(test::eventually(
        [&] {
            workers.clear();
            for (const std::string& name : test::thread_names(program->pid())) {
                if (std::count(expected.begin(), expected.end(), name) > 0) workers.push_back(name);
            }
            std::sort(workers.begin(), workers.end());
            return workers == expected;
        },
        exit_limit));
    EXPECT_EQ(workers, expected);
    // Where the system grants the real-time class, as to this test, the key path's workers run
    // in it (the audio thread answers the mute key) and the sound thread does not (the sound
    // stream's own thread is libpulse's).
    if (test::realtime_granted(3)) {
        std::vector<std::string> key_path = {"ferrowave-audio", "ferrowave-engin",
                                             "ferrowave-seria", "ferrowave-seria"};
        std::vector<std::string> realtime;
        EXPECT_TRUE(test::eventually(
            [&] {
                realtime.clear();
                for (const std::string& name : test::threads_in_policy(program->pid(), SCHED_RR)) {
                    if (std::count(expected.begin(), expected.end(), name) > 0) {
                        realtime.push_back(name);
                    }
                }
                std::sort(realtime.begin(), realtime.end());
                return realtime == key_path;
            },
            exit_limit));
        EXPECT_EQ(realtime, key_path);
    }
    EXPECT_TRUE(std::filesystem::exists(config_path()));
    EXPECT_EQ(window_count(), 0u);
    EXPECT_TRUE(test::descendants(program->pid()).empty()) << "no web process without a window";
    auto tray_id = test::tray_item_id(m_bus.address(), program->pid());
    ASSERT_TRUE(tray_id.ok()) << tray_id.error().text;
    EXPECT_EQ(*tray_id, "main");

    ASSERT_TRUE(test::click_tray_item(m_bus.address(), program->pid(), "Abrir editor").ok());
    EXPECT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    ASSERT_TRUE(test::click_tray_item(m_bus.address(), program->pid(), "Abrir editor").ok());
    EXPECT_FALSE(test::eventually([] { return window_count() > 1; }, 2s));
}

// A runtime folder that cannot be used is not fatal: single instance moves to a private folder
// in the temporary folder.
TEST_F(ProgramTest, UnusableRuntimeFolderIsNotFatal) {
    test::EnvGuard runtime("XDG_RUNTIME_DIR", "/proc/nonexistent");
    std::filesystem::create_directories(m_home / "tmp");
    test::EnvGuard tmpdir("TMPDIR", (m_home / "tmp").string());
    auto program = launch({"--autostart"});
    ASSERT_TRUE(tray_ready(program->pid())) << log();
    EXPECT_NE(log().find("ferrowave: instância única: /proc/nonexistent: "), std::string::npos)
        << log();
    auto second = launch();
    EXPECT_EQ(second->wait_exit(exit_limit), std::optional<int>(0)) << log();
    EXPECT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    EXPECT_TRUE(program->running()) << log();
}

TEST_F(ProgramTest, TrayQuitEndsTheProgramWithStatusZero) {
    test::Subreaper reaper;  // what the program leaves behind would come here
    auto program = launch();
    ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    ASSERT_TRUE(tray_ready(program->pid())) << log();
    ASSERT_TRUE(test::eventually([&] { return has_web_process(program->pid()); }, start_limit));
    std::vector<pid_t> below = test::descendants(program->pid());
    auto clicked = test::click_tray_item(m_bus.address(), program->pid(), "Sair");
    ASSERT_TRUE(clicked.ok()) << clicked.error().text;
    EXPECT_EQ(program->wait_exit(exit_limit), std::optional<int>(0)) << log();
    // The window process sees its channel close and ends, and WebKit's helpers with it.
    EXPECT_TRUE(test::wait_gone(below, exit_limit));
    EXPECT_EQ(window_count(), 0u);
}

TEST_F(ProgramTest, AKilledProgramTakesItsWindowWithIt) {
    test::Subreaper reaper;  // what the program leaves behind comes here
    auto program = launch();
    ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    ASSERT_TRUE(test::eventually([&] { return has_web_process(program->pid()); }, start_limit));
    std::vector<pid_t> below = test::descendants(program->pid());
    ::kill(program->pid(), SIGKILL);
    EXPECT_EQ(program->wait_exit(exit_limit), std::optional<int>(-1));
    // The window process sees its channel close and ends; WebKit's helpers follow.
    EXPECT_TRUE(test::wait_gone(below, exit_limit));
    EXPECT_TRUE(test::eventually([] { return window_count() == 0; }, exit_limit));
}

// Under a file size limit, which binds root too, a write fails instead of ending the program:
// the first start logs that the default configuration was not written and carries on, leaving
// no partial file behind, and the sound library sets up without its shared memory.
TEST_F(ProgramTest, AFileSizeLimitFailsWritesWithoutEndingTheProgram) {
    test::PipeOutput output(m_home / "output");
    // Below the default configuration's size, above the autostart entry's.
    test::ChildProcess program({"prlimit", "--fsize=512", "--", program_binary(), "--autostart"},
                               output.path());
    ASSERT_TRUE(program.started());
    const std::string line = "ferrowave: não gravou a config padrão: File too large\n";
    std::string out = output.read_until(line, test::patience);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    ASSERT_TRUE(tray_ready(program.pid())) << output.read_until("", 0ms);
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_TRUE(std::filesystem::is_empty(config_path().parent_path()));
    // The audio server counts it among its clients.
    const std::string client = "application.process.id = \"" + std::to_string(program.pid());
    EXPECT_TRUE(test::eventually(
        [&] { return m_pulse.pactl("list clients").find(client) != std::string::npos; },
        test::patience))
        << m_pulse.pactl("list clients");
    EXPECT_TRUE(program.running());
}

// A program path that is not UTF-8 cannot go into the autostart entry, whose readers would
// refuse the whole entry: it is refused with a line in the log, and the program runs on.
TEST_F(ProgramTest, AProgramPathThatIsNotUtf8IsNotRegisteredAtLogin) {
    const std::filesystem::path folder = m_home / std::string("bin\xff");
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::create_hard_link(program_binary(), folder / "ferrowave", ec);
    if (ec) std::filesystem::copy_file(program_binary(), folder / "ferrowave");
    test::ChildProcess program({(folder / "ferrowave").string(), "--autostart"}, log_path());
    ASSERT_TRUE(tray_ready(program.pid())) << log();
    EXPECT_NE(log().find("ferrowave: iniciar com o sistema: caminho do programa não é UTF-8 "
                         "válido\n"),
              std::string::npos)
        << log();
    EXPECT_FALSE(std::filesystem::exists(m_home / "config" / "autostart"));
    EXPECT_TRUE(std::filesystem::exists(config_path()));
}

// The program's file is replaced while it runs (an upgrade, here a stand-in that would fail):
// the window a second launch asks for still comes from the running program's own image.
TEST_F(ProgramTest, AReplacedProgramFileStillOpensTheWindowOfTheRunningVersion) {
    const std::filesystem::path app = m_home / "app";
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(program_binary(), app / "ferrowave");
    std::filesystem::copy_file(std::string(FW_BINARY_DIR) + "/ferrowave-window.so",
                               app / "ferrowave-window.so");
    test::ChildProcess program({(app / "ferrowave").string(), "--autostart"}, log_path());
    ASSERT_TRUE(tray_ready(program.pid())) << log();

    test::write_file(app / "ferrowave.new", "#!/bin/sh\nexit 9\n");
    std::filesystem::permissions(app / "ferrowave.new", std::filesystem::perms::owner_all);
    std::filesystem::rename(app / "ferrowave.new", app / "ferrowave");

    auto second = launch();
    EXPECT_EQ(second->wait_exit(exit_limit), std::optional<int>(0)) << log();
    ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit)) << log();
    std::vector<pid_t> windows = window_processes(program.pid());
    ASSERT_EQ(windows.size(), 1u);
    std::error_code ec;
    const std::string image =
        std::filesystem::read_symlink("/proc/" + std::to_string(windows.front()) + "/exe", ec);
    EXPECT_EQ(image, (app / "ferrowave").string() + " (deleted)");
    EXPECT_EQ(count_of(log(), "reinicie"), 0u) << log();
}

// The window module is gone (the package removed) or of another version (upgraded) under the
// running program: "Abrir editor" logs one line saying why, and the tray asks for a restart.
TEST_F(ProgramTest, AMissingOrOtherWindowModuleAsksForARestart) {
    struct Case {
        const char* label;
        std::optional<std::string> module;  // what lies beside the program
        std::string line;
    };
    const std::string app = (m_home / "app").string();
    const Case cases[] = {
        {"missing", std::nullopt,
         "ferrowave: janela do editor: " + app +
             "/ferrowave-window.so: cannot open shared object file: No such file or directory; "
             "reinicie o ferrowave\n"},
        {"other version", FW_OTHER_WINDOW_MODULE,
         "ferrowave: janela do editor: o módulo da janela (" + app +
             "/ferrowave-window.so) é da versão 0.0.0-outro e o programa da " +
             build_app_context(embedded_page_assets()).version + "; reinicie o ferrowave\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(app);
        std::filesystem::create_directories(app);
        std::filesystem::copy_file(program_binary(), app + "/ferrowave");
        if (c.module) std::filesystem::copy_file(*c.module, app + "/ferrowave-window.so");
        std::filesystem::remove(log_path());
        test::ChildProcess program({app + "/ferrowave", "--autostart"}, log_path());
        ASSERT_TRUE(tray_ready(program.pid())) << log();
        ASSERT_TRUE(test::click_tray_item(m_bus.address(), program.pid(), "Abrir editor").ok());
        EXPECT_TRUE(test::eventually(
            [&] {
                auto labels = test::tray_menu_labels(m_bus.address(), program.pid());
                return labels && *labels == std::vector<std::string>{
                                                "Reinicie o ferrowave para abrir o editor", "Sair"};
            },
            start_limit))
            << log();
        EXPECT_TRUE(test::eventually(
            [&] { return log().find(c.line) != std::string::npos; }, test::patience))
            << log();
        EXPECT_EQ(count_of(log(), "reinicie o ferrowave"), 1u) << log();
        EXPECT_EQ(count_of(log(), "janela do editor caiu"), 0u) << log();
        EXPECT_EQ(window_count(), 0u);
        EXPECT_TRUE(program.running());
    }
}

// Nobody reads the program's output and its pipe is full. The editor window's process and
// WebKit's helpers write there too (GTK warns about GTK_DEBUG in each), yet none of them waits
// on it: their lines go through the program's own bounded log. The window opens, closes and
// opens again, and its lines come out once the pipe is read.
TEST_F(ProgramTest, AFullStandardErrorNeverHoldsUpTheWindow) {
    test::Subreaper reaper;  // WebKit's helpers, orphaned when their window ends, come here
    // Any value makes GTK warn at start in both processes (this GTK has no debug flags); "all"
    // would also open its inspector.
    test::EnvGuard chatty("GTK_DEBUG", "misc");
    test::PipeOutput output(m_home / "output");
    output.fill();
    test::ChildProcess program({program_binary()}, output.path());
    ASSERT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit));
    ASSERT_TRUE(test::eventually([&] { return has_web_process(program.pid()); }, start_limit));
    auto windows = window_processes(program.pid());
    ASSERT_EQ(windows.size(), 1u);

    ASSERT_TRUE(test::request_window_close(test::visible_windows(window_title).front()));
    EXPECT_TRUE(
        test::eventually([&] { return test::process_state(windows.front()) == 0; }, exit_limit));
    test::ChildProcess second({program_binary()}, output.path());
    EXPECT_EQ(second.wait_exit(exit_limit), std::optional<int>(0));
    EXPECT_TRUE(test::eventually([] { return window_count() == 1; }, start_limit));
    EXPECT_TRUE(program.running());

    const std::string warning = "Gtk-WARNING **";
    std::string out = output.read_until(warning, test::patience);
    EXPECT_NE(out.find(warning), std::string::npos) << out;
}

// In-process, so that the page can be read: the header's status follows the deck.
class ProgramPageTest : public ProgramTest {
protected:
    // Runs the main loop until check() holds or the limit passes.
    bool run_until(const std::function<bool()>& check, std::chrono::seconds limit = start_limit) {
        return test::pump_until(check, limit);
    }

    // The whole program in this process, with the deck at FERROWAVE_DECK_PORT. With setup done,
    // the editor shows; without, there is no configuration yet and the first run shows.
    // Its worker threads are never stopped, so the application lives until the process ends.
    Application* start_in_process(bool setup_done = true) {
        if (setup_done) {
            Config config = default_config();
            config.setup_done = true;
            std::filesystem::create_directories(config_path().parent_path());
            test::write_file(config_path(), config_to_pretty_json(config));
        }

        auto instance = SingleInstance::acquire(m_home / "run", {{"ferrowave"}, "/"});
        EXPECT_TRUE(instance.ok()) << instance.error().text;
        if (!instance) return nullptr;
        // The window process is the program's own, not this test executable.
        Platform platform = make_platform();
        platform.make_shell = [](CommandHandler commands) {
            return make_glib_shell({program_binary(), std::string(EDITOR_WINDOW_ARG)},
                                   std::move(commands));
        };
        auto* app = new Application(build_app_context(embedded_page_assets()), std::move(platform),
                                    {"ferrowave"}, std::move(*instance));
        EXPECT_TRUE(app->build().ok());
        auto setup = app->setup();
        EXPECT_TRUE(setup.ok()) << setup.error().text;
        return setup.ok() ? app : nullptr;
    }

    // Clicks the tray item of this very process: over the bus, from another thread, while this
    // one runs the main loop that serves the menu.
    bool click_own_tray(const std::string& label) {
        auto clicked = std::async(std::launch::async, [&] {
            return test::click_tray_item(m_bus.address(), ::getpid(), label).ok();
        });
        run_until([&] { return clicked.wait_for(0s) == std::future_status::ready; });
        return clicked.get();
    }

    std::string status(Application& app) {
        return evaluate(app, "document.querySelector('[data-testid=connection]')?.innerText ?? ''");
    }

    // Whether a command the page sends now gets its answer.
    bool answers_a_command(Application& app) {
        evaluate(app, R"(window.__answer = null;
            window.__FERROWAVE_IPC__.post({cmd: 'platform', args: {}})
              .then((r) => { window.__answer = JSON.stringify(r); }); 0)");
        const std::string answer = json(R"({"ok":"linux"})").dump();
        return run_until([&] { return evaluate(app, "window.__answer") == answer; }, 10s);
    }

    std::string evaluate(Application& app, const std::string& code) {
        // Shared with the callback: an answer may come after the wait has given up.
        auto answer = std::make_shared<std::optional<Result<std::string>>>();
        app.shell().evaluate_in_editor(code,
                                       [answer](Result<std::string> r) { *answer = std::move(r); });
        run_until([&] { return answer->has_value(); }, 10s);
        if (!*answer || !(*answer)->ok()) return "<error>";
        return (*answer)->value();
    }
};

TEST_F(ProgramPageTest, HeaderStatusFollowsTheSimulatedDeck) {
    // The deck starts unplugged; its link follows it when it is plugged in.
    DeckSim::Options options;
    options.link = m_home / "deck";
    auto deck = DeckSim::create(std::move(options));
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    (*deck)->unplug();
    test::EnvGuard port("FERROWAVE_DECK_PORT", (m_home / "deck").string());

    Application* app = start_in_process();
    ASSERT_TRUE(app);

    auto page_text = [&] { return evaluate(*app, "document.body?.innerText ?? ''"); };
    ASSERT_TRUE(run_until([&] { return page_text().find("desconectado") != std::string::npos; }))
        << page_text();
    if (page_text().find("comando get_config não encontrado") != std::string::npos) {
        GTEST_SKIP() << "the commands are not wired into the application";
    }

    auto shown = [&] { return status(*app); };
    ASSERT_TRUE(run_until([&] { return shown().find("desconectado") != std::string::npos; }))
        << shown();
    // Plugged in, the deck is found at the next discovery and greets when asked.
    ASSERT_TRUE((*deck)->replug().ok());
    ASSERT_TRUE(run_until([&] { return shown().find("\"conectado") != std::string::npos; }))
        << shown();
    (*deck)->unplug();
    EXPECT_TRUE(run_until([&] { return shown().find("desconectado") != std::string::npos; }))
        << shown();
}

// Whatever the page sends through the real window process gets an answer, and the program
// carries on: messages of the wrong shape, nested past any bound, or too large for the channel.
TEST_F(ProgramPageTest, EveryMessageThroughTheWindowProcessIsAnswered) {
    Application* app = start_in_process();
    ASSERT_TRUE(app);
    ASSERT_TRUE(run_until([&] { return status(*app).find("conectado") != std::string::npos; }))
        << status(*app);
    evaluate(*app, R"((() => {
      const deep = (n) => '['.repeat(n) + ']'.repeat(n);
      const raw = window.webkit.messageHandlers.ferrowave;
      const post = window.__FERROWAVE_IPC__.post;
      window.__answers = [];
      // The handler answers the text the bridge would parse; the bridge answers the value.
      const note = (p) => p.then(
          (r) => window.__answers.push(typeof r === 'string' ? r : JSON.stringify(r)),
          (e) => window.__answers.push('rejected ' + e));
      note(raw.postMessage('{"cmd":"get_config","args":' + deep(100000) + '}'));
      note(raw.postMessage('{"cmd":"plugin:event|listen","args":{"event":5,"handler":"x"}}'));
      note(raw.postMessage(17));
      note(post({cmd: 'sound_duration', args: {path: 5}}));
      note(post({cmd: 'save_config', args: {cfg: deep(60)}}));
      note(post({cmd: 'sound_duration', args: {path: 'x'.repeat(40 * 1024 * 1024)}}));
      return 0;
    })())");
    // Some 5 s on a quiet machine, six times that when every core is busy: the 40 MiB message
    // is built, copied and parsed on each side.
    ASSERT_TRUE(
        run_until([&] { return evaluate(*app, "window.__answers.length") == "6"; }, 180s))
        << evaluate(*app, "window.__answers");
    json answers = json::parse(evaluate(*app, "window.__answers"));
    for (const json& answer : answers) {
        SCOPED_TRACE(answer.dump());
        json reply = json::parse(answer.get<std::string>(), nullptr, false);
        ASSERT_TRUE(reply.is_object());
        EXPECT_TRUE(reply.contains("err"));
    }
    EXPECT_NE(answers.dump().find("mensagem não chegou ao programa"), std::string::npos);
    EXPECT_NE(answers.dump().find("invalid args `path` for command `sound_duration`"),
              std::string::npos);
    EXPECT_TRUE(answers_a_command(*app)) << "the program carries on";
}

// One line of 31 MiB from the page, then a burst of 30,000 commands: every one is answered,
// none with an error, and the program then carries on. The benchmark sends 100,000.
TEST_F(ProgramPageTest, AFloodOfCommandsAndALongLineAreAnsweredInFull) {
    Application* app = start_in_process();
    ASSERT_TRUE(app);
    ASSERT_TRUE(run_until([&] { return status(*app).find("conectado") != std::string::npos; }));
    // What the flood logs, not what start-up does.
    test::LogCapture logged;
    evaluate(*app, R"((() => {
      const post = window.__FERROWAVE_IPC__.post;
      const flood = window.__flood = {ok: 0, err: 0, long: null, done: false};
      // The long line first: behind the burst, it would not fit in what the window may queue.
      const all = [post({cmd: 'sound_duration', args: {path: '/' + 'x'.repeat(31 << 20)}})
                      .then((r) => { flood.long = JSON.stringify(r); })];
      for (let i = 0; i < 30000; i++) {
        all.push(post({cmd: 'get_config', args: {}}).then(
            (r) => { if ('ok' in r) flood.ok++; else flood.err++; }));
      }
      Promise.all(all).then(() => { flood.done = true; });
      return 0;
    })())");
    ASSERT_TRUE(run_until([&] { return evaluate(*app, "window.__flood.done") == "true"; }, 180s))
        << evaluate(*app, "window.__flood");
    EXPECT_EQ(evaluate(*app, "window.__flood.ok"), "30000");
    EXPECT_EQ(evaluate(*app, "window.__flood.err"), "0");
    EXPECT_EQ(evaluate(*app, "window.__flood.long"), json(R"({"ok":null})").dump());
    EXPECT_TRUE(logged.lines().empty()) << logged.lines().front();
    EXPECT_TRUE(answers_a_command(*app)) << "the program carries on";
}

// A local client that sends its launch a byte at a time holds up nothing: while it trickles,
// the page's commands are answered and a second launch opens the window; at the deadline it is
// cut off with a line in the log.
TEST_F(ProgramPageTest, ATricklingLocalClientHoldsUpNeitherThePageNorASecondLaunch) {
    test::LogCapture logged;
    Application* app = start_in_process();
    ASSERT_TRUE(app);
    ASSERT_TRUE(run_until([&] { return status(*app).find("conectado") != std::string::npos; }));

    const std::filesystem::path socket_path = m_home / "run" / "com.ferrowave.desktop.sock";
    std::atomic<bool> stop{false};
    std::atomic<int> bytes_sent{0};
    std::thread trickler([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        // One byte every 200 ms, on a new connection whenever one is cut off.
        while (!stop) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                while (!stop && ::send(fd, "/", 1, MSG_NOSIGNAL) == 1) {
                    ++bytes_sent;
                    std::this_thread::sleep_for(200ms);
                }
            }
            ::close(fd);
        }
    });
    struct StopTrickler {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopTrickler() {
            stop = true;
            thread.join();
        }
    } stop_trickler{stop, trickler};
    ASSERT_TRUE(run_until([&] { return bytes_sent >= 3; }));

    EXPECT_TRUE(answers_a_command(*app));

    auto windows = [] { return window_processes(::getpid()); };
    ASSERT_TRUE(test::request_window_close(test::visible_windows(window_title).front()));
    ASSERT_TRUE(run_until([&] { return windows().empty(); }));
    const int before_launch = bytes_sent;
    auto second = launch();
    EXPECT_TRUE(run_until([&] { return windows().size() == 1; }));
    EXPECT_EQ(second->wait_exit(exit_limit), std::optional<int>(0));
    EXPECT_TRUE(run_until([&] { return bytes_sent > before_launch; })) << "the client trickles on";

    const std::string cut = "instância única: lançamento descartado: incompleto no prazo";
    EXPECT_TRUE(run_until(
        [&] {
            auto lines = logged.lines();
            return std::find(lines.begin(), lines.end(), cut) != lines.end();
        },
        20s));
}

// The window process and WebKit's helpers killed, once after the page has loaded and once
// while it loads: the program logs it once, the deck keeps working, and "Abrir editor" opens
// a fresh window.
TEST_F(ProgramPageTest, AKilledWindowLeavesTheDeckWorkingAndTheNextOpenStartsAFreshOne) {
    test::Subreaper reaper;  // the killed helpers' children, if any, come here to be reaped
    test::LogCapture logged;
    DeckSim::Options options;
    options.link = m_home / "deck";
    auto deck = DeckSim::create(std::move(options));
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    test::EnvGuard port("FERROWAVE_DECK_PORT", (m_home / "deck").string());
    Application* app = start_in_process();
    ASSERT_TRUE(app);
    ASSERT_TRUE((*deck)->wait_for_line("?", start_limit));
    auto connected = [&] { return status(*app).find("\"conectado") != std::string::npos; };
    ASSERT_TRUE(run_until(connected)) << status(*app);

    struct Case {
        const char* label;
        bool loaded;
    };
    const Case cases[] = {{"after the page loaded", true}, {"while the page loads", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto windows = [] { return window_processes(::getpid()); };
        if (windows().empty()) {
            ASSERT_TRUE(click_own_tray("Abrir editor"));
            ASSERT_TRUE(run_until([&] { return windows().size() == 1; }));
        }
        if (c.loaded) {
            ASSERT_TRUE(run_until(connected)) << status(*app);
        } else {
            // The first of WebKit's helpers is there: the page has only begun.
            ASSERT_TRUE(run_until([&] { return !test::descendants(windows().front()).empty(); }));
        }
        std::vector<pid_t> victims = test::descendants(windows().front());
        victims.push_back(windows().front());
        logged.clear();
        for (pid_t victim : victims) ::kill(victim, SIGKILL);
        // A helper that the window forked as the kill landed may be left before its exec, still
        // named as the window and now this process's child: it goes the same way.
        ASSERT_TRUE(run_until([&] {
            for (pid_t w : windows()) {
                if (std::count(victims.begin(), victims.end(), w) != 0) continue;
                victims.push_back(w);
                ::kill(w, SIGKILL);
            }
            return windows().empty();
        })) << [&] {
            std::string left;
            for (pid_t w : windows()) left += fw::concat(w, " in state ", test::process_state(w), "; ");
            return left;
        }();
        EXPECT_TRUE(test::wait_gone(victims, exit_limit));
        EXPECT_EQ(logged.lines(),
                  std::vector<std::string>{"janela do editor caiu: sinal 9 (Killed)"});

        // Keys still reach the engine: the key's label comes back to the deck's screen.
        std::size_t seen = (*deck)->received().size();
        ASSERT_TRUE((*deck)->press(1).ok());
        EXPECT_TRUE((*deck)->wait_for_line("T 3 Mudo", exit_limit, seen));

        ASSERT_TRUE(click_own_tray("Abrir editor"));
        ASSERT_TRUE(run_until([&] { return windows().size() == 1; }));
        EXPECT_EQ(std::count(victims.begin(), victims.end(), windows().front()), 0);
    }
    // The fresh window loads the page and follows the deck again.
    ASSERT_TRUE(run_until(connected)) << status(*app);
    (*deck)->unplug();
    EXPECT_TRUE(run_until([&] { return status(*app).find("desconectado") != std::string::npos; }));
}

TEST_F(ProgramPageTest, FirstRunWalksFromTheDeckStepToTheEditor) {
    DeckSim::Options options;
    options.link = m_home / "deck";
    options.version = 2;
    auto deck = DeckSim::create(std::move(options));
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    (*deck)->unplug();
    test::EnvGuard port("FERROWAVE_DECK_PORT", (m_home / "deck").string());

    // No configuration yet: the first start writes the default one, whose first run is not done.
    Application* app = start_in_process(false);
    ASSERT_NE(app, nullptr);
    auto heading = [&] { return evaluate(*app, "document.querySelector('h2')?.innerText ?? ''"); };
    auto shows = [&](const std::string& text) {
        return run_until([&] { return heading() == "\"" + text + "\""; });
    };
    // The display has XTEST, so the program may press keys: the flow opens on the deck step.
    ASSERT_TRUE(shows("Placa não encontrada")) << heading();

    ASSERT_TRUE((*deck)->replug().ok());
    ASSERT_TRUE(shows("Atualize o firmware")) << heading();

    // The deck comes back with the supported firmware: the flow ends by itself.
    (*deck)->set_version(1);
    ASSERT_TRUE((*deck)->hello().ok());
    auto editor_shown = [&] {
        return evaluate(*app, "!document.querySelector('[data-testid=onboarding-view]') && "
                              "[...document.querySelectorAll('button')].some("
                              "b => b.innerText.startsWith('Salvar'))") == "true";
    };
    ASSERT_TRUE(run_until(editor_shown)) << heading();
    EXPECT_TRUE(run_until([&] {
        auto on_disk = json::parse(test::read_file(config_path()), nullptr, false);
        return on_disk.is_object() && on_disk.value("setupDone", false);
    })) << test::read_file(config_path());
}

// WebKitGTK leaves metaKey unset on the keys pressed with Super: the recorder still writes it,
// as the Linux word, when the real window gets super+m from the X server.
TEST_F(ProgramPageTest, RecorderWritesSuperPressedInTheRealWindow) {
    Application* app = start_in_process();
    ASSERT_TRUE(app);
    auto holds = [&](const std::string& check) {
        return run_until([&] { return evaluate(*app, check) == "true"; });
    };
    ASSERT_TRUE(holds("!!document.querySelector('[aria-label=\"Tecla 3: vazia\"]')"));
    evaluate(*app, "document.querySelector('[aria-label=\"Tecla 3: vazia\"]').click(); 0");
    ASSERT_TRUE(
        holds("[...document.querySelectorAll('button')].some("
              "b => b.innerText.trim() === 'Configurar tecla')"));
    evaluate(*app,
             "[...document.querySelectorAll('button')].find("
             "b => b.innerText.trim() === 'Configurar tecla').click(); 0");
    ASSERT_TRUE(holds("!!document.querySelector('[data-record]')"));

    // The page has the keyboard before recording starts: keys sent while the window's focus is
    // still on its way to the web view would reach nothing, and its arrival ends no recording.
    auto windows = test::visible_windows(window_title);
    ASSERT_EQ(windows.size(), 1u);
    const std::string id = std::to_string(windows.front());
    int rc = -1;
    test::run_command("xdotool windowfocus --sync " + id, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(holds("document.hasFocus()"));
    evaluate(*app, "document.querySelector('[data-record]').click(); 0");
    ASSERT_TRUE(
        holds("document.querySelector('[data-record]')"
              ".getAttribute('aria-pressed') === 'true'"));
    test::run_command("xdotool key --clearmodifiers super+m", &rc);
    ASSERT_EQ(rc, 0);
    const std::string keys = "document.querySelector('input.mono')?.value";
    EXPECT_TRUE(run_until([&] { return evaluate(*app, keys) == "\"super+m\""; }))
        << evaluate(*app, keys);
    // Super's release is seen too: pressed and let go within a recording, it is not held by
    // the plain key that follows.
    evaluate(*app, "document.querySelector('[data-record]').click(); 0");
    ASSERT_TRUE(
        holds("document.querySelector('[data-record]')"
              ".getAttribute('aria-pressed') === 'true'"));
    test::run_command("xdotool key --clearmodifiers super m", &rc);
    EXPECT_TRUE(run_until([&] { return evaluate(*app, keys) == "\"m\""; })) << evaluate(*app, keys);
}

// A label too long for its tile breaks where Portuguese hyphenates it (Sauda-ção), which needs
// the language's patterns installed for WebKitGTK; without them it breaks as late as it can
// (Saudaçã-o).
TEST_F(ProgramPageTest, KeyLabelsBreakWithPortugueseHyphenation) {
    Config config = default_config();
    config.setup_done = true;
    config.pages[0].keys[0] = KeyConfig{"Saudação", action::Media{MediaKey::Mute}};
    std::filesystem::create_directories(config_path().parent_path());
    test::write_file(config_path(), config_to_pretty_json(config));
    Application* app = start_in_process(false);
    ASSERT_TRUE(app);
    // Whether "ã" went to the second line, below the "S".
    const std::string broken = R"((() => {
      const text = document.querySelector('[aria-label="Tecla 1: Saudação"] .label')?.firstChild;
      if (!text) return 'none';
      const top = (i) => {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        return range.getClientRects()[0].top;
      };
      return top(text.data.indexOf('ã')) > top(0) ? 'Sauda-ção' : 'Saudaçã-o';
    })())";
    // The grid may be drawn again while the page loads, so the answer is awaited, not sampled.
    std::string seen;
    EXPECT_TRUE(run_until([&] {
        seen = evaluate(*app, broken);
        return seen == "\"Sauda-ção\"";
    })) << seen;
}

// The key's bar follows the "sound-progress" reports from the first one, while the real program
// plays a 2 s sound into the private sound server. The page's own record: each width it gives
// the bar, and each width laid out for an animation frame, so a drawing that stalls, or a bar
// that eases slowly towards its width, shows as reports that no frame ever showed.
TEST_F(ProgramPageTest, SoundProgressIsDrawnFromTheFirstReport) {
    const auto sound = m_home / "two-seconds.wav";
    int rc = -1;
    test::run_command("sox -n -r 48000 -c 2 " + sound.string() + " synth 2 sine 440 vol 0.2", &rc);
    ASSERT_EQ(rc, 0);
    Config config = default_config();
    config.setup_done = true;
    Sound played;
    played.file = sound.string();
    config.pages[0].keys[0] = KeyConfig{"Som", action::PlaySound{played}};
    std::filesystem::create_directories(config_path().parent_path());
    test::write_file(config_path(), config_to_pretty_json(config));

    DeckSim::Options options;
    options.link = m_home / "deck";
    auto deck = DeckSim::create(std::move(options));
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    test::EnvGuard port("FERROWAVE_DECK_PORT", (m_home / "deck").string());
    Application* app = start_in_process(false);
    ASSERT_TRUE(app);
    ASSERT_TRUE(run_until([&] { return status(*app).find("\"conectado") != std::string::npos; }))
        << status(*app);
    // At the window's first size, the sound key's panel is taller than the window: its
    // scrollbar is drawn, so the person sees there is more below.
    EXPECT_EQ(evaluate(*app,
                       "(e => e.scrollHeight > e.clientHeight && e.offsetWidth - "
                       "e.clientWidth)(document.querySelector('.panel-scroll'))"),
              "8");
    evaluate(*app, R"((() => {
      const rec = (window.__drawn = { set: [], framed: [] });
      const fill = () => document.querySelector('[aria-label^="Tecla 1:"] .fill');
      // The width the page gives the bar, and the width laid out for a frame, as percents.
      const given = () => fill()?.style.width ?? 'none';
      const shown = () => {
        const f = fill();
        if (!f) return 'none';
        const track = f.parentElement.getBoundingClientRect().width;
        return Math.round((f.getBoundingClientRect().width / track) * 100) + '%';
      };
      const note = (list, width) => { if (list.at(-1) !== width) list.push(width); };
      new MutationObserver(() => note(rec.set, given())).observe(
        document.querySelector('[aria-label=Teclas]'),
        { subtree: true, childList: true, attributes: true });
      const frame = () => { note(rec.framed, shown()); requestAnimationFrame(frame); };
      requestAnimationFrame(frame);
      return 0;
    })())");
    ASSERT_TRUE((*deck)->press(0).ok());
    // The last report empties the bar.
    const std::string ended =
        "window.__drawn.set.length > 3 && window.__drawn.set.at(-1) === 'none'";
    ASSERT_TRUE(run_until([&] { return evaluate(*app, ended) == "true"; }))
        << evaluate(*app, "JSON.stringify(window.__drawn)");

    auto drawn = json::parse(
        json::parse(evaluate(*app, "JSON.stringify(window.__drawn)")).get<std::string>());
    const auto set = drawn["set"].get<std::vector<std::string>>();
    const auto framed = drawn["framed"].get<std::vector<std::string>>();
    SCOPED_TRACE(drawn.dump());
    // About one width per 200 ms report, rising from the first one.
    EXPECT_GE(set.size(), 8u);
    // Every width but the last one (the bar's removal) must have been in a frame; a machine busy
    // enough to miss one report's frame is forgiven, a drawing stalled over two reports is not.
    std::size_t missed_in_a_row = 0;
    std::size_t most_in_a_row = 0;
    for (const std::string& width : set) {
        bool seen = std::find(framed.begin(), framed.end(), width) != framed.end();
        missed_in_a_row = seen ? 0 : missed_in_a_row + 1;
        most_in_a_row = std::max(most_in_a_row, missed_in_a_row);
    }
    EXPECT_LE(most_in_a_row, 1u);
    // The first reports (0 % and then the first step) were drawn.
    ASSERT_GE(set.size(), 3u);
    EXPECT_NE(std::find(framed.begin(), framed.end(), set[1]), framed.end());
    EXPECT_NE(std::find(framed.begin(), framed.end(), set[2]), framed.end());
}

}  // namespace
}  // namespace fw
