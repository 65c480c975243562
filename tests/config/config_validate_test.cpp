/*
 * Tests the built-in default configuration, its exact pretty JSON text, the order in which
 * validate_config reports problems, and the JSON form of a ConfigIssue. The default is checked
 * slot by slot, then validated and round-tripped through config_to_pretty_json and
 * config_from_json. The table test builds each Config fresh, validates it, checks the input is
 * unchanged, and compares the single reported issue. The cases show the order of checks: page
 * count first, then pots by index, then pages in order, then slots in order, and within an action
 * one field before another.
 */
#include "config/config_validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/config_json.h"

namespace fw {
namespace {

TEST(DefaultConfig, HasOnePageAndPassesValidation) {
  Config config = default_config();
  EXPECT_EQ(config.version, 1u);
  ASSERT_EQ(config.pages.size(), 1u);
  const Page &page = config.pages[0];
  EXPECT_EQ(page.name, "Inicio");
  EXPECT_EQ(page.keys[0],
            (KeyConfig{"Play/Pause", action::Media{MediaKey::PlayPause}}));
  EXPECT_EQ(page.keys[1], (KeyConfig{"Mudo", action::Media{MediaKey::Mute}}));
  // Slots 2 to 10 are empty, nine slots, matching the nine null lines of the expected file text.
  for (std::size_t slot = 2; slot <= 10; ++slot)
    EXPECT_FALSE(page.keys[slot]) << slot;
  EXPECT_EQ(page.keys[11], (KeyConfig{"Proxima pagina", action::NextPage{}}));
  for (const PotConfig &pot : config.pots) {
    EXPECT_EQ(pot, (PotConfig{"", pot_target::None{}}));
  }
  EXPECT_FALSE(config.virtual_mic);
  EXPECT_FALSE(config.mic_device);
  EXPECT_TRUE(config.autostart);
  EXPECT_FALSE(config.setup_done);

  EXPECT_TRUE(validate_config(config).ok());
  // Reading the pretty text back must give a Config equal to the one written, so nothing in the
  // default is lost by serialisation.
  auto read = config_from_json(config_to_pretty_json(config));
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, config);
}

TEST(DefaultConfig, FileText) {
  // The expected text pins two-space indentation, the member order version, pages, pots,
  // virtualMic, micDevice, autostart, setupDone, and empty slots and the unset mic device written
  // as null.
  std::string expected = "{\n"
                         "  \"version\": 1,\n"
                         "  \"pages\": [\n"
                         "    {\n"
                         "      \"name\": \"Inicio\",\n"
                         "      \"keys\": [\n"
                         "        {\n"
                         "          \"label\": \"Play/Pause\",\n"
                         "          \"action\": {\n"
                         "            \"type\": \"media\",\n"
                         "            \"key\": \"playPause\"\n"
                         "          }\n"
                         "        },\n"
                         "        {\n"
                         "          \"label\": \"Mudo\",\n"
                         "          \"action\": {\n"
                         "            \"type\": \"media\",\n"
                         "            \"key\": \"mute\"\n"
                         "          }\n"
                         "        },\n";
  for (int i = 0; i < 9; ++i)
    expected += "        null,\n";
  expected += "        {\n"
              "          \"label\": \"Proxima pagina\",\n"
              "          \"action\": {\n"
              "            \"type\": \"nextPage\"\n"
              "          }\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"pots\": [\n"
              "    {\n"
              "      \"label\": \"\",\n"
              "      \"target\": {\n"
              "        \"type\": \"none\"\n"
              "      }\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"\",\n"
              "      \"target\": {\n"
              "        \"type\": \"none\"\n"
              "      }\n"
              "    }\n"
              "  ],\n"
              "  \"virtualMic\": false,\n"
              "  \"micDevice\": null,\n"
              "  \"autostart\": true,\n"
              "  \"setupDone\": false\n"
              "}";
  EXPECT_EQ(config_to_pretty_json(default_config()), expected);
}

// Starts from the default and resizes to pages, so with pages = 2 page 1 is a default-constructed
// Page; page must be below pages. The key gets label "k".
Config with_key(std::size_t page, std::size_t slot, Action action,
                std::size_t pages = 1) {
  Config config = default_config();
  config.pages.resize(pages);
  config.pages[page].keys[slot] = KeyConfig{"k", std::move(action)};
  return config;
}

Sound sound(std::string file, std::uint8_t volume) {
  Sound s;
  s.file = std::move(file);
  s.volume = volume;
  return s;
}

TEST(ValidateConfig, ReportsFirstIssue) {
  // Shorthand for an absent page, key or pot index in the expected ConfigIssue values.
  const auto none = std::optional<std::uint64_t>{};
  struct Case {
    const char *name;
    // Builds a new Config on each call, so every case starts from its own copy.
    std::function<Config()> make;
    std::optional<ConfigIssue> issue; // none: valid
  };
  const Case cases[] = {
      {"no pages, bad pot",
       [] {
         Config c = default_config();
         c.pages.clear();
         c.pots[0].target = pot_target::App{""};
         return c;
       },
       ConfigIssue{none, none, none,
                   "a configuração precisa de pelo menos 1 página"}},
      {"pot 1 app of blanks before a key problem",
       [] {
         Config c = with_key(0, 0, action::GotoPage{9});
         // Tab, no-break, ideographic and line-separator spaces all count as blank. Pot 1 is
         // reported even though key 0 on page 0 points at page 9, so pots are checked before keys.
         c.pots[1].target = pot_target::App{" \t\u00a0\u3000\u2028"};
         return c;
       },
       ConfigIssue{none, none, 1, "escolha o app"}},
      {"pot 0 app",
       [] {
         Config c = default_config();
         c.pots[0].target = pot_target::App{"\n"};
         c.pots[1].target = pot_target::App{""};
         return c;
       },
       ConfigIssue{none, none, 0, "escolha o app"}},
      {"pot app named",
       [] {
         Config c = default_config();
         // Surrounding spaces do not make a name blank; only an all-blank name is refused.
         c.pots[0].target = pot_target::App{" Spotify "};
         return c;
       },
       std::nullopt},
      {"goto past the last page",
       [] { return with_key(0, 4, action::GotoPage{1}); },
       ConfigIssue{0, 4, none, "página 2 não existe"}},
      {"goto the only page", [] { return with_key(0, 4, action::GotoPage{0}); },
       std::nullopt},
      {"goto largest index",
       [] {
         // The one-based number is printed without wrapping: the largest uint64 index,
         // 18446744073709551615, appears as 18446744073709551616.
         return with_key(
             0, 2, action::GotoPage{std::numeric_limits<std::uint64_t>::max()});
       },
       ConfigIssue{0, 2, none, "página 18446744073709551616 não existe"}},
      {"goto on page 1 of 2",
       [] { return with_key(1, 7, action::GotoPage{2}, 2); },
       ConfigIssue{1, 7, none, "página 3 não existe"}},
      {"sound file blank before volume",
       [] { return with_key(0, 3, action::PlaySound{sound("  ", 200)}); },
       ConfigIssue{0, 3, none, "escolha o arquivo de som"}},
      {"sound volume 100",
       [] { return with_key(0, 3, action::PlaySound{sound("a.mp3", 100)}); },
       std::nullopt},
      {"sound volume 101",
       [] { return with_key(0, 3, action::PlaySound{sound("a.mp3", 101)}); },
       ConfigIssue{0, 3, none, "volume do som vai de 0 a 100"}},
      {"output without id",
       [] {
         return with_key(0, 5, action::SetOutput{" ", "Fones"});
       },
       ConfigIssue{0, 5, none, "escolha a saída de áudio"}},
      {"output without name",
       [] {
         return with_key(0, 5, action::SetOutput{"id", ""});
       },
       std::nullopt},
      {"empty text, open and script",
       [] {
         // Empty text, open and script targets, an empty page name and an empty mic device are all
         // accepted.
         Config c = with_key(0, 2, action::Text{""});
         c.pages[0].keys[3] = KeyConfig{"", action::Open{""}};
         c.pages[0].keys[4] = KeyConfig{"", action::Script{""}};
         c.pages[0].name = "";
         c.mic_device = "";
         return c;
       },
       std::nullopt},
      {"empty hotkey", [] { return with_key(0, 6, action::Hotkey{""}); },
       ConfigIssue{0, 6, none, "atalho \"\" sem tecla final"}},
      {"bad hotkey modifier",
       [] { return with_key(0, 6, action::Hotkey{"Foo+k"}); },
       ConfigIssue{0, 6, none,
                   "\"foo\" não é modificador (cmd, ctrl, alt, shift, win)"}},
      {"good hotkey",
       [] { return with_key(0, 6, action::Hotkey{"cmd+shift+k"}); },
       std::nullopt},
      {"lower page first",
       [] {
         // Both pages hold a bad key; page 0's GotoPage{5} is reported as "página 6" before page
         // 1's empty hotkey.
         Config c = with_key(1, 0, action::Hotkey{""}, 2);
         c.pages[0].keys[3] = KeyConfig{"", action::GotoPage{5}};
         return c;
       },
       ConfigIssue{0, 3, none, "página 6 não existe"}},
      {"lower slot first",
       [] {
         // Slot 8 is reported before slot 9 on the same page.
         Config c = with_key(0, 9, action::Hotkey{""});
         c.pages[0].keys[8] = KeyConfig{"", action::SetOutput{"", ""}};
         return c;
       },
       ConfigIssue{0, 8, none, "escolha a saída de áudio"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = c.make();
    const Config before = config;
    auto result = validate_config(config);
    // validate_config must leave its input untouched.
    EXPECT_EQ(config, before);
    if (!c.issue) {
      // result.error() is only streamed when the expectation fails, which is when the result holds
      // an error.
      EXPECT_TRUE(result.ok()) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.issue);
  }
}

// Members come out in name order, key, message, page, pot, and an absent index is written as null,
// never left out.
TEST(ConfigIssueJson, MembersSortedByNameWithNulls) {
  ConfigIssue key_issue{0, 11, std::nullopt, "escolha o arquivo de som"};
  EXPECT_EQ(
      config_issue_to_json(key_issue).dump(),
      R"({"key":11,"message":"escolha o arquivo de som","page":0,"pot":null})");
  ConfigIssue pot_issue{std::nullopt, std::nullopt, 1, "escolha o app"};
  EXPECT_EQ(config_issue_to_json(pot_issue).dump(),
            R"({"key":null,"message":"escolha o app","page":null,"pot":1})");
  ConfigIssue whole{std::nullopt, std::nullopt, std::nullopt,
                    "a configuração precisa de pelo menos 1 página"};
  EXPECT_EQ(config_issue_to_json(whole).dump(),
            "{\"key\":null,\"message\":\"a configuração precisa de pelo menos "
            "1 página\","
            "\"page\":null,\"pot\":null}");
}

} // namespace
} // namespace fw
