// Serial port handles on termios: non-blocking descriptors with a poll per call, so that the
// reader's handle and the writer's duplicate each keep their own timeout.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/serial/serial_backend.h"

namespace fw {

namespace {

std::string errno_text(int error) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return strerror_r(error, buf, sizeof buf);
}

// Classifies errno for callers: EACCES or EPERM gives PermissionDenied, EBUSY gives Busy, and
// anything else is Other; the system's text is kept in each case.
SerialError os_error(int error) {
    SerialErrorKind kind = SerialErrorKind::Other;
    if (error == EACCES || error == EPERM) kind = SerialErrorKind::PermissionDenied;
    if (error == EBUSY) kind = SerialErrorKind::Busy;
    return SerialError{kind, errno_text(error)};
}

SerialError timed_out() { return SerialError{SerialErrorKind::TimedOut, "tempo esgotado"}; }

// Only these six rates are accepted; any other, such as 250000, fails before the device is opened,
// so no descriptor is left to close.
Result<speed_t> speed_for(std::uint32_t baud) {
    switch (baud) {
        case 9600:
            return speed_t{B9600};
        case 19200:
            return speed_t{B19200};
        case 38400:
            return speed_t{B38400};
        case 57600:
            return speed_t{B57600};
        case 115200:
            return speed_t{B115200};
        case 230400:
            return speed_t{B230400};
        default:
            return Error{"velocidade não suportada: " + std::to_string(baud)};
    }
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, for poll; never negative.
int millis_left(Clock::time_point deadline) {
    // The cast truncates: with 2.4 ms left, the count is 2 and 3 is returned.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // Round up so that poll never wakes a hair before the deadline and spins.
    return static_cast<int>(left.count()) + 1;
}

// Owns one descriptor and closes it on destruction; each duplicate owns a separate descriptor and
// a separate timeout.
class TermiosSerialPort final : public SerialPort {
public:
    TermiosSerialPort(int fd, std::chrono::milliseconds timeout) : m_fd(fd), m_timeout(timeout) {}
    ~TermiosSerialPort() override { ::close(m_fd); }
    TermiosSerialPort(const TermiosSerialPort&) = delete;
    TermiosSerialPort& operator=(const TermiosSerialPort&) = delete;

    // One deadline covers the whole call, including EINTR retries; an empty buffer returns 0 at
    // once without polling.
    Result<std::size_t, SerialError> read_some(std::span<char> into) override {
        if (into.empty()) return std::size_t{0};
        const auto deadline = Clock::now() + m_timeout;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, millis_left(deadline));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return os_error(errno);
            }
            if (ready == 0) return timed_out();
            // POLLNVAL means the descriptor is not open, reported as EBADF.
            if (p.revents & POLLNVAL) return os_error(EBADF);
            const ssize_t n = ::read(m_fd, into.data(), into.size());
            // A read of 0 bytes (end of file) is returned as a success of 0, the same as a hang-up
            // below.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return os_error(errno);
            // A hang-up that reads as "try again" would otherwise spin until the deadline.
            if (p.revents & (POLLHUP | POLLERR)) return std::size_t{0};
            if (Clock::now() >= deadline) return timed_out();
        }
    }

    // One deadline covers the whole buffer; on failure, error.written tells how much was already
    // sent, e.g. 60 of a 100-byte buffer written before the timeout gives written = 60.
    Result<void, SerialError> write_all(std::string_view bytes) override {
        const auto deadline = Clock::now() + m_timeout;
        const std::size_t total = bytes.size();
        auto failed = [&](SerialError error) {
            error.written = total - bytes.size();
            return error;
        };
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            // A partial write shortens the view and writes the rest at once.
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes, or EAGAIN, goes on to wait for room.
            if (n < 0 && errno != EAGAIN) return failed(os_error(errno));
            // No room: wait for it until the deadline.
            for (;;) {
                const int left = millis_left(deadline);
                if (left == 0) return failed(timed_out());
                pollfd p{m_fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, left);
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) return failed(os_error(errno));
                if (ready == 0) return failed(timed_out());
                if (p.revents & POLLNVAL) return failed(os_error(EBADF));
                // Room is reported, so control returns to the outer loop to write again.
                break;
            }
        }
        return {};
    }

    // TIOCMBIS sets only the DTR bit and leaves the other modem lines as they are.
    Result<void> assert_dtr() override {
        int bits = TIOCM_DTR;
        if (::ioctl(m_fd, TIOCMBIS, &bits) == 0) return {};
        // A pseudo-terminal has no modem lines: there is no DTR to assert, which is not a fault.
        if (errno == ENOTTY) return {};
        return Error{errno_text(errno)};
    }

    Result<std::unique_ptr<SerialPort>> duplicate() override {
        // The copy shares the open file description, and so its non-blocking flag, but gets
        // close-on-exec and the current timeout, which it then changes on its own.
        const int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return Error{errno_text(errno)};
        return std::unique_ptr<SerialPort>(std::make_unique<TermiosSerialPort>(copy, m_timeout));
    }

    Result<void> set_timeout(std::chrono::milliseconds timeout) override {
        // Only calls made after this see the new value, since each call fixes its deadline at the
        // start.
        m_timeout = timeout;
        return {};
    }

private:
    int m_fd;
    std::chrono::milliseconds m_timeout;
};

}  // namespace

Result<std::unique_ptr<SerialPort>, SerialError> open_termios_port(
    const std::string& path, std::uint32_t baud, std::chrono::milliseconds timeout) {
    auto speed = speed_for(baud);
    if (!speed) return SerialError{SerialErrorKind::Other, speed.error().text};
    // Non-blocking so that open does not wait on modem lines and so that every read and write is
    // paced by poll; O_NOCTTY keeps the device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    auto fail = [fd](int error) {
        ::close(fd);
        return os_error(error);
    };
    // TIOCEXCL makes later opens of the device fail while this descriptor is open, except for
    // privileged callers; fail closes fd on this and every later error.
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN and VTIME at 0 make read return at once with what is there, so timeouts come only from
    // poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return fail(errno);
    // TCSANOW applies the settings at once, without waiting for pending output.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(errno);
    return std::unique_ptr<SerialPort>(std::make_unique<TermiosSerialPort>(fd, timeout));
}

}  // namespace fw
