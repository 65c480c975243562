// The deck-sim tool as people run it: commands on standard input, lines it receives on output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/deck_identity.h"
#include "platform/linux/serial/serial_backend.h"
#include "support/patience.h"
#include "support/temp_dir.h"

// The process environment, passed unchanged to posix_spawn so deck-sim runs with the test's own
// variables.
extern char** environ;

namespace fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::patience;

// deck-sim as a child process, with pipes on its standard input and output.
class DeckSimProcess {
public:
    // The child's standard input reads from the in pipe and its standard output writes to the out
    // pipe, while the parent keeps the other ends as m_in and m_out. Both pipes are O_CLOEXEC, so
    // in the child only the copies that dup2 makes at 0 and 1 survive the exec.
    explicit DeckSimProcess(std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // argv[0] is also the path posix_spawn runs, so the tool's path from the build directory
        // goes first.
        args.insert(args.begin(), std::string(FW_BINARY_DIR) + "/deck-sim");
        std::vector<char*> argv;
        // The char pointers point into args' strings, which outlive the posix_spawn call; the
        // array must end with nullptr.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno; any nonzero rc means no
        // child was started.
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of the child's input and the read end of its output,
        // after closing the child's ends above; with out[1] still open here, reads from m_out
        // would never see end of file.
        m_in = in[1];
        m_out = out[0];
        if (rc != 0) throw std::runtime_error("deck-sim did not start");
    }
    // Closing m_in lets the tool see the end of its input before SIGTERM. kill_with does nothing
    // once finish or an earlier kill_with has set m_pid to -1.
    ~DeckSimProcess() {
        if (m_in >= 0) ::close(m_in);
        ::close(m_out);
        kill_with(SIGTERM);
    }

