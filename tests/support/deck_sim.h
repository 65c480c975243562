// A simulated deck on a pseudo-terminal: answers "?" with its greeting, sends key and
// potentiometer lines, records every line the program writes to it, and can be unplugged.
// Used by the deck-sim tool and by tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "core/result.h"

namespace fw {

// A process that has a terminal open.
struct PtyHolder {
    pid_t pid = 0;
    std::string command_line;
    std::string terminal;
    bool operator<(const PtyHolder& other) const { return pid < other.pid; }
};

class DeckSim {
public:
    struct Options {
        std::uint32_t version = 1;
        // Answer "?" with the greeting.
        bool answer_query = true;
        // Kept pointing at the current pseudo-terminal, across replugs. It names the simulator's
        // own handle (/proc/PID/fd/N), so a link left behind after a kill leads nowhere instead
        // of to whichever program gets the terminal's number next.
        std::optional<std::filesystem::path> link;
        // Called on the simulator's thread with each line received, without its line feed.
        std::function<void(std::string_view)> on_line;
        // Called on the simulator's thread when it starts, at creation and at each replug.
        std::function<void()> on_thread_start;
    };

    static Result<std::unique_ptr<DeckSim>> create(Options options);
    ~DeckSim();
    DeckSim(const DeckSim&) = delete;
    DeckSim& operator=(const DeckSim&) = delete;

    // The pseudo-terminal the program opens ("" while unplugged).
    std::string pty_path() const;
    // The link when one is kept, else the pseudo-terminal.
    std::string port_path() const;
    bool plugged() const;

    void set_version(std::uint32_t version);
    void set_answer_query(bool answer);

    // Sends bytes as they are / one line with its line feed added.
    Result<void> send_bytes(std::string_view bytes);
    Result<void> send_line(std::string_view line);
    Result<void> hello();
    Result<void> key(unsigned key, bool down);
    Result<void> press(unsigned key);
    Result<void> pot(unsigned pot, unsigned value);

    // Closes the pseudo-terminal (and removes the link): the program's next read fails.
    void unplug();
    // A new pseudo-terminal (the link, when kept, follows it).
    Result<void> replug();

    // Suspends / resumes the program's output to the deck, so that its writes fail.
    Result<void> stall_output();
    Result<void> resume_output();
    // Stops / starts reading what the program writes, as a deck that hangs for a while: the
    // terminal's buffer fills up, and the program's writes stall, often in the middle of a line.
    void stop_reading();
    void start_reading();
    // Lets the program open the same pseudo-terminal again after it closed it (it opens it
    // exclusively, and the mark lasts while the simulator keeps its own handle).
    Result<void> allow_reopen();

    // Other processes that have the pseudo-terminal open now or had it open when a greeting was
    // asked for ("?"): a stale program left retrying the terminal's path talks to whichever
    // simulator gets that terminal next. Each one newly seen at a greeting is also reported on
    // standard error.
    std::vector<PtyHolder> other_holders();
    // The same as a text for failure messages: "" when there are none.
    std::string other_holders_text();

    // Every line received since the start (or the last clear), without line feeds.
    std::vector<std::string> received();
    void clear_received();
    // Waits until at least count lines were received; false on timeout.
    bool wait_for_received(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until a line equal to line was received after the first `after` lines.
    bool wait_for_line(std::string_view line, std::chrono::milliseconds timeout,
                       std::size_t after = 0);

private:
    explicit DeckSim(Options options);
    Result<void> open_pty();
    void close_pty();
    void run_reader(int master, int stop, int wake);
    void set_reading(bool reading);
    Result<void> write_master(std::string_view bytes);
    // Scans now; the ones not seen before are remembered and reported.
    std::vector<PtyHolder> scan_holders();

    Options m_options;
    mutable std::mutex m_mutex;  // guards the fields below and m_options' version and answer
    std::condition_variable m_received_changed;
    std::vector<std::string> m_received;
    std::string m_path;
    int m_master = -1;
    int m_slave = -1;
    int m_stop_pipe[2] = {-1, -1};
    int m_wake_pipe[2] = {-1, -1};  // tells the reader that m_reading changed
    bool m_reading = true;
    std::thread m_reader;
    std::mutex m_write_mutex;  // one writer at a time keeps lines whole
    std::mutex m_holders_mutex;
    std::set<PtyHolder> m_holders_seen;
};

}  // namespace fw
