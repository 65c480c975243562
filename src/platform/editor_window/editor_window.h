// The editor window: the page in a web view with its bridge, the file-open dialog and the link
// opener. It lives in a process of its own, started by the program with a private channel, so
// that neither the web view nor its libraries are ever loaded by the program itself. Its code
// is a module that only that process loads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/command_request.h"
#include "core/result.h"
#include "platform/editor_page.h"

namespace fw {

// Thread: main, the one that runs the default main context.
class EditorWindow {
public:
    virtual ~EditorWindow() = default;
    // Opens the window, or restores and focuses it when it is open.
    virtual void show() = 0;
    // Delivers event to the page's listeners of it; nothing while the window is closed.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Evaluates code in the page and hands done its JSON result, or an error when there is no
    // window or the code failed.
    virtual void evaluate(const std::string& code,
                          std::function<void(Result<std::string>)> done) = 0;
};

// What the window module offers.
struct EditorWindowModule {
    // The body of the window process: shows the window of page and serves it over the channel
    // until the window is closed or the channel is. Gives the process's exit status.
    int (*run_window_process)(int channel_fd, const EditorPage& page);
    // A window in the calling process, for tests; on_closed runs when the user closes it.
    Result<std::unique_ptr<EditorWindow>> (*make_window)(EditorPage page, CommandHandler commands,
                                                         std::function<void()> on_closed);
};

// The module beside the executable.
std::filesystem::path editor_window_module_path();
// Loads the module once; it stays loaded. A module of another version than the program is
// refused before the program calls into it.
Result<const EditorWindowModule*> load_editor_window_module(const std::filesystem::path& path);
// The window process's body: loads the module and runs it on channel_fd. A window that cannot be
// made ends with EDITOR_WINDOW_UNAVAILABLE; a module that is missing or of another version logs
// one line and ends with EDITOR_WINDOW_RESTART.
int run_editor_window_process(int channel_fd, const EditorPage& page);

// The module's version entry, which every version of the module keeps as it is.
inline constexpr const char* EDITOR_WINDOW_VERSION_ENTRY = "ferrowave_editor_window_version";

}  // namespace fw
