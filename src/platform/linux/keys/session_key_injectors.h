// The key injector that reaches the programs of the desktop session, chosen once at start-up.
#pragma once

#include <memory>

#include "platform/key_injector.h"

namespace fw {

// X11 session: XTest. Wayland session: the RemoteDesktop portal when it offers a keyboard,
// else XTest where XWayland runs (it reaches only XWayland's programs). No backend: every
// injector fails, so the program is never trusted. Logs the choice and why.
std::shared_ptr<KeyInjectorFactory> make_session_key_injectors();

}  // namespace fw
