/*
 * Plays a serial deck on a Linux pseudo-terminal. open_pty creates the pair, makes the terminal
 * side raw, optionally points a symlink at it, and starts a reader thread. The reader polls the
 * master, a stop pipe and a wake pipe, and splits the program's output into lines. It records each
 * line for received and the wait functions, answers "?" with a HELLO line when enabled, and scans
 * /proc for other holders of the terminal. m_write_mutex serializes writes, while m_mutex guards
 * descriptors, options, the reading flag and received lines. close_pty wakes the reader through
 * the stop pipe, joins it, then closes every descriptor; replug runs close and open again.
 */
#include "support/deck_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fw {

namespace {

// How long write_master waits for the program to make room before reporting that it does not read.
constexpr int write_timeout_ms = 5000;

std::string errno_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// cmdline separates arguments with NUL bytes. Trailing ones are dropped and the rest become
// spaces, so "a\0-b\0" becomes "a -b".
std::string command_line_of(const std::filesystem::path& process) {
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// Every process but this one with a descriptor on the terminal device.
std::vector<PtyHolder> processes_holding(const std::string& terminal) {
    std::vector<PtyHolder> holders;
    struct stat device {};
    // An empty or vanished terminal path gives no holders.
    if (terminal.empty() || ::stat(terminal.c_str(), &device) != 0) return holders;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        // Only numeric /proc entries are processes. This process is skipped because it holds the
        // terminal itself.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        std::error_code fd_ec;
        // Descriptor folders that cannot be read fail into fd_ec, and that process is simply
        // passed over.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
            struct stat target {};
            // stat follows each descriptor link to its target. A match is a character device with
            // the terminal's device number.
            if (::stat(fd.path().c_str(), &target) != 0 || !S_ISCHR(target.st_mode) ||
                target.st_rdev != device.st_rdev) {
                continue;
            }
            holders.push_back({static_cast<pid_t>(std::stol(pid)), command_line_of(process.path()),
                               terminal});
            // One matching descriptor is enough to list a process once.
            break;
        }
    }
    return holders;
}

}  // namespace

Result<std::unique_ptr<DeckSim>> DeckSim::create(Options options) {
    std::unique_ptr<DeckSim> sim(new DeckSim(std::move(options)));
    auto opened = sim->open_pty();
    // A sim whose terminal failed to open is destroyed here; only opened ones are returned.
    if (!opened) return opened.error();
    return sim;
}

DeckSim::DeckSim(Options options) : m_options(std::move(options)) {}

DeckSim::~DeckSim() { close_pty(); }

Result<void> DeckSim::open_pty() {
    // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return Error{"posix_openpt: " + errno_text(errno)};
    char name[128];
    // The terminal side can only be opened after grantpt and unlockpt; ptsname_r gives its path.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        int error = errno;
        ::close(master);
        return Error{"pty: " + errno_text(error)};
    }
    // Our own handle on the terminal keeps it alive between the program's opens, and lets us
    // stop its output.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        int error = errno;
        ::close(master);
        return Error{std::string(name) + ": " + errno_text(error)};
    }
    // Raw mode passes bytes through unchanged, with no echo or line editing between the program
    // and the master.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The stop pipe ends the reader. The wake pipe is non-blocking, so the reader's drain loop
    // stops when it is empty and set_reading's write does not wait.
    int stop[2];
    int wake[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(master);
        ::close(slave);
        return Error{"pipe: " + errno_text(error)};
    }
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int error = errno;
        ::close(master);
        ::close(slave);
        ::close(stop[0]);
        ::close(stop[1]);
        return Error{"pipe: " + errno_text(error)};
    }
    // The link points at this process's own descriptor through /proc. It is made under a temporary
    // name and renamed into place, so an existing link is replaced in one step.
    if (m_options.link) {
        std::filesystem::path temp = m_options.link->string() + ".new";
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        const std::string own_handle =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(slave);
        std::filesystem::create_symlink(own_handle, temp, ec);
        if (!ec) std::filesystem::rename(temp, *m_options.link, ec);
        // On failure, every descriptor opened so far is closed before returning.
        if (ec) {
            ::close(master);
            ::close(slave);
            ::close(stop[0]);
            ::close(stop[1]);
            ::close(wake[0]);
            ::close(wake[1]);
            return Error{m_options.link->string() + ": " + ec.message()};
        }
    }
    {
        // Descriptors are published under the lock before the reader starts, so other methods see
        // them as soon as the thread runs.
        std::lock_guard lock(m_mutex);
        m_path = name;
        m_master = master;
        m_slave = slave;
        m_stop_pipe[0] = stop[0];
        m_stop_pipe[1] = stop[1];
        m_wake_pipe[0] = wake[0];
        m_wake_pipe[1] = wake[1];
    }
    // The reader gets its descriptors by value, so it never reads the members that close_pty
    // resets.
    m_reader = std::thread([this, master, stop_fd = stop[0], wake_fd = wake[0]] {
        if (m_options.on_thread_start) m_options.on_thread_start();
        run_reader(master, stop_fd, wake_fd);
    });
    return {};
}

