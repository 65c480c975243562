// The machine under load for the benchmarks: busy loops in processes of their own, and what the
// scheduler says about load and real-time threads.
#pragma once

#include <sys/types.h>

#include <vector>

namespace fw::bench {

// Cores this process may run on.
int usable_cores();
// The one-minute load average.
double load_average();
// Threads of this process whose scheduling policy is a real-time one.
int realtime_threads();

// Busy loops, one process each, at the normal priority, killed when it goes.
class CpuLoad {
public:
    explicit CpuLoad(int processes);
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::vector<pid_t> m_pids;
};

}  // namespace fw::bench