    // Sends the signal and reaps the child so no zombie is left; m_pid = -1 makes later calls do
    // nothing.
    void kill_with(int signal) {
        if (m_pid <= 0) return;
        kill(m_pid, signal);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // Each command is one line on deck-sim's standard input; a short write fails the test.
    void command(const std::string& line) {
        std::string bytes = line + "\n";
        ASSERT_EQ(::write(m_in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The next output line, or "" when none comes in time.
    std::string next_line() {
        // One deadline bounds the whole call, not each poll, so a trickle of partial lines cannot
        // stretch the wait past patience.
        const auto deadline = Clock::now() + patience;
        for (;;) {
            // Bytes after the first line feed stay in m_pending for the next call: one read of
            // "a\nb\n" gives "a" now and "b" next time, without polling.
            if (auto end = m_pending.find('\n'); end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{m_out, POLLIN, 0};
            // A deadline already passed, a poll timeout and a poll error all end the wait with "".
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[512];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            // n == 0 means the child closed its output; whatever partial line arrived stays in
            // m_pending.
            if (n <= 0) return "";
            m_pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Closes standard input and gives the exit status.
    int finish() {
        ::close(m_in);
        // Set to -1 so the destructor does not close the same descriptor again.
        m_in = -1;
        int status = 0;
        // Blocks until the tool exits on end of input; a child ended by a signal yields -1 instead
        // of an exit code.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
};

// Reads until lines line feeds came, or the port's timeout passes.
std::string read_lines(SerialPort& port, std::size_t lines = 1) {
    // The count covers all text read so far, so several lines arriving in one read count at once;
    // a failed or zero-byte read ends the loop with whatever arrived.
    std::string got;
    char buf[256];
    while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
        auto read = port.read_some(buf);
        if (!read || *read == 0) break;
        got.append(buf, *read);
    }
    return got;
}

// The script sends its hello and pot lines as soon as the port is opened. A "?" written to the
// port shows up on the tool's output with a "< " prefix and is answered with the greeting again.
TEST(DeckSimTool, AnswersSendsLogsAndReplugs) {
    test::TempDir dir;
    const std::string link = (dir / "deck").string();
    test::write_file(dir / "script", "# greeting first\nhello\npot 1 1023\n");
    DeckSimProcess sim({"--version", "2", "--link", link, "--script", (dir / "script").string()});
    const std::string pty_line = sim.next_line();
    ASSERT_EQ(pty_line.rfind("deck-sim: pty /dev/pts/", 0), 0u) << pty_line;
    ASSERT_EQ(sim.next_line(), "deck-sim: link " + link);

    // Opens through the symlink, not the pty path, so the test also checks that the link leads to
    // the simulator's terminal.
    auto opened = open_termios_port(link, board_baud, patience);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    SerialPort& port = **opened;
    EXPECT_EQ(read_lines(port, 2), "HELLO ferrowave 2\nP 1 1023\n");

    ASSERT_TRUE(port.write_all("?\nT 2 Pagina 1\n").ok());
    EXPECT_EQ(sim.next_line(), "< ?");
    EXPECT_EQ(sim.next_line(), "< T 2 Pagina 1");
    EXPECT_EQ(read_lines(port), "HELLO ferrowave 2\n");

    sim.command("key 3");
    // "key 3" sends a press and a release; "down 11" further on sends only the press.
    EXPECT_EQ(read_lines(port, 2), "K 3 D\nK 3 U\n");
    sim.command("ERR motor");
    EXPECT_EQ(read_lines(port), "ERR motor\n");

    sim.command("unplug");
    EXPECT_EQ(sim.next_line(), "deck-sim: unplugged");
    char buf[16];
    auto gone = port.read_some(buf);
    // After unplug, either outcome counts as the deck being gone: a read error of kind Other, or a
    // zero-byte read.
    EXPECT_TRUE(!gone.ok() ? gone.error().kind == SerialErrorKind::Other : *gone == 0);
    // Assigning an error drops the port that opened held, so the old port object is released
    // before the replug.
    opened = SerialError{SerialErrorKind::Other, "closed"};

    sim.command("replug");
    // The replug prints a new pty line; the link is then opened again and must lead to the new
    // terminal.
    EXPECT_EQ(sim.next_line().rfind("deck-sim: pty /dev/pts/", 0), 0u);
    auto again = open_termios_port(link, board_baud, patience);
    ASSERT_TRUE(again.ok()) << again.error().text;
    sim.command("down 11");
    EXPECT_EQ(read_lines(**again), "K 11 D\n");
    // finish closes the tool's input; an exit code of 0 shows the tool ends normally on end of
    // input.
    EXPECT_EQ(sim.finish(), 0);
}

TEST(DeckSimTool, LinkLeftByAKilledSimulatorLeadsNowhere) {
    test::TempDir dir;
    const std::string link = (dir / "deck").string();
    DeckSimProcess killed({"--link", link});
    const std::string pty_line = killed.next_line();
    ASSERT_EQ(pty_line.rfind("deck-sim: pty /dev/pts/", 0), 0u) << pty_line;
    ASSERT_EQ(killed.next_line(), "deck-sim: link " + link);
    // SIGKILL gives the tool no chance to remove its link, so the symlink stays on disk.
    killed.kill_with(SIGKILL);
    ASSERT_TRUE(std::filesystem::is_symlink(link));

    // The kernel hands the freed terminal number to the next simulator; the link must not
    // lead there.
    DeckSimProcess next({});
    // next has no --link, so only its pty line is printed.
    const std::string next_pty = next.next_line();
    ASSERT_EQ(next_pty.rfind("deck-sim: pty /dev/pts/", 0), 0u) << next_pty;
    auto opened = open_termios_port(link, board_baud, patience);
    // Opening the leftover link must fail instead of reaching next's terminal; the message prints
    // both pty lines so a reused terminal number can be seen.
    ASSERT_FALSE(opened.ok()) << pty_line << ", then " << next_pty;
    EXPECT_EQ(opened.error().text, "No such file or directory");
}

}  // namespace
}  // namespace fw
