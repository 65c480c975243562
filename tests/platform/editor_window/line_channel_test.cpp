/*
 * Tests LineChannel over a Unix socket pair. The test writes raw bytes into one end, and the
 * channel reads the other end while the default GLib main context is pumped. The channel's
 * callbacks add each line to `lines` and count closes in `closed`. The cases cover arbitrary cuts
 * in the byte stream, pausing and resuming, a peer that closes after an unfinished line, the line
 * limit, a peer that reads nothing, and the send-queue limit.
 */
#include "platform/editor_window/line_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/main_loop.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until check() holds or a generous deadline passes.
using test::pump_until;

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. A failed ASSERT returns only from this helper.
void write_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
}

struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    // Only the test's end is closed here, since each test hands fds[0] to a LineChannel. Tests
    // that close fds[1] themselves set it to -1 so it is not closed twice.
    ~Pair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

class LineChannelTest : public ::testing::Test {
protected:
    // The callbacks capture this, so each channel must be destroyed before the fixture; the tests
    // keep it as a local.
    std::unique_ptr<LineChannel> open(int fd) {
        return std::make_unique<LineChannel>(
            fd, [this](std::string_view line) { lines.emplace_back(line); }, [this] { ++closed; });
    }

    std::vector<std::string> lines;
    int closed = 0;
};

TEST_F(LineChannelTest, LinesArriveWholeAndInOrderHoweverTheBytesAreCut) {
    Pair pair;
    auto channel = open(pair.fds[0]);
    // Holds an empty line and multi-byte UTF-8, so one-byte cuts split characters mid-sequence.
    // The empty line must still arrive as one of the four lines.
    const std::string stream = "{\"a\":1}\n\nsecond line\nthird, ação ✓\n";
    // Byte by byte, then in uneven pieces, then all at once.
    for (std::size_t cut : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        SCOPED_TRACE(cut);
        lines.clear();
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            write_all(pair.fds[1], stream.substr(at, cut));
            // A single non-blocking iteration per piece lets the channel read each fragment before
            // the next is written.
            g_main_context_iteration(nullptr, FALSE);
        }
        ASSERT_TRUE(pump_until([&] { return lines.size() == 4; }));
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"{\"a\":1}", "", "second line", "third, ação ✓"}));
    }
    EXPECT_EQ(closed, 0);
}

// Paused, the channel hands out nothing and leaves the peer's bytes unread; resumed, it goes on
// from the line where it stopped, in order.
TEST_F(LineChannelTest, APausedChannelKeepsItsLinesInOrderUntilResumed) {
    Pair pair;
    std::unique_ptr<LineChannel> channel;
    // The line callback reads `channel` by reference, so the pointer must be assigned before any
    // line can arrive.
    channel = std::make_unique<LineChannel>(
        pair.fds[0],
        [&](std::string_view line) {
            lines.emplace_back(line);
            if (line == "pause") channel->pause();
        },
        [this] { ++closed; });
    write_all(pair.fds[1], "one\npause\ntwo\nthree\n");
    ASSERT_TRUE(pump_until([&] { return lines.size() == 2; }));
    write_all(pair.fds[1], "four\n");
    // Gives the paused channel many chances to wrongly hand out "two" or later lines.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "pause"}));
    EXPECT_TRUE(channel->paused());

    channel->resume();
    ASSERT_TRUE(pump_until([&] { return lines.size() == 5; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "pause", "two", "three", "four"}));
    // The peer going is noticed once reading goes on.
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    ASSERT_TRUE(pump_until([&] { return closed == 1; }));
}

TEST_F(LineChannelTest, PeerGoneEndsTheChannelOnceAfterItsLastLines) {
    Pair pair;
    auto channel = open(pair.fds[0]);
    // "unfinished" has no newline, so it must never be delivered as a line.
    write_all(pair.fds[1], "last\nunfinished");
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    ASSERT_TRUE(pump_until([&] { return closed > 0; }));
    EXPECT_EQ(lines, std::vector<std::string>{"last"});
    EXPECT_FALSE(channel->is_open());
    EXPECT_FALSE(channel->send("after"));
    // Extra iterations check that the close callback does not fire a second time.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(closed, 1);
}

TEST_F(LineChannelTest, ALineBeyondTheLimitEndsTheChannel) {
    Pair pair;
    auto channel = open(pair.fds[0]);
    // Contains no newline, so the channel can only end it by the limit. MSG_DONTWAIT keeps the
    // writer from blocking once the channel stops reading.
    std::string endless(LineChannel::LINE_LIMIT + 64 * 1024, 'x');
    // The channel may end before it has taken everything; what it refuses is not an error here.
    std::size_t sent = 0;
    ASSERT_TRUE(pump_until([&] {
        if (closed > 0) return true;
        ssize_t n = ::send(pair.fds[1], endless.data() + sent, endless.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        return false;
    }));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(closed, 1);
}

TEST_F(LineChannelTest, APeerThatDoesNotReadNeverBlocksTheSenderAndGetsEverythingLater) {
    Pair pair;
    auto channel = open(pair.fds[0]);
    // Far more than the socket buffer holds, sent while the peer reads nothing.
    const std::string line(64 * 1024, 'y');
    const std::size_t count = 64;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(channel->send(std::to_string(i) + line));
    }
    std::string received;
    char buffer[65536];
    ASSERT_TRUE(pump_until([&] {
        ssize_t n = ::recv(pair.fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        // Each line is 65536 'y' plus its number plus '\n'. Numbers 10..63 take two digits, hence
        // +3 per line, and 0..9 take one, so 10 is subtracted: 64 × 65539 − 10.
        return received.size() == count * (line.size() + 3) - 10;  // "0".."9" take one digit
    }));
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string expected = std::to_string(i) + line + "\n";
        ASSERT_EQ(received.compare(at, expected.size(), expected), 0) << i;
        at += expected.size();
    }
    EXPECT_EQ(channel->dropped(), 0u);
}

TEST_F(LineChannelTest, BeyondTheQueueLimitLinesAreDroppedAndCounted) {
    Pair pair;
    auto channel = open(pair.fds[0]);
    const std::string line(1024 * 1024, 'z');
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < 40; ++i) accepted += channel->send(line) ? 1 : 0;
    EXPECT_LT(accepted, 40u);
    // Each queued line costs size+1 bytes with its newline. At least QUEUE_LIMIT/(1048577) − 1
    // lines must fit before dropping starts.
    EXPECT_GE(accepted, LineChannel::QUEUE_LIMIT / (line.size() + 1) - 1);
    EXPECT_EQ(channel->dropped(), 40u - accepted);
}

}  // namespace
}  // namespace fw
