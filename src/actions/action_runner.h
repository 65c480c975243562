// Runs the actions that the engine hands to its own thread: hotkey, text, open, media, script.
#pragma once

#include "config/config_model.h"

namespace fw {

class ActionRunner {
public:
    virtual ~ActionRunner() = default;
    // Thread: ferrowave-engine. Never throws; a failure is logged and dropped.
    virtual void run(const Action& action) = 0;
};

}  // namespace fw
