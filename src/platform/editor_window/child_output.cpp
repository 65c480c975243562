/*
 * Drains the read end of a pipe on the GLib main loop and passes what arrives to the log line by
 * line, with no piece longer than CHILD_OUTPUT_LINE_LIMIT. forward_child_output makes the
 * descriptor non-blocking and registers on_readable with a heap Reader that holds the unfinished
 * tail of the output. Each wake-up reads up to a fixed budget; when reading reports the end, the
 * last tail is passed on, the descriptor is closed and the Reader is freed.
 */
#include "platform/editor_window/child_output.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/log.h"

namespace fw {

namespace {

// One wake-up reads at most this much, so a chatty child cannot starve the loop.
constexpr std::size_t output_read_budget = 256 * 1024;

struct Reader {
    int fd;
    std::string partial;

    // Passes on the whole lines in partial, and the rest when it is too long or at the end.
    void pass_lines(bool at_end) {
        // For example, partial "ab\ncd" passes "ab" and keeps "cd" for the next read.
        std::size_t start = 0;
        for (std::size_t end = partial.find('\n'); end != std::string::npos;
             end = partial.find('\n', start)) {
            pass(std::string_view(partial).substr(start, end - start));
            start = end + 1;
        }
        partial.erase(0, start);
        // A newline-free tail that reaches the limit is passed in pieces of exactly that length,
        // so partial always stays below it between reads.
        while (partial.size() >= CHILD_OUTPUT_LINE_LIMIT) {
            pass(std::string_view(partial).substr(0, CHILD_OUTPUT_LINE_LIMIT));
            partial.erase(0, CHILD_OUTPUT_LINE_LIMIT);
        }
        if (at_end && !partial.empty()) pass(partial);
    }

    static void pass(std::string_view line) {
        // A single read can append a line longer than the limit before its newline, so pass cuts
        // it too.
        for (std::size_t at = 0; at < line.size(); at += CHILD_OUTPUT_LINE_LIMIT) {
            log_foreign_line(line.substr(at, CHILD_OUTPUT_LINE_LIMIT));
        }
    }

    // False once every writer is gone.
    bool read_some() {
        char buffer[16 * 1024];
        std::size_t taken = 0;
        while (taken < output_read_budget) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // No data for now: the source stays and the next wake-up resumes.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Zero is end of file; any other read error is treated as the end as well.
            if (n <= 0) return false;
            taken += static_cast<std::size_t>(n);
            partial.append(buffer, static_cast<std::size_t>(n));
            pass_lines(false);
        }
        return true;
    }
};

gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* reader = static_cast<Reader*>(data);
    if (reader->read_some()) return G_SOURCE_CONTINUE;
    reader->pass_lines(true);
    ::close(reader->fd);
    delete reader;
    return G_SOURCE_REMOVE;
}

}  // namespace

void forward_child_output(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // HUP and ERR also wake the callback, where read then gives 0 or an error and the source ends.
    g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_readable,
                  new Reader{fd, {}});
}

}  // namespace fw
