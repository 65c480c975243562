// Audio object properties keyed by object, selector, scope and element, with integer statuses.
// Called from ferrowave-audio; listener procs run on the backend's own notification thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace fw {

using AudioObjectId = std::uint32_t;

constexpr std::uint32_t four_cc(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The system object answers the default devices and the device list; every other id is a device.
inline constexpr AudioObjectId system_object = 1;
inline constexpr std::uint32_t element_main = 0;

namespace selector {
inline constexpr std::uint32_t default_input = four_cc("dIn ");
inline constexpr std::uint32_t default_output = four_cc("dOut");
inline constexpr std::uint32_t devices = four_cc("dev#");
inline constexpr std::uint32_t name = four_cc("lnam");
inline constexpr std::uint32_t mute = four_cc("mute");
inline constexpr std::uint32_t volume_scalar = four_cc("volm");
inline constexpr std::uint32_t virtual_main_volume = four_cc("vmvc");
}  // namespace selector

namespace scope {
inline constexpr std::uint32_t global = four_cc("glob");
inline constexpr std::uint32_t input = four_cc("inpt");
inline constexpr std::uint32_t output = four_cc("outp");
}  // namespace scope

// Statuses are signed 32-bit; 0 means success.
namespace property_status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t not_running = static_cast<std::int32_t>(four_cc("stop"));
inline constexpr std::int32_t unspecified = static_cast<std::int32_t>(four_cc("what"));
inline constexpr std::int32_t unknown_property = static_cast<std::int32_t>(four_cc("who?"));
inline constexpr std::int32_t bad_size = static_cast<std::int32_t>(four_cc("!siz"));
inline constexpr std::int32_t illegal_operation = static_cast<std::int32_t>(four_cc("nope"));
inline constexpr std::int32_t bad_object = static_cast<std::int32_t>(four_cc("!obj"));
}  // namespace property_status

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = scope::global;
    std::uint32_t element = element_main;
    bool operator==(const PropertyAddress&) const = default;
};

// A failed property call: the status the system returned.
struct PropertyError {
    std::int32_t status = property_status::unspecified;
    bool operator==(const PropertyError&) const = default;
};

template <class T>
using PropertyResult = Result<T, PropertyError>;

// Told which addresses of object changed. Must not block; returns a status that is ignored.
using PropertyListenerProc = std::int32_t (*)(AudioObjectId object, std::uint32_t count,
                                              const PropertyAddress* addresses, void* context);

class PropertyHost {
public:
    virtual ~PropertyHost() = default;

    virtual bool has(AudioObjectId object, const PropertyAddress& address) = 0;
    virtual PropertyResult<bool> is_settable(AudioObjectId object,
                                             const PropertyAddress& address) = 0;

    // Typed reads and writes; a property of another type fails with property_status::bad_size.
    // Reads answer what a write that succeeded set. A backend may let a write succeed once it
    // is sent; should the system refuse it then, the device's listeners hear of its real state.
    virtual PropertyResult<std::uint32_t> get_u32(AudioObjectId object,
                                                  const PropertyAddress& address) = 0;
    virtual PropertyResult<float> get_f32(AudioObjectId object, const PropertyAddress& address) = 0;
    // An empty optional is a null string reference.
    virtual PropertyResult<std::optional<std::string>> get_string(
        AudioObjectId object, const PropertyAddress& address) = 0;
    virtual PropertyResult<void> set_u32(AudioObjectId object, const PropertyAddress& address,
                                         std::uint32_t value) = 0;
    virtual PropertyResult<void> set_f32(AudioObjectId object, const PropertyAddress& address,
                                         float value) = 0;

    // A registration is identified by (object, address, proc, context); context must outlive it.
    // Once remove_listener returns, that registration is never called again.
    virtual PropertyResult<void> add_listener(AudioObjectId object, const PropertyAddress& address,
                                              PropertyListenerProc proc, void* context) = 0;
    virtual PropertyResult<void> remove_listener(AudioObjectId object,
                                                 const PropertyAddress& address,
                                                 PropertyListenerProc proc, void* context) = 0;
};

}  // namespace fw
