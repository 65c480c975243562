#include "platform/linux/keys/session_key_injectors.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/concat.h"
#include "core/log.h"
#include "platform/linux/keys/wayland/portal_key_injector.h"
#include "platform/linux/keys/wayland/remote_desktop_portal.h"
#include "platform/linux/keys/x11/xtest_key_injector.h"

namespace fw {

namespace {

class NoKeyInjectorFactory final : public KeyInjectorFactory {
public:
    Result<std::unique_ptr<KeyInjector>> create(TrustPrompt) override {
        return Error{"nenhum meio de simular teclas nesta sessão"};
    }
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::shared_ptr<KeyInjectorFactory> make_session_key_injectors() {
    const std::string type = environment("XDG_SESSION_TYPE");
    const bool x_display = !environment("DISPLAY").empty();
    const bool wayland =
        type == "wayland" || (type != "x11" && !environment("WAYLAND_DISPLAY").empty());
    if (!wayland) {
        if (x_display) {
            log_area("teclado", "sessão X11: XTest");
            return std::make_shared<XTestKeyInjectorFactory>();
        }
        log_area("teclado", "nenhum meio de simular teclas: sem display X nem Wayland");
        return std::make_shared<NoKeyInjectorFactory>();
    }

    auto offer = probe_remote_desktop_portal();
    if (offer && offer->keyboard) {
        log_area("teclado", concat("sessão Wayland: portal RemoteDesktop (versão ", offer->version, ")"));
        return std::make_shared<PortalKeyInjectorFactory>(offer->version);
    }
    const std::string missing =
        offer ? std::string("o portal RemoteDesktop não oferece teclado")
              : "sem o portal RemoteDesktop (" + offer.error().text + ")";
    if (x_display) {
        log_area("teclado", "sessão Wayland " + missing +
                                ": XTest, que só alcança os programas do XWayland");
        return std::make_shared<XTestKeyInjectorFactory>();
    }
    log_area("teclado", "nenhum meio de simular teclas: sessão Wayland " + missing +
                            " e sem display X");
    return std::make_shared<NoKeyInjectorFactory>();
}

}  // namespace fw
