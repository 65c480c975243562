// The JSON form of the configuration: reading from text or from parsed values, and writing in
// the pretty (file) and compact (command reply) layouts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "config/config_model.h"
#include "core/result.h"

namespace fw {

// Errors end with " at line L column C", the place where reading stopped.
Result<Config> config_from_json(std::string_view text);

// The same rules as from text; errors carry no position.
Result<Config> config_from_value(const nlohmann::json& value);
Result<Settings> settings_from_value(const nlohmann::json& value);
Result<Sound> sound_from_value(const nlohmann::json& value);

std::string config_to_pretty_json(const Config& config);
std::string config_to_json(const Config& config);

}  // namespace fw
