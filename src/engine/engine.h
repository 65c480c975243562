// The deck-facing state machine: pages, keys, potentiometers and what the deck's screen shows.
// Pure: no thread, clock or I/O; the engine thread feeds it events and the time in ms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_model.h"
#include "engine/engine_event.h"

namespace fw {

constexpr std::uint32_t SUPPORTED_FIRMWARE = 1;
constexpr std::uint64_t FLASH_MS = 2000;
constexpr std::uint64_t POT_DISPLAY_MS = 100;
// How long a connected deck may leave the query unanswered before it is asked again.
constexpr std::uint64_t GREETING_RETRY_MS = 2000;
constexpr std::uint8_t BOARD_VOLUME_WITHOUT_POT = 100;

// The page name as the big text shows it: full Unicode upper case ("ß" gives "SS").
std::string page_title(std::string_view name);

// Raw potentiometer reading (0 to 1023) to the nearest whole percent.
std::uint8_t pot_percent(std::uint16_t raw);

class Engine {
public:
    using Outputs = std::vector<EngineOutput>;

    // The fixed texts of line 2.
    enum class Status { Empty, MicMuted, ConfigInvalid };

    Engine(Config config, bool config_invalid);

    // One step: updates the state and returns what to carry out, in order. Never fails.
    Outputs handle(EngineEvent event, std::uint64_t now);

    // When the engine next needs a Tick, or nothing when no timer runs (or none can be served).
    std::optional<std::uint64_t> next_deadline() const;

private:
    using Held = std::pair<std::size_t, std::size_t>;  // (page, key)

    void status_line(Outputs& out);
    void page_screen(Outputs& out) const;
    void redraw(Outputs& out);
    void on_key(std::uint8_t key, bool down, std::uint64_t now, Outputs& out);
    void on_pot(std::uint8_t pot, std::uint16_t raw, std::uint64_t now, Outputs& out);
    void show_pot(std::size_t pot, std::uint8_t percent, std::uint64_t now, Outputs& out);

    void on_connected(std::uint64_t now, Outputs& out);
    void on_disconnected(Outputs& out);
    void on_hello(std::uint32_t version, Outputs& out);
    void on_tick(std::uint64_t now, Outputs& out);
    void on_config(Config config, Outputs& out);
    void on_virtual_mic_missing(std::uint64_t now, Outputs& out);
    void on_virtual_mic_ready(Outputs& out);

    void flash(std::uint64_t now) { m_flash_until = now + FLASH_MS; }
    void set_board_volume(std::uint8_t percent, Outputs& out);

    Config m_config;
    bool m_config_invalid = false;
    bool m_firmware_ok = false;
    // While connected and not yet greeted: when to ask for the greeting again.
    std::optional<std::uint64_t> m_greeting_due;
    std::size_t m_page = 0;
    std::array<std::optional<Held>, KEYS_PER_PAGE> m_held;
    std::optional<std::uint64_t> m_flash_until;
    std::optional<std::uint64_t> m_pot_shown_at;
    std::optional<std::pair<std::size_t, std::uint8_t>> m_pending_pot;
    std::array<std::optional<std::uint8_t>, POT_COUNT> m_pot_percent;
    std::uint8_t m_board_volume = BOARD_VOLUME_WITHOUT_POT;
    bool m_mic_muted = false;
    bool m_virtual_mic = false;
    bool m_virtual_mic_missing = false;
    Status m_status_text = Status::Empty;
};

}  // namespace fw
