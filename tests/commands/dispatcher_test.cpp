/*
 * Tests the command dispatcher driven through CommandHarness: which names it takes, on which
 * thread each command answers, and what it answers for bad or odd arguments. Twelve commands
 * answer on the calling thread before the call returns, and eight answer from a TaskPool worker;
 * the two lists below hold them. Other tests check that unreadable arguments give a fixed text
 * with no side effects, and that each call is answered exactly once whatever its arguments. The
 * rest cover how a missing state, an unusable lock or an installer failure reaches the answer.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "config/config_validate.h"
#include "platform/macos/osascript_installer.h"
#include "support/command_harness.h"
#include "support/fake_program.h"

namespace fw {
namespace {

using test::CommandHarness;

// Together with ASYNC_COMMANDS these are the twenty names the dispatcher accepts; several tests
// iterate both lists.
const char* const SYNC_COMMANDS[] = {"app_info",      "platform",      "get_config",
                                     "config_error",  "save_config",   "finish_setup",
                                     "save_settings", "reveal_config", "device_status",
                                     "audio_outputs", "sound_preview", "virtual_mic_ready"};
const char* const ASYNC_COMMANDS[] = {"audio_apps",
                                      "audio_inputs",
                                      "virtual_mic_device",
                                      "sound_duration",
                                      "install_virtual_mic",
                                      "uninstall_virtual_mic",
                                      "accessibility_trusted",
                                      "request_accessibility"};

// Matching is exact. A change of case, a leading or trailing space, a trailing newline, a missing
// underscore, an empty name, a plugin-style name or an embedded NUL (the 10-byte name holds
// "platform", a NUL and "x") is not taken.
TEST(Dispatcher, HandlesExactlyTheTwentyNames) {
    CommandHarness h(default_config());
    const std::string unknown[] = {"App_info",
                                   "APP_INFO",
                                   "app_info ",
                                   " app_info",
                                   "appinfo",
                                   "",
                                   "plugin:event|listen",
                                   "get_config\n",
                                   std::string("platform\0x", 10)};
    for (const std::string& name : unknown) {
        SCOPED_TRACE(name);
        CommandRequest request{name, nlohmann::json::object(), Responder([](bool, AnswerJson) {})};
        // A false return means the dispatcher declined. The request is still read after the move,
        // because a declined request must be left intact for the shell.
        EXPECT_FALSE(invoke_handler(*h.commands, std::move(request)));
        // The shell still owns the request and answers it itself.
        EXPECT_EQ(request.name, name);
        EXPECT_FALSE(request.responder.answered());
    }
    // The text the shell answers with for an unknown name quotes the name exactly as given.
    EXPECT_EQ(command_not_found_text("App_info"), "command App_info not found");
}

TEST(Dispatcher, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
    CommandHarness h(default_config());
    for (const char* name : SYNC_COMMANDS) {
        SCOPED_TRACE(name);
        // answered_at_once checks the answer already existed when call returned; the answer also
        // records the thread it came from.
        auto answer = h.call(name);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(h.answered_at_once());
        EXPECT_EQ(answer->thread, std::this_thread::get_id());
    }
}

// Commands is rebuilt with a real host. The installer resolves resources under /res, accessibility
// always reports false, and a pool of at least four workers runs the asynchronous commands.
TEST(Dispatcher, AsynchronousCommandsAnswerFromAWorker) {
    CommandHarness h(default_config());
    test::FakeProgram osascript("osascript");
    h.commands = nullptr;  // rebuilt below
    OsascriptInstaller installer([](const std::filesystem::path& p) -> Result<std::filesystem::path> {
        return "/res" / p;
    });
    CommandHost host;
    host.version = "1.0.0";
    host.virtual_mic = &installer;
    host.file_manager = &h.files;
    host.autostart = &h.autostart;
    host.accessibility_granted = [](TrustPrompt) { return false; };
    host.opener = &h.opener;
    auto pool = TaskPool::start(4);
    ASSERT_TRUE(pool);
    EXPECT_GE((*pool)->size(), 4u);
    h.commands = std::make_unique<Commands>(std::move(host), std::move(*pool));
    // manage registers the state; without it, state-dependent commands fail, as a later test
    // shows.
    h.commands->manage(*h.state);
    h.sound_rx.close();  // queries answer at once when the sound thread is gone

    for (const char* name : ASYNC_COMMANDS) {
        SCOPED_TRACE(name);
        nlohmann::json args = nlohmann::json::object();
        // sound_duration requires a path; a missing file still answers ok.
        if (std::string(name) == "sound_duration") args["path"] = "/nonexistent.wav";
        auto answer = h.call(name, args);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->value.dump();
        EXPECT_NE(answer->thread, std::this_thread::get_id());
    }
}

// Each bad argument answers with "invalid args `key` for command `name`: " plus the reader's
// message. A missing key is reported also when args is null or the key has another name. A type
// mismatch names the value found and the type expected.
TEST(Dispatcher, UnreadableArgumentsAnswerTheArgumentText) {
    CommandHarness h(default_config());
    const std::string before = test::read_file(h.config_path);
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string text;
    };
    const Case cases[] = {
        {"save_config", nlohmann::json::object(),
         "invalid args `cfg` for command `save_config`: command save_config missing required "
         "key cfg"},
        {"save_config", nullptr,
         "invalid args `cfg` for command `save_config`: command save_config missing required "
         "key cfg"},
        {"save_config",
         {{"config", nlohmann::json::object()}},
         "invalid args `cfg` for command `save_config`: command save_config missing required "
         "key cfg"},
        {"save_settings",
         {{"settings", {{"virtualMic", "sim"}, {"autostart", false}}}},
         "invalid args `settings` for command `save_settings`: invalid type: string \"sim\", "
         "expected a boolean"},
        {"sound_duration",
         {{"path", 5}},
         "invalid args `path` for command `sound_duration`: invalid type: integer `5`, expected "
         "a string"},
        {"sound_duration", nlohmann::json::object(),
         "invalid args `path` for command `sound_duration`: command sound_duration missing "
         "required key path"},
        {"sound_preview",
         {{"sound", "a.mp3"}},
         "invalid args `sound` for command `sound_preview`: invalid type: string \"a.mp3\", "
         "expected struct Sound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        auto answer = h.call(c.command, c.args);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, AnswerJson(c.text));
    }
    // No command with bad arguments acted: the file, the running configuration, both queues and
    // autostart are untouched.
    EXPECT_EQ(test::read_file(h.config_path), before);
    EXPECT_EQ(h.state->config.get(), default_config());
    EXPECT_FALSE(h.engine_rx.try_receive());
    EXPECT_FALSE(h.sound_rx.try_receive());
    EXPECT_TRUE(h.autostart.calls().empty());
}

// Whatever the page sends as arguments, each command answers exactly once and nothing ends
// the program.
TEST(Dispatcher, ArgumentsOfAnyShapeGetOneAnswer) {
    CommandHarness h(default_config());
    test::FakeProgram osascript("osascript");
    h.sound_rx.close();  // queries answer at once when the sound thread is gone
    using nlohmann::json;
    // Six argument shapes: null, a number, a string, an array, and two objects that carry the keys
    // commands read but with wrong types.
    const std::function<json()> shapes[] = {
        [] { return json(nullptr); },
        [] { return json(5); },
        [] { return json("cfg"); },
        [] { return json::array({json::object()}); },
        [] {
            return json{{"cfg", 5}, {"settings", "x"}, {"sound", json::array()}, {"path", 1.5}};
        },
        [] {
            return json{{"cfg", nullptr},
                        {"settings", {{"virtualMic", {1}}}},
                        {"sound", {{"file", {{"a", 1}}}}},
                        {"path", {"a"}}};
        },
    };
    // Exactly one answer must arrive, with nothing further queued behind it.
    auto call = [&](const std::string& name, json args) {
        auto answer = h.call(name, std::move(args));
        ASSERT_TRUE(answer);
        EXPECT_EQ(h.answers().try_receive(), std::nullopt) << "a second answer";
    };
    // Walks both name lists through their first elements; comparing the pointer tells which list
    // it is and so gives its length.
    for (const char* const* names : {std::begin(SYNC_COMMANDS), std::begin(ASYNC_COMMANDS)}) {
        const std::size_t count = names == std::begin(SYNC_COMMANDS) ? std::size(SYNC_COMMANDS)
                                                                     : std::size(ASYNC_COMMANDS);
        for (std::size_t n = 0; n < count; ++n) {
            for (std::size_t s = 0; s < std::size(shapes); ++s) {
                SCOPED_TRACE(std::string(names[n]) + " shape " + std::to_string(s));
                call(names[n], shapes[s]());
            }
        }
    }

    // Values nested 100,000 deep, built by the parser (which does not recurse) and never
    // copied, for the commands that read arguments: a recursive reader would overflow.
    auto deep = [] { return json::parse(std::string(100000, '[') + std::string(100000, ']')); };
    struct Deep {
        const char* command;
        const char* key;
        const char* member;  // "" for the argument itself
    };
    // Each case puts the 100,000-deep array at the whole arguments (empty key), at the argument
    // itself (empty member), or at one member of an object that otherwise only names file "a.wav".
    const Deep deep_cases[] = {
        {"save_config", "cfg", ""},        {"save_config", "cfg", "pages"},
        {"save_settings", "settings", ""}, {"save_settings", "settings", "micDevice"},
        {"sound_preview", "sound", ""},    {"sound_preview", "sound", "volume"},
        {"sound_duration", "path", ""},    {"get_config", "", ""},
    };
    for (const Deep& d : deep_cases) {
        SCOPED_TRACE(std::string(d.command) + " " + d.key + " " + d.member);
        json args = json::object();
        // Checking the first character for zero tests for the empty string.
        if (*d.key == 0) {
            args = deep();
        } else if (*d.member == 0) {
            args[d.key] = deep();
        } else {
            args[d.key] = {{"file", "a.wav"}};
            args[d.key][d.member] = deep();
        }
        call(d.command, std::move(args));
    }
    // No deep save reached the pages of the running configuration.
    EXPECT_EQ(h.state->config.get().pages, default_config().pages);
}

// A key other than path does not affect sound_duration, which answers null for a missing file.
TEST(Dispatcher, OtherKeysInThePayloadAreIgnored) {
    CommandHarness h(default_config());
    auto answer = h.call("sound_duration", {{"path", "/nonexistent.mp3"}, {"extra", 1}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_TRUE(answer->value.is_null());
}

// Commands is built with an empty host and manage is never called, so commands that need the state
// or the host answer an error string. platform needs neither and still answers "macos".
TEST(Dispatcher, CommandsThatNeedTheStateFailBeforeItIsRegistered) {
    CommandHarness h(default_config());
    auto pool = TaskPool::start(4);
    ASSERT_TRUE(pool);
    h.commands = std::make_unique<Commands>(CommandHost{}, std::move(*pool));
    for (const char* name : {"get_config", "config_error", "device_status", "finish_setup",
                             "reveal_config", "virtual_mic_ready", "app_info", "audio_inputs"}) {
        SCOPED_TRACE(name);
        auto answer = h.call(name);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_TRUE(answer->value.is_string());
    }
    auto platform = h.call("platform");
    EXPECT_EQ(platform->value, "macos");
}

TEST(Dispatcher, UnusableLockAnswersItsName) {
    CommandHarness h(default_config());
    try {
        // The callback throws inside firmware.with; the checks below rely on this leaving that
        // lock unusable.
        h.state->firmware.with([](auto&) -> int { throw std::runtime_error("engine failed"); });
    } catch (const std::runtime_error&) {
    }
    auto answer = h.call("app_info");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // The error answer is the name of the lock that failed.
    EXPECT_EQ(answer->value, "firmware");
    // Commands that do not touch that lock go on working.
    EXPECT_TRUE(h.call("get_config")->ok);
}

// install_virtual_mic calls osascript with two arguments, the second holding a cp -R of the driver
// from the resource folder into the HAL plug-ins folder, and answers null.
TEST(Dispatcher, InstallerCommandsAnswerNullOrAPlainText) {
    CommandHarness h(default_config());
    test::FakeProgram osascript("osascript");
    auto installed = h.call("install_virtual_mic");
    ASSERT_TRUE(installed->ok);
    EXPECT_TRUE(installed->value.is_null());
    const std::vector<std::string> args = osascript.last_args();
    ASSERT_EQ(args.size(), 2u);
    const std::string src = (h.resource_dir / "drivers/ferrowave-mic.driver").string();
    EXPECT_NE(args[1].find("cp -R '" + src + "' '/Library/Audio/Plug-Ins/HAL/'"),
              std::string::npos);

    // osascript now prints a cancellation error and exits with 1; uninstall then fails with the
    // plain text "cancelado".
    osascript.answer("execution error: User canceled. (-128)\n", 1);
    auto cancelled = h.call("uninstall_virtual_mic");
    ASSERT_FALSE(cancelled->ok);
    EXPECT_EQ(cancelled->value, "cancelado");
}

}  // namespace
}  // namespace fw
