// The single entry for every command the editor page sends: selects the command by name,
// reads its arguments, runs its body at once or as a task, and answers through the responder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/accessibility_commands.h"
#include "commands/task_pool.h"
#include "core/command_request.h"
#include "core/result.h"
#include "engine/app_state.h"
#include "platform/autostart.h"
#include "platform/file_manager.h"
#include "platform/platform_traits.h"
#include "platform/virtual_mic_installer.h"

namespace fw {

// What the shell lends the commands. Every member is set before the first command arrives.
struct CommandHost {
    std::string version;  // the package version text
    FileManager* file_manager = nullptr;
    Autostart* autostart = nullptr;
    AccessibilityCheck accessibility_granted;
    Opener* opener = nullptr;  // the platform's link opener, for request_accessibility
    VirtualMicInstaller* virtual_mic = nullptr;
    PlatformTraits platform = MACOS_TRAITS;
};

class Commands {
public:
    Commands(CommandHost host, std::unique_ptr<TaskPool> pool);

    // Setup registers the shared state once; commands that need it fail before that.
    void manage(AppState& state) { m_state.store(&state); }
    AppState* state() const { return m_state.load(); }

    const CommandHost& host() const { return m_host; }
    TaskPool& pool() { return *m_pool; }

private:
    CommandHost m_host;
    std::atomic<AppState*> m_state{nullptr};
    // Last, so its workers finish their tasks while the rest is still there.
    std::unique_ptr<TaskPool> m_pool;
};

// Called by the shell on the thread that delivers commands. Returns false, leaving request
// untouched, when its name is not exactly one of the commands. Otherwise takes the request:
// a synchronous command has answered when this returns; an asynchronous one answers later
// from a task worker.
bool invoke_handler(Commands& commands, CommandRequest&& request);

}  // namespace fw
