// The serial link on a pseudo-terminal: the termios port, the port listing, and the reader and
// writer threads against the deck simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include "device/serial_reader.h"
#include "platform/deck_identity.h"
#include "platform/linux/serial/serial_backend.h"
#include "support/deck_sim.h"
#include "support/log_capture.h"
#include "support/patience.h"
#include "support/serial_test_support.h"
#include "support/serial_threads.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace cmd = device_command;
using test::patience;

std::unique_ptr<DeckSim> make_sim(DeckSim::Options options = {}) {
    auto sim = DeckSim::create(std::move(options));
    if (!sim) throw std::runtime_error(sim.error().text);
    return std::move(*sim);
}

TEST(SerialBus, ListsTheSimulatedDeckFromTheEnvironment) {
    {
        test::EnvGuard env("FERROWAVE_DECK_PORT", "/dev/pts/77");
        auto ports = make_serial_bus()->list_ports();
        ASSERT_TRUE(ports.ok()) << ports.error().text;
        ASSERT_FALSE(ports->empty());
        EXPECT_EQ(ports->front(), (SerialPortInfo{"/dev/pts/77", SerialPortKind::Usb, BOARD_USB_VID,
                                                  BOARD_USB_PID}));
        EXPECT_EQ(choose_deck_port(*ports)->path, "/dev/pts/77");
    }
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(unset ? "empty" : "unset");
        test::EnvGuard env("FERROWAVE_DECK_PORT", unset);
        auto ports = make_serial_bus()->list_ports();
        ASSERT_TRUE(ports.ok()) << ports.error().text;
        for (const auto& port : *ports) EXPECT_NE(port.path, "");
    }
}

TEST(TermiosPort, HandlesKeepTheirOwnTimeoutsAndOutliveEachOther) {
    auto sim = make_sim();
    auto opened = open_termios_port(sim->pty_path(), board_baud, 100ms);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    std::unique_ptr<SerialPort> reader = std::move(*opened);
    // A pseudo-terminal has no modem lines; asserting DTR is not an error there.
    EXPECT_TRUE(reader->assert_dtr().ok());
    auto copy = reader->duplicate();
    ASSERT_TRUE(copy.ok()) << copy.error().text;
    ASSERT_TRUE((*copy)->set_timeout(200ms).ok());

    char buffer[256];
    auto idle = reader->read_some(buffer);
    ASSERT_FALSE(idle.ok());
    EXPECT_EQ(idle.error().kind, SerialErrorKind::TimedOut);

    // The terminal hands written bytes over on a kernel worker, which a busy machine may run
    // late: the data read gets all the time it needs.
    ASSERT_TRUE(reader->set_timeout(patience).ok());
    ASSERT_TRUE(sim->send_line("K 1 D").ok());
    std::string got;
    while (got.find('\n') == std::string::npos) {
        auto read = reader->read_some(buffer);
        ASSERT_TRUE(read.ok()) << read.error().text;
        ASSERT_GT(*read, 0u);
        got.append(buffer, *read);
    }
    EXPECT_EQ(got, "K 1 D\n");

    ASSERT_TRUE((*copy)->write_all("?\n").ok());
    ASSERT_TRUE(sim->wait_for_line("?", patience));
    reader.reset();
    ASSERT_TRUE((*copy)->write_all("C\n").ok());
    ASSERT_TRUE(sim->wait_for_line("C", patience));

    ASSERT_TRUE(sim->stall_output().ok());
    auto stalled = (*copy)->write_all("T 2 x\n");
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), (SerialError{SerialErrorKind::TimedOut, "tempo esgotado"}));
    ASSERT_TRUE(sim->resume_output().ok());
    ASSERT_TRUE((*copy)->write_all("B ok\n").ok());
    ASSERT_TRUE(sim->wait_for_line("B ok", patience));
    EXPECT_EQ(sim->received(), (Strings{"?", "C", "B ok"}));

    sim->unplug();
    auto gone = (*copy)->read_some(buffer);
    EXPECT_TRUE(!gone.ok() ? gone.error().kind == SerialErrorKind::Other : *gone == 0);
}

