/*
 * Drives one nonblocking stream socket from the default GLib main context, splitting incoming
 * bytes into lines and keeping outgoing lines in one queue. The constructor adds a read watch that
 * lasts the channel's life. send writes at once and adds a write watch only while bytes remain,
 * and on_writable drops that watch once the queue is empty. Lines go to the handler as they are
 * found, and the handler may close the channel, so every loop checks the descriptor again
 * afterwards. on_closed runs at most once, after the read watch sees end of stream, an error, a
 * hang-up or an overlong line.
 */
#include "platform/line_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fw {

namespace {

// One wake-up reads at most this much, so a chatty peer cannot starve the loop.
constexpr std::size_t read_budget = 1024 * 1024;

}  // namespace

// Close-on-exec keeps the socket out of child processes, and nonblocking mode lets flush and
// read_available stop at EAGAIN instead of stalling the loop.
LineChannel::LineChannel(int fd, OnLine on_line, OnClosed on_closed)
    : m_fd(fd), m_on_line(std::move(on_line)), m_on_closed(std::move(on_closed)) {
    ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    // HUP and ERR are watched as well, so a peer that vanishes ends the channel even when nothing
    // is left to read.
    m_read_source = g_unix_fd_add(m_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  &LineChannel::on_readable, this);
}

// Removing both watches here means no GLib callback can reach a destroyed object; on_closed is not
// called.
LineChannel::~LineChannel() { close(); }

void LineChannel::stop_sources() {
    // Zero means no watch; both ids are reset so a later call never removes a source twice.
    if (m_read_source) g_source_remove(m_read_source);
    if (m_write_source) g_source_remove(m_write_source);
    m_read_source = 0;
    m_write_source = 0;
}

void LineChannel::close() {
    stop_sources();
    // Clearing the buffers drops queued output, so lines the peer has not taken yet are lost.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_in.clear();
    m_out.clear();
    m_out_sent = 0;
}

bool LineChannel::send(std::string_view line) {
    if (m_fd < 0) return false;
    // Counts only unsent bytes plus the new line and its line feed: with 10 bytes unsent, a line
    // of up to QUEUE_LIMIT minus 11 bytes still fits.
    if (m_out.size() - m_out_sent + line.size() + 1 > QUEUE_LIMIT) {
        ++m_dropped;
        return false;
    }
    m_out.append(line);
    m_out.push_back('\n');
    // Writing at once means the usual case needs no write watch.
    if (!flush()) {
        // The reading side notices the peer going and ends the channel.
        m_out.clear();
        m_out_sent = 0;
        return false;
    }
    if (m_out_sent < m_out.size() && !m_write_source) {
        m_write_source = g_unix_fd_add(m_fd, G_IO_OUT, &LineChannel::on_writable, this);
    }
    return true;
}

bool LineChannel::flush() {
    // m_out_sent marks how far the queue has gone out; the buffer is emptied only after everything
    // is sent, so a partial write keeps its offset.
    while (m_out_sent < m_out.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        ssize_t n =
            ::send(m_fd, m_out.data() + m_out_sent, m_out.size() - m_out_sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        m_out_sent += static_cast<std::size_t>(n);
    }
    m_out.clear();
    m_out_sent = 0;
    return true;
}

bool LineChannel::read_available() {
    char buffer[64 * 1024];
    std::size_t taken = 0;
    // Checked before each recv, so one wake-up may read up to one buffer beyond the budget before
    // it yields.
    while (taken < read_budget) {
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        taken += static_cast<std::size_t>(n);
        // The search starts at the old end of m_in, because earlier bytes already held no line
        // feed.
        std::size_t scanned = m_in.size();
        m_in.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end = m_in.find('\n', scanned); end != std::string::npos;
             end = m_in.find('\n', start)) {
            std::string line = m_in.substr(start, end - start);
            start = end + 1;
            m_on_line(line);
            // A close inside the handler has emptied m_in, so the loop must not touch it again.
            if (m_fd < 0) return true;  // closed by the handler
        }
        m_in.erase(0, start);
        // A partial line longer than LINE_LIMIT breaks the framing and ends the channel.
        if (m_in.size() > LINE_LIMIT) return false;
    }
    return true;
}

gboolean LineChannel::on_readable(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    // Without G_IO_IN only a hang-up or an error woke the watch, so the channel ends.
    bool alive = (condition & G_IO_IN) ? self->read_available() : false;
    if (self->m_fd < 0) {
        // Closed by a line handler: its sources are already gone.
        return G_SOURCE_REMOVE;
    }
    if (alive && !(condition & (G_IO_HUP | G_IO_ERR))) return G_SOURCE_CONTINUE;
    // On a hang-up with data still readable, the watch stays so the rest is read on later wake-ups
    // before closing.
    if (alive && (condition & G_IO_IN)) return G_SOURCE_CONTINUE;  // drain before the end
    // This source goes with the return value; the rest is closed here.
    self->m_read_source = 0;
    self->close();
    // Moved out before the call so it runs at most once, and so the callback may destroy this
    // channel without destroying the function that is running.
    OnClosed on_closed = std::move(self->m_on_closed);
    if (on_closed) on_closed();
    return G_SOURCE_REMOVE;
}

gboolean LineChannel::on_writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    // After a write error the queue is dropped and the watch goes; the read watch notices the peer
    // leaving.
    if (!self->flush()) {
        self->m_out.clear();
        self->m_out_sent = 0;
    }
    if (self->m_out_sent < self->m_out.size()) return G_SOURCE_CONTINUE;
    self->m_write_source = 0;
    return G_SOURCE_REMOVE;
}

}  // namespace fw
