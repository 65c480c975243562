// The serial writer on a fake port, run on the test thread until its queue is drained.
#include "device/serial_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fakes/fake_serial_bus.h"
#include "support/log_capture.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
namespace cmd = device_command;

struct WriterRun {
    void fill_slot() {
        slot->with([&](std::unique_ptr<SerialPort>& p) {
            p = std::make_unique<FakeSerialPort>(device, 500ms);
        });
    }
    // Runs the writer over commands until they are all handled.
    void run(std::vector<DeviceCommand> commands) {
        auto [tx, rx] = make_queue<DeviceCommand>();
        for (auto& c : commands) tx.send(std::move(c));
        { auto gone = std::move(tx); }
        serial_writer_main(slot, std::move(rx));
    }
    bool slot_held() {
        return slot->with([](std::unique_ptr<SerialPort>& p) { return p != nullptr; });
    }

    test::LogCapture log;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<SharedPort> slot = make_shared_port();
};

TEST(SerialWriter, WritesEachCommandAsOneLineInOrder) {
    WriterRun w;
    w.fill_slot();
    w.run({cmd::Query{}, cmd::Clear{}, cmd::Line{2, "Página 1"}, cmd::Big{"Início e fim"},
           cmd::Line{3, ""}});
    EXPECT_EQ(w.device->written(), "?\nC\nT 2 Pagina 1\nB Inicio e\nT 3 \n");
    EXPECT_EQ(w.device->write_calls(), 5u);
    EXPECT_TRUE(w.log.lines().empty());
}

TEST(SerialWriter, DropsCommandsWhileTheSlotIsEmpty) {
    WriterRun w;
    w.run({cmd::Query{}, cmd::Line{2, "perdida"}});
    EXPECT_EQ(w.device->write_calls(), 0u);
    EXPECT_TRUE(w.log.lines().empty());
}

TEST(SerialWriter, WriteErrorClosesTheCopyAndEmptiesTheSlot) {
    WriterRun w;
    w.fill_slot();
    w.device->fail_writes("tempo esgotado");
    w.run({cmd::Line{3, "Som 1"}, cmd::Query{}, cmd::Clear{}});
    EXPECT_EQ(w.log.lines(), std::vector<std::string>{"serial: erro de escrita: tempo esgotado"});
    EXPECT_EQ(w.device->write_calls(), 1u);  // the later commands are dropped
    EXPECT_FALSE(w.slot_held());
    EXPECT_EQ(w.device->open_handles(), 0u);
}

// A write that stopped mid-line leaves the deck with part of a line; the next line written,
// on whatever connection, starts on a fresh line so that the deck reads it whole.
TEST(SerialWriter, LineCutByAFailedWriteIsEndedBeforeTheNext) {
    WriterRun w;
    w.fill_slot();
    auto [tx, rx] = make_queue<DeviceCommand>();
    std::thread writer(
        [&, rx = std::move(rx)]() mutable { serial_writer_main(w.slot, std::move(rx)); });
    w.device->cut_next_write(1, "tempo esgotado");
    tx.send(cmd::Clear{});
    ASSERT_TRUE(w.device->wait_for_open_handles(0, 10s));
    w.fill_slot();  // the reader connected again
    w.device->cut_next_write(0, "tempo esgotado");
    tx.send(cmd::Query{});  // nothing of it went out: the line is still open
    ASSERT_TRUE(w.device->wait_for_open_handles(0, 10s));
    w.fill_slot();
    tx.send(cmd::Query{});
    tx.send(cmd::Line{3, "ok"});
    tx = Sender<DeviceCommand>{};
    writer.join();
    EXPECT_EQ(w.device->written(), "C\n?\nT 3 ok\n");
    EXPECT_EQ(w.log.lines(),
              std::vector<std::string>(2, "serial: erro de escrita: tempo esgotado"));
}

TEST(SerialWriter, StopsOnAPoisonedSlot) {
    WriterRun w;
    EXPECT_ANY_THROW(w.slot->with([](std::unique_ptr<SerialPort>&) { throw 1; }));
    try {
        w.run({cmd::Query{}});
        ADD_FAILURE() << "the writer went on";
    } catch (const LockPoisoned& e) {
        EXPECT_STREQ(e.what(), "porta serial");
    }
}

}  // namespace
}  // namespace fw
