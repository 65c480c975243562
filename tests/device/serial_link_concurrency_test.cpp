// The serial reader and writer on their own threads, sharing the port slot, on a fake bus.
#include <gtest/gtest.h>

#include <thread>

#include "device/serial_reader.h"
#include "device/serial_writer.h"
#include "platform/fakes/fake_serial_bus.h"
#include "support/log_capture.h"
#include "support/patience.h"
#include "support/serial_test_support.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using test::patience;

TEST(SerialLinkConcurrency, WriteFailureEndsTheConnectionAtTheNextReadTimeout) {
    test::LogCapture log;
    FakeSerialBus bus;
    bus.set_ports({{"/dev/ttyACM0", SerialPortKind::Usb, 0x2341, 0x8036}});
    auto device = bus.add_device("/dev/ttyACM0");
    // After the greeting the reader waits, as a real one waits for bytes, until the writer has
    // given the port up; a line still arrives before the read times out.
    auto writer_gave_up = [&] { EXPECT_TRUE(device->wait_for_open_handles(1, patience)); };
    device->script_reads({FakeRead::data("HELLO ferrowave 1\n"),
                          FakeRead::data("K 1 D\n").then_before(writer_gave_up),
                          FakeRead::timed_out()});

    auto slot = make_shared_port();
    auto [events_tx, events] = make_queue<EngineEvent>();
    auto [commands, commands_rx] = make_queue<DeviceCommand>();
    test::ScriptedPause pause(1);
    std::thread writer(
        [&, rx = std::move(commands_rx)]() mutable { serial_writer_main(slot, std::move(rx)); });
    std::thread reader([&, tx = std::move(events_tx)]() mutable {
        serial_reader_main(bus, slot, std::move(tx), pause);
    });
    auto slot_held = [&] {
        return slot->with([](std::unique_ptr<SerialPort>& p) { return p != nullptr; });
    };

    Strings seen;
    while (auto event = events.receive_for(patience)) {
        seen.push_back(test::describe(*event));
        if (seen.back() == "connected") {
            EXPECT_TRUE(slot_held());
            commands.send(device_command::Query{});
        } else if (seen.back() == "hello 1") {
            ASSERT_TRUE(device->wait_for_written("?\n", patience));
            device->fail_writes("tempo esgotado");
            commands.send(device_command::Line{3, "Som"});
        } else if (seen.back() == "key 1 down") {
            commands.send(device_command::Clear{});  // dropped: the slot is empty by now
        } else if (seen.back() == "disconnected") {
            EXPECT_FALSE(slot_held());
            commands.send(device_command::Query{});  // dropped as well
            break;
        }
    }
    { auto gone = std::move(commands); }
    writer.join();
    reader.join();

    EXPECT_EQ(seen, (Strings{"connected", "hello 1", "key 1 down", "disconnected"}));
    EXPECT_EQ(log.lines(), Strings{"serial: erro de escrita: tempo esgotado"});
    EXPECT_EQ(device->written(), "?\n");
    EXPECT_EQ(device->write_calls(), 2u);
    EXPECT_EQ(device->open_handles(), 0u);
}

}  // namespace
}  // namespace fw
