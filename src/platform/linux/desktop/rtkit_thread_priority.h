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
// it tries when no system bus answers. Once granted, prepare_realtime_limits() has run.
bool raise_current_thread_to_realtime(int priority, bool ask_bus) noexcept;

// A real-time thread that runs too long without blocking is sent back to the normal class with
// one log line ("tempo real: ..."), before the system would kill the program: the soft
// RLIMIT_RTTIME is kept below the hard one, and SIGXCPU is handled. Idempotent.
void prepare_realtime_limits() noexcept;

// The key path's threads, one step below the sound stream's thread.
std::shared_ptr<ThreadPriority> make_rtkit_thread_priority();

}  // namespace fw
