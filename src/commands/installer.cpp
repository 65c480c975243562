/*
 * Forwards each command to the platform installer, returning its result unchanged.
 */
#include "commands/installer.h"

namespace fw {

Result<void> install_virtual_mic(VirtualMicInstaller& installer) { return installer.install(); }

Result<void> uninstall_virtual_mic(VirtualMicInstaller& installer) {
    return installer.uninstall();
}

}  // namespace fw
