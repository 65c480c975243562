/*
 * Tests the configuration commands through the command harness, which holds the shared state, a
 * config file in its own folder, an autostart stub, a file revealer and the engine's event queue.
 * Each test calls a command, then checks the answer against the stored config, the file on disk,
 * the autostart calls and the engine events. A change must agree in all of them, or, on failure,
 * leave all of them untouched.
 */
#include "commands/config_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config_json.h"
#include "config/config_validate.h"
#include "support/command_harness.h"

namespace fw {
namespace {

using test::CommandHarness;

Config done_config() {
    Config c = default_config();
    c.setup_done = true;
    return c;
}

// Serializes with the same config_to_json the program uses, so save commands receive exactly the
// JSON shape it writes.
nlohmann::json json_of(const Config& c) { return nlohmann::json::parse(config_to_json(c)); }

// Drains the engine queue and returns the first Config event, dropping any other events before it;
// it gives nullopt if none is queued.
std::optional<Config> engine_config(CommandHarness& h) {
    while (auto event = h.engine_rx.try_receive()) {
        if (auto* c = std::get_if<engine_event::Config>(&*event)) return c->config;
    }
    return std::nullopt;
}

TEST(ConfigCommands, AppInfoKeepsItsKeyOrderAndFollowsTheDeck) {
    CommandHarness h(done_config());
    // The answer is compared as dumped text, so the key order version, firmware, supportedFirmware
    // is part of what is checked. firmware follows the shared state on each call.
    EXPECT_EQ(h.call("app_info")->value.dump(),
              R"({"version":"1.0.0","firmware":null,"supportedFirmware":1})");
    h.state->firmware.set(2);
    EXPECT_EQ(h.call("app_info")->value.dump(),
              R"({"version":"1.0.0","firmware":2,"supportedFirmware":1})");
    h.state->firmware.set(std::nullopt);
    EXPECT_TRUE(h.call("app_info")->value["firmware"].is_null());
}

TEST(ConfigCommands, StatusQueriesAnswerPlainValues) {
    CommandHarness h(done_config());
    EXPECT_EQ(h.call("platform")->value, "macos");
    // A harness built with LINUX_TRAITS answers linux, while the default harness answers macos.
    EXPECT_EQ(
        CommandHarness(done_config(), std::nullopt, true, LINUX_TRAITS).call("platform")->value,
        "linux");
    EXPECT_EQ(h.call("device_status")->value, false);
    h.state->connected = true;
    EXPECT_EQ(h.call("device_status")->value, true);
    for (const char* name : {"audio_outputs", "audio_apps"}) {
        SCOPED_TRACE(name);
        auto answer = h.call(name);
        EXPECT_TRUE(answer->value.is_array());
        EXPECT_TRUE(answer->value.empty());
    }
    EXPECT_TRUE(h.call("config_error")->value.is_null());
    // The second constructor argument is the load error the harness starts with, and config_error
    // answers it verbatim.
    CommandHarness broken(done_config(), std::string("linha 3: esperava ,"));
    EXPECT_EQ(broken.call("config_error")->value, "linha 3: esperava ,");
}

TEST(ConfigCommands, GetConfigAnswersTheConfigurationInForce) {
    Config c = done_config();
    c.pages[0].name = "Início";
    c.mic_device = "USB Mic";
    CommandHarness h(c);
    auto answer = h.call("get_config");
    ASSERT_TRUE(answer->ok);
    // The answer must match config_to_json character for character, non-ASCII page name included.
    EXPECT_EQ(answer->value.dump(), config_to_json(c));
}

TEST(ConfigCommands, SaveConfigWritesStoresAndTellsTheEngine) {
    CommandHarness h(done_config());
    Config next = done_config();
    next.pages.push_back(Page{"Som", {}});
    next.pages[0].keys[3] = KeyConfig{"Ir", action::GotoPage{1}};
    // GotoPage{1} is only valid because the same config adds a second page.
    auto answer = h.call("save_config", {{"cfg", json_of(next)}});
    ASSERT_TRUE(answer->ok) << answer->value.dump();
    EXPECT_TRUE(answer->value.is_null());
    // One save reaches three places, the shared state, the engine queue and the file, and the file
    // reads back equal.
    EXPECT_EQ(h.state->config.get(), next);
    EXPECT_EQ(engine_config(h), next);
    auto on_disk = config_from_json(test::read_file(h.config_path));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, next);
    EXPECT_EQ(h.call("get_config")->value, AnswerJson::parse(config_to_json(next)));
}

TEST(ConfigCommands, InvalidConfigurationIsAnsweredWithItsIssueAndNothingChanges) {
    CommandHarness h(done_config(), std::string("arquivo ruim"));
    const std::string before = test::read_file(h.config_path);
    Config bad = done_config();
    // GotoPage{5} on this config fails validation. The message names page 6, while the key and
    // page fields stay zero-based and pot is null.
    bad.pages[0].keys[4] = KeyConfig{"Longe", action::GotoPage{5}};
    auto answer = h.call("save_config", {{"cfg", json_of(bad)}});
    ASSERT_FALSE(answer->ok);
    EXPECT_EQ(answer->value.dump(),
              R"({"key":4,"message":"página 6 não existe","page":0,"pot":null})");
    // A refused save changes nothing: the file, the state, the earlier load error and the engine
    // queue all stay as they were.
    EXPECT_EQ(test::read_file(h.config_path), before);
    EXPECT_EQ(h.state->config.get(), done_config());
    EXPECT_EQ(h.state->config_error.get(), "arquivo ruim");
    EXPECT_FALSE(h.engine_rx.try_receive());
}

TEST(ConfigCommands, FinishSetupAfterAnInvalidFileSavesTheDefaultWithBackup) {
    CommandHarness h(done_config(), std::string("linha 1: lixo"), false);
    // The file holds invalid JSON to match the load error. Finishing setup must keep it as
    // config.json.bak before it writes the new file.
    test::write_file(h.config_path, "{lixo");
    EXPECT_EQ(h.call("config_error")->value, "linha 1: lixo");
    Config start = default_config();
    h.state->config.set(start);

    auto answer = h.call("finish_setup");
    ASSERT_TRUE(answer->ok) << answer->value.dump();
    Config expected = start;
    expected.setup_done = true;
    EXPECT_EQ(h.state->config.get(), expected);
    // A successful finish clears the load error.
    EXPECT_TRUE(h.call("config_error")->value.is_null());
    EXPECT_EQ(test::read_file(h.dir / "config.json.bak"), "{lixo");
    EXPECT_EQ(*config_from_json(test::read_file(h.config_path)), expected);
    EXPECT_EQ(engine_config(h), expected);
}

TEST(ConfigCommands, SaveSettingsChangesOnlyTheThreeSettings) {
    Config c = done_config();
    c.pages.push_back(Page{"Dois", {}});
    c.pots[0] = PotConfig{"Vol", pot_target::Master{}};
    c.mic_device = "Velho";
    CommandHarness h(c);
    struct Case {
        nlohmann::json settings;
        bool virtual_mic;
        std::optional<std::string> mic;
        bool autostart;
    };
    const Case cases[] = {
        {{{"virtualMic", true}, {"micDevice", "USB Mic"}, {"autostart", false}},
         true,
         "USB Mic",
         false},
        {{{"virtualMic", false}, {"micDevice", nullptr}, {"autostart", true}},
         false,
         std::nullopt,
         true},
    };
    // Holds every autostart value applied so far, because calls() keeps the whole history across
    // cases.
    std::vector<bool> applied;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.settings.dump());
        auto answer = h.call("save_settings", {{"settings", k.settings}});
        ASSERT_TRUE(answer->ok) << answer->value.dump();
        // Only virtual_mic, mic_device and autostart may change; the extra page, the pot and every
        // other field must survive. A null micDevice clears the device.
        Config expected = c;
        expected.virtual_mic = k.virtual_mic;
        expected.mic_device = k.mic;
        expected.autostart = k.autostart;
        EXPECT_EQ(h.state->config.get(), expected);
        EXPECT_EQ(*config_from_json(test::read_file(h.config_path)), expected);
        applied.push_back(k.autostart);
        EXPECT_EQ(h.autostart.calls(), applied);
    }
}

