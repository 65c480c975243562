// The system log: one line per message; tests capture the lines with a hook.
#pragma once

#include <functional>
#include <string>

inline constexpr int LOG_ERR = 3;
inline constexpr int LOG_NOTICE = 5;

void system_log(int priority, const char* message);

namespace fwp {

// Replaces the output (the system log, syslog); an empty hook restores it.
void set_log_hook(std::function<void(int priority, const std::string& message)> hook);

}  // namespace fwp
