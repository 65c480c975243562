// How key strokes travel to the RemoteDesktop portal: in batches, with as few waits for the
// portal's answers as keep every key in order. Thread: the injector's.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/result.h"
#include "platform/linux/keys/wayland/remote_desktop_portal.h"
#include "platform/linux/keys/xkb_key_plan.h"

namespace fw {

using PortalKeyEvent = RemoteDesktopSession::KeyEvent;

// The portal passes on the events of a batch in any order (it handles them on a pool of
// threads), and answers each one as it passes it on. So a batch holds either events whose order
// does not matter (modifier keys let go of together) or one key's press with its release right
// behind, which keeps the key down only as long as the portal takes to pass both on. Where the
// release overtook the press, the compositor ignored it and holds the key: the answers tell,
// and another release lets go of it. Before a batch goes, the one before it has been answered.
class PortalKeyPacer {
public:
    // Sends a batch and waits for every answer; returns the events' indices in the order the
    // compositor got them.
    using Send = std::function<Result<std::vector<std::size_t>>(std::span<const PortalKeyEvent>)>;
    explicit PortalKeyPacer(Send send) : m_send(std::move(send)) {}

    // Strikes stroke.key with exactly stroke.held down. Modifier keys stay down after it for the
    // next stroke, and those already down that start stroke.held are not struck again.
    Result<void> strike(const KeyStroke& stroke);
    // Presses stroke's modifier keys, in order, then its key.
    Result<void> press(const KeyStroke& stroke);
    // Lets go of stroke.key, then of stroke.held.
    Result<void> release(const KeyStroke& stroke);
    // Presses key (xkb's code), which stays down, whatever strokes follow, until let_go.
    Result<void> hold(xkb_keycode_t key);
    // Lets go of every key this pacer holds down, even after a failure.
    Result<void> let_go();

private:
    Result<void> send(const std::vector<PortalKeyEvent>& batch);
    Result<void> set_modifiers(const std::vector<xkb_keycode_t>& held);

    Send m_send;
    std::vector<xkb_keycode_t> m_modifiers;  // down for the strokes, in the order pressed
    std::vector<xkb_keycode_t> m_held;       // down until let_go
};

// The releases that let go of the keys a batch left down: those whose release the compositor
// got before their press. order is the events' indices in the order the compositor got them.
std::vector<PortalKeyEvent> overtaken_releases(std::span<const PortalKeyEvent> sent,
                                               std::span<const std::size_t> order);

}  // namespace fw
