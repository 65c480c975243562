/*
 * Keeps one Wayland connection open and reads the compositor's keyboard map through it. current()
 * holds the mutex, drains pending events on an existing connection and reconnects if that fails.
 * connect() binds the seat through the registry listener, asks for its keyboard, and waits for the
 * keymap event. KeyboardEvents compiles each map it receives into an xkb_keymap, replacing the one
 * held in m_keymap. disconnect() frees the listener data, the Wayland objects and the held map.
 */
#include "platform/linux/keys/wayland/wayland_keymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace fw {

namespace {

struct Listeners {
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        // data is &m_seat from connect(); only the first seat announced is bound, at most at
        // version 5.
        auto** seat = static_cast<wl_seat**>(data);
        if (*seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
        *seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
    }
    static void global_remove(void*, wl_registry*, std::uint32_t) {}
};

constexpr wl_registry_listener registry_listener = {&Listeners::global, &Listeners::global_remove};

struct KeyboardEvents {
    static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                       std::uint32_t size) {
        auto* self = static_cast<KeyboardEvents*>(data);
        // Other formats and empty maps are skipped, but the descriptor is still closed below.
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                const auto* chars = static_cast<const char*>(text);
                // The text is taken up to its first NUL within size bytes, never beyond the
                // mapping.
                xkb_keymap* keymap =
                    xkb_keymap_new_from_buffer(self->context, chars, ::strnlen(chars, size),
                                               XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
                ::munmap(text, size);
                // A map that fails to compile leaves the previous one in place.
                if (keymap) {
                    if (*self->latest) xkb_keymap_unref(*self->latest);
                    *self->latest = keymap;
                }
            }
        }
        ::close(fd);
    }
    // The listener table needs an entry for every event; these ones are ignored.
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) {}
    static void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t) {}
    static void repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    // Borrowed from the WaylandKeymap; latest points at its m_keymap, which this replaces and
    // unrefs.
    xkb_context* context;
    xkb_keymap** latest;
};

constexpr wl_keyboard_listener keyboard_listener = {
    &KeyboardEvents::keymap, &KeyboardEvents::enter,     &KeyboardEvents::leave,
    &KeyboardEvents::key,    &KeyboardEvents::modifiers, &KeyboardEvents::repeat_info};

}  // namespace

WaylandKeymap::WaylandKeymap() : m_context(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

WaylandKeymap::~WaylandKeymap() {
    disconnect();
    if (m_context) xkb_context_unref(m_context);
}

Result<KeymapRef> WaylandKeymap::current() {
    std::lock_guard lock(m_mutex);
    if (!m_context) return Error{"o xkbcommon não abriu"};
    // The roundtrip dispatches queued events, so a map sent after a layout change is in m_keymap
    // before it is read. A failure means the connection is gone, so everything is dropped and
    // connect() runs below.
    if (m_display && wl_display_roundtrip(m_display) < 0) disconnect();
    if (!m_display) {
        if (auto connected = connect(); !connected) return connected.error();
    }
    if (!m_keymap) return Error{"o compositor não mandou o mapa do teclado"};
    // An extra reference, so the caller's map outlives a later replacement or disconnect.
    return KeymapRef(xkb_keymap_ref(m_keymap));
}

Result<void> WaylandKeymap::connect() {
    m_display = wl_display_connect(nullptr);
    if (!m_display) {
        return Error{std::string("sem conexão com o compositor Wayland: ") + std::strerror(errno)};
    }
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &registry_listener, &m_seat);
    // The first roundtrip delivers the registry's globals, so m_seat is set by then if the
    // compositor has a seat.
    if (wl_display_roundtrip(m_display) < 0 || !m_seat) {
        disconnect();
        return Error{"o compositor Wayland não tem teclado"};
    }
    m_keyboard = wl_seat_get_keyboard(m_seat);
    // Lives as long as the listener needs it: freed with the keyboard in disconnect().
    auto* events = new KeyboardEvents{m_context, &m_keymap};
    wl_keyboard_add_listener(m_keyboard, &keyboard_listener, events);
    // The second roundtrip delivers the keymap event; if none came, m_keymap stays null and
    // current() reports it.
    if (wl_display_roundtrip(m_display) < 0) {
        disconnect();
        return Error{"o compositor Wayland fechou a conexão"};
    }
    return {};
}

void WaylandKeymap::disconnect() {
    if (m_keyboard) {
        // The user data is the KeyboardEvents allocated in connect().
        delete static_cast<KeyboardEvents*>(wl_keyboard_get_user_data(m_keyboard));
        wl_keyboard_destroy(m_keyboard);
    }
    if (m_seat) wl_seat_destroy(m_seat);
    if (m_registry) wl_registry_destroy(m_registry);
    if (m_display) wl_display_disconnect(m_display);
    m_keyboard = nullptr;
    m_seat = nullptr;
    m_registry = nullptr;
    m_display = nullptr;
    // Dropping the map keeps a new connection from handing out one from the old connection.
    if (m_keymap) xkb_keymap_unref(m_keymap);
    m_keymap = nullptr;
}

}  // namespace fw
