// Puts the virtual microphone's device into the system's audio server and takes it out again.
// install() and uninstall() run on a task worker and block it until they are done.
#pragma once

#include <functional>

#include "core/result.h"

namespace fw {

class VirtualMicInstaller {
public:
    virtual ~VirtualMicInstaller() = default;

    // Null, or an error text for the settings card.
    virtual Result<void> install() = 0;
    virtual Result<void> uninstall() = 0;

    // Once, from setup: from now on an installed device is kept in the server where the system
    // does not keep it by itself, and appeared (called on any thread) follows each time the
    // device shows up. Does nothing where the system keeps the device.
    virtual void keep_installed(std::function<void()> appeared) { (void)appeared; }
};

}  // namespace fw
