#include "platform/linux/desktop/rtkit_thread_priority.h"

#include <pthread.h>
#include <pulse/util.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/realtime_slice.h"
#include "core/thread.h"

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

// Threads demoted by the SIGXCPU handler, named for the log line the watcher writes.
struct Demoted {
    std::array<char, 16> name{};
};
constexpr std::size_t demoted_slots = 8;
std::array<Demoted, demoted_slots> demoted;
std::atomic<std::size_t> demoted_next{0};
sem_t demotions;

// Lowers the soft RLIMIT_RTTIME below the hard one, so that SIGXCPU comes before SIGKILL.
// Only system calls: it also runs in the signal handler.
void keep_soft_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    if (auto soft = realtime_soft_limit(limit.rlim_cur, limit.rlim_max)) {
        limit.rlim_cur = *soft;
        (void)::setrlimit(RLIMIT_RTTIME, &limit);
    }
}

// SIGXCPU: the thread that ran past the soft limit gets it. It goes back to the normal class,
// where the limit does not apply; the kernel raised the soft limit by a second, which is put
// back for the next one.
void on_cpu_limit(int, siginfo_t*, void*) noexcept {
    const int saved = errno;
    const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_RR || policy == SCHED_FIFO) {
        sched_param normal{};
        if (::sched_setscheduler(0, SCHED_OTHER, &normal) == 0) {
            Demoted& slot = demoted[demoted_next.fetch_add(1) % demoted_slots];
            (void)::prctl(PR_GET_NAME, slot.name.data());
            (void)::sem_post(&demotions);
        }
    }
    keep_soft_limit();
    errno = saved;
}

// Once: the handler, and the thread that logs what it did (a handler may not log itself).
void watch_cpu_limit() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::sem_init(&demotions, 0, 0) != 0) return;
        auto logged = spawn_detached("ferrowave-rt", [] {
            for (std::size_t next = 0;; ++next) {
                while (::sem_wait(&demotions) != 0) {
                }
                std::string name(demoted[next % demoted_slots].name.data());
                log_area("tempo real", "thread " + name +
                                           " passou do limite de tempo real sem pausa (SIGXCPU) "
                                           "e voltou à prioridade normal");
            }
        });
        if (!logged) return;
        struct sigaction action {};
        action.sa_sigaction = &on_cpu_limit;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(SIGXCPU, &action, nullptr);
    });
}

}  // namespace

void prepare_realtime_limits() noexcept {
    watch_cpu_limit();
    keep_soft_limit();
}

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
    bool raised = pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
    // libpulse asks RealtimeKit, and sets the limits of RealtimeKit's grant for the process.
    if (!raised) raised = ask_bus && pa_thread_make_realtime(priority) == 0;
    if (raised) prepare_realtime_limits();
    return raised;
}

std::shared_ptr<ThreadPriority> make_rtkit_thread_priority() {
    return std::make_shared<RtkitThreadPriority>();
}

}  // namespace fw
