// The state the editor's commands share with setup, the configuration store and the engine
// thread. Built once by setup; lives until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config_model.h"
#include "core/locked.h"
#include "core/queue.h"
#include "engine/engine_event.h"
#include "sound/sound_command.h"

namespace fw {

struct AppState {
    AppState(Sender<EngineEvent> engine_tx, Sender<SoundCommand> sound_tx,
             std::filesystem::path config_path, Config config,
             std::optional<std::string> config_error);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Sender<EngineEvent> engine_tx;
    Sender<SoundCommand> sound_tx;
    std::filesystem::path config_path;  // absolute path of config.json
    Locked<Config> config;
    // Why the file on disk was rejected at start-up; cleared by the first successful save.
    Locked<std::optional<std::string>> config_error;
    // The deck's firmware version from its greeting; absent until it greets and after it leaves.
    Locked<std::optional<std::uint32_t>> firmware;
    std::atomic<bool> connected{false};
};

}  // namespace fw
