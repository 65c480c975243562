// Driving the real program from tests and benchmarks: a child process stopped by its PID, the
// tray menu over D-Bus, and what /proc tells about a process tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace fw::test {

// How long the real program gets to start and greet its deck on a busy machine.
inline constexpr std::chrono::seconds start_limit{30};

// How many times word occurs in text, such as the program's log.
std::size_t count_of(const std::string& text, const std::string& word);

// A child process with the test's environment; its standard output and error go to log.
// Stopped (SIGTERM, then SIGKILL) and reaped by its PID when it goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool started() const { return m_pid > 0; }
    // The exit status once the process ended before the deadline; -1 when a signal ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    void stop();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// What the real program runs in under test: a private sound server, display, session bus and
// home (HOME, XDG_CONFIG_HOME = home/config, XDG_RUNTIME_DIR = home/run), with no deck port set
// and no accessibility bus, in an X11 session. Everything the program writes stays in the home.
class ProgramSession {
protected:
    ProgramSession();
    std::filesystem::path runtime_dir();
    // The program's output, for failure messages: home/program.log.
    std::filesystem::path log_path() { return m_home / "program.log"; }

    // The sound server goes first: it points XDG_RUNTIME_DIR at itself, and ours replaces it.
    PulseServer m_pulse;
    XvfbServer m_x;
    DbusSession m_bus;
    TempDir m_home;
    EnvGuard m_home_env;
    EnvGuard m_config_env;
    EnvGuard m_runtime_env;
    EnvGuard m_deck_env;
    EnvGuard m_a11y_env;
    // An X11 session, whatever the desktop the tests run in: keys go through XTest.
    EnvGuard m_session_type_env;
    EnvGuard m_wayland_env;
};

// The labels of the tray menu that process pid exports over dbusmenu on the bus at address.
Result<std::vector<std::string>> tray_menu_labels(const std::string& address, pid_t pid);
// Sends "clicked" to the tray menu item with that label.
Result<void> click_tray_item(const std::string& address, pid_t pid, const std::string& label);

// The Id property of the tray item (StatusNotifierItem) that process pid exports.
Result<std::string> tray_item_id(const std::string& address, pid_t pid);

// The kernel names of the threads of pid (15 bytes at most).
std::vector<std::string> thread_names(pid_t pid);
// The threads of pid in a scheduling policy (SCHED_RR...), by kernel name.
std::vector<std::string> threads_in_policy(pid_t pid, int policy);
// Whether a thread started by the calling one may enter the real-time class at priority.
bool realtime_granted(int priority);
// pid's children, their children and so on.
std::vector<pid_t> descendants(pid_t pid);
// pid's own children only, zombies included.
std::vector<pid_t> children(pid_t pid);
std::string process_name(pid_t pid);
// The state letter of /proc/pid/stat ('Z' for a zombie); 0 when there is no such process.
char process_state(pid_t pid);
// Every process on the system.
std::vector<pid_t> all_processes();
// The inodes of the sockets pid holds open.
std::set<unsigned long> socket_inodes(pid_t pid);
// Inode → path of every bound Unix socket that has a path.
std::map<unsigned long, std::string> unix_socket_paths();

// Makes this process the reaper of its orphaned descendants for the scope: a program's helpers
// whose parent ended come here instead of to the system's first process, and wait_gone reaps
// them.
class Subreaper {
public:
    Subreaper();
    ~Subreaper();
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// Waits until none of pids exists any more, reaping those that are this process's children.
bool wait_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

struct Memory {
    long rss_kib = 0;
    long pss_kib = 0;
    long private_kib = 0;  // pages no other process maps
};
// Resident, proportional and private set sizes of one process; zeros when it is gone.
Memory memory_of(pid_t pid);
// User plus system CPU time of one process, in clock ticks.
long cpu_ticks(pid_t pid);

void poll_pause();

// Polls check every few milliseconds until it holds or the limit passes. While it waits, the
// watchdog knows where from.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit,
                std::source_location where = std::source_location::current()) {
    WaitNote note(std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                  ", for at most " + std::to_string(limit.count()) + " ms");
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll_pause();
    }
}

}  // namespace fw::test
