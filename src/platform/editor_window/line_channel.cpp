#include "platform/editor_window/line_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fw {

namespace {

// One wake-up reads at most this much, so a chatty peer cannot starve the loop.
constexpr std::size_t read_budget = 1024 * 1024;
// A buffer left this large by one long line or a burst is given back once it is empty.
constexpr std::size_t kept_capacity = 256 * 1024;

void release_if_large(std::string& buffer) {
    if (buffer.empty() && buffer.capacity() > kept_capacity) std::string().swap(buffer);
}

}  // namespace

LineChannel::LineChannel(int fd, OnLine on_line, OnClosed on_closed)
    : m_fd(fd), m_on_line(std::move(on_line)), m_on_closed(std::move(on_closed)) {
    ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    watch_readable();
}

LineChannel::~LineChannel() { close(); }

void LineChannel::watch_readable() {
    m_read_source = g_unix_fd_add(m_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  &LineChannel::on_readable, this);
}

void LineChannel::stop_sources() {
    if (m_read_source) g_source_remove(m_read_source);
    if (m_write_source) g_source_remove(m_write_source);
    if (m_resume_source) g_source_remove(m_resume_source);
    m_read_source = 0;
    m_write_source = 0;
    m_resume_source = 0;
}

void LineChannel::close() {
    stop_sources();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    std::string().swap(m_in);
    std::string().swap(m_out);
    m_scanned = 0;
    m_out_sent = 0;
}

void LineChannel::pause() {
    m_paused = true;
    // Safe from inside the source's own callback too: it then returns that it is gone.
    if (m_read_source) g_source_remove(m_read_source);
    if (m_resume_source) g_source_remove(m_resume_source);
    m_read_source = 0;
    m_resume_source = 0;
}

void LineChannel::resume() {
    if (!m_paused || m_fd < 0) return;
    m_paused = false;
    // Never from inside the caller, which may be a line handler itself.
    if (!m_resume_source) m_resume_source = g_idle_add(&LineChannel::on_resumed, this);
}

gboolean LineChannel::on_resumed(gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    self->m_resume_source = 0;
    self->deliver_lines();
    if (self->m_fd >= 0 && !self->m_paused && !self->m_read_source) self->watch_readable();
    return G_SOURCE_REMOVE;
}

bool LineChannel::send(std::string_view line) {
    if (m_fd < 0) return false;
    if (queued() + line.size() + 1 > QUEUE_LIMIT) {
        ++m_dropped;
        return false;
    }
    m_out.append(line);
    m_out.push_back('\n');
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
    while (m_out_sent < m_out.size()) {
        ssize_t n =
            ::send(m_fd, m_out.data() + m_out_sent, m_out.size() - m_out_sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Written out in order without moving the rest each time; the front goes once it
            // is the larger part.
            if (m_out_sent > m_out.size() / 2) {
                m_out.erase(0, m_out_sent);
                m_out_sent = 0;
            }
            return true;
        }
        if (n <= 0) return false;
        m_out_sent += static_cast<std::size_t>(n);
    }
    m_out.clear();
    m_out_sent = 0;
    release_if_large(m_out);
    return true;
}

void LineChannel::deliver_lines() {
    std::size_t start = 0;
    while (!m_paused && m_fd >= 0) {
        const std::size_t end = m_in.find('\n', std::max(start, m_scanned));
        if (end == std::string::npos) {
            m_scanned = m_in.size();
            break;
        }
        std::string line;
        if (end - start >= LONG_LINE) {
            // A long line is handed over, not copied: what follows it moves to a buffer of its
            // own instead.
            std::string rest(m_in, end + 1);
            m_in.resize(end);
            m_in.erase(0, start);
            line = std::move(m_in);
            m_in = std::move(rest);
            start = 0;
            m_scanned = 0;
        } else {
            line.assign(m_in, start, end - start);
            start = end + 1;
        }
        m_on_line(std::move(line));
    }
    // A handler that closed the channel has emptied the buffer already.
    if (m_fd < 0) return;
    m_in.erase(0, std::min(start, m_in.size()));
    m_scanned = m_scanned > start ? m_scanned - start : 0;
    release_if_large(m_in);
}

bool LineChannel::read_available() {
    char buffer[64 * 1024];
    std::size_t taken = 0;
    while (taken < read_budget && !m_paused) {
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        taken += static_cast<std::size_t>(n);
        // A long line gets room for the longest at once, so that it is never copied as it
        // grows; pages it does not fill are never touched.
        if (m_in.size() >= LONG_LINE && m_in.capacity() <= LINE_LIMIT) m_in.reserve(LINE_LIMIT + 1);
        m_in.append(buffer, static_cast<std::size_t>(n));
        deliver_lines();
        if (m_fd < 0) return true;  // closed by the handler
        // Paused, what is held is whole lines and at most one read beyond them.
        if (!m_paused && m_in.size() > LINE_LIMIT) return false;
    }
    return true;
}

gboolean LineChannel::on_readable(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    bool alive = (condition & G_IO_IN) ? self->read_available() : false;
    if (self->m_fd < 0 || !self->m_read_source) {
        // Closed or paused by a line handler: this source is already gone.
        return G_SOURCE_REMOVE;
    }
    if (alive && !(condition & (G_IO_HUP | G_IO_ERR))) return G_SOURCE_CONTINUE;
    if (alive && (condition & G_IO_IN)) return G_SOURCE_CONTINUE;  // drain before the end
    // This source goes with the return value; the rest is closed here.
    self->m_read_source = 0;
    self->close();
    OnClosed on_closed = std::move(self->m_on_closed);
    if (on_closed) on_closed();
    return G_SOURCE_REMOVE;
}

gboolean LineChannel::on_writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    if (!self->flush()) {
        self->m_out.clear();
        self->m_out_sent = 0;
    }
    if (self->m_out_sent < self->m_out.size()) return G_SOURCE_CONTINUE;
    self->m_write_source = 0;
    if (self->m_on_drained) self->m_on_drained();
    return G_SOURCE_REMOVE;
}

}  // namespace fw
