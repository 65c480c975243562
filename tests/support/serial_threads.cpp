/*
 * Runs the serial reader and writer on two threads that share one port slot. The writer can be
 * joined and restarted on a fresh command queue while the reader keeps running. The destructor
 * stops the reader through its pause, then joins the writer.
 */
#include "support/serial_threads.h"

#include "device/serial_reader.h"
#include "device/serial_writer.h"

namespace fw::test {

SerialThreads::SerialThreads(SerialBus& bus, Sender<EngineEvent> engine,
                             Receiver<DeviceCommand> commands, ThreadPriority* priority)
    : m_priority(priority) {
    start_writer(std::move(commands));
    // The reader uses m_slot and m_pause, which are members, so the object must outlive the
    // thread.
    m_reader = std::thread([this, &bus, tx = std::move(engine)]() mutable {
        if (m_priority) (void)m_priority->raise_current_thread();
        serial_reader_main(bus, m_slot, std::move(tx), m_pause);
    });
}

SerialThreads::~SerialThreads() {
    stop_reader();
    m_writer.join();
}

void SerialThreads::start_writer(Receiver<DeviceCommand> commands) {
    // The writer holds its own copy of the shared_ptr to the slot.
    m_writer = std::thread([slot = m_slot, rx = std::move(commands), this]() mutable {
        if (m_priority) (void)m_priority->raise_current_thread();
        serial_writer_main(slot, std::move(rx));
    });
}

void SerialThreads::drain_writer(Receiver<DeviceCommand> next) {
    m_writer.join();
    start_writer(std::move(next));
}

void SerialThreads::stop_reader() {
    // After a first stop the thread is no longer joinable, so calling this again, as the
    // destructor does, is a no-op.
    if (!m_reader.joinable()) return;
    m_pause.stop();
    m_reader.join();
}

}  // namespace fw::test
