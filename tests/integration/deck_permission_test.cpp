// The real program and the deck's port: as a user who may not open it, it says so once, with
// the fix, and opens it as soon as access is granted (CI runs as root, which opens anything, so
// the program runs as nobody there); and under the real-time limit that RealtimeKit's grant
// brings, a flood from the deck leaves it running.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "platform/linux/desktop/rtkit_thread_priority.h"

#include "device/serial_reader.h"
#include "support/deck_sim.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;

using test::count_of;

TEST(DeckPermission, RefusedPortIsLoggedOnceAndOpensOnceAccessIsGranted) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const bool root = ::geteuid() == 0;
    // The program is copied where nobody can reach it, whatever the build folder's modes.
    fs::create_directories(dir / "bin");
    fs::copy_file(fs::path(FW_BINARY_DIR) / "ferrowave", dir / "bin/ferrowave");
    fs::create_directories(dir / "home/run");
    ::chmod((dir / "home/run").c_str(), 0700);
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(dir / "home")) {
            ASSERT_EQ(::chown(entry.path().c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(::chown((dir / "home").c_str(), nobody, nobody), 0);
    }

    auto deck = DeckSim::create({});
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    const std::string pty = (*deck)->pty_path();
    // Root's terminal is closed to nobody; a user's own is closed to itself by its mode.
    ASSERT_EQ(::chmod(pty.c_str(), root ? 0600 : 0), 0);
    // A link of the test's own: once the test is over it leads nowhere.
    const fs::path link = dir / "deck";
    fs::create_symlink(pty, link);

    test::EnvGuard home("HOME", (dir / "home").string());
    test::EnvGuard config("XDG_CONFIG_HOME", (dir / "home/config").string());
    test::EnvGuard runtime("XDG_RUNTIME_DIR", (dir / "home/run").string());
    test::EnvGuard port("FERROWAVE_DECK_PORT", link.string());
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::EnvGuard display("DISPLAY", std::nullopt);
    test::EnvGuard pulse("PULSE_SERVER", std::nullopt);
    std::vector<std::string> argv = {(dir / "bin/ferrowave").string(), "--autostart"};
    if (root) {
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    const fs::path log = dir / "program.log";
    test::ChildProcess program(argv, log);
    ASSERT_TRUE(program.started());

    const std::string line = "ferrowave: serial: sem permissão para abrir " + link.string() +
                             ": Permission denied" + permission_fix(installed_udev_rule()) + "\n";
    ASSERT_TRUE(test::eventually(
        [&] { return test::read_file(log).find(line) != std::string::npos; }, test::patience))
        << test::read_file(log);
    EXPECT_FALSE((*deck)->wait_for_received(1, 0ms));

    ASSERT_EQ(::chmod(pty.c_str(), 0666), 0);
    EXPECT_TRUE((*deck)->wait_for_line("?", test::patience)) << test::read_file(log);
    EXPECT_EQ(count_of(test::read_file(log), "sem permissão"), 1u) << test::read_file(log);
    EXPECT_TRUE(program.running());
}

// The soft and hard "Max realtime timeout" of process pid, as /proc shows them.
std::string realtime_limits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max realtime timeout")) {
            std::istringstream fields(line.substr(20));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "";
}

// As libpulse leaves the limits once RealtimeKit grants the class (both at 200 ms), a deck that
// floods the line leaves the program running, and it greets the deck again after a replug.
TEST(DeckPermission, AFloodUnderTheRealtimeLimitLeavesTheProgramRunning) {
    test::TempDir dir;
    fs::create_directories(dir / "home/run");
    ::chmod((dir / "home/run").c_str(), 0700);
    DeckSim::Options options;
    options.link = dir / "deck";
    auto deck = DeckSim::create(std::move(options));
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    test::EnvGuard home("HOME", (dir / "home").string());
    test::EnvGuard config("XDG_CONFIG_HOME", (dir / "home/config").string());
    test::EnvGuard runtime("XDG_RUNTIME_DIR", (dir / "home/run").string());
    test::EnvGuard port("FERROWAVE_DECK_PORT", (dir / "deck").string());
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::EnvGuard display("DISPLAY", std::nullopt);
    test::EnvGuard pulse("PULSE_SERVER", std::nullopt);
    const fs::path log = dir / "program.log";
    test::ChildProcess program({"prlimit", "--rttime=200000:200000", "--",
                                std::string(FW_BINARY_DIR) + "/ferrowave", "--autostart"},
                               log);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE((*deck)->wait_for_line("?", test::patience)) << test::read_file(log);
    const bool realtime = test::realtime_granted(3);

    std::string flood;
    // Knob readings and key presses, each of which the program answers on the deck's screen.
    for (unsigned i = 0; i < 100'000; ++i) {
        flood += "P 1 " + std::to_string(i % 1024) + "\nK " + std::to_string(i % 12) + " D\nK " +
                 std::to_string(i % 12) + " U\nP 0 " + std::to_string(1023 - i % 1024) + "\n";
    }
    ASSERT_TRUE((*deck)->send_bytes(flood).ok());
    const std::size_t before = (*deck)->received().size();
    (*deck)->unplug();
    ASSERT_TRUE((*deck)->replug().ok());
    EXPECT_TRUE((*deck)->wait_for_line("?", test::patience, before)) << test::read_file(log);
    EXPECT_TRUE(program.running()) << test::read_file(log);
    // Its threads paused often enough that none ran on to the soft limit.
    EXPECT_EQ(test::read_file(log).find("tempo real"), std::string::npos) << test::read_file(log);
    if (realtime) {
        // SIGXCPU comes at half the hard limit, before the kernel's SIGKILL at the hard limit.
        EXPECT_EQ(realtime_limits(program.pid()), "100000 200000");
    }
}

// A real-time thread that runs on without blocking gets SIGXCPU before the hard limit, goes back
// to the normal class and says so once; the process lives. In a child process of its own, whose
// limits and signal handler change.
TEST(DeckPermission, ARealtimeThreadThatRunsOnIsDemotedWithOneLine) {
    if (!test::realtime_granted(3)) GTEST_SKIP() << "no real-time class for this user";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        static std::atomic<int> lines{0};
        static std::string text;
        set_log_sink([](std::string_view line) {
            text = std::string(line);
            ++lines;
        });
        rlimit limit{200'000, 200'000};
        ::setrlimit(RLIMIT_RTTIME, &limit);
        int status = 1;
        std::thread spinner([&] {
            name_current_thread("fw-spinner");
            if (!raise_current_thread_to_realtime(3, false)) return;
            // Runs without a pause until it is no longer real-time, for at most 2 s.
            const auto end = std::chrono::steady_clock::now() + 2s;
            while (std::chrono::steady_clock::now() < end &&
                   (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR) {
            }
            status = (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER ? 0 : 2;
        });
        spinner.join();
        for (int i = 0; i < 500 && lines == 0; ++i) std::this_thread::sleep_for(10ms);
        const std::string report = std::to_string(status) + " " + std::to_string(lines.load()) +
                                   " " + text;
        (void)::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(out[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << status;
    EXPECT_EQ(report,
              "0 1 tempo real: thread fw-spinner passou do limite de tempo real sem pausa "
              "(SIGXCPU) e voltou à prioridade normal");
}

}  // namespace
}  // namespace fw
