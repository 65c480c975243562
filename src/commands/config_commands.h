// The configuration and status commands. Run on the thread that delivers commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_model.h"
#include "config/config_validate.h"
#include "core/command_request.h"
#include "core/result.h"
#include "engine/app_state.h"
#include "platform/autostart.h"
#include "platform/file_manager.h"

namespace fw {

struct AppInfo {
    std::string version;
    std::optional<std::uint32_t> firmware;
    std::uint32_t supported_firmware = 0;
};

// {"version", "firmware", "supportedFirmware"}, in that order.
AnswerJson app_info_to_json(const AppInfo& info);

AppInfo app_info(AppState& state, const std::string& version);
Config get_config(AppState& state);
std::optional<std::string> config_error(AppState& state);
bool device_status(AppState& state);

// Validates, then saves through the store; nothing changes on an issue.
Result<void, ConfigIssue> save_config(AppState& state, Config cfg);
// Saves the configuration in force with setupDone true.
Result<void, ConfigIssue> finish_setup(AppState& state);
// Saves the three settings into the configuration in force; applies launch at login only
// after the save succeeded. A registration that fails answers its error, and the configuration
// keeps autostart false.
Result<void, ConfigIssue> save_settings(AppState& state, Autostart& autostart, Settings settings);
// Shows config.json in the file manager; done gets the outcome, now or later from another
// thread: the system's text when the file cannot be resolved, the file manager's failure.
void reveal_config(AppState& state, FileManager& file_manager, FileManager::Done done);

}  // namespace fw
