// The serial reader on a fake bus, run on the test thread until its pause says stop.
#include "device/serial_reader.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/deck_identity.h"
#include "platform/fakes/fake_serial_bus.h"
#include "support/full_stderr.h"
#include "support/log_capture.h"
#include "support/serial_test_support.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPause;
using Strings = std::vector<std::string>;

// Builds a USB port listing with the board's vendor and product ids, the kind choose_deck_port
// accepts.
SerialPortInfo deck(std::string path) {
    return {std::move(path), SerialPortKind::Usb, BOARD_USB_VID, BOARD_USB_PID};
}

TEST(SerialReader, ChoosesTheDeckPreferringTheCallOutDevice) {
    const SerialPortInfo tty = deck("/dev/tty.usbmodem1101");
    const SerialPortInfo cu = deck("/dev/cu.usbmodem1101");
    const SerialPortInfo other_vendor{"/dev/ttyUSB0", SerialPortKind::Usb, 0x1a86, BOARD_USB_PID};
    const SerialPortInfo other_product{"/dev/cu.usb2", SerialPortKind::Usb, BOARD_USB_VID, 0x0043};
    const SerialPortInfo bluetooth{"/dev/cu.Bluetooth", SerialPortKind::Bluetooth, BOARD_USB_VID,
                                   BOARD_USB_PID};
    const SerialPortInfo builtin{"/dev/cu.serial", SerialPortKind::Pci, BOARD_USB_VID,
                                 BOARD_USB_PID};
    const SerialPortInfo acm0 = deck("/dev/ttyACM0");
    const SerialPortInfo acm1 = deck("/dev/ttyACM1");
    struct Case {
        const char* label;
        std::vector<SerialPortInfo> ports;
        std::optional<std::string> chosen;
    };
    // Only USB ports with both ids count. A cu path wins over its tty twin in either order, and
    // without one the first matching port in listing order is taken.
    const Case cases[] = {
        {"tty first", {tty, cu}, cu.path},
        {"cu first", {cu, tty}, cu.path},
        {"only tty", {other_vendor, tty}, tty.path},
        {"first of two without cu", {acm1, acm0}, acm1.path},
        {"other ids and kinds", {other_vendor, other_product, bluetooth, builtin}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto chosen = choose_deck_port(c.ports);
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->path, *c.chosen);
        }
    }
}

// The reader with its fakes; run() returns when the pause stops it or the queue closes.
struct ReaderRun {
    // rounds is how many pauses the ScriptedPause allows before it stops the reader.
    explicit ReaderRun(std::size_t rounds = 1) : pause(rounds) {
        auto [sender, receiver] = make_queue<EngineEvent>();
        tx = std::move(sender);
        rx = std::move(receiver);
    }
    std::shared_ptr<FakeDevice> add_deck(const std::string& path = "/dev/ttyACM0") {
        bus.set_ports({deck(path)});
        return bus.add_device(path);
    }
    // tx is moved into the reader, so run works once per ReaderRun. When the reader returns, the
    // receiver reads disconnected and events() can drain it.
    void run() { serial_reader_main(bus, slot, std::move(tx), pause); }
    Strings events() { return test::drain(rx); }
    // Tells whether the slot still holds the writer's copy of the port.
    bool slot_held() {
        return slot->with([](std::unique_ptr<SerialPort>& p) { return p != nullptr; });
    }

    test::LogCapture log;
    FakeSerialBus bus;
    // The reader fills this slot with a duplicate of the open port for the writer and empties it
    // when the connection ends.
    std::shared_ptr<SharedPort> slot = make_shared_port();
    Sender<EngineEvent> tx;
    Receiver<EngineEvent> rx;
    ScriptedPause pause;
};

// No port here is a USB deck, so each of the three rounds lists the ports, opens nothing, and
// pauses 2000 ms without a log line or event.
TEST(SerialReader, RediscoversEveryTwoSecondsWithoutLogWhileNoDeckIsListed) {
    ReaderRun r(3);
    r.bus.set_ports({{"/dev/rfcomm0", SerialPortKind::Bluetooth, BOARD_USB_VID, BOARD_USB_PID},
                     {"/dev/ttyUSB0", SerialPortKind::Usb, 0x0403, 0x6001}});
    r.bus.add_device("/dev/rfcomm0");
    r.bus.add_device("/dev/ttyUSB0");
    r.run();
    EXPECT_EQ(r.bus.list_calls(), 3u);
    EXPECT_TRUE(r.bus.opens().empty());
    EXPECT_EQ(r.pause.delays(), std::vector<std::chrono::milliseconds>(3, 2000ms));
    EXPECT_TRUE(r.events().empty());
    EXPECT_TRUE(r.log.lines().empty());
}

