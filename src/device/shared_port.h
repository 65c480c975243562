// The slot shared by the serial reader and writer: the open port's writable copy, or nothing.
#pragma once

#include <memory>

#include "core/locked.h"
#include "platform/serial_bus.h"

namespace fw {

using SharedPort = Locked<std::unique_ptr<SerialPort>>;

inline std::shared_ptr<SharedPort> make_shared_port() {
    return std::make_shared<SharedPort>("porta serial");
}

}  // namespace fw
