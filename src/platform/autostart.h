// Launch at login, implemented by the shell.
#pragma once

namespace fw {

class Autostart {
public:
    virtual ~Autostart() = default;
    // Registers or removes the launch at login; reports its own failures on standard error.
    virtual void set_autostart(bool enabled) = 0;
};

}  // namespace fw