// The program path cannot go into the login entry (not UTF-8, say): the save answers why, and
// the configuration keeps autostart off, so the page's switch shows what is true.
TEST(ConfigCommands, RefusedLaunchAtLoginAnswersAnErrorAndKeepsItOff) {
    CommandHarness h(done_config());
    h.autostart.refuse("caminho do programa não é UTF-8 válido");
    nlohmann::json settings = {{"virtualMic", true}, {"micDevice", nullptr}, {"autostart", true}};
    auto answer = h.call("save_settings", {{"settings", settings}});
    ASSERT_FALSE(answer->ok);
    EXPECT_EQ(answer->value["message"],
              "iniciar com o sistema: caminho do programa não é UTF-8 válido");
    // The refused value is not kept: the state and the file both hold false, although the stub was
    // called once with true.
    EXPECT_FALSE(h.state->config.get().autostart);
    EXPECT_FALSE(config_from_json(test::read_file(h.config_path))->autostart);
    EXPECT_EQ(h.autostart.calls(), std::vector<bool>{true});
}

TEST(ConfigCommands, FailedSaveLeavesStateAndLaunchAtLoginAlone) {
    CommandHarness h(done_config(), std::nullopt, false);
    // A folder where config.json.tmp must be created makes every write fail, even as root.
    std::filesystem::create_directories(h.dir / "config.json.tmp");
    const Config before = h.state->config.get();
    for (const char* name : {"finish_setup", "save_settings"}) {
        SCOPED_TRACE(name);
        nlohmann::json args = nlohmann::json::object();
        args["settings"] = {{"virtualMic", true}, {"micDevice", nullptr}, {"autostart", false}};
        auto answer = h.call(name, args);
        ASSERT_FALSE(answer->ok);
        EXPECT_TRUE(answer->value.is_object());
        EXPECT_TRUE(answer->value.contains("message"));
        EXPECT_EQ(h.state->config.get(), before);
    }
    // Since every save fails, autostart is never called and no config reaches the engine, so the
    // file write is attempted before launch-at-login is touched.
    EXPECT_TRUE(h.autostart.calls().empty());
    EXPECT_FALSE(h.engine_rx.try_receive());
}

