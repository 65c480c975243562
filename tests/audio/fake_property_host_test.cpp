/*
 * Checks the fake host against the shared property-host contract, then its test-only controls:
 * scripted failures, refusal of writes to a non-settable property, no listener call when a write
 * leaves the value unchanged, and the log of writes.
 */
#include "platform/fakes/fake_property_host.h"

#include <gtest/gtest.h>

#include "audio/fake_devices.h"
#include "audio/property_host_contract.h"

namespace fw::test {
namespace {

TEST(FakePropertyHost, KeepsThePropertyHostContract) {
    FakePropertyHost host;
    set_default(host, selector::default_output, 40);
    add_output(host, 40, 0.5f, "Headphones");
    set_default(host, selector::default_input, 73);
    add_mic(host, 73, FakeMic{});
    check_property_host_contract(host);
}

TEST(FakePropertyHost, FailuresAndWritesAreScripted) {
    FakePropertyHost host;
    add_mic(host, 73, FakeMic{}.with_fixed_mute());
    host.fail(PropertyCall::Get, 73, selector::volume_scalar, -5);
    EXPECT_EQ(host.get_f32(73, input_address(selector::volume_scalar)).error().status, -5);
    EXPECT_EQ(host.set_u32(73, input_address(selector::mute), 1).error().status,
              property_status::illegal_operation);
    host.clear_failures();
    EXPECT_EQ(host.get_f32(73, input_address(selector::volume_scalar)).value(), 0.8f);
    // An unchanged value notifies nobody.
    auto [tx, rx] = make_queue<AudioCommand>();
    ASSERT_TRUE(host.add_listener(73, input_address(selector::volume_scalar),
                                  on_audio_property_changed, &tx));
    ASSERT_TRUE(host.set_f32(73, input_address(selector::volume_scalar), 0.8f));
    EXPECT_FALSE(rx.try_receive());
    // The log keeps refused writes too: the mute refusal comes first, then the unchanged volume
    // write, for two entries.
    EXPECT_EQ(host.writes().size(), 2u);
    EXPECT_EQ(host.writes()[0].status, property_status::illegal_operation);
}

}  // namespace
}  // namespace fw::test
