// The desktop's dark or light preference, read from the desktop portal, followed live and given
// to GTK, whose setting the web view turns into the page's prefers-color-scheme. Thread: main.
#pragma once

using GCancellable = struct _GCancellable;
using GDBusConnection = struct _GDBusConnection;

namespace fw {

class DesktopAppearance {
public:
    // Gives GTK the page's default, dark, at once; then the portal's color-scheme, as it answers
    // and as it changes. A GTK_THEME in the environment decides alone: nothing is set or read.
    DesktopAppearance();
    ~DesktopAppearance();
    DesktopAppearance(const DesktopAppearance&) = delete;
    DesktopAppearance& operator=(const DesktopAppearance&) = delete;

private:
    // The GLib callbacks, which reach the members.
    struct Callbacks;

    void read(const char* method);

    GCancellable* m_cancel = nullptr;
    GDBusConnection* m_bus = nullptr;
    unsigned m_subscription = 0;
};

}  // namespace fw
