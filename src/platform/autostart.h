// Launch at login, implemented by the shell.
#pragma once

#include "core/result.h"

namespace fw {

class Autostart {
public:
    virtual ~Autostart() = default;
    // Registers or removes the launch at login; reports its own failures on standard error and
    // gives them back.
    virtual Result<void> set_autostart(bool enabled) = 0;
};

}  // namespace fw