TEST(TermiosPort, OpensExclusively) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens an exclusive terminal anyway";
    auto sim = make_sim();
    auto first = open_termios_port(sim->pty_path(), board_baud, 100ms);
    ASSERT_TRUE(first.ok()) << first.error().text;
    auto second = open_termios_port(sim->pty_path(), board_baud, 100ms);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "Device or resource busy");
}

TEST(TermiosPort, OpenFailureHasTheSystemText) {
    test::TempDir dir;
    auto missing = open_termios_port((dir / "nada").string(), board_baud, 100ms);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "No such file or directory");
    EXPECT_EQ(missing.error().kind, SerialErrorKind::Other);
}

// The Linux bus, telling how many listings the reader has made.
class ObservedBus final : public SerialBus {
public:
    explicit ObservedBus(std::unique_ptr<SerialBus> inner) : m_inner(std::move(inner)) {}

    Result<std::vector<SerialPortInfo>> list_ports() override {
        auto ports = m_inner->list_ports();
        {
            std::lock_guard lock(m_mutex);
            ++m_lists;
        }
        m_changed.notify_all();
        return ports;
    }
    Result<std::unique_ptr<SerialPort>, SerialError> open(
        const std::string& path, std::uint32_t baud, std::chrono::milliseconds timeout) override {
        return m_inner->open(path, baud, timeout);
    }
    bool wait_for_lists(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return m_lists >= count; });
    }

private:
    std::unique_ptr<SerialBus> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_lists = 0;
};

// The reader and writer threads on the Linux bus, with a simulated deck behind a link that
// follows it across replugs.
class SerialLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeckSim::Options options;
        options.link = m_dir / "deck";
        m_sim = make_sim(std::move(options));
        m_bus = std::make_unique<ObservedBus>(make_serial_bus(m_sim->port_path()));
    }

    // Starts the writer and the reader.
    void start() {
        auto [events_tx, events_rx] = make_queue<EngineEvent>();
        auto [commands_tx, commands_rx] = make_queue<DeviceCommand>();
        m_events = std::move(events_rx);
        m_commands = std::move(commands_tx);
        m_threads = std::make_unique<test::SerialThreads>(*m_bus, std::move(events_tx),
                                                          std::move(commands_rx));
    }

    void TearDown() override {
        if (!m_threads) return;
        m_sim->unplug();
        m_threads->stop_reader();
        m_commands = {};
        m_threads.reset();
    }

    // The next event, or "none" when nothing comes within timeout.
    std::string next_event(std::chrono::milliseconds timeout = patience) {
        auto event = m_events.receive_for(timeout);
        return event ? test::describe(*event) : "none";
    }

    void send(DeviceCommand command) { m_commands.send(std::move(command)); }

    // Connected, then the greeting the engine asks for.
    void expect_greeting() {
        if (!m_threads) start();
        ASSERT_EQ(next_event(), "connected");
        send(cmd::Query{});
        ASSERT_EQ(next_event(), "hello 1");
    }

    test::LogCapture m_log;
    test::TempDir m_dir;
    std::unique_ptr<DeckSim> m_sim;
    std::unique_ptr<ObservedBus> m_bus;
    Receiver<EngineEvent> m_events;
    Sender<DeviceCommand> m_commands;
    std::unique_ptr<test::SerialThreads> m_threads;
};

