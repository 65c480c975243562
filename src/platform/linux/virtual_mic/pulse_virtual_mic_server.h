// What the audio server holds of the virtual microphone and whose it is: the modules' arguments
// for a record's owner, one look at the server's modules and devices, and the server's answers
// in the settings card's words. The calls on a session need its loop locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/audio/pulse_session.h"
#include "platform/linux/virtual_mic/virtual_mic_files.h"

namespace fw {

inline constexpr const char* VIRTUAL_MIC_SINK_MODULE = "module-null-sink";
inline constexpr const char* VIRTUAL_MIC_SOURCE_MODULE = "module-remap-source";
inline constexpr const char* VIRTUAL_MIC_NO_SERVER =
    "nenhum servidor de áudio encontrado (PulseAudio ou PipeWire)";

// The modules' arguments, exactly as they are loaded for owner.
std::string virtual_mic_sink_arguments(const VirtualMicOwner& owner);
std::string virtual_mic_source_arguments(const VirtualMicOwner& owner);
// The drop-in's text for owner.
std::string virtual_mic_drop_in_text(const VirtualMicOwner& owner);

struct ModuleEntry {
    std::uint32_t index = 0;
    std::string name;
    std::string argument;
};

struct DeviceEntry {
    bool sink = false;
    std::string name;
    std::uint32_t module = 0;
    std::string owner;  // the owner's token among its properties; empty when it has none
};

struct ServerView {
    bool pipewire = false;
    std::vector<ModuleEntry> modules;
    std::vector<DeviceEntry> devices;  // sinks and sources
};

// The modules that owner's record stands for.
struct OwnedModules {
    std::vector<std::uint32_t> sinks;
    std::vector<std::uint32_t> sources;
    bool has(std::uint32_t module) const;
};

OwnedModules owned_modules(const ServerView& view, const VirtualMicOwner& owner);
// The first device that holds one of our names and is not owner's.
std::optional<VirtualMicFailure> virtual_mic_name_taken(const ServerView& view,
                                                        const VirtualMicOwner& owner);
// Whether owner's sink and input are both listed.
bool virtual_mic_listed(const ServerView& view, const VirtualMicOwner& owner);
// Whether no device of those modules is listed.
bool devices_gone(const ServerView& view, const OwnedModules& modules);

// refused is the text for an answer that is a plain no; doing names the step for the log.
VirtualMicFailure server_failure(int code, std::string refused, std::string_view doing);

// Connects unless connected; a failure names what is missing.
VirtualMicResult<> connect_virtual_mic_session(PulseSession& session);
VirtualMicResult<ServerView> look_at_server(PulseSession& session);
VirtualMicResult<std::uint32_t> load_virtual_mic_module(PulseSession& session, const char* module,
                                                        const std::string& arguments,
                                                        std::string_view device);
VirtualMicResult<> unload_virtual_mic_module(PulseSession& session, std::uint32_t index,
                                             std::string_view device);

}  // namespace fw
