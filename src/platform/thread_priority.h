// Scheduling for the threads on the key path: the serial reader and writer and the engine, whose
// delays the user feels between a key press and its answer.
#pragma once

#include "core/result.h"

namespace fw {

class ThreadPriority {
public:
    virtual ~ThreadPriority() = default;
    // Moves the calling thread to the real-time class where the system grants it, below the
    // sound stream's; otherwise leaves it as it was. Called by each such thread at its start.
    virtual Result<void> raise_current_thread() = 0;
};

}  // namespace fw
