// The virtual-microphone installer commands. Run on a task worker; they block it until the
// platform's installer is done.
#pragma once

#include "core/result.h"
#include "platform/virtual_mic_installer.h"

namespace fw {

// Null, or the installer's error text.
Result<void> install_virtual_mic(VirtualMicInstaller& installer);
Result<void> uninstall_virtual_mic(VirtualMicInstaller& installer);

}  // namespace fw
