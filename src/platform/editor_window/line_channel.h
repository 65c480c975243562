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
    // Lines from this length on are read into room of their own and handed out without a copy.
    static constexpr std::size_t LONG_LINE = 1024 * 1024;

    using OnLine = std::function<void(std::string&& line)>;
    using OnClosed = std::function<void()>;

    // Takes fd, a connected stream socket. on_line gets each line without its line feed and may
    // send, pause or close; on_closed runs once, last, when the peer is gone or broke the
    // framing, and may destroy the channel.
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
    // Bytes queued that the peer has not taken yet.
    std::size_t queued() const { return m_out.size() - m_out_sent; }
    // Runs fn each time the queue has been written out whole, after the peer was slow.
    void set_on_drained(std::function<void()> fn) { m_on_drained = std::move(fn); }

    // Hands out no more lines, and reads nothing more from the peer, until resume(): the peer
    // then waits in its own queue. Lines already read are kept in order.
    void pause();
    // Hands out the lines kept, from the main loop, then reads again.
    void resume();
    bool paused() const { return m_paused; }

private:
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
    static gboolean on_resumed(gpointer data);
    void watch_readable();
    // Reads what is there; false when the channel must end.
    bool read_available();
    // Hands out the complete lines held, until the channel is paused or closed.
    void deliver_lines();
    // Writes what the socket takes; false on a write error.
    bool flush();
    void stop_sources();

    int m_fd = -1;
    OnLine m_on_line;
    OnClosed m_on_closed;
    std::function<void()> m_on_drained;
    guint m_read_source = 0;
    guint m_write_source = 0;
    guint m_resume_source = 0;
    bool m_paused = false;
    std::string m_in;
    std::size_t m_scanned = 0;  // m_in holds no line feed before this
    std::string m_out;
    std::size_t m_out_sent = 0;
    std::size_t m_dropped = 0;
};

}  // namespace fw
