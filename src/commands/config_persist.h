// Saving a new configuration: backup of a rejected file, atomic write, then the running state.
// Thread: whichever thread delivers the saving command; saves run one after another.
#pragma once

#include "config/config_model.h"
#include "config/config_validate.h"
#include "core/result.h"
#include "engine/app_state.h"

namespace fw {

// On failure nothing changes: the running configuration, config_error and the engine keep
// their state and config.json keeps its old content.
Result<void, ConfigIssue> persist_config(AppState& state, Config config);

}  // namespace fw
