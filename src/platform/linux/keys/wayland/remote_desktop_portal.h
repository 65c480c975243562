// A keyboard-only session of the desktop's RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop), on a session-bus connection of its own.
// Thread: start blocks its caller until the person answered; key events come from the
// injectors' thread; the end of the session is noticed on the program's main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace fw {

struct RemoteDesktopOffer {
    std::uint32_t version = 0;
    bool keyboard = false;  // among the portal's available device types
};

// What the portal offers on the session bus; fails when there is no such portal.
Result<RemoteDesktopOffer> probe_remote_desktop_portal();

// A session-bus connection of our own: the shared one ends the process when its bus goes away.
// The caller closes it with close_private_bus.
Result<GDBusConnection*> open_private_session_bus();
void close_private_bus(GDBusConnection* bus);

// The bus names of the portal backends that serve RemoteDesktop for this desktop, read from
// the portal's own files (xdg-desktop-portal/portals/*.portal, UseIn against
// XDG_CURRENT_DESKTOP).
std::vector<std::string> remote_desktop_backends();

// Why a session did not start.
struct StartFailure {
    enum class Kind {
        Refused,  // the person refused or closed the dialog, or left it unanswered too long
        Gone,     // the portal or its backend left the bus while asking
        Failed,   // any other error
    };
    Kind kind = Kind::Failed;
    std::string text;
};

class RemoteDesktopSession {
public:
    struct Options {
        std::uint32_t version = 1;
        // From an earlier session (may be empty); skips the dialog when it still holds.
        std::string restore_token;
        // How long the person may take to answer the dialog.
        std::chrono::milliseconds answer_limit = std::chrono::minutes(2);
        // Bus names whose owner leaving ends the request and, later, the session.
        std::vector<std::string> backends;
    };

    // Creates a session, selects the keyboard and starts it, which shows the desktop's consent
    // dialog; returns once the person answered, the answer limit passed or the portal left the
    // bus. A portal of version 2 or later is asked to keep the consent.
    static Result<std::unique_ptr<RemoteDesktopSession>, StartFailure> start(
        const Options& options);
    // Closes the session.
    ~RemoteDesktopSession();
    RemoteDesktopSession(const RemoteDesktopSession&) = delete;
    RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

    // One key event (evdev key code), sent without waiting for the portal's answer: only for
    // events whose order does not matter.
    void send_keycode(std::uint32_t evdev_code, bool down);
    // Sends one key event and waits for the portal's answer, which comes once the portal has
    // passed it on. Fails when the portal refused it.
    Result<void> send_keycode_and_wait(std::uint32_t evdev_code, bool down);
    struct KeyEvent {
        std::uint32_t evdev_code = 0;
        bool down = false;
    };
    // Sends the events right behind each other, then waits for every answer. The portal may
    // pass them on in another order (it handles calls on a pool of threads), but it passes on
    // and answers one event at a time, holding the session, so its answers come in the order
    // the compositor got the events. Returns the events' indices in that order.
    Result<std::vector<std::size_t>> send_keycodes(std::span<const KeyEvent> events);

    // The token that restores this consent next time; empty when the portal gave none.
    const std::string& restore_token() const { return m_restore_token; }
    // The portal, its backend or the person ended the session (or a key event failed).
    bool ended() const;
    // Called once, from whichever thread noticed it, with the reason the session ended.
    void on_end(std::function<void(const std::string&)> notify);
    // Asks the portal to close the session now; later events are refused.
    void close();

private:
    struct End;
    RemoteDesktopSession(GDBusConnection* bus, std::string handle, const Options& options);
    void watch();
    static void mark_ended(const std::shared_ptr<End>& end, const std::string& reason);

    GDBusConnection* m_bus;
    std::string m_handle;
    std::string m_restore_token;
    std::shared_ptr<End> m_end;
    std::vector<unsigned> m_watches;
    std::vector<std::string> m_backends;
};

}  // namespace fw
