// The key injector on Wayland desktops through the RemoteDesktop portal (GNOME, KDE).
// Thread: create from the engine and command threads; the session is asked for on
// "ferrowave-portal".
#pragma once

#include <cstdint>
#include <memory>

#include "platform/key_injector.h"

namespace fw {

// One keyboard session for the program's life, asked for when an injector is first wanted
// with the prompt allowed: the desktop shows its consent dialog, and injectors can be made once
// the person agreed. Characters are placed on the compositor's keyboard map (read from its
// seat), so a character the map cannot type is left out with a log line, never typed wrong.
class PortalKeyInjectorFactory final : public KeyInjectorFactory {
public:
    explicit PortalKeyInjectorFactory(std::uint32_t portal_version);
    ~PortalKeyInjectorFactory() override;

    // Fails while no session has started; with TrustPrompt::Allow it asks for one first.
    Result<std::unique_ptr<KeyInjector>> create(TrustPrompt prompt) override;
    // Where the portal keeps consent (version 2 and later), its restore token is kept in
    // folder, so the dialog shows only once.
    void keep_state_in(const std::filesystem::path& folder) override;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace fw
