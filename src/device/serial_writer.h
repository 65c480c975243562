// The serial writer: writes each screen command to the deck as one line.
// Thread: ferrowave-serial-tx. Inbox: DeviceCommand. Writes through the SharedPort slot and
// empties it when a write fails.
#pragma once

#include <memory>

#include "core/queue.h"
#include "core/result.h"
#include "device/shared_port.h"
#include "platform/thread_priority.h"
#include "protocol/device_message.h"

namespace fw {

// Handles commands in queue order until every sender is gone. A command that finds the slot
// empty is dropped without a trace. After a write that stopped mid-line, the next line written
// starts with a line feed.
void serial_writer_main(std::shared_ptr<SharedPort> port, Receiver<DeviceCommand> commands);

// Starts the detached thread "ferrowave-serial-tx", which first asks priority for real-time
// scheduling. The error reads "thread de escrita serial: <reason>".
Result<void> start_serial_writer(std::shared_ptr<SharedPort> port, Receiver<DeviceCommand> commands,
                                 std::shared_ptr<ThreadPriority> priority);

}  // namespace fw
