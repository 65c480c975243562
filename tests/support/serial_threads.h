// The serial reader and writer on threads of their own, for tests and benchmarks.
#pragma once

#include <memory>
#include <thread>

#include "core/queue.h"
#include "device/retry_pause.h"
#include "device/shared_port.h"
#include "engine/engine_event.h"
#include "platform/serial_bus.h"
#include "platform/thread_priority.h"
#include "protocol/device_message.h"

namespace fw::test {

class SerialThreads {
public:
    // bus, and priority when given, must outlive the threads; each thread first asks priority
    // for real-time scheduling, as the program's do.
    SerialThreads(SerialBus& bus, Sender<EngineEvent> engine, Receiver<DeviceCommand> commands,
                  ThreadPriority* priority = nullptr);
    // Stops the reader if that was not done, then waits for the writer, which ends once every
    // sender of the device queue is gone.
    ~SerialThreads();
    SerialThreads(const SerialThreads&) = delete;
    SerialThreads& operator=(const SerialThreads&) = delete;

    // Ends the reader's pauses and waits for it to return. The deck must be unplugged first,
    // so that a connection in progress ends too.
    void stop_reader();

    // Waits until the writer has handled everything sent to its queue, whose senders must all
    // be gone by then, and sets it to work on the next queue. What it has handled is then
    // written or dropped for good, whatever the reader does next.
    void drain_writer(Receiver<DeviceCommand> next);

    const std::shared_ptr<SharedPort>& slot() const { return m_slot; }

private:
    void start_writer(Receiver<DeviceCommand> commands);

    ThreadPriority* m_priority;
    std::shared_ptr<SharedPort> m_slot = make_shared_port();
    SteadyPause m_pause;
    std::thread m_writer;
    std::thread m_reader;
};

}  // namespace fw::test
