#include "engine/app_state.h"

#include <utility>

namespace fw {

// Moves each argument into its member and gives each Locked member a label string; firmware starts
// empty because no deck has greeted yet.
AppState::AppState(Sender<EngineEvent> engine_tx, Sender<SoundCommand> sound_tx,
                   std::filesystem::path config_path, Config config,
                   std::optional<std::string> config_error)
    : engine_tx(std::move(engine_tx)),
      sound_tx(std::move(sound_tx)),
      config_path(std::move(config_path)),
      config("config", std::move(config)),
      config_error("config_error", std::move(config_error)),
      firmware("firmware", std::nullopt) {}

}  // namespace fw
