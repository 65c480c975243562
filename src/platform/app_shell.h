// The program's shell: the event loop, the tray item, and the editor window with the page's
// commands and events. Main-thread methods say so; the rest may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/command_request.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "platform/icon_pixels.h"

namespace fw {

struct TrayItem {
    std::string id;
    std::string text;
};

// The tray item and its menu.
struct TrayOptions {
    std::string id;  // the item's identifier
    IconPixels icon;
    bool icon_is_template = false;  // drawn in black; the tray may tint it
    std::string tooltip;
    std::vector<TrayItem> items;
};

class AppShell : public EventSink {
public:
    // Main thread. Opens the window "editor", or restores and focuses it when it exists.
    virtual void show_editor_window() = 0;
    // Main thread. Gets the window ready to open without opening it: what it needs loads while
    // the program starts. Nothing is shown until show_editor_window.
    virtual void prepare_editor_window() = 0;
    // Main thread. Creates the tray item with its menu; clicks go to on_click(item id).
    virtual Result<void> create_tray(const TrayOptions& options,
                                     std::function<void(const std::string&)> on_click) = 0;
    // Any thread: runs fn on the main thread, in the order of the calls.
    virtual void dispatch(std::function<void()> fn) = 0;
    // Main thread. Runs the event loop until an exit with a code is requested.
    virtual int run() = 0;
    // Any thread: ends the event loop with this code.
    virtual void request_exit(int code) = 0;
    // Main thread. On SIGTERM or SIGINT, runs before_exit on the main thread and then ends the
    // process as the signal itself would have.
    virtual void on_terminate(std::function<void()> before_exit) = 0;
    // Main thread. Evaluates code in the editor window's page and hands done its JSON result,
    // or an error when there is no window or the code failed.
    virtual void evaluate_in_editor(const std::string& code,
                                    std::function<void(Result<std::string>)> done) = 0;
};

// The program's shell on the GLib main loop. The editor window runs in a process of its own,
// started from window_argv (see editor_window_argv()).
Result<std::unique_ptr<AppShell>> make_glib_shell(std::vector<std::string> window_argv,
                                                  CommandHandler commands);

}  // namespace fw
