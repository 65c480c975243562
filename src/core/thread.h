// Named, detached worker threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace fw {

// Names the calling thread: the kernel keeps the first 15 bytes, our registry the whole name.
// Never call it on the main thread, which would rename the process.
void name_current_thread(const std::string& name);

// The full name given to the calling thread, or "" when it has none.
std::string current_thread_name();

// Starts a detached thread that names itself and runs body. The error text is the OS reason.
Result<void> spawn_detached(const std::string& name, std::function<void()> body,
                            std::size_t stack_size = 0);

}  // namespace fw
