#include "engine/engine.h"

#include <algorithm>

#include "core/concat.h"
#include "core/overloaded.h"
#include "core/unicode.h"

namespace fw {

namespace {

// Steps with decode_utf8 so multibyte characters stay whole; example: "Ação" with count 3 gives
// "Açã", which is 5 bytes. Each ill-formed sequence counts as one character.
std::string_view first_chars(std::string_view s, std::size_t count) {
    std::size_t end = 0;
    for (; count > 0 && end < s.size(); --count) (void)decode_utf8(s, end);
    return s.substr(0, end);
}

const char* status_text(Engine::Status status) {
    switch (status) {
        case Engine::Status::MicMuted:
            return "MIC MUDO";
        case Engine::Status::ConfigInvalid:
            return "config invalida";
        case Engine::Status::Empty:
            break;
    }
    return "";
}

// Gives 0 when now is not after t, so the unsigned subtraction cannot wrap.
std::uint64_t elapsed_since(std::uint64_t t, std::uint64_t now) { return now > t ? now - t : 0; }

void device(Engine::Outputs& out, DeviceCommand command) {
    out.emplace_back(engine_output::Device{std::move(command)});
}
void sound(Engine::Outputs& out, SoundCommand command) {
    out.emplace_back(engine_output::Sound{std::move(command)});
}
void audio(Engine::Outputs& out, AudioCommand command) {
    out.emplace_back(engine_output::Audio{std::move(command)});
}
void line(Engine::Outputs& out, std::uint8_t number, std::string text) {
    device(out, device_command::Line{number, std::move(text)});
}

}  // namespace

std::string page_title(std::string_view name) { return to_upper(name); }

std::uint8_t pot_percent(std::uint16_t raw) {
    // The parser never gives more than 1023; the clamp keeps the percent within 100 anyway.
    std::uint32_t r = std::min<std::uint32_t>(raw, 1023);
    // Rounds to the nearest percent: 0 gives 0, 511 gives (51100 + 511) / 1023 = 50, and 1023
    // gives 100.
    return static_cast<std::uint8_t>((r * 100 + 511) / 1023);
}

Engine::Engine(Config config, bool config_invalid)
    : m_config(std::move(config)),
      m_config_invalid(config_invalid),
      m_virtual_mic(m_config.virtual_mic) {}

Engine::Outputs Engine::handle(EngineEvent event, std::uint64_t now) {
    Outputs out;
    std::visit(Overloaded{
                   [&](engine_event::Connected&) { on_connected(now, out); },
                   [&](engine_event::Disconnected&) { on_disconnected(out); },
                   [&](engine_event::Device& d) {
                       std::visit(Overloaded{
                                      [&](device_message::Hello& m) { on_hello(m.version, out); },
                                      [&](device_message::Key& m) {
                                          // Keys and knobs that come before a supported greeting
                                          // are dropped, so nothing acts on a screen that has not
                                          // been drawn.
                                          if (m_firmware_ok) on_key(m.key, m.down, now, out);
                                      },
                                      [&](device_message::Pot& m) {
                                          if (m_firmware_ok) on_pot(m.pot, m.value, now, out);
                                      },
                                      [&](device_message::Error&) {},
                                  },
                                  d.message);
                   },
                   [&](engine_event::Tick&) { on_tick(now, out); },
                   [&](engine_event::Config& c) { on_config(std::move(c.config), out); },
                   [&](engine_event::MicMuted& m) {
                       // The mute state is kept even before the greeting; redraw shows it later.
                       m_mic_muted = m.muted;
                       status_line(out);
                   },
                   [&](engine_event::VirtualMicMissing&) { on_virtual_mic_missing(now, out); },
                   [&](engine_event::VirtualMicReady&) { on_virtual_mic_ready(out); },
               },
               event);
    return out;
}

std::optional<std::uint64_t> Engine::next_deadline() const {
    // Until the deck has greeted with the supported firmware, Tick serves only the repeated
    // query; any other deadline then would wake the thread again and again.
    if (!m_firmware_ok) return m_greeting_due;
    // A pending knob value is due POT_DISPLAY_MS after the last one shown, and the earlier of that
    // time and the end of the flash is returned.
    if (m_pending_pot && m_pot_shown_at) {
        std::uint64_t pot_due = *m_pot_shown_at + POT_DISPLAY_MS;
        if (m_flash_until && *m_flash_until < pot_due) return m_flash_until;
        return pot_due;
    }
    return m_flash_until;
}

void Engine::status_line(Outputs& out) {
    if (!m_firmware_ok) return;
    // Mute outranks an invalid configuration: a muted deck with a bad config shows "MIC MUDO".
    Status status = m_mic_muted        ? Status::MicMuted
                    : m_config_invalid ? Status::ConfigInvalid
                                       : Status::Empty;
    if (status == m_status_text) return;
    m_status_text = status;
    line(out, 2, status_text(status));
}

void Engine::page_screen(Outputs& out) const {
    // Every configuration that reaches the engine has a page; without one there is no screen.
    if (m_config.pages.empty()) return;
    // m_page must stay below pages.size(); on_config and the page actions keep it there. Example:
    // index 1 of 4 pages shows "pag 2/4".
    device(out, device_command::Big{page_title(m_config.pages[m_page].name)});
    line(out, 3, concat("pag ", m_page + 1, '/', m_config.pages.size()));
}

void Engine::redraw(Outputs& out) {
    device(out, device_command::Clear{});
    page_screen(out);
    m_status_text = Status::Empty;
    status_line(out);
}

void Engine::on_key(std::uint8_t key, bool down, std::uint64_t now, Outputs& out) {
    // Key numbers at or above KEYS_PER_PAGE are ignored, releases included.
    if (key >= KEYS_PER_PAGE) return;
    if (!down) {
        // std::exchange empties the entry, so a second release sends no second StopKey. Releases
        // are handled even when the configuration has no pages.
        if (auto held = std::exchange(m_held[key], std::nullopt)) {
            sound(out, sound_command::StopKey{held->first, held->second});
        }
        return;
    }
    if (m_config.pages.empty()) return;
    const auto& slot = m_config.pages[m_page].keys[key];
    if (!slot) return;
    const std::size_t n = m_config.pages.size();

    auto change_page = [&](std::size_t page) {
        m_page = page;
        m_flash_until.reset();
        redraw(out);
    };
    auto run = [&](Action action) { out.emplace_back(engine_output::Run{std::move(action)}); };
    // Actions that run elsewhere and show the key's label for a while.
    auto labelled = [&](auto&& emit) {
        flash(now);
        emit();
        line(out, 3, slot->label);
    };
    std::visit(
        Overloaded{
            [&](const action::NextPage&) { change_page((m_page + 1) % n); },
            [&](const action::PrevPage&) { change_page((n + m_page - 1) % n); },
            [&](const action::GotoPage& a) {
                // An index past the end goes to the last page: index 9 with 4 pages gives index 3.
                change_page(static_cast<std::size_t>(std::min<std::uint64_t>(a.index, n - 1)));
            },
            [&](const action::ToggleVirtualMic&) {
                flash(now);
                m_virtual_mic = !m_virtual_mic;
                // A manual toggle clears the missing flag, so a later VirtualMicReady does not
                // turn the mic back on.
                m_virtual_mic_missing = false;
                sound(out, sound_command::SetVirtualMic{m_virtual_mic});
                line(out, 3, concat("Mic virtual ", m_virtual_mic ? "ON" : "OFF"));
            },
            [&](const action::MicMute&) {
                labelled([&] { audio(out, audio_command::ToggleMicMute{}); });
            },
            [&](const action::SetOutput& a) {
                labelled([&] { audio(out, audio_command::SetOutput{a.id}); });
            },
            [&](const action::PlaySound& a) {
                labelled([&] { sound(out, sound_command::Play{a.sound, m_page, key}); });
                // The entry records the page and key at the press, so the release stops that sound
                // even after a page change.
                if (a.sound.hold) m_held[key] = Held{m_page, key};
            },
            [&](const action::StopSounds&) {
                labelled([&] { sound(out, sound_command::StopAll{}); });
            },
            [&](const action::Hotkey& a) { labelled([&] { run(Action{a}); }); },
            [&](const action::Text& a) { labelled([&] { run(Action{a}); }); },
            [&](const action::Open& a) { labelled([&] { run(Action{a}); }); },
            [&](const action::Media& a) { labelled([&] { run(Action{a}); }); },
            [&](const action::Script& a) { labelled([&] { run(Action{a}); }); },
        },
        slot->action);
}

void Engine::on_pot(std::uint8_t pot, std::uint16_t raw, std::uint64_t now, Outputs& out) {
    if (pot >= POT_COUNT) return;
    const std::uint8_t v = pot_percent(raw);
    const PotTarget& target = m_config.pots[pot].target;
    const bool soundboard = std::holds_alternative<pot_target::Soundboard>(target);
    auto& seen = m_pot_percent[pot];
    if (!seen) {
        // The first reading since the deck connected only records where the knob stands.
        seen = v;
        // The soundboard volume still follows the knob's first position.
        if (soundboard) set_board_volume(v, out);
        return;
    }
    if (*seen == v) return;
    seen = v;
    if (soundboard) {
        set_board_volume(v, out);
    } else if (!std::holds_alternative<pot_target::None>(target)) {
        audio(out, audio_command::SetVolume{target, v});
    }
    // Within POT_DISPLAY_MS of the last value shown, only the newest value is kept, and Tick shows
    // it later.
    if (m_pot_shown_at && elapsed_since(*m_pot_shown_at, now) < POT_DISPLAY_MS) {
        m_pending_pot = std::pair{std::size_t{pot}, v};
        return;
    }
    show_pot(pot, v, now, out);
}

void Engine::show_pot(std::size_t pot, std::uint8_t percent, std::uint64_t now, Outputs& out) {
    m_pending_pot.reset();
    m_pot_shown_at = now;
    flash(now);
    // A blank label gives "P" and the knob number (pot 0 at 40 shows "P1 40%"); otherwise the
    // first three characters are used, so "Master" shows "Mas 40%".
    std::string_view label = trim_white_space(m_config.pots[pot].label);
    std::string shown = label.empty() ? concat('P', pot + 1)
                                      : std::string(trim_white_space_end(first_chars(label, 3)));
    device(out, device_command::Big{concat(shown, ' ', percent, '%')});
}

void Engine::set_board_volume(std::uint8_t percent, Outputs& out) {
    // Volumes that have not changed are not sent again; on_pot and on_config both go through here.
    if (percent == m_board_volume) return;
    m_board_volume = percent;
    sound(out, sound_command::SetBoardVolume{percent});
}

void Engine::on_connected(std::uint64_t now, Outputs& out) {
    m_firmware_ok = false;
    // Each connection waits for a new greeting, and Tick repeats the query every GREETING_RETRY_MS
    // until one comes.
    m_greeting_due = now + GREETING_RETRY_MS;
    device(out, device_command::Query{});
}

void Engine::on_disconnected(Outputs& out) {
    m_firmware_ok = false;
    m_greeting_due.reset();
    // The screen and knob state is forgotten, so the next greeting redraws everything and the
    // first knob readings are only recorded.
    m_status_text = Status::Empty;
    m_flash_until.reset();
    m_pot_shown_at.reset();
    m_pending_pot.reset();
    m_pot_percent.fill(std::nullopt);
    // Sounds still held by keys are stopped, because their releases can no longer arrive.
    for (auto& held : m_held) {
        if (auto h = std::exchange(held, std::nullopt)) {
            sound(out, sound_command::StopKey{h->first, h->second});
        }
    }
}

void Engine::on_hello(std::uint32_t version, Outputs& out) {
    // Any greeting stops the repeated query, including one with an unsupported version.
    m_greeting_due.reset();
    if (version == SUPPORTED_FIRMWARE) {
        m_firmware_ok = true;
        redraw(out);
        return;
    }
    m_firmware_ok = false;
    // The update screen replaces any passing message or pending value for good.
    m_flash_until.reset();
    m_pot_shown_at.reset();
    m_pending_pot.reset();
    device(out, device_command::Clear{});
    device(out, device_command::Big{"ATUALIZE"});
    line(out, 2, concat("firmware ", version));
    line(out, 3, "veja o app no PC");
}

void Engine::on_tick(std::uint64_t now, Outputs& out) {
    // The query is sent again only once its due time has passed, and the next due time is counted
    // from this tick.
    if (m_greeting_due && now >= *m_greeting_due) {
        m_greeting_due = now + GREETING_RETRY_MS;
        device(out, device_command::Query{});
    }
    if (!m_firmware_ok) return;
    if (m_pending_pot &&
        (!m_pot_shown_at || elapsed_since(*m_pot_shown_at, now) >= POT_DISPLAY_MS)) {
        auto [pot, percent] = *m_pending_pot;
        show_pot(pot, percent, now, out);
        // A pending knob value takes precedence over ending the flash; the page returns on a later
        // tick.
        return;
    }
    if (m_flash_until && now >= *m_flash_until) {
        m_flash_until.reset();
        page_screen(out);
    }
}

void Engine::on_config(Config config, Outputs& out) {
    // The changes are measured against the old configuration before it is replaced.
    const bool virtual_mic_changed = config.virtual_mic != m_config.virtual_mic;
    const bool mic_changed = config.mic_device != m_config.mic_device;
    m_config = std::move(config);
    m_config_invalid = false;
    // Example: on index 3 with a new configuration of two pages, m_page becomes 1.
    if (!m_config.pages.empty()) m_page = std::min(m_page, m_config.pages.size() - 1);
    if (m_firmware_ok) redraw(out);

    // The first knob aimed at the soundboard sets its volume from its last reading; without such a
    // knob or a reading, BOARD_VOLUME_WITHOUT_POT applies.
    std::uint8_t wanted = BOARD_VOLUME_WITHOUT_POT;
    for (std::size_t p = 0; p < POT_COUNT; ++p) {
        if (std::holds_alternative<pot_target::Soundboard>(m_config.pots[p].target)) {
            wanted = m_pot_percent[p].value_or(BOARD_VOLUME_WITHOUT_POT);
            break;
        }
    }
    set_board_volume(wanted, out);

    if (virtual_mic_changed) {
        // A changed setting replaces the state toggled on the deck and clears the missing flag.
        m_virtual_mic = m_config.virtual_mic;
        m_virtual_mic_missing = false;
        sound(out, sound_command::SetVirtualMic{m_virtual_mic});
    }
    if (mic_changed) sound(out, sound_command::SetMicDevice{m_config.mic_device});
}

void Engine::on_virtual_mic_missing(std::uint64_t now, Outputs& out) {
    // The mic is marked as missing so that VirtualMicReady can turn it back on.
    m_virtual_mic = false;
    m_virtual_mic_missing = true;
    if (!m_firmware_ok) return;
    flash(now);
    line(out, 3, "Sem mic virtual");
}

void Engine::on_virtual_mic_ready(Outputs& out) {
    // Only a mic that went missing is restored; a mic switched off by the user or by the
    // configuration stays off.
    if (!m_virtual_mic_missing) return;
    m_virtual_mic = true;
    m_virtual_mic_missing = false;
    sound(out, sound_command::SetVirtualMic{true});
}

}  // namespace fw
