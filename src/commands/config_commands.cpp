/*
 * Implements the configuration and status commands over the shared AppState: reads return a clone
 * of the configuration or the current field values, and every write builds a full Config and hands
 * it to persist_config.
 */
#include "commands/config_commands.h"

#include <system_error>

#include "commands/config_persist.h"
#include "engine/engine.h"

namespace fw {

AnswerJson app_info_to_json(const AppInfo& info) {
    AnswerJson json = AnswerJson::object();
    json["version"] = info.version;
    json["firmware"] = info.firmware ? AnswerJson(*info.firmware) : AnswerJson(nullptr);
    json["supportedFirmware"] = info.supported_firmware;
    return json;
}

AppInfo app_info(AppState& state, const std::string& version) {
    return AppInfo{version, state.firmware.get(), SUPPORTED_FIRMWARE};
}

Config get_config(AppState& state) {
    // The clone is made inside state.config.with, so callers edit their own Config.
    return state.config.with([](Config& c) { return c.clone(); });
}

std::optional<std::string> config_error(AppState& state) { return state.config_error.get(); }

bool device_status(AppState& state) { return state.connected.load(); }

Result<void, ConfigIssue> save_config(AppState& state, Config cfg) {
    auto valid = validate_config(cfg);
    if (!valid) return valid.error();
    return persist_config(state, std::move(cfg));
}

// Keeps every other field as currently in force.
Result<void, ConfigIssue> finish_setup(AppState& state) {
    Config next = get_config(state);
    next.setup_done = true;
    return persist_config(state, std::move(next));
}

Result<void, ConfigIssue> save_settings(AppState& state, Autostart& autostart, Settings settings) {
    Config next = get_config(state);
    next.virtual_mic = settings.virtual_mic;
    next.mic_device = std::move(settings.mic_device);
    next.autostart = settings.autostart;
    // A clone is saved so next remains available for the second save below.
    auto saved = persist_config(state, next.clone());
    if (!saved) return saved;
    auto applied = autostart.set_autostart(settings.autostart);
    if (applied) return {};
    // A registration that did not happen is not kept as on: the switch shows what is true.
    if (next.autostart) {
        next.autostart = false;
        if (auto kept = persist_config(state, std::move(next)); !kept) return kept;
    }
    ConfigIssue issue;
    issue.message = "iniciar com o sistema: " + applied.error().text;
    return issue;
}

void reveal_config(AppState& state, FileManager& file_manager, FileManager::Done done) {
    std::error_code ec;
    // canonical fails when the file does not exist, and done then gets the system's text at once,
    // on this thread.
    std::filesystem::path item = std::filesystem::canonical(state.config_path, ec);
    if (ec) return done(Error{ec.message()});
    file_manager.reveal(item, std::move(done));
}

}  // namespace fw
