#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config_persist.h"
#include "config/config_json.h"
#include "config/config_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

// Saves from several threads run one after another: the engine hears of them in the order in
// which they reached the disk, so its last configuration is the one in the file and in force.
TEST(PersistConfigConcurrency, EngineHearsSavesInTheOrderTheyWereWritten) {
    test::TempDir dir;
    test::LogCapture log;
    auto path = dir / "com.ferrowave.desktop" / "config.json";
    LoadedConfig loaded = load_config(path);
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    AppState state(engine_tx, Sender<SoundCommand>{}, path, loaded.config, loaded.error);

    constexpr int threads = 3;
    constexpr int saves = 7;
    std::vector<std::thread> savers;
    for (int t = 0; t < threads; ++t) {
        savers.emplace_back([&state, t] {
            for (int i = 0; i < saves; ++i) {
                Config config = default_config();
                config.pages[0].name = "t" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(persist_config(state, std::move(config)).ok());
            }
        });
    }
    for (auto& s : savers) s.join();

    std::vector<std::string> heard;
    while (auto event = engine_rx.try_receive()) {
        if (auto* c = std::get_if<engine_event::Config>(&*event)) {
            heard.push_back(c->config.pages[0].name);
        }
    }
    ASSERT_EQ(heard.size(), static_cast<std::size_t>(threads * saves));
    // Each thread's own saves keep their order.
    for (int t = 0; t < threads; ++t) {
        int next = 0;
        for (const auto& name : heard) {
            if (name.rfind("t" + std::to_string(t) + "-", 0) == 0) {
                EXPECT_EQ(name, "t" + std::to_string(t) + "-" + std::to_string(next++));
            }
        }
    }
    Config last = state.config.get();
    EXPECT_EQ(last.pages[0].name, heard.back());
    EXPECT_EQ(test::read_file(path), config_to_pretty_json(last));
}

}  // namespace
}  // namespace fw
