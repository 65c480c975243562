/*
 * Builds the configuration the application starts from and checks a configuration before it is
 * accepted. validate_config stops at the first problem it finds and returns it as a ConfigIssue,
 * which carries the page and key, the potentiometer, or no position at all. check_action holds the
 * per-action rules for keys, and config_issue_to_json turns an issue into a JSON object.
 */
#include "config/config_validate.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "actions/hotkey.h"
#include "core/concat.h"
#include "core/unicode.h"

namespace fw {

namespace {

// Text made only of white space counts as empty, so a name of spaces is rejected just like an
// empty one.
bool blank(const std::string &text) { return trim_white_space(text).empty(); }

// The page number as people count it, from 1; the largest index has no 64-bit
// successor.
std::string page_number(std::uint64_t index) {
    // index + 1 would wrap to 0 for the largest value, so that value's successor is spelled out
    // instead.
    if (index == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
    return concat(index + 1);
}

// The message for a key's action, or nothing when the action is acceptable.
std::optional<std::string> check_action(const Action &action, std::size_t page_count) {
    // Only hotkey, go-to-page, output and sound actions have rules; every other action type falls
    // through to nullopt and is accepted.
    return std::visit(
        [&](const auto &a) -> std::optional<std::string> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::Hotkey>) {
                auto parsed = parse_hotkey(a.keys);
                if (!parsed) return parsed.error().text;
            } else if constexpr (std::is_same_v<T, action::GotoPage>) {
                // Indices count from 0: with 2 pages, index 2 is rejected and reported as page 3.
                if (a.index >= page_count)
                    return concat("página ", page_number(a.index), " não existe");
            } else if constexpr (std::is_same_v<T, action::SetOutput>) {
                if (blank(a.id)) return "escolha a saída de áudio";
            } else if constexpr (std::is_same_v<T, action::PlaySound>) {
                if (blank(a.sound.file)) return "escolha o arquivo de som";
                if (a.sound.volume > MAX_SOUND_VOLUME) return "volume do som vai de 0 a 100";
            }
            return std::nullopt;
        },
        action);
}

}  // namespace

Config default_config() {
    Config config;
    config.version = 1;
    Page page;
    page.name = "Inicio";
    page.keys[0] = KeyConfig{"Play/Pause", action::Media{MediaKey::PlayPause}};
    page.keys[1] = KeyConfig{"Mudo", action::Media{MediaKey::Mute}};
    page.keys[11] = KeyConfig{"Proxima pagina", action::NextPage{}};
    config.pages.push_back(std::move(page));
    // Two potentiometers, both without a target.
    config.pots = {PotConfig{"", pot_target::None{}}, PotConfig{"", pot_target::None{}}};
    config.virtual_mic = false;
    config.mic_device.reset();
    config.autostart = true;
    config.setup_done = false;
    return config;
}

Result<void, ConfigIssue> validate_config(const Config &config) {
    // Checked first, so a configuration with no pages reports this issue without a position, even
    // if other parts are also wrong.
    if (config.pages.empty()) {
        return ConfigIssue{{}, {}, {}, "a configuração precisa de pelo menos 1 página"};
    }
    for (std::size_t pot = 0; pot < config.pots.size(); ++pot) {
        const auto *app = std::get_if<pot_target::App>(&config.pots[pot].target);
        // Only potentiometers that target an app are checked, and the issue carries just the pot
        // position.
        if (app && blank(app->name)) return ConfigIssue{{}, {}, pot, "escolha o app"};
    }
    for (std::size_t page = 0; page < config.pages.size(); ++page) {
        const auto &keys = config.pages[page].keys;
        for (std::size_t key = 0; key < keys.size(); ++key) {
            // Empty key slots are skipped.
            if (!keys[key]) continue;
            // The page count bounds go-to-page indices; the first failing key wins, in page order
            // and then key order.
            if (auto message = check_action(keys[key]->action, config.pages.size())) {
                return ConfigIssue{page, key, {}, std::move(*message)};
            }
        }
    }
    return {};
}

nlohmann::json config_issue_to_json(const ConfigIssue &issue) {
    auto position = [](const std::optional<std::uint64_t> &value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json out = nlohmann::json::object();
    out["page"] = position(issue.page);
    out["key"] = position(issue.key);
    out["pot"] = position(issue.pot);
    out["message"] = issue.message;
    return out;
}

}  // namespace fw
