// A private GNOME-like Wayland desktop for key tests: headless mutter with the RemoteDesktop
// portal (xdg-desktop-portal and its GNOME backend) and the accessibility bus, on session and
// system buses of its own. The keyboard layout comes from a stand-in for systemd's locale
// service, which mutter reads once as it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace fw::test {

class Locale1StandIn;

class WaylandDesktop {
public:
    // Whether mutter runs Xwayland for X11 programs.
    enum class Xwayland { Off, On };

    // Starts everything; running() tells whether it came up. While it lives, the environment
    // points at it: WAYLAND_DISPLAY (a full path), both bus addresses, XDG_RUNTIME_DIR,
    // XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME, and no DISPLAY.
    explicit WaylandDesktop(const std::string& layout, Xwayland xwayland = Xwayland::Off);
    ~WaylandDesktop();
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    bool running() const { return m_running; }
    const std::string& session_bus() const { return m_session->address(); }
    // Xwayland's display (":N") and the file with its key, when it runs.
    const std::string& x_display() const { return m_x_display; }
    const std::string& x_authority() const { return m_x_authority; }
    // What the desktop's processes wrote, for failure messages.
    std::string log() const;

    // Answers the portal's consent dialog over AT-SPI once it shows: switches on remote
    // interaction and shares, or cancels. The dialog's texts go to the log.
    Result<void> answer_consent(bool allow);
    // Stops the portal's GNOME backend (xdg-desktop-portal-gnome) and starts it again.
    Result<void> restart_portal_backend();

private:
    pid_t start(const std::vector<std::string>& argv, const std::string& name);
    bool wait_for_name(const std::string& name);
    bool start_mutter(Xwayland xwayland);
    // Xwayland's authority file of the running mutter, in the runtime folder.
    std::optional<std::filesystem::path> xwayland_authority() const;

    TempDir m_dir;
    std::vector<std::unique_ptr<EnvGuard>> m_env;
    std::unique_ptr<DbusSession> m_system;
    std::unique_ptr<Locale1StandIn> m_locale;
    std::unique_ptr<DbusSession> m_session;
    std::vector<pid_t> m_pids;  // in start order
    std::map<std::string, pid_t> m_named;
    std::string m_x_display;
    std::string m_x_authority;
    bool m_running = false;
};

// A native GTK 3 window on the desktop (GDK_BACKEND=wayland) with a text view that has the
// keyboard focus; it reports what it receives, one line each: "focus in", "focus out",
// "key <keyval name> <modifier mask> <key code>", "held <key code> <ms from press to release>"
// (keys other than modifiers), "text <whole text>", "selection <text>".
class KeyLogger {
public:
    // backend: GDK's, "wayland" or "x11" (on DISPLAY).
    explicit KeyLogger(const char* backend = "wayland");
    // An X11 window under the desktop's Xwayland.
    explicit KeyLogger(const WaylandDesktop& xwayland);
    ~KeyLogger();
    KeyLogger(const KeyLogger&) = delete;
    KeyLogger& operator=(const KeyLogger&) = delete;

    bool running() const { return m_pid > 0; }
    std::vector<std::string> lines() const;
    // The text view's text as last reported.
    std::string text() const;
    // Waits until a reported line satisfies check; the limit is generous.
    template <class Check>
    bool wait_for(Check check) const {
        return eventually(
            [&] {
                for (const std::string& line : lines()) {
                    if (check(line)) return true;
                }
                return false;
            },
            limit);
    }
    bool wait_for_line(const std::string& line) const {
        return wait_for([&](const std::string& l) { return l == line; });
    }
    bool wait_for_text(const std::string& text) const;
    // Waits until the window holds the keyboard focus.
    bool wait_for_focus() const;

private:
    static constexpr std::chrono::seconds limit{20};
    TempDir m_dir;
    pid_t m_pid = -1;
};

}  // namespace fw::test
