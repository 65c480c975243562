// Top-level windows on the test's X display: finding them by title with xdotool, and asking one
// to close the way a window manager does (WM_DELETE_WINDOW). Needs Xlib: only for the targets
// that link the Linux backends.
#pragma once

#include <X11/Xlib.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/services.h"

namespace fw::test {

// The viewable windows whose title matches the regular expression.
inline std::vector<unsigned long> visible_windows(const std::string& title_regex) {
    std::string out =
        run_command("xdotool search --onlyvisible --name '" + title_regex + "' 2>/dev/null");
    std::vector<unsigned long> ids;
    std::istringstream lines(out);
    unsigned long id = 0;
    while (lines >> id) ids.push_back(id);
    return ids;
}

// xdotool windowclose destroys the window under GTK's feet; a window manager asks instead.
inline bool request_window_close(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return sent != 0;
}

}  // namespace fw::test