TEST_F(SerialLinkTest, GreetsForwardsLinesAndWritesCommandsInOrder) {
    expect_greeting();
    ASSERT_TRUE(m_sim->send_bytes("K 1").ok());
    ASSERT_TRUE(m_sim->send_bytes("1 D\nP 0 7").ok());
    ASSERT_TRUE(m_sim->send_bytes("0\nERR  sem  tela \n").ok());
    EXPECT_EQ(next_event(), "key 11 down");
    EXPECT_EQ(next_event(), "pot 0 70");
    EXPECT_EQ(next_event(), "error sem  tela");

    send(cmd::Clear{});
    send(cmd::Line{2, "Página 1"});
    send(cmd::Big{"Início"});
    ASSERT_TRUE(m_sim->wait_for_received(4, patience));
    EXPECT_EQ(m_sim->received(), (Strings{"?", "C", "T 2 Pagina 1", "B Inicio"}))
        << m_sim->other_holders_text();
    EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(SerialLinkTest, DropsOverlongBytesWithoutLineFeed) {
    expect_greeting();
    ASSERT_TRUE(m_sim->send_bytes(std::string(1500, 'x') + "\nK 2 D\n").ok());
    EXPECT_EQ(next_event(), "key 2 down");
    // However the terminal splits the bytes, the buffer passes 1024 bytes once before the line
    // feed: what is left of the x's is a short ignored line.
    auto lines = m_log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "serial: linha ignorada \"";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    const std::size_t xs = lines[0].size() - prefix.size() - 3;  // without \n"
    EXPECT_EQ(lines[0], prefix + std::string(xs, 'x') + "\\n\"");
    EXPECT_GE(xs, 220u);
    EXPECT_LT(xs, 476u);
}

TEST_F(SerialLinkTest, UnplugAndReplugGiveOneDisconnectedPerConnected) {
    expect_greeting();
    m_sim->unplug();
    EXPECT_EQ(next_event(), "disconnected");
    // Rediscovery runs every 2 s, without a trace, while the deck is away.
    EXPECT_EQ(next_event(2500ms), "none");
    send(cmd::Line{2, "perdida"});
    ASSERT_TRUE(m_sim->replug().ok());
    expect_greeting();
    EXPECT_EQ(next_event(1500ms), "none");
    EXPECT_EQ(m_sim->received(), (Strings{"?", "?"}));
    // A closed pseudo-terminal reads as end of data.
    EXPECT_EQ(m_log.lines(), Strings{"serial: placa fechou a conexão"});
}

TEST_F(SerialLinkTest, WriteFailureEndsTheConnectionSilentlyAtTheNextReadTimeout) {
    expect_greeting();
    ASSERT_TRUE(m_sim->stall_output().ok());
    send(cmd::Line{3, "Som 1"});
    EXPECT_EQ(next_event(), "disconnected");
    EXPECT_EQ(m_log.lines(), Strings{"serial: erro de escrita: tempo esgotado"});
    // The writer's copy is gone; the reader closed its own handle, so the deck can come back.
    ASSERT_TRUE(m_sim->resume_output().ok());
    ASSERT_TRUE(m_sim->allow_reopen().ok());
    expect_greeting();
    EXPECT_EQ(m_sim->received(), (Strings{"?", "?"}));
    EXPECT_EQ(m_log.lines(), Strings{"serial: erro de escrita: tempo esgotado"});
}

TEST_F(SerialLinkTest, DropsCommandsWhileNoDeckIsConnected) {
    m_sim->unplug();
    start();
    send(cmd::Clear{});
    send(cmd::Line{2, "perdida"});
    // The reader finds nothing and pauses; the writer meets an empty slot meanwhile. The deck
    // comes back only once the writer is through with both, however late it runs.
    ASSERT_TRUE(m_bus->wait_for_lists(1));
    auto [commands_tx, commands_rx] = make_queue<DeviceCommand>();
    m_commands = std::move(commands_tx);
    m_threads->drain_writer(std::move(commands_rx));
    ASSERT_TRUE(m_sim->replug().ok());
    expect_greeting();
    EXPECT_EQ(m_sim->received(), Strings{"?"});
    EXPECT_TRUE(m_log.lines().empty());
}

}  // namespace
}  // namespace fw
