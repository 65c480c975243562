// The serial threads as setup starts them: detached, named, and asking for real-time scheduling.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/thread.h"
#include "device/serial_reader.h"
#include "device/serial_writer.h"
#include "platform/fakes/fake_serial_bus.h"
#include "platform/fakes/fake_thread_priority.h"
#include "support/log_capture.h"
#include "support/serial_test_support.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

TEST(SerialStart, ReaderAndWriterRunOnTheirNamedThreads) {
    test::LogCapture log;
    auto bus = std::make_shared<FakeSerialBus>();
    bus->set_ports({{"/dev/ttyACM0", SerialPortKind::Usb, 0x2341, 0x8036}});
    auto device = bus->add_device("/dev/ttyACM0");
    std::mutex mutex;
    std::string reader_name;
    // The deck answers once the writer has asked.
    device->script_reads({FakeRead::data("K 4 D\n").then_before([&] {
        EXPECT_TRUE(device->wait_for_written("?\n", 10s));
        std::lock_guard lock(mutex);
        reader_name = current_thread_name();
    })});

    auto slot = make_shared_port();
    auto [events_tx, events] = make_queue<EngineEvent>();
    auto [commands, commands_rx] = make_queue<DeviceCommand>();
    auto priority = std::make_shared<FakeThreadPriority>();
    ASSERT_TRUE(start_serial_writer(slot, std::move(commands_rx), priority).ok());
    ASSERT_TRUE(start_serial_reader(bus, slot, std::move(events_tx), priority).ok());

    auto first = events.receive_for(10s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(test::describe(*first), "connected");
    commands.send(device_command::Query{});
    auto second = events.receive_for(10s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(test::describe(*second), "key 4 down");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reader_name, "ferrowave-serial");
    }
    // The script ends: the reader closes both handles before it reports the disconnection;
    // with the engine queue gone it then returns, and the writer ends with its queue.
    auto third = events.receive_for(10s);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(test::describe(*third), "disconnected");
    events.close();
    commands = {};
    EXPECT_TRUE(device->wait_for_open_handles(0, 10s));
    // Each asked once, and the refusal stopped neither.
    auto asked = priority->threads();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"ferrowave-serial", "ferrowave-serial-tx"}));
}

}  // namespace
}  // namespace fw
