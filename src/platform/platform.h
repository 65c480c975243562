// The backends the program runs on, made once at start-up by make_platform(). Its definition
// comes from whichever platform library the executable links.
#pragma once

#include <functional>
#include <memory>

#include "platform/app_shell.h"
#include "platform/platform_traits.h"

namespace fw {

class AudioHost;
class PropertyHost;
class SerialBus;
class KeyInjectorFactory;
class Opener;
class FileManager;
class VirtualMicInstaller;
class ThreadPriority;

struct Platform {
    // No default system: each make_platform() names its own (LINUX_TRAITS on Linux).
    explicit Platform(PlatformTraits system) : traits(system) {}

    PlatformTraits traits;  // what the commands tell of the system
    std::function<Result<std::unique_ptr<AppShell>>(CommandHandler)> make_shell;
    std::shared_ptr<AudioHost> audio_host;          // ferrowave-sound
    std::shared_ptr<PropertyHost> property_host;    // ferrowave-audio
    std::shared_ptr<SerialBus> serial_bus;          // ferrowave-serial
    std::shared_ptr<KeyInjectorFactory> injectors;  // actions and the accessibility commands
    std::shared_ptr<Opener> opener;                 // open actions
    std::shared_ptr<FileManager> file_manager;      // reveal_config
    std::shared_ptr<VirtualMicInstaller> virtual_mic;  // the installer commands; setup
    // ferrowave-serial, ferrowave-serial-tx and ferrowave-engine, at their start.
    std::shared_ptr<ThreadPriority> thread_priority;
};

Platform make_platform();

}  // namespace fw
