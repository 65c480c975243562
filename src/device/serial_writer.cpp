#include "device/serial_writer.h"

#include "core/log.h"
#include "core/thread.h"
#include "protocol/device_line.h"

namespace fw {

void serial_writer_main(std::shared_ptr<SharedPort> port, Receiver<DeviceCommand> commands) {
    while (auto command = commands.receive()) {
        // The lock is held for the whole write so that lines reach the deck whole and in order.
        port->with([&](std::unique_ptr<SerialPort>& held) {
            if (!held) return;
            auto written = held->write_all(format_device_command(*command));
            if (written) return;
            log_area("serial", "erro de escrita: " + written.error().text);
            held.reset();
        });
    }
}

Result<void> start_serial_writer(std::shared_ptr<SharedPort> port,
                                 Receiver<DeviceCommand> commands) {
    // std::function needs a copyable body, and the receiver is move-only.
    auto inbox = std::make_shared<Receiver<DeviceCommand>>(std::move(commands));
    auto started = spawn_detached("ferrowave-serial-tx",
                                  [port, inbox] { serial_writer_main(port, std::move(*inbox)); });
    if (!started) return Error{"thread de escrita serial: " + started.error().text};
    return {};
}

}  // namespace fw
