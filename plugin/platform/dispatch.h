// The global dispatch queue: one worker thread runs queued work in order; delayed work runs
// once the host clock reaches its time. Work never runs inline on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

using dispatch_queue_t = struct DispatchQueue*;
// Nanoseconds of the host clock; 0 means now.
using dispatch_time_t = uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr int64_t NSEC_PER_SEC = 1000000000;

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
void dispatch_async(dispatch_queue_t queue, std::function<void()> work);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_nanoseconds);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, std::function<void()> work);

namespace fwp {

// Waits until no queued work is waiting or running (delayed work that is not yet due is left).
void dispatch_flush();
// Drops the delayed work that has not run yet; returns how many were dropped.
int dispatch_discard_delayed();
// Delayed work waiting for its time.
int dispatch_delayed_count();
// Wakes the worker after the host clock moved. A change, when given, runs under the queue's
// lock, so the worker never reads a clock that is being replaced.
void dispatch_clock_changed(const std::function<void()>& change = {});

}  // namespace fwp
