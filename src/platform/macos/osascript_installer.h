// The macOS installer: copies the virtual microphone's plug-in bundle into the audio server's
// plug-in folder, or removes it, through an administrator shell run by osascript. Runs on a task
// worker; blocks it until the prompt is answered.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/virtual_mic_installer.h"

namespace fw {

inline constexpr std::string_view HAL_PLUGIN_DIR = "/Library/Audio/Plug-Ins/HAL";
inline constexpr std::string_view VIRTUAL_MIC_BUNDLE = "ferrowave-mic.driver";
inline constexpr std::string_view INSTALL_PROMPT = "O ferrowave quer instalar o mic virtual.";
inline constexpr std::string_view REMOVE_PROMPT = "O ferrowave quer remover o mic virtual.";

// The bundle's path relative to the resource folder: "drivers/ferrowave-mic.driver".
std::filesystem::path virtual_mic_resource_path();

// text inside single quotes for the POSIX shell; each ' becomes '\''.
std::string shell_quote(std::string_view text);

// AppleScript that runs command_line with administrator rights after a prompt showing prompt.
std::string applescript_admin_script(std::string_view command_line, std::string_view prompt);

// Runs `osascript -e script` (found on PATH) and waits for it. The error is the system's text
// when it cannot start, "cancelado" for a cancelled prompt, else osascript's trimmed stderr.
Result<void> run_osascript(const std::string& script);

// The administrator command lines; src is the bundle inside the resource folder.
std::string install_command_line(std::string_view src);
std::string uninstall_command_line();

// resolved is the resource folder's answer for the bundle's path.
Result<void> osascript_install(const Result<std::filesystem::path>& resolved);
Result<void> osascript_uninstall();

using ResourceResolver =
    std::function<Result<std::filesystem::path>(const std::filesystem::path&)>;

class OsascriptInstaller final : public VirtualMicInstaller {
public:
    explicit OsascriptInstaller(ResourceResolver resolve) : m_resolve(std::move(resolve)) {}
    Result<void> install() override;
    Result<void> uninstall() override;

private:
    ResourceResolver m_resolve;
};

}  // namespace fw
