// The Linux backends.
#include "platform/platform.h"

#include "platform/editor_window/editor_process.h"
#include "platform/linux/desktop/gio_file_manager.h"
#include "platform/linux/desktop/gio_opener.h"
#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/audio/pulse_property_host.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"
#include "platform/linux/desktop/rtkit_thread_priority.h"
#include "platform/linux/serial/serial_backend.h"
#include "platform/linux/keys/session_key_injectors.h"

namespace fw {

Platform make_platform() {
    Platform platform(LINUX_TRAITS);
    platform.make_shell = [](CommandHandler commands) {
        return make_glib_shell(editor_window_argv(), std::move(commands));
    };
    platform.audio_host = make_pulse_audio_host();
    platform.property_host = make_pulse_property_host();
    platform.serial_bus = make_serial_bus();
    platform.injectors = make_session_key_injectors();
    platform.opener = std::make_shared<GioOpener>();
    platform.file_manager = std::make_shared<GioFileManager>();
    platform.virtual_mic = make_pulse_virtual_mic();
    platform.thread_priority = make_rtkit_thread_priority();
    return platform;
}

}  // namespace fw
