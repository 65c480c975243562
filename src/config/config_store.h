// config.json on disk: where it lives, loading it once at start-up, writing it atomically.
// Thread: load on the main thread during setup; writes on the thread of the saving command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_model.h"
#include "core/result.h"

namespace fw {

// $XDG_CONFIG_HOME (or ~/.config)/<identifier>/config.json, with the application's identifier
// (com.ferrowave.desktop); fails without a home folder.
Result<std::filesystem::path> config_file_path(std::string_view identifier);

// config.json.tmp and config.json.bak beside the configuration.
std::filesystem::path temporary_path(const std::filesystem::path& config_path);
std::filesystem::path backup_path(const std::filesystem::path& config_path);

struct LoadedConfig {
    Config config;
    std::optional<std::string> error;  // why the file was rejected; the file is left as it is
};

// Never fails: a missing file is replaced by the default, a rejected one gives the default with
// setup done and the reason. Only a regular file of at most 32 MiB is read.
LoadedConfig load_config(const std::filesystem::path& path);

// Temporary file, flush to disk, rename over path. The error is the system's text; a failed
// write takes its temporary file away again.
Result<void> write_config_atomic(const std::filesystem::path& path, const Config& config);

// Copies config.json to config.json.bak with its permissions, through config.json.bak.tmp, so
// that a failed copy leaves the earlier backup as it was, and no temporary file. Gives false,
// without copying, when config.json no longer exists; refuses anything but a regular file.
Result<bool> backup_config(const std::filesystem::path& path);

}  // namespace fw
