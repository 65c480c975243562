/*
 * Tests SystemActionRunner against a fake key-injector factory and a fake opener, which record
 * each call as an event string and can be told to fail chosen calls. Failures are read from the
 * captured log, one line per failed action. A hotkey is expected to create an injector, press its
 * modifiers in order, click the key once, release the modifiers in reverse order, and drop the
 * injector. Text and media actions each use a fresh injector; open actions go straight to the
 * opener. Script actions run the command through $SHELL as a child that is not waited for, and a
 * FIFO shows the arguments the child received.
 */
#include "actions/system_action_runner.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/fakes/fake_key_injector.h"
#include "platform/fakes/fake_opener.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// The runner is declared after injectors and opener because it is constructed from them, and
// members are initialised in declaration order.
struct RunnerFixture : ::testing::Test {
    FakeKeyInjectorFactory injectors;
    FakeOpener opener;
    SystemActionRunner runner{injectors, opener};
    test::LogCapture log;
};

using ActionRunnerTest = RunnerFixture;

TEST_F(ActionRunnerTest, HotkeyHoldsModifiersAroundOneClick) {
    struct Case {
        const char* keys;
        Events events;
    };
    // These cases also show that the key text is case-insensitive and may have spaces around "+",
    // and how names map to keys: alt to Option, delete to ForwardDelete, pgdn to PageDown, enter
    // to Return. A bare key has no press or release.
    const Case cases[] = {
        {"cmd+shift+4",
         {"create", "press Command", "press Shift", "click Char(4)", "release Shift",
          "release Command", "drop"}},
        // Win and Cmd are two modifiers that press the same key.
        {"win+cmd+k",
         {"create", "press Command", "press Command", "click Char(k)", "release Command",
          "release Command", "drop"}},
        {"Ctrl + Alt + Delete",
         {"create", "press Control", "press Option", "click ForwardDelete", "release Option",
          "release Control", "drop"}},
        {"f5", {"create", "click F5", "drop"}},
        {"shift+pgdn", {"create", "press Shift", "click PageDown", "release Shift", "drop"}},
        {"ctrl+enter", {"create", "press Control", "click Return", "release Control", "drop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Each case uses a fresh factory so its events do not pile onto the previous case; the
        // fixture's opener is shared because hotkeys never use it.
        FakeKeyInjectorFactory fake;
        SystemActionRunner r{fake, opener};
        r.run(action::Hotkey{c.keys});
        EXPECT_EQ(fake.events(), c.events);
    }
    // None of the cases may log a failure.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ActionRunnerTest, FailedPressSkipsTheClickButReleasesEveryModifier) {
    injectors.fail("press Shift", "shift recusado");
    injectors.fail("press Option", "option recusado");
    // The expected events show that after a failed press, the remaining modifiers are still
    // pressed. Only the click is skipped, and every modifier is released in reverse order,
    // including those whose press failed.
    runner.run(action::Hotkey{"cmd+shift+alt+k"});
    Events expected = {"create",         "press Command",  "press Shift",     "press Option",
                       "release Option", "release Shift",  "release Command", "drop"};
    EXPECT_EQ(injectors.events(), expected);
    // The first failure is the one reported.
    EXPECT_EQ(log.lines(),
              Events{"ação Hotkey { keys: \"cmd+shift+alt+k\" } falhou: shift recusado"});
}

TEST_F(ActionRunnerTest, FailedClickStillReleasesAndIsReported) {
    injectors.fail("click Char(q)", "tecla recusada");
    // This release failure is not logged because the click already failed, and only the first
    // error of an action is reported.
    injectors.fail("release Command", "ignorado");
    runner.run(action::Hotkey{"cmd+ctrl+q"});
    Events expected = {"create",          "press Command",   "press Control", "click Char(q)",
                       "release Control", "release Command", "drop"};
    EXPECT_EQ(injectors.events(), expected);
    EXPECT_EQ(log.lines(), Events{"ação Hotkey { keys: \"cmd+ctrl+q\" } falhou: tecla recusada"});
}

TEST_F(ActionRunnerTest, FailedReleaseAloneIsNotAFailure) {
    // A release is the only failing step here, and the action still counts as a success with
    // nothing logged.
    injectors.fail("release Shift", "ignorado");
    runner.run(action::Hotkey{"shift+a"});
    EXPECT_TRUE(log.lines().empty());
}

// The key name is checked before an injector is created, so the factory records neither a create
// nor a prompt.
TEST_F(ActionRunnerTest, UnknownKeyFailsBeforeAnyInjector) {
    runner.run(action::Hotkey{"cmd+nokey"});
    EXPECT_TRUE(injectors.events().empty());
    EXPECT_TRUE(injectors.prompts().empty());
    EXPECT_EQ(log.lines(),
              Events{"ação Hotkey { keys: \"cmd+nokey\" } falhou: tecla \"nokey\" desconhecida"});
}

TEST_F(ActionRunnerTest, KeyboardActionsWithoutAccessFailAndPressNothing) {
    // Every create fails from now on, so each of the three actions logs "sem acesso ao teclado: "
    // followed by the factory's text, and no key event happens at all.
    injectors.fail_create("o display X não tem a extensão XTEST");
    runner.run(action::Hotkey{"cmd+q"});
    runner.run(action::Text{""});
    runner.run(action::Media{MediaKey::Mute});
    EXPECT_TRUE(injectors.events().empty());
    const std::string why = " falhou: sem acesso ao teclado: o display X não tem a extensão XTEST";
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "ação Hotkey { keys: \"cmd+q\" }" + why);
    EXPECT_EQ(log.lines()[1], "ação Text { text: \"\" }" + why);
    // The media action's description is not pinned here, so only the text after " falhou: " is
    // compared.
    EXPECT_EQ(log.lines()[2].substr(log.lines()[2].find(" falhou: ")), why);
    // Actions ask with the system prompt allowed.
    EXPECT_EQ(injectors.prompts(), std::vector<TrustPrompt>(3, TrustPrompt::Allow));
}

TEST_F(ActionRunnerTest, TextIsTypedWithAFreshInjector) {
    // Each Text action creates and drops its own injector. Empty text still creates one but types
    // nothing.
    runner.run(action::Text{"olá, mundo"});
    runner.run(action::Text{""});
    Events expected = {"create", "type olá, mundo", "drop", "create", "drop"};
    EXPECT_EQ(injectors.events(), expected);
    injectors.fail("type x", "digitação recusada");
    runner.run(action::Text{"x"});
    EXPECT_EQ(log.lines(), Events{"ação Text { text: \"x\" } falhou: digitação recusada"});
}

TEST_F(ActionRunnerTest, MediaKeysAreClicked) {
    struct Case {
        MediaKey key;
        const char* event;
    };
    // Each media key becomes exactly one "media" event between create and drop.
    const Case cases[] = {{MediaKey::PlayPause, "media playPause"},
                          {MediaKey::Next, "media next"},
                          {MediaKey::Previous, "media previous"},
                          {MediaKey::VolumeUp, "media volumeUp"},
                          {MediaKey::VolumeDown, "media volumeDown"},
                          {MediaKey::Mute, "media mute"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        FakeKeyInjectorFactory fake;
        SystemActionRunner r{fake, opener};
        r.run(action::Media{c.key});
        EXPECT_EQ(fake.events(), (Events{"create", c.event, "drop"}));
    }
}

TEST_F(ActionRunnerTest, OpenHandsTheTargetUnchangedToTheOpener) {
    // The target goes to the opener as is: spaces are not escaped and a leading dash is not
    // treated as an option.
    runner.run(action::Open{"https://example.com/a b?c=d"});
    runner.run(action::Open{"-rf ~/x"});
    EXPECT_EQ(opener.targets(), (Events{"https://example.com/a b?c=d", "-rf ~/x"}));
    EXPECT_TRUE(log.lines().empty());
    // The opener's error text is appended to the action description in the log line.
    opener.fail_with("o arquivo não existe");
    runner.run(action::Open{"/nada"});
    EXPECT_EQ(log.lines(), Events{"ação Open { target: \"/nada\" } falhou: o arquivo não existe"});
}

TEST_F(ActionRunnerTest, OtherKindsDoNothing) {
    // Page, mic, sound and output actions belong elsewhere: the runner touches neither fake and
    // logs nothing for them.
    const Action others[] = {action::NextPage{}, action::PrevPage{},  action::GotoPage{2},
                             action::MicMute{},  action::StopSounds{}, action::ToggleVirtualMic{},
                             action::PlaySound{}, action::SetOutput{"1", "x"}};
    for (const Action& a : others) runner.run(a);
    EXPECT_TRUE(injectors.events().empty());
    EXPECT_TRUE(opener.targets().empty());
    EXPECT_TRUE(log.lines().empty());
}

// accessibility_granted answers by trying to create an injector with the given prompt setting. The
// prompts are recorded in call order, including the one on the failing third call.
TEST(AccessibilityGranted, AnswersWhetherAnInjectorCanBeMade) {
    FakeKeyInjectorFactory injectors;
    EXPECT_TRUE(accessibility_granted(injectors, TrustPrompt::Never));
    EXPECT_TRUE(accessibility_granted(injectors, TrustPrompt::Allow));
    injectors.fail_create("sem display");
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Never));
    std::vector<TrustPrompt> expected = {TrustPrompt::Never, TrustPrompt::Allow,
                                         TrustPrompt::Never};
    EXPECT_EQ(injectors.prompts(), expected);
    // The injector is dropped at once.
    EXPECT_EQ(injectors.events(), (Events{"create", "drop", "create", "drop"}));
}