// A failed listing is treated like an empty one: nothing is opened and, unlike a refused open,
// nothing is logged.
TEST(SerialReader, ListingFailureCountsAsNoDeck) {
    ReaderRun r(2);
    r.add_deck();
    r.bus.fail_listing("sem acesso");
    r.run();
    EXPECT_EQ(r.bus.list_calls(), 2u);
    EXPECT_TRUE(r.bus.opens().empty());
    EXPECT_TRUE(r.log.lines().empty());
}

TEST(SerialReader, ConnectsWithTheDeckSettingsAndFillsTheSlotBeforeConnected) {
    ReaderRun r;
    auto device = r.add_deck("/dev/ttyACM3");
    bool checked = false;
    // The check runs just before the first read is handed over, so it sees the state between
    // connecting and reading.
    device->script_reads({FakeRead::data("HELLO ferrowave 1\n").then_before([&] {
        // At the first read: Connected is queued, the slot holds the writer's copy.
        EXPECT_EQ(r.events(), Strings{"connected"});
        EXPECT_TRUE(r.slot_held());
        EXPECT_TRUE(device->dtr_asserted());
        // Two handles: the reader's own port and the duplicate held in the slot.
        EXPECT_EQ(device->open_handles(), 2u);
        checked = true;
    })});
    // By the pause after the script has run out, the reader has emptied the slot and closed both
    // handles.
    r.pause.on_wait([&](std::size_t) {
        EXPECT_FALSE(r.slot_held());
        EXPECT_EQ(device->open_handles(), 0u);
    });
    r.run();
    EXPECT_TRUE(checked);
    ASSERT_EQ(r.bus.opens().size(), 1u);
    EXPECT_EQ(r.bus.opens()[0].path, "/dev/ttyACM3");
    // The port opens at 115200 baud with a 1000 ms timeout, and the reader then sets the read
    // timeout to 500 ms exactly once.
    EXPECT_EQ(r.bus.opens()[0].baud, 115200u);
    EXPECT_EQ(r.bus.opens()[0].timeout, 1000ms);
    EXPECT_EQ(device->timeouts_set(), std::vector<std::chrono::milliseconds>{500ms});
    // The script running out reads as end of data, which ends the connection with its log line.
    EXPECT_EQ(r.events(), (Strings{"hello 1", "disconnected"}));
    EXPECT_EQ(r.log.lines(), Strings{"serial: placa fechou a conexão"});
}

