#include "commands/config_persist.h"

#include <optional>
#include <string>
#include <utility>

#include "config/config_store.h"

namespace fw {

namespace {

ConfigIssue unpositioned(std::string message) {
    ConfigIssue issue;
    issue.message = std::move(message);
    return issue;
}

}  // namespace

Result<void, ConfigIssue> persist_config(AppState& state, Config config) {
    // config_error stays locked for the whole save, so concurrent saves run in order and their
    // engine events arrive in that order.
    return state.config_error.with(
        [&](std::optional<std::string>& load_error) -> Result<void, ConfigIssue> {
            if (load_error) {
                auto backed_up = backup_config(state.config_path);
                if (!backed_up) {
                    return unpositioned("erro ao fazer backup: " + backed_up.error().text);
                }
            }
            if (auto written = write_config_atomic(state.config_path, config); !written) {
                return unpositioned("erro ao gravar: " + written.error().text);
            }
            load_error.reset();
            state.config.with([&](Config& current) { current = config; });
            state.engine_tx.send(engine_event::Config{std::move(config)});
            return {};
        });
}

}  // namespace fw
