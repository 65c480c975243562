// Running the default GLib main context from a test until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace fw::test {

// Dispatches whatever is ready, then checks; again until check() holds or the limit passes.
inline bool pump_until(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        g_usleep(1000);
    }
}

}  // namespace fw::test
