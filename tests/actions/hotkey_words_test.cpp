/*
 * Checks that parse_hotkey accepts every combination the key recorder can write, using the word
 * lists in a JSON fixture. For each of the three platforms, every subset of its four modifier
 * words is joined with "+" in list order and placed before every final key. The test then compares
 * the parsed modifier list and the parsed key with what the words should give.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/hotkey.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

// The editor page's key recorder checks that this file lists every word it can write.
std::filesystem::path fixture_path() {
    return std::filesystem::path(FW_FIXTURES_DIR) / "hotkey_words.json";
}

// Maps a fixture modifier word to the enum. An unrecognised word fails the EXPECT_EQ against "cmd"
// but still returns Cmd, so the loop goes on and reports every bad combination.
Modifier modifier_of(const std::string& word) {
    if (word == "ctrl") return Modifier::Ctrl;
    if (word == "alt") return Modifier::Alt;
    if (word == "shift") return Modifier::Shift;
    // The Windows-logo modifier; the Linux runner presses it as Super.
    if (word == "win" || word == "super") return Modifier::Win;
    EXPECT_EQ(word, "cmd");
    return Modifier::Cmd;
}

TEST(HotkeyWords, EveryRecordedCombinationParses) {
    const auto fixture = nlohmann::json::parse(test::read_file(fixture_path()));
    const auto keys = fixture.at("keys").get<std::vector<std::string>>();
    // A floor on the key count, so an empty or cut-off fixture fails instead of passing with
    // almost nothing checked.
    ASSERT_GE(keys.size(), 100u);
    std::vector<std::string> platforms;
    for (const auto& [platform, list] : fixture.at("modifiers").items())
        platforms.push_back(platform);
    // nlohmann::json stores object keys sorted, so items() gives them in alphabetical order; this
    // pins the platform set to exactly these three.
    EXPECT_EQ(platforms, (std::vector<std::string>{"linux", "macos", "windows"}));
    for (const auto& [platform, list] : fixture.at("modifiers").items()) {
        const auto words = list.get<std::vector<std::string>>();
        ASSERT_EQ(words.size(), 4u);
        // Every subset of the modifiers, in the recorder's order, before every final key.
        for (unsigned mask = 0; mask < 16; ++mask) {
            std::string prefix;
            std::vector<Modifier> expected;
            for (unsigned i = 0; i < 4; ++i) {
                // Bit i selects words[i]. For example, mask 5 (bits 0 and 2) gives the prefix
                // "words[0]+words[2]+" and expects those two modifiers in that order; mask 0 tests
                // the bare key.
                if (!(mask & (1u << i))) continue;
                prefix += words[i] + "+";
                expected.push_back(modifier_of(words[i]));
            }
            for (const std::string& key : keys) {
                const std::string text = prefix + key;
                SCOPED_TRACE(platform + ": " + text);
                const auto parsed = parse_hotkey(text);
                // ASSERT stops at the first text that does not parse, and the SCOPED_TRACE above
                // names the platform and the text.
                ASSERT_TRUE(parsed) << parsed.error().text;
                EXPECT_EQ(parsed->modifiers, expected);
                // One-character keys must parse as Char. Names of up to three characters starting
                // with 'f' (for example "f12") must parse as F with the number after the 'f'.
                // Every other name only has to parse as something other than Char.
                if (key.size() == 1) {
                    EXPECT_EQ(parsed->key, HotkeyKey{hotkey_key::Char{key[0]}});
                } else if (key[0] == 'f' && key.size() <= 3) {
                    EXPECT_EQ(parsed->key, HotkeyKey{hotkey_key::F{static_cast<std::uint8_t>(
                                               std::stoi(key.substr(1)))}});
                } else {
                    EXPECT_FALSE(std::holds_alternative<hotkey_key::Char>(parsed->key));
                }
            }
        }
    }
}

}  // namespace
}  // namespace fw
