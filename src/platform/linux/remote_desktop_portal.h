// A keyboard-only session of the desktop's RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop), on a session-bus connection of its own.
// Thread: start blocks its caller until the person answered; the key calls come from the
// injectors' thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace fw {

struct RemoteDesktopOffer {
    std::uint32_t version = 0;
    bool keyboard = false;  // among the portal's available device types
};

// What the portal offers on the session bus; fails when there is no such portal.
Result<RemoteDesktopOffer> probe_remote_desktop_portal();

class RemoteDesktopSession {
public:
    // Creates a session, selects the keyboard and starts it, which shows the desktop's consent
    // dialog; returns once the person answered. A portal of version 2 or later is asked to keep
    // the consent, and restore_token (from an earlier session, may be empty) skips the dialog
    // when it still holds.
    static Result<std::unique_ptr<RemoteDesktopSession>> start(std::uint32_t version,
                                                               const std::string& restore_token);
    // Closes the session.
    ~RemoteDesktopSession();
    RemoteDesktopSession(const RemoteDesktopSession&) = delete;
    RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

    // One key event, answered by the portal before the next is sent.
    Result<void> keysym(std::uint32_t keysym, bool down);
    Result<void> keycode(std::uint32_t evdev_code, bool down);

    // The token that restores this consent next time; empty when the portal gave none.
    const std::string& restore_token() const { return m_restore_token; }
    // The portal or the person ended the session.
    bool closed() const { return m_closed->load(); }

private:
    RemoteDesktopSession(GDBusConnection* bus, std::string handle);
    Result<void> notify(const char* method, std::int32_t value, bool down);

    GDBusConnection* m_bus;
    std::string m_handle;
    std::string m_restore_token;
    std::shared_ptr<std::atomic<bool>> m_closed;
    unsigned m_closed_watch = 0;
};

}  // namespace fw
