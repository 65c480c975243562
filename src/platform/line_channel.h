// One end of a private stream socket that carries lines of text, driven by the main loop of
// the default main context: reading and writing never block that loop. Used on both sides of
// the link between the program and its editor window's process.
// Thread: the one that runs the default main context.
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace fw {

class LineChannel {
public:
    // Longer than any message the two sides exchange; a longer line ends the channel.
    static constexpr std::size_t LINE_LIMIT = 32 * 1024 * 1024;
    // Bytes waiting for a peer that does not read; lines beyond it are dropped.
    static constexpr std::size_t QUEUE_LIMIT = 32 * 1024 * 1024;

    using OnLine = std::function<void(std::string_view line)>;
    using OnClosed = std::function<void()>;

    // Takes fd, a connected stream socket. on_line gets each line without its line feed and may
    // send or close; on_closed runs once, last, when the peer is gone or broke the framing, and
    // may destroy the channel.
    LineChannel(int fd, OnLine on_line, OnClosed on_closed);
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // Queues line and a line feed. False, dropping the line, when the channel is closed or the
    // peer left more than QUEUE_LIMIT bytes unread.
    bool send(std::string_view line);
    bool is_open() const { return m_fd >= 0; }
    // Closes the socket without calling on_closed.
    void close();
    // Lines dropped because the peer did not read.
    std::size_t dropped() const { return m_dropped; }

private:
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
    // Reads what is there; false when the channel must end.
    bool read_available();
    // Writes what the socket takes; false on a write error.
    bool flush();
    void stop_sources();

    int m_fd = -1;
    OnLine m_on_line;
    OnClosed m_on_closed;
    guint m_read_source = 0;
    guint m_write_source = 0;
    std::string m_in;
    std::string m_out;
    std::size_t m_out_sent = 0;
    std::size_t m_dropped = 0;
};

}  // namespace fw
