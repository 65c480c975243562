// What every PropertyHost must do, checked against the fake and the PulseAudio backend.
// The host must have a default output with an output 'vmvc' and a default input with input
// 'volm' and a settable 'mute', both unmuted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "audio/audio_thread.h"
#include "core/queue.h"
#include "platform/property_host.h"

namespace fw::test {

inline void check_property_host_contract(PropertyHost& host) {
    const PropertyAddress dout{selector::default_output, scope::global, element_main};
    const PropertyAddress din{selector::default_input, scope::global, element_main};
    const PropertyAddress master{selector::virtual_main_volume, scope::output, element_main};
    const PropertyAddress volume{selector::volume_scalar, scope::input, element_main};
    const PropertyAddress mute{selector::mute, scope::input, element_main};

    auto out = host.get_u32(system_object, dout);
    ASSERT_TRUE(out);
    ASSERT_NE(*out, 0u);
    auto mic = host.get_u32(system_object, din);
    ASSERT_TRUE(mic);
    ASSERT_NE(*mic, 0u);

    EXPECT_TRUE(host.has(*out, master));
    ASSERT_TRUE(host.set_f32(*out, master, 0.25f));
    EXPECT_NEAR(host.get_f32(*out, master).value(), 0.25f, 0.0001f);
    ASSERT_TRUE(host.set_f32(*mic, volume, 0.75f));
    EXPECT_NEAR(host.get_f32(*mic, volume).value(), 0.75f, 0.0001f);

    EXPECT_TRUE(host.has(*mic, mute));
    EXPECT_TRUE(host.is_settable(*mic, mute).value());
    EXPECT_EQ(host.get_u32(*mic, mute).value(), 0u);

    // Types and unknown properties fail with their statuses.
    EXPECT_EQ(host.get_f32(*mic, mute).error().status, property_status::bad_size);
    EXPECT_EQ(host.get_u32(*mic, volume).error().status, property_status::bad_size);
    const PropertyAddress unknown{four_cc("zzzz"), scope::input, element_main};
    EXPECT_FALSE(host.has(*mic, unknown));
    EXPECT_EQ(host.get_u32(*mic, unknown).error().status, property_status::unknown_property);

    // A write that changes the mute is told to the listener; a removed one is gone.
    auto [tx, rx] = make_queue<AudioCommand>();
    ASSERT_TRUE(host.add_listener(*mic, mute, on_audio_property_changed, &tx));
    ASSERT_TRUE(host.set_u32(*mic, mute, 1));
    EXPECT_EQ(host.get_u32(*mic, mute).value(), 1u);
    auto told = rx.receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(told);
    EXPECT_TRUE(std::holds_alternative<audio_command::PropertyChanged>(*told));
    ASSERT_TRUE(host.remove_listener(*mic, mute, on_audio_property_changed, &tx));
    EXPECT_FALSE(host.remove_listener(*mic, mute, on_audio_property_changed, &tx));
    ASSERT_TRUE(host.set_u32(*mic, mute, 0));
    EXPECT_EQ(host.get_u32(*mic, mute).value(), 0u);
}

}  // namespace fw::test
