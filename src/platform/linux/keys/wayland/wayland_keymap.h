// The compositor's keyboard map, as it hands it to every client of its seat's keyboard.
// Thread: any, one at a time (the injectors' thread).
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <mutex>

#include "core/result.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;

namespace fw {

struct KeymapUnref {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
using KeymapRef = std::unique_ptr<xkb_keymap, KeymapUnref>;

// One connection to the compositor, kept while the object lives: the map comes with the
// keyboard and again whenever the person changes layout, so each read first takes what the
// compositor has sent since. The connection is made again after the compositor went away.
class WaylandKeymap {
public:
    WaylandKeymap();
    ~WaylandKeymap();
    WaylandKeymap(const WaylandKeymap&) = delete;
    WaylandKeymap& operator=(const WaylandKeymap&) = delete;

    // The map as of now; fails when the compositor cannot be reached or sent none.
    Result<KeymapRef> current();

private:
    Result<void> connect();
    void disconnect();

    std::mutex m_mutex;
    xkb_context* m_context = nullptr;
    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    wl_keyboard* m_keyboard = nullptr;
    xkb_keymap* m_keymap = nullptr;
};

}  // namespace fw
