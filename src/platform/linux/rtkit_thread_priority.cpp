#include "platform/linux/rtkit_thread_priority.h"

#include <pthread.h>
#include <pulse/util.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace fw {

namespace {

// Below the sound stream's thread (4), itself below the sound server's I/O threads (5).
constexpr int key_path_priority = 3;

class RtkitThreadPriority final : public ThreadPriority {
public:
    Result<void> raise_current_thread() override {
        if (raise_current_thread_to_realtime(key_path_priority, m_ask_bus)) return {};
        return Error{"tempo real negado"};
    }

private:
    const bool m_ask_bus = system_bus_present();
};

}  // namespace

// libdbus's default address, or a unix:path= one in DBUS_SYSTEM_BUS_ADDRESS; other addresses
// are taken as present.
bool system_bus_present() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) return access("/run/dbus/system_bus_socket", F_OK) == 0;
    constexpr const char* unix_path = "unix:path=";
    if (std::strncmp(address, unix_path, std::strlen(unix_path)) != 0) return true;
    std::string path = address + std::strlen(unix_path);
    path = path.substr(0, path.find(','));
    return access(path.c_str(), F_OK) == 0;
}

bool raise_current_thread_to_realtime(int priority, bool ask_bus) noexcept {
    sched_param param{};
    param.sched_priority = priority;
    // Threads and processes started from this thread (scripts, openers) get the normal class.
    if (pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
        return true;
    }
    return ask_bus && pa_thread_make_realtime(priority) == 0;
}

std::shared_ptr<ThreadPriority> make_rtkit_thread_priority() {
    return std::make_shared<RtkitThreadPriority>();
}

}  // namespace fw