TEST(ScriptShell, ComesFromShellWhenSetAndValid) {
    struct Case {
        std::optional<std::string> shell;
        std::string expected;
    };
    // SHELL is used when it is set and is valid UTF-8. Non-ASCII UTF-8 such as "é" is accepted,
    // while the stray 0xFF byte (never valid in UTF-8) falls back to /bin/sh, as does an unset
    // variable.
    const Case cases[] = {{"/usr/bin/fish", "/usr/bin/fish"},
                          {std::nullopt, "/bin/sh"},
                          {std::string("/bin/\xff" "sh"), "/bin/sh"},
                          {"/opt/shé", "/opt/shé"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // EnvGuard sets or unsets SHELL for this case only.
        test::EnvGuard shell("SHELL", c.shell);
        EXPECT_EQ(script_shell(), c.expected);
    }
}

TEST_F(ActionRunnerTest, ScriptRunsUnderTheUsersShellWithLoginCommandOption) {
    test::TempDir dir;
    auto fifo = dir / "args";
    ASSERT_TRUE(test::make_fifo(fifo));
    // The fake shell writes each argument it gets to the FIFO in brackets. Its path contains a
    // space to show the path is used as one program name.
    auto shell = dir / "fake shell";
    test::write_argument_recorder(shell, fifo);
    test::EnvGuard env("SHELL", shell.string());

    // The quotes, $HOME, ";" and "&" must reach the shell untouched; the expected "[-lc][...]"
    // shows "-lc" and the command arrive as two separate arguments.
    const std::string command = "echo \"$HOME\"; sleep 30 & say 'feito'";
    runner.run(action::Script{command});
    // read_fifo gives up after 10 seconds instead of hanging if the child never writes.
    EXPECT_EQ(test::read_fifo(fifo, 10s), "[-lc][" + command + "]");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ActionRunnerTest, ScriptReturnsWithoutWaitingForTheChild) {
    test::TempDir dir;
    auto fifo = dir / "done";
    ASSERT_TRUE(test::make_fifo(fifo));
    test::EnvGuard env("SHELL", "/bin/sh");
    // The child blocks until the test opens the pipe, so run() must not wait for it.
    runner.run(action::Script{"echo fim > '" + fifo.string() + "'"});
    EXPECT_EQ(test::read_fifo(fifo, 10s), "fim\n");
}

TEST_F(ActionRunnerTest, ScriptThatCannotStartIsReported) {
    // When the shell cannot be started, the OS error text for the missing file ends up in the log
    // line.
    test::EnvGuard env("SHELL", "/nonexistent/shell");
    runner.run(action::Script{"true"});
    EXPECT_EQ(log.lines(),
              Events{"ação Script { command: \"true\" } falhou: No such file or directory"});
}

}  // namespace
}  // namespace fw