TEST(SerialReader, FailedConnectionStepsCloseThePortAndRetry) {
    struct Case {
        const char* label;
        std::function<void(FakeSerialBus&, FakeDevice&)> break_it;
        Strings log;
    };
    // Each break fails a different step before Connected, so no event is sent. Only the duplicate
    // failure is logged, and it is logged again in each round, since it has no once-only filter.
    const Case cases[] = {
        {"open", [](FakeSerialBus& bus, FakeDevice&) { bus.remove_device("/dev/ttyACM0"); }, {}},
        {"dtr", [](FakeSerialBus&, FakeDevice& d) { d.fail_dtr("Broken pipe"); }, {}},
        {"duplicate",
         [](FakeSerialBus&, FakeDevice& d) { d.fail_duplicate("Too many open files"); },
         {"serial: não duplicou a porta: Too many open files",
          "serial: não duplicou a porta: Too many open files"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReaderRun r(2);
        auto device = r.add_deck();
        c.break_it(r.bus, *device);
        r.run();
        EXPECT_EQ(r.bus.list_calls(), 2u);
        EXPECT_EQ(device->open_handles(), 0u);
        EXPECT_FALSE(r.slot_held());
        EXPECT_TRUE(r.events().empty());
        EXPECT_EQ(r.log.lines(), c.log);
        // The retry waits the same 2000 ms as rediscovery.
        EXPECT_EQ(r.pause.delays().front(), 2000ms);
    }
}

// A port the user may not open: one line per port and reason, naming the fix, while every
// round tries again; once access is granted the deck connects.
TEST(SerialReader, LogsARefusedPermissionOncePerPortAndReasonAndKeepsRetrying) {
    // The expected fix text depends on where the udev rule is installed on the machine running the
    // test.
    const std::string fix = permission_fix(installed_udev_rule());
    ReaderRun r(8);
    auto acm0 = r.add_deck("/dev/ttyACM0");
    r.bus.add_device("/dev/ttyACM1");
    r.bus.deny_open("/dev/ttyACM0", "Permission denied");
    r.bus.deny_open("/dev/ttyACM1", "Permission denied");
    // Rounds 1-2: ACM0 refused; 3-4: another reason; 5: ACM1 refused; 6: ACM0 refused as
    // before; 7: access granted, the deck connects and ends; 8: connects again, no new line.
    r.pause.on_wait([&](std::size_t round) {
        if (round == 2) r.bus.deny_open("/dev/ttyACM0", "Operation not permitted");
        if (round == 4) r.bus.set_ports({deck("/dev/ttyACM1")});
        if (round == 5) {
            r.bus.set_ports({deck("/dev/ttyACM0")});
            r.bus.deny_open("/dev/ttyACM0", "Permission denied");
        }
        if (round == 6) r.bus.deny_open("/dev/ttyACM0", std::nullopt);
    });
    r.run();
    // Each of the eight rounds opens exactly once; rounds 7 and 8 succeed, so the four events pair
    // up.
    EXPECT_EQ(r.bus.opens().size(), 8u);
    EXPECT_EQ(r.pause.delays(), std::vector<std::chrono::milliseconds>(8, 2000ms));
    EXPECT_EQ(r.events(), (Strings{"connected", "disconnected", "connected", "disconnected"}));
    // Rounds 2, 4, 6 and 8 add no line. Round 6 stays silent even though round 5 named another
    // port in between, so the reader remembers every port and reason pair, not only the last one.
    EXPECT_EQ(
        r.log.lines(),
        (Strings{"serial: sem permissão para abrir /dev/ttyACM0: Permission denied" + fix,
                 "serial: sem permissão para abrir /dev/ttyACM0: Operation not permitted" + fix,
                 "serial: sem permissão para abrir /dev/ttyACM1: Permission denied" + fix,
                 "serial: placa fechou a conexão", "serial: placa fechou a conexão"}));
    // After both connections end, no handle on ACM0 stays open.
    EXPECT_EQ(acm0->open_handles(), 0u);
}

// The fix names the rule where it is installed, and never tells an installed program to install
// itself; the dialout group is the other way.
TEST(SerialReader, PermissionFixNamesTheRuleOrThePackage) {
    // With a rule path the text names that path; with nullopt it says to install the package
    // instead.
    EXPECT_EQ(permission_fix("/usr/lib/udev/rules.d/70-ferrowave.rules"),
              " (a regra udev /usr/lib/udev/rules.d/70-ferrowave.rules dá a placa a quem usa a "
              "sessão: reconecte a placa; ou entre no grupo dialout e abra a sessão de novo)");
    EXPECT_EQ(permission_fix(std::nullopt),
              " (instale o pacote do ferrowave, cuja regra udev "
              "/usr/lib/udev/rules.d/70-ferrowave.rules dá a placa a quem usa a sessão, e "
              "reconecte a placa; ou entre no grupo dialout e abra a sessão de novo)");
}

// A port another program holds (EBUSY) is said once per port and reason, like a refusal.
TEST(SerialReader, LogsABusyPortOnceAndKeepsRetrying) {
    // A Busy kind gets its own wording. Rounds 1 to 3 log it only once, and round 4 connects and
    // then ends.
    ReaderRun r(4);
    r.add_deck("/dev/ttyACM0");
    r.bus.deny_open("/dev/ttyACM0", "Device or resource busy", SerialErrorKind::Busy);
    r.pause.on_wait([&](std::size_t round) {
        if (round == 3) r.bus.deny_open("/dev/ttyACM0", std::nullopt);
    });
    r.run();
    EXPECT_EQ(r.bus.opens().size(), 4u);
    EXPECT_EQ(r.log.lines(),
              (Strings{"serial: /dev/ttyACM0 está em uso por outro programa: Device or resource "
                       "busy",
                       "serial: placa fechou a conexão"}));
}

TEST(SerialReader, AssemblesLinesAcrossReads) {
    ReaderRun r;
    auto device = r.add_deck();
    // Traced: "K 1" and "1 U" join into key 11 up, and "P 0 5" and "12" join across a timeout into
    // pot 0 512, so a timeout keeps the partial line. A CR before the LF is dropped. ERR text is
    // trimmed at both ends but keeps its inner double space, and ill-formed bytes become U+FFFD.
    device->script_reads({
        FakeRead::data("HELLO ferrowave 1\nK 3 D\n"),  // two lines in one read
        FakeRead::data("K 1"),                         // one line over three reads
        FakeRead::data("1 U\nP 0 5"),
        FakeRead::timed_out(),
        FakeRead::data("12\r\n  ERR  motor  parado \n"),
        FakeRead::data("ERR a\xff"
                       "b\xe0\x80z\n"),
    });
    r.run();
    EXPECT_EQ(r.events(),
              (Strings{"connected", "hello 1", "key 3 down", "key 11 up", "pot 0 512",
                       "error motor  parado", "error a\uFFFDb\uFFFD\uFFFDz", "disconnected"}));
    EXPECT_EQ(r.log.lines(), Strings{"serial: placa fechou a conexão"});
}

TEST(SerialReader, LogsLinesThatAreNoMessage) {
    ReaderRun r;
    auto device = r.add_deck();
    device->script_reads(
        {FakeRead::data("\n   \nhello ferrowave 1\r\nK 12 D\nsay \"hi\"\\\t\x01\x7f\n"
                        "X \xc3\xa9\xff\n")});
    r.run();
    EXPECT_EQ(r.events(), (Strings{"connected", "disconnected"}));
    EXPECT_EQ(r.log.lines(),
              (Strings{R"(serial: linha ignorada "\n")", R"(serial: linha ignorada "   \n")",
                       R"(serial: linha ignorada "hello ferrowave 1\r\n")",
                       R"(serial: linha ignorada "K 12 D\n")",
                       R"(serial: linha ignorada "say \"hi\"\\\t\u{1}\u{7f}\n")",
                       "serial: linha ignorada \"X \xc3\xa9\uFFFD\\n\"",
                       "serial: placa fechou a conexão"}));
}

TEST(SerialReader, DropsMoreThan1024BytesWithoutLineFeed) {
    ReaderRun r;
    auto device = r.add_deck();
    // The fake hands out at most 256 bytes per read, like the real reader's buffer: the fifth
    // read brings 1280 bytes, which are dropped; 220 remain for the next line feed.
    device->script_reads({FakeRead::data(std::string(1500, 'x') + "\nK 2 D\n"),
                          // 1024 bytes without a line feed are kept: the line still parses.
                          FakeRead::data("ERR " + std::string(1020, 'y')), FakeRead::data("\n")});
    r.run();
    EXPECT_EQ(r.events(), (Strings{"connected", "key 2 down", "error " + std::string(1020, 'y'),
                                   "disconnected"}));
    // Only the 220 bytes after the dropped 1280 reach the log, so the drop itself writes no log
    // line.
    EXPECT_EQ(r.log.lines(), (Strings{"serial: linha ignorada \"" + std::string(220, 'x') + "\\n\"",
                                      "serial: placa fechou a conexão"}));
}

TEST(SerialReader, EndsTheConnectionOnErrorEndOfDataOrAnEmptiedSlot) {
    struct Case {
        const char* label;
        FakeRead last;
        Strings log;
    };
    // Each case ends the connection differently. A read error and end of data are logged, while an
    // emptied slot ends it silently at the next timeout.
    Case cases[] = {
        {"read error",
         FakeRead::error("Input/output error"),
         {"serial: erro de leitura: Input/output error"}},
        {"end of data", FakeRead::end(), {"serial: placa fechou a conexão"}},
        {"slot emptied by the writer", FakeRead::timed_out(), {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReaderRun r;
        auto device = r.add_deck();
        // Empties the slot the way the writer does when it gives the port up.
        auto empty_slot = [&] { r.slot->with([](std::unique_ptr<SerialPort>& p) { p.reset(); }); };
        // Timeouts while the slot holds the copy go on reading; the unfinished "K 6" is lost.
        device->script_reads(
            {FakeRead::timed_out(), FakeRead::data("K 1 D\n"), FakeRead::timed_out()});
        // In every case, the K 5 D that follows the ending read is never delivered.
        if (c.last.kind == FakeRead::Kind::TimedOut) {
            // Lines that arrive after the writer gave the port up still reach the engine.
            device->script_reads({FakeRead::data("K 4 D\nK 6").then_before(empty_slot),
                                  std::move(c.last), FakeRead::data("K 5 D\n")});
        } else {
            device->script_reads(
                {FakeRead::data("K 6"), std::move(c.last), FakeRead::data("K 5 D\n")});
        }
        r.run();
        Strings expected{"connected", "key 1 down"};
        if (c.last.kind == FakeRead::Kind::TimedOut) expected.push_back("key 4 down");
        expected.push_back("disconnected");
        EXPECT_EQ(r.events(), expected);
        EXPECT_EQ(r.log.lines(), c.log);
        // In every case the reader empties the slot, and both handles end up closed.
        EXPECT_FALSE(r.slot_held());
        EXPECT_EQ(device->open_handles(), 0u);
    }
}

TEST(SerialReader, ReconnectsWithAFreshLineBufferAndPairsEveryConnectedWithDisconnected) {
    ReaderRun r(3);
    auto device = r.add_deck();
    // The error cuts off the partial K 2. After reconnecting, " D" arrives on a fresh buffer and
    // is ignored instead of completing it.
    device->script_reads({FakeRead::data("K 1 D\nK 2"), FakeRead::error("Input/output error")});
    // Round 1 unlists the deck, so round 2 opens nothing; round 2 lists it again with new reads,
    // which gives two opens in three rounds.
    r.pause.on_wait([&](std::size_t n) {
        if (n == 1) {
            // Unplugged: the deck disappears from the listing for one round.
            r.bus.set_ports({});
        } else if (n == 2) {
            r.bus.set_ports({deck("/dev/ttyACM0")});
            device->script_reads({FakeRead::data(" D\nK 3 D\n")});
        }
    });
    r.run();
    EXPECT_EQ(r.events(), (Strings{"connected", "key 1 down", "disconnected", "connected",
                                   "key 3 down", "disconnected"}));
    EXPECT_EQ(r.log.lines(),
              (Strings{"serial: erro de leitura: Input/output error",
                       R"(serial: linha ignorada " D\n")", "serial: placa fechou a conexão"}));
    EXPECT_EQ(r.bus.opens().size(), 2u);
    EXPECT_EQ(r.pause.delays(), std::vector<std::chrono::milliseconds>(3, 2000ms));
}

TEST(SerialReader, ReturnsWhenTheEngineQueueIsClosed) {
    {
        SCOPED_TRACE("closed before connecting");
        ReaderRun r;
        auto device = r.add_deck();
        // Closing first makes the send of Connected fail, so the reader returns before reading or
        // pausing.
        r.rx.close();
        r.run();
        EXPECT_TRUE(r.pause.delays().empty());
        EXPECT_EQ(device->open_handles(), 1u);  // only the writer's copy, left in the slot
    }
    {
        SCOPED_TRACE("closed while reading");
        ReaderRun r;
        auto device = r.add_deck();
        // Closing during the second read makes its key fail to send, which stops the reader
        // without any log line.
        device->script_reads({FakeRead::data("K 1 D\n"),
                              FakeRead::data("K 2 D\n").then_before([&] { r.rx.close(); })});
        r.run();
        EXPECT_TRUE(r.pause.delays().empty());
        EXPECT_FALSE(r.slot_held());
        EXPECT_EQ(device->open_handles(), 0u);
        EXPECT_TRUE(r.log.lines().empty());
    }
}

// A parent that never reads the program's output must not stop the deck: the ignored line's
// log line cannot be written, and the key behind it still reaches the engine.
TEST(SerialReader, KeysGetThroughWhileStandardErrorIsAFullPipe) {
    // Standard error becomes a full pipe; read_until below reads what reached it.
    test::FullStderr stderr_pipe;
    FakeSerialBus bus;
    bus.set_ports({deck("/dev/ttyACM0")});
    auto device = bus.add_device("/dev/ttyACM0");
    device->script_reads({FakeRead::data("ruído\nK 1 D\n"), FakeRead::data("K 1 U\n")});
    auto [tx, rx] = make_queue<EngineEvent>();
    ScriptedPause pause(1);
    auto slot = make_shared_port();
    // The reader runs on its own thread, so a blocked log write would show up here as a receive
    // timeout instead of hanging the test thread.
    auto reader = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        serial_reader_main(bus, slot, std::move(tx), pause);
    });
    Strings events;
    // Four events end the wait. A 10 s gap with no event breaks out early, and the comparison
    // below then fails.
    while (events.size() < 4) {
        auto event = rx.receive_for(10s);
        if (!event) break;
        events.push_back(test::describe(*event));
    }
    EXPECT_EQ(events, (Strings{"connected", "key 1 down", "key 1 up", "disconnected"}));
    // Reading up to the closed-connection text must also bring the ignored line's log line, with
    // the program name in front.
    const std::string out = stderr_pipe.read_until("placa fechou", 10s);
    EXPECT_NE(out.find("ferrowave: serial: linha ignorada \"ruído\\n\"\n"), std::string::npos)
        << out;
}

TEST(SerialReader, StopsOnAPoisonedSlot) {
    ReaderRun r;
    r.add_deck();
    // Throwing inside with poisons the slot's lock, so the reader's next use of the slot throws
    // LockPoisoned.
    EXPECT_ANY_THROW(r.slot->with([](std::unique_ptr<SerialPort>&) { throw 1; }));
    try {
        r.run();
        ADD_FAILURE() << "the reader went on";
    } catch (const LockPoisoned& e) {
        EXPECT_STREQ(e.what(), "porta serial");
    }
}

}  // namespace
}  // namespace fw