TEST(ConfigCommands, RevealConfigShowsTheCanonicalFileOrAnswersWhyNot) {
    CommandHarness h(done_config());
    auto shown = h.call("reveal_config");
    ASSERT_TRUE(shown->ok);
    EXPECT_TRUE(shown->value.is_null());
    // The revealed path is canonical, which needs the file to exist when it is revealed.
    EXPECT_EQ(h.files.revealed(),
              std::vector<std::filesystem::path>{std::filesystem::canonical(h.config_path)});

    // The file manager's own failure is the answer.
    h.files.fail_with("não foi possível mostrar o arquivo: sem gerenciador");
    auto refused = h.call("reveal_config");
    ASSERT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, "não foi possível mostrar o arquivo: sem gerenciador");
    // The failing reveal was still attempted, giving two recorded paths.
    EXPECT_EQ(h.files.revealed().size(), 2u);

    std::filesystem::remove(h.config_path);
    auto missing = h.call("reveal_config");
    ASSERT_FALSE(missing->ok);
    // Once the file is removed, the path lookup's own error text is the answer, and the revealer
    // is not called.
    EXPECT_EQ(missing->value, "No such file or directory");
    EXPECT_EQ(h.files.revealed().size(), 2u);
}

}  // namespace
}  // namespace fw
