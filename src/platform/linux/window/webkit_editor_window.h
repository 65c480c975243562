// The editor window on GTK 3 and WebKitGTK. Thread: main.
#pragma once

#include <functional>
#include <memory>

#include "core/command_request.h"
#include "core/result.h"
#include "platform/editor_page.h"
#include "platform/editor_window/editor_window.h"

namespace fw {

// GTK must be usable: the error says why it is not (no display).
Result<std::unique_ptr<EditorWindow>> make_webkit_editor_window(EditorPage page,
                                                                CommandHandler commands,
                                                                std::function<void()> on_closed);

// Runs fn on the main thread, after what was posted before it. Any thread.
void post_to_main(std::function<void()> fn);

}  // namespace fw