void DeckSim::close_pty() {
    int stop_write;
    {
        std::lock_guard lock(m_mutex);
        stop_write = m_stop_pipe[1];
    }
    // Nothing was opened, or it was already closed.
    if (stop_write < 0) return;
    char byte = 0;
    // One byte on the stop pipe wakes the reader's poll; EINTR retries the write.
    while (::write(stop_write, &byte, 1) < 0 && errno == EINTR) {
    }
    if (m_reader.joinable()) m_reader.join();
    // A link left behind could soon name another program's pseudo-terminal.
    if (m_options.link) {
        std::error_code ec;
        std::filesystem::remove(*m_options.link, ec);
    }
    // The write lock is taken before m_mutex, in the same order as write_master. It waits out any
    // write in progress before the descriptors close.
    std::lock_guard write_lock(m_write_mutex);
    std::lock_guard lock(m_mutex);
    close_fd(m_master);
    close_fd(m_slave);
    close_fd(m_stop_pipe[0]);
    close_fd(m_stop_pipe[1]);
    close_fd(m_wake_pipe[0]);
    close_fd(m_wake_pipe[1]);
    m_path.clear();
}

void DeckSim::run_reader(int master, int stop, int wake) {
    std::string pending;
    char buf[4096];
    for (;;) {
        bool reading;
        {
            std::lock_guard lock(m_mutex);
            reading = m_reading;
        }
        // While not reading, the terminal is left out of the poll (a negative descriptor).
        pollfd fds[3] = {{reading ? master : -1, POLLIN, 0}, {stop, POLLIN, 0}, {wake, POLLIN, 0}};
        // No timeout: only the terminal or one of the pipes can wake the reader.
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked before anything else, so pending input cannot delay shutdown.
        if (fds[1].revents != 0) return;
        if (fds[2].revents != 0) {
            // The wake pipe is drained, and the loop goes back to read the current m_reading.
            while (::read(wake, buf, sizeof buf) > 0) {
            }
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            // At end of input or on a hard error, the reader waits for stop instead of looping on
            // the same result.
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                pollfd only_stop{stop, POLLIN, 0};
                ::poll(&only_stop, 1, -1);
                return;
            }
            pending.append(buf, static_cast<std::size_t>(n));
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // We keep a handle on the terminal, so this is not expected; never spin on it.
            pollfd only_stop{stop, POLLIN, 0};
            ::poll(&only_stop, 1, -1);
            return;
        }
        std::size_t end;
        // A partial line stays in pending until its newline arrives. Reading "?\nab" records "?"
        // and keeps "ab".
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            bool answer = false;
            std::uint32_t version = 0;
            {
                std::lock_guard lock(m_mutex);
                m_received.push_back(line);
                // The answer flag and version are read under the lock for each line, so
                // set_answer_query and set_version apply from the next line on.
                answer = m_options.answer_query && line == "?";
                version = m_options.version;
            }
            // Waiters are notified after the lock is released.
            m_received_changed.notify_all();
            if (m_options.on_line) m_options.on_line(line);
            // The reply is written outside m_mutex, because write_master takes that lock itself.
            if (answer) {
                (void)write_master("HELLO ferrowave " + std::to_string(version) + "\n");
            }
            // Every "?" triggers a holder scan, whether or not it was answered.
            if (line == "?") scan_holders();
        }
    }
}

