// The system log and its capture hook.
#include "platform/log.h"

#include <mutex>

#include "platform/syslog_sink.h"

namespace {

// Allocated once and never deleted, so logging still finds the mutex during static destruction.
std::mutex& hook_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::function<void(int, const std::string&)>& hook() {
    static auto* instance = new std::function<void(int, const std::string&)>;
    return *instance;
}

}  // namespace

void system_log(int priority, const char* message) {
    // A null message is logged as an empty line.
    const std::string text = message != nullptr ? message : "";
    {
        std::lock_guard lock(hook_mutex());
        // While a hook is set, it receives each message instead of syslog, and the lock is held
        // for the whole call.
        if (hook()) {
            hook()(priority, text);
            return;
        }
    }
    fwp::write_syslog(priority, text.c_str());
}

namespace fwp {

void set_log_hook(std::function<void(int priority, const std::string& message)> new_hook) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(new_hook);
}

}  // namespace fwp
