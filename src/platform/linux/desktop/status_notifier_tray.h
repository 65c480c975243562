// The tray item as a StatusNotifierItem on the session bus, with its menu served by
// libdbusmenu-glib: no toolkit, so the program maps neither GTK nor anything it would load.
// Thread: main.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/app_shell.h"

namespace fw {

class StatusNotifierTray {
public:
    virtual ~StatusNotifierTray() = default;
    // Changes the text of the menu item with this id, and the item's tooltip.
    virtual void relabel(const std::string& id, const std::string& text,
                         const std::string& tooltip) = 0;
};

// Publishes the item; on_click gets the clicked menu item's id. Without a session bus the item
// cannot be shown anywhere: that is logged and the program goes on without it.
std::unique_ptr<StatusNotifierTray> make_status_notifier_tray(
    const TrayOptions& options, std::function<void(const std::string&)> on_click);

}  // namespace fw
