// Real-time scheduling for a thread of ours: the system's own grant (CAP_SYS_NICE or
// RLIMIT_RTPRIO) first, then the desktop's RealtimeKit over the system bus, through libpulse.
#pragma once

#include <memory>

#include "platform/thread_priority.h"

namespace fw {

// Whether a system bus socket is there for RealtimeKit. Reads the environment: call it before
// the threads that use the answer start.
bool system_bus_present();

// Moves the calling thread to SCHED_RR at priority, where granted; a refusal leaves it as it
// was. RealtimeKit is asked only when ask_bus is true: libpulse prints a line for every priority
// it tries when no system bus answers.
bool raise_current_thread_to_realtime(int priority, bool ask_bus) noexcept;

// The key path's threads, one step below the sound stream's thread.
std::shared_ptr<ThreadPriority> make_rtkit_thread_priority();

}  // namespace fw
