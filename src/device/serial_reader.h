// The serial reader: finds the deck, opens it, and turns its lines into engine events.
// Thread: ferrowave-serial. Owns: the reader's port handle and line buffer.
// Fills and empties the SharedPort slot. Sends: EngineEvent (Connected, Device, Disconnected).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/queue.h"
#include "device/retry_pause.h"
#include "device/shared_port.h"
#include "engine/engine_event.h"
#include "platform/serial_bus.h"
#include "platform/thread_priority.h"

namespace fw {

constexpr std::chrono::milliseconds RECONNECT_DELAY{2000};
constexpr std::chrono::milliseconds read_timeout{1000};
constexpr std::chrono::milliseconds write_timeout{500};
constexpr std::size_t read_buffer_bytes = 256;
constexpr std::size_t line_limit_bytes = 1024;

// What to say after a refusal to open the deck: the udev rule when it is installed at rule,
// else that the package brings it; or the dialout group.
std::string permission_fix(const std::optional<std::string>& rule);
// The deck's udev rule where udev reads it, when installed.
std::optional<std::string> installed_udev_rule();

// The deck among the listed ports: a USB port with the deck's ids, the first whose path holds
// "/cu." (the call-out device) or else the first.
std::optional<SerialPortInfo> choose_deck_port(const std::vector<SerialPortInfo>& ports);

// Discovers, connects, reads and reconnects for as long as the engine queue is open. Every
// connection sends one Connected (after the slot holds the writer's copy) and one
// Disconnected (after the slot is empty). A port the user may not open, or that another program
// holds, is logged once per port and reason, with the fix, and retried like any other failure.
void serial_reader_main(SerialBus& bus, std::shared_ptr<SharedPort> port,
                        Sender<EngineEvent> engine, RetryPause& pause);

// Starts the detached thread "ferrowave-serial", which first asks priority for real-time
// scheduling. The error reads "thread serial: <reason>".
Result<void> start_serial_reader(std::shared_ptr<SerialBus> bus, std::shared_ptr<SharedPort> port,
                                 Sender<EngineEvent> engine,
                                 std::shared_ptr<ThreadPriority> priority);

}  // namespace fw
