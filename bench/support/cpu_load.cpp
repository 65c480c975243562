/*
 * Reports the cores this process may use, the one-minute load average and how many of this
 * process's threads run under a real-time policy. It also makes CPU load with forked busy-loop
 * children that live exactly as long as their CpuLoad object. The constructor forks the children,
 * and the destructor kills and reaps each of them.
 */
#include "support/cpu_load.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fw::bench {

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity query fails, one core is assumed.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

int realtime_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        // Parsing starts after the last ')', because the command name may itself hold spaces or
        // parentheses; the +2 skips ") ", so the first field read is the state.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // Fields after the command: state is field 3 and policy field 41.
        for (int i = 3; i <= 41 && fields >> field; ++i) {
        }
        // The loop leaves field at the policy, where 1 is SCHED_FIFO and 2 is SCHED_RR.
        if (field == "1" || field == "2") ++count;
    }
    return count;
}

CpuLoad::CpuLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Never outlive the bench, however it ends; never inherit its real-time class.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            sched_param param{};
            sched_setscheduler(0, SCHED_OTHER, &param);
            while (true) asm volatile("");
        }
        // A failed fork (-1) is skipped, so fewer processes than asked for may run.
        if (pid > 0) m_pids.push_back(pid);
    }
}

CpuLoad::~CpuLoad() {
    for (pid_t pid : m_pids) kill(pid, SIGKILL);
    // Waiting on each child after the kill reaps it, so no zombie remains.
    for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
}

}  // namespace fw::bench
