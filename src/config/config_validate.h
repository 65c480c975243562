// The default configuration and the checks a configuration passes before it is
// accepted.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "config/config_model.h"
#include "core/result.h"

namespace fw {

constexpr std::uint8_t MAX_SOUND_VOLUME = 100;

// One problem, placed at a key (page and key), at a potentiometer (pot) or
// nowhere.
struct ConfigIssue {
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> key;
    std::optional<std::uint64_t> pot;
    std::string message;
    bool operator==(const ConfigIssue &) const = default;
};

// The configuration the application starts from when it has none.
Config default_config();

// Success, or the first problem in the order pages, potentiometers, keys.
Result<void, ConfigIssue> validate_config(const Config &config);

// {"key": …, "message": …, "page": …, "pot": …}, with null for each position
// not set.
nlohmann::json config_issue_to_json(const ConfigIssue &issue);

}  // namespace fw
