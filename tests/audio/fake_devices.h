// Builds system devices in a FakePropertyHost: default input and output, names, volumes, mute.
#pragma once

#include <optional>
#include <string>

#include "platform/fakes/fake_property_host.h"

namespace fw::test {

// Each helper fixes the element at element_main and differs only in scope. Global is used for
// names and for the system object's default-device selectors, input for mic controls, and output
// for the output volume.
inline constexpr PropertyAddress global_address(std::uint32_t sel) {
    return {sel, scope::global, element_main};
}
inline constexpr PropertyAddress input_address(std::uint32_t sel) {
    return {sel, scope::input, element_main};
}
inline constexpr PropertyAddress output_address(std::uint32_t sel) {
    return {sel, scope::output, element_main};
}

// Describes one input device for add_mic to install. An empty optional means add_mic stores no
// property at all, so a test can model a device that lacks that control. The defaults are volume
// 0.8, unmuted, settable mute and the name Mic.
struct FakeMic {
    std::optional<float> volume = 0.8f;      // input 'volm'; empty = no such property
    std::optional<float> main_volume;        // input 'vmvc'
    std::optional<std::uint32_t> mute = 0u;  // input 'mute'; empty = no such property
    bool mute_settable = true;
    std::optional<std::string> name = "Mic";  // empty = no name property

    FakeMic with_volume(std::optional<float> v) const { return with(&FakeMic::volume, v); }
    FakeMic with_main_volume(std::optional<float> v) const {
        return with(&FakeMic::main_volume, v);
    }
    FakeMic with_mute(std::optional<std::uint32_t> v) const { return with(&FakeMic::mute, v); }
    FakeMic with_fixed_mute() const { return with(&FakeMic::mute_settable, false); }
    FakeMic with_name(std::optional<std::string> v) const { return with(&FakeMic::name, v); }

private:
    // Copies the whole mic and replaces one member through a pointer-to-member, so the with_ calls
    // chain without changing the original, as in FakeMic{}.with_mute(7u).with_fixed_mute().
    template <class T>
    FakeMic with(T FakeMic::*field, T value) const {
        FakeMic copy = *this;
        copy.*field = std::move(value);
        return copy;
    }
};

inline void add_mic(FakePropertyHost& host, AudioObjectId id, const FakeMic& mic) {
    if (mic.volume) host.set_property(id, input_address(selector::volume_scalar), *mic.volume);
    if (mic.main_volume) {
        host.set_property(id, input_address(selector::virtual_main_volume), *mic.main_volume);
    }
    if (mic.mute) {
        // mute_settable is only passed here, so with_fixed_mute has no effect when mute is empty.
        host.set_property(id, input_address(selector::mute), *mic.mute, mic.mute_settable);
    }
    // The name is stored as an optional string. The access tests use that same form, left empty,
    // for their null-reference case.
    if (mic.name) host.set_property(id, global_address(selector::name), mic.name);
}

inline void add_output(FakePropertyHost& host, AudioObjectId id, std::optional<float> volume,
                       const std::string& name) {
    if (volume) host.set_property(id, output_address(selector::virtual_main_volume), *volume);
    host.set_property(id, global_address(selector::name), std::optional<std::string>(name));
}

// Writes the id as a u32 on the system object, where read_system_device looks. An id of 0 is
// stored as given, and the access code reads it as no default device.
inline void set_default(FakePropertyHost& host, std::uint32_t sel, AudioObjectId id) {
    host.set_property(system_object, global_address(sel), std::uint32_t{id});
}

}  // namespace fw::test
