/*
 * Checks that AppState keeps the values it is built from and gives each shared value its own named
 * lock. The constructor takes the engine and sound senders, the config path, the loaded config and
 * an optional load error. The first test reads each field back and sends through both senders. The
 * second nests the locks and then poisons each one to read the name that LockPoisoned carries.
 */
#include "engine/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace fw {
namespace {

// A config whose only content is one page, so that comparing it with what the state returns checks
// the whole value.
Config one_page_config() {
    Config c;
    c.pages.push_back(Page{"Início", {}});
    return c;
}

TEST(AppState, StartsWithLoadResultAndNoDeck) {
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
    // The last argument is the error text from loading; it is kept beside the config, not in its
    // place.
    AppState state(engine_tx, sound_tx, "/home/u/.config/com.ferrowave.desktop/config.json",
                   one_page_config(), std::string("config.json: linha 3"));

    EXPECT_EQ(state.config.get(), one_page_config());
    EXPECT_EQ(state.config_error.get(), "config.json: linha 3");
    EXPECT_EQ(state.firmware.get(), std::nullopt);
    EXPECT_FALSE(state.connected.load());
    EXPECT_EQ(state.config_path, "/home/u/.config/com.ferrowave.desktop/config.json");
    // Sending through the stored senders and receiving on the test's receivers shows that the
    // state holds ends of the same queues.
    EXPECT_TRUE(state.engine_tx.send(engine_event::Tick{}));
    EXPECT_TRUE(engine_rx.try_receive().has_value());
    EXPECT_TRUE(state.sound_tx.send(sound_command::StopAll{}));
    EXPECT_TRUE(sound_rx.try_receive().has_value());
}

// Each lock is its own: the store holds "config_error" while it takes "config", and the engine
// thread's "firmware" never waits for either.
TEST(AppState, LocksAreSeparateAndNamed) {
    // Default senders are enough here, since nothing is sent.
    AppState state({}, {}, "/tmp/config.json", one_page_config(), std::nullopt);
    state.config_error.with([&](auto& error) {
        state.config.with([&](Config& config) { config.virtual_mic = true; });
        state.firmware.set(1);
        error = "x";
    });
    EXPECT_TRUE(state.config.get().virtual_mic);
    EXPECT_EQ(state.firmware.get(), 1u);

    // A throw inside with() leaves the lock poisoned; the next get() then throws LockPoisoned,
    // whose text is the lock's name.
    auto poison_and_name = [](auto& locked) -> std::string {
        try {
            locked.with([](auto&) { throw std::runtime_error("holder failed"); });
        } catch (const std::runtime_error&) {
        }
        try {
            (void)locked.get();
        } catch (const LockPoisoned& e) {
            return e.what();
        }
        return "not poisoned";
    };
    EXPECT_EQ(poison_and_name(state.config), "config");
    EXPECT_EQ(poison_and_name(state.config_error), "config_error");
    EXPECT_EQ(poison_and_name(state.firmware), "firmware");
}

}  // namespace
}  // namespace fw
