// The key injector on Wayland desktops through the RemoteDesktop portal (GNOME, KDE).
// Thread: create from the engine and command threads; the session is asked for on
// "ferrowave-portal"; give_back_keys from the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/key_injector.h"

namespace fw {

// One keyboard session, asked for by the first key that needs it (which waits for the answer)
// or by the person's request. A refusal is final until the person asks again or the program
// starts again; a session the desktop ended is asked for again by the next key. Keys go as key
// codes of the compositor's keyboard map (read from its seat), with the modifier keys the
// level needs pressed explicitly, so the compositor lets go of them when the session ends;
// a character the map cannot type is left out with a log line, never typed wrong.
class PortalKeyInjectorFactory final : public KeyInjectorFactory {
public:
    struct Options {
        // How long a key that needs consent waits for the person's answer.
        std::chrono::milliseconds consent_wait = std::chrono::seconds(30);
        // How long the dialog may stay unanswered before the request ends.
        std::chrono::milliseconds answer_limit = std::chrono::minutes(2);
        // Where the keyboards' lights tell Caps Lock.
        std::filesystem::path lights = "/sys/class/leds";
    };

    PortalKeyInjectorFactory(std::uint32_t portal_version, Options options);
    explicit PortalKeyInjectorFactory(std::uint32_t portal_version)
        : PortalKeyInjectorFactory(portal_version, Options{}) {}
    ~PortalKeyInjectorFactory() override;

    Result<std::unique_ptr<KeyInjector>> create(TrustPrompt prompt) override;
    // Where the portal keeps consent (version 2 and later), its restore token is kept in
    // folder, so the dialog shows only once.
    void keep_state_in(const std::filesystem::path& folder) override;
    // Releases the keys injectors hold down and closes the session.
    void stop_keys() override;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// The restore token kept in file: a regular file (no link, pipe or device) of at most 4 KiB of
// UTF-8 text, read without waiting; empty when there is none or it breaks these rules.
std::string read_restore_token(const std::filesystem::path& file);

}  // namespace fw