Result<void> DeckSim::write_master(std::string_view bytes) {
    std::lock_guard write_lock(m_write_mutex);
    int master;
    {
        std::lock_guard lock(m_mutex);
        master = m_master;
    }
    // After close_pty the master is -1, and sends fail with this text.
    if (master < 0) return Error{"deck desconectado"};
    while (!bytes.empty()) {
        const ssize_t n = ::write(master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the terminal's buffer is full. A zero-byte write also falls through to the
        // wait for room below.
        if (n < 0 && errno != EAGAIN) return Error{"write: " + errno_text(errno)};
        pollfd p{master, POLLOUT, 0};
        const int ready = ::poll(&p, 1, write_timeout_ms);
        if (ready == 0) return Error{"write: o programa não lê"};
        // An EINTR from poll loops back and tries the write again.
        if (ready < 0 && errno != EINTR) return Error{"poll: " + errno_text(errno)};
    }
    return {};
}

std::string DeckSim::pty_path() const {
    std::lock_guard lock(m_mutex);
    return m_path;
}

std::string DeckSim::port_path() const {
    // When a link was requested, that is the path programs are given.
    if (m_options.link) return m_options.link->string();
    return pty_path();
}

bool DeckSim::plugged() const {
    std::lock_guard lock(m_mutex);
    return m_master >= 0;
}

void DeckSim::set_version(std::uint32_t version) {
    std::lock_guard lock(m_mutex);
    m_options.version = version;
}

void DeckSim::set_answer_query(bool answer) {
    std::lock_guard lock(m_mutex);
    m_options.answer_query = answer;
}

Result<void> DeckSim::send_bytes(std::string_view bytes) { return write_master(bytes); }

Result<void> DeckSim::send_line(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    return write_master(bytes);
}

Result<void> DeckSim::hello() {
    std::uint32_t version;
    {
        std::lock_guard lock(m_mutex);
        version = m_options.version;
    }
    return send_line("HELLO ferrowave " + std::to_string(version));
}

Result<void> DeckSim::key(unsigned key, bool down) {
    return send_line("K " + std::to_string(key) + (down ? " D" : " U"));
}

Result<void> DeckSim::press(unsigned key) {
    // Down and up go out in one write, as two lines.
    return send_line("K " + std::to_string(key) + " D\nK " + std::to_string(key) + " U");
}

Result<void> DeckSim::pot(unsigned pot, unsigned value) {
    return send_line("P " + std::to_string(pot) + " " + std::to_string(value));
}

void DeckSim::unplug() { close_pty(); }

Result<void> DeckSim::replug() {
    close_pty();
    return open_pty();
}

namespace {
// m_mutex is held through the operation, so close_pty cannot close the terminal in between. slave
// is taken by reference so its current value is read under that lock.
Result<void> on_slave(std::mutex& mutex, const int& slave, auto operation) {
    std::lock_guard lock(mutex);
    if (slave < 0) return Error{"deck desconectado"};
    if (operation(slave) != 0) return Error{errno_text(errno)};
    return {};
}
}  // namespace

Result<void> DeckSim::stall_output() {
    // Suspends the output of the terminal side, so the program's writes back up instead of
    // reaching the reader.
    return on_slave(m_mutex, m_slave, [](int fd) { return ::tcflow(fd, TCOOFF); });
}

Result<void> DeckSim::resume_output() {
    return on_slave(m_mutex, m_slave, [](int fd) { return ::tcflow(fd, TCOON); });
}

void DeckSim::stop_reading() { set_reading(false); }

void DeckSim::start_reading() { set_reading(true); }

// The flag is set under the lock, and a byte on the wake pipe makes the reader re-poll with the
// new setting. After close_pty the wake pipe is gone and only the flag is kept.
void DeckSim::set_reading(bool reading) {
    std::lock_guard lock(m_mutex);
    m_reading = reading;
    if (m_wake_pipe[1] < 0) return;
    const char byte = 0;
    while (::write(m_wake_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

Result<void> DeckSim::allow_reopen() {
    // Clears exclusive mode on the terminal, so it can be opened again.
    return on_slave(m_mutex, m_slave, [](int fd) { return ::ioctl(fd, TIOCNXCL); });
}

std::vector<PtyHolder> DeckSim::scan_holders() {
    std::vector<PtyHolder> now = processes_holding(pty_path());
    std::lock_guard lock(m_holders_mutex);
    for (const PtyHolder& holder : now) {
        // Each holder is printed only the first time it is seen, across all scans.
        if (!m_holders_seen.insert(holder).second) continue;
        std::fprintf(stderr, "deck-sim: %s is also open in pid %d: %s\n", holder.terminal.c_str(),
                     static_cast<int>(holder.pid), holder.command_line.c_str());
    }
    return now;
}

std::vector<PtyHolder> DeckSim::other_holders() {
    scan_holders();
    std::lock_guard lock(m_holders_mutex);
    // Returns every holder seen so far, not only those found by this scan.
    return {m_holders_seen.begin(), m_holders_seen.end()};
}

std::string DeckSim::other_holders_text() {
    std::string text;
    for (const PtyHolder& holder : other_holders()) {
        // Entries are joined with "; ", and the first one has no separator.
        text += (text.empty() ? "" : "; ") + holder.terminal + " also open in pid " +
                std::to_string(holder.pid) + ": " + holder.command_line;
    }
    return text;
}

std::vector<std::string> DeckSim::received() {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void DeckSim::clear_received() {
    std::lock_guard lock(m_mutex);
    m_received.clear();
}

// Counts all lines since the last clear_received, not only new ones.
bool DeckSim::wait_for_received(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_received_changed.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
}

bool DeckSim::wait_for_line(std::string_view line, std::chrono::milliseconds timeout,
                            std::size_t after) {
    std::unique_lock lock(m_mutex);
    return m_received_changed.wait_for(lock, timeout, [&] {
        // Only lines from index after onward are searched. A test can pass received().size() to
        // ignore earlier lines.
        return m_received.size() > after &&
               std::find(m_received.begin() + static_cast<std::ptrdiff_t>(after), m_received.end(),
                         line) != m_received.end();
    });
}

}  // namespace fw
