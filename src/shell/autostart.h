// Launch at login: an XDG autostart entry that runs the program with "--autostart".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fw {

// The login-item facility.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // Creates the registration, or writes it again when it exists.
    virtual Result<void> register_item() = 0;
    virtual Result<bool> is_registered() = 0;
    virtual Result<void> unregister_item() = 0;
};

// $XDG_CONFIG_HOME/autostart/com.ferrowave.desktop.desktop, running program with "--autostart".
class XdgAutostart final : public LoginItem {
public:
    XdgAutostart(std::filesystem::path entry, std::string program);
    Result<void> register_item() override;
    Result<bool> is_registered() override;
    Result<void> unregister_item() override;

private:
    std::filesystem::path m_entry;
    std::string m_program;
};

// The autostart entry of the current user: from XDG_CONFIG_HOME or HOME; an error without either.
Result<std::filesystem::path> autostart_entry_path();

// The Exec value that runs program with the single argument "--autostart".
std::string desktop_exec_line(std::string_view program);
// The TryExec value naming program: readers skip the entry once that file is gone.
std::string desktop_try_exec(std::string_view program);

// Makes the registration match enabled; failures print "iniciar com o sistema: {}" and are
// given back.
Result<void> set_autostart(LoginItem& item, bool enabled);

// Whether any argument, the program path included, is exactly "--autostart".
bool has_autostart_flag(const std::vector<std::string>& args);

}  // namespace fw
