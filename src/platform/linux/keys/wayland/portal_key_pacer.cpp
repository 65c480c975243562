#include "platform/linux/keys/wayland/portal_key_pacer.h"

#include <algorithm>

namespace fw {

namespace {

PortalKeyEvent event(xkb_keycode_t key, bool down) { return {key - evdev_offset, down}; }

}  // namespace

std::vector<PortalKeyEvent> overtaken_releases(std::span<const PortalKeyEvent> sent,
                                               std::span<const std::size_t> order) {
    std::vector<std::size_t> got_at(sent.size(), 0);
    for (std::size_t position = 0; position < order.size(); ++position) {
        if (order[position] < sent.size()) got_at[order[position]] = position;
    }
    std::vector<PortalKeyEvent> releases;
    for (std::size_t press = 0; press < sent.size(); ++press) {
        if (!sent[press].down) continue;
        for (std::size_t release = press + 1; release < sent.size(); ++release) {
            if (sent[release].evdev_code != sent[press].evdev_code) continue;
            if (!sent[release].down && got_at[release] < got_at[press]) {
                releases.push_back(sent[release]);
            }
            break;
        }
    }
    return releases;
}

Result<void> PortalKeyPacer::send(const std::vector<PortalKeyEvent>& batch) {
    if (batch.empty()) return {};
    auto order = m_send(batch);
    if (!order) return order.error();
    // Releases alone cannot overtake one another's press: this goes one level deep.
    return send(overtaken_releases(batch, *order));
}

Result<void> PortalKeyPacer::set_modifiers(const std::vector<xkb_keycode_t>& held) {
    // The plan's level follows from pressing held in its order: keys already down stay only
    // while they start that order.
    std::size_t kept = 0;
    while (kept < m_modifiers.size() && kept < held.size() && m_modifiers[kept] == held[kept]) {
        ++kept;
    }
    std::vector<PortalKeyEvent> releases;
    for (std::size_t i = kept; i < m_modifiers.size(); ++i) {
        releases.push_back(event(m_modifiers[i], false));
    }
    m_modifiers.resize(kept);
    if (auto released = send(releases); !released) return released;
    // One at a time: with some maps a level key gives another keysym while another is down.
    for (std::size_t i = kept; i < held.size(); ++i) {
        m_modifiers.push_back(held[i]);
        if (auto pressed = send({event(held[i], true)}); !pressed) return pressed;
    }
    return {};
}

Result<void> PortalKeyPacer::strike(const KeyStroke& stroke) {
    auto struck = set_modifiers(stroke.held);
    if (struck) struck = send({event(stroke.key, true), event(stroke.key, false)});
    if (!struck) {
        (void)send({event(stroke.key, false)});
        (void)let_go();
    }
    return struck;
}

Result<void> PortalKeyPacer::press(const KeyStroke& stroke) {
    auto pressed = set_modifiers(stroke.held);
    if (pressed) pressed = send({event(stroke.key, true)});
    if (!pressed) {
        (void)send({event(stroke.key, false)});
        (void)let_go();
    }
    return pressed;
}

Result<void> PortalKeyPacer::release(const KeyStroke& stroke) {
    auto released = send({event(stroke.key, false)});
    for (xkb_keycode_t key : stroke.held) {
        if (std::find(m_modifiers.begin(), m_modifiers.end(), key) == m_modifiers.end()) {
            m_modifiers.push_back(key);
        }
    }
    auto rest = let_go();
    return released ? rest : released;
}

Result<void> PortalKeyPacer::hold(xkb_keycode_t key) {
    m_held.push_back(key);
    return send({event(key, true)});
}

Result<void> PortalKeyPacer::let_go() {
    std::vector<PortalKeyEvent> releases;
    for (auto it = m_modifiers.rbegin(); it != m_modifiers.rend(); ++it) {
        releases.push_back(event(*it, false));
    }
    for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
        releases.push_back(event(*it, false));
    }
    m_modifiers.clear();
    m_held.clear();
    return send(releases);
}

}  // namespace fw
