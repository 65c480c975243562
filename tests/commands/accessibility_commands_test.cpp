/*
 * Tests the accessibility commands with a trust check that records how it was asked. Checking
 * trust never prompts, and requesting it prompts once. Only an untrusted request opens the
 * settings link through the opener. Opener failures, including having no opener, become a single
 * log line, and through the command dispatcher the platform decides whether any link is opened.
 */
#include "commands/accessibility_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_validate.h"
#include "platform/fakes/fake_opener.h"
#include "support/command_harness.h"
#include "support/log_capture.h"

namespace fw {
namespace {

using test::LogCapture;

// Records each prompt mode it is asked with and answers the current trusted flag. The returned
// callable captures this, so the FakeTrust must outlive it.
struct FakeTrust {
    bool trusted = false;
    std::vector<TrustPrompt> prompts;
    AccessibilityCheck check() {
        return [this](TrustPrompt prompt) {
            prompts.push_back(prompt);
            return trusted;
        };
    }
};

TEST(AccessibilityCommands, TrustedAsksWithoutPrompt) {
    FakeTrust trust;
    EXPECT_FALSE(accessibility_trusted(trust.check()));
    trust.trusted = true;
    EXPECT_TRUE(accessibility_trusted(trust.check()));
    // Two checks give two prompts, both Never, whether or not trust is granted.
    EXPECT_EQ(trust.prompts, (std::vector<TrustPrompt>{TrustPrompt::Never, TrustPrompt::Never}));
}

TEST(AccessibilityCommands, RequestWhenTrustedOpensNothing) {
    FakeOpener opener;
    FakeTrust trust{true, {}};
    LogCapture log;
    request_accessibility(trust.check(), &opener, ACCESSIBILITY_PANE_URL);
    // A request that is already trusted still queries once, with Request, and opens nothing.
    EXPECT_EQ(trust.prompts, std::vector<TrustPrompt>{TrustPrompt::Request});
    EXPECT_TRUE(opener.targets().empty());
    EXPECT_TRUE(log.lines().empty());
}

// The settings page goes to the platform's own link opener, never to a program path that only
// exists on another system.
TEST(AccessibilityCommands, RequestWhenNotTrustedOpensTheAccessibilityPane) {
    FakeOpener opener;
    FakeTrust trust;
    LogCapture log;
    request_accessibility(trust.check(), &opener, ACCESSIBILITY_PANE_URL);
    // The opener gets exactly one target, the settings link as a literal string.
    EXPECT_EQ(opener.targets(),
              std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
    EXPECT_TRUE(log.lines().empty());
}

TEST(AccessibilityCommands, FailingOpenerLogsOneLine) {
    FakeOpener failing;
    failing.fail_with("nenhum aplicativo para o link");
    struct Case {
        const char* label;
        Opener* opener;
        std::string line;
    };
    // A null opener is handled with its own log message.
    const Case cases[] = {
        {"failing", &failing, "abrir Ajustes: nenhum aplicativo para o link"},
        {"missing", nullptr, "abrir Ajustes: nenhum abridor de links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeTrust trust;
        LogCapture log;
        request_accessibility(trust.check(), c.opener, ACCESSIBILITY_PANE_URL);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

// Through the dispatcher, as the page asks for it: macOS sends the person to its pane; Linux
// has none, so it still asks (a portal may show its consent dialog) but opens nothing.
TEST(AccessibilityCommands, RequestCommandOpensThePlatformsPane) {
    struct Case {
        PlatformTraits platform;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {MACOS_TRAITS, {std::string(ACCESSIBILITY_PANE_URL)}},
        {LINUX_TRAITS, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform.name);
        test::CommandHarness h(default_config(), std::nullopt, true, c.platform);
        // Forces the untrusted path, so the opener is reached whenever the platform allows it.
        h.trusted = false;
        LogCapture log;
        auto answer = h.call("request_accessibility");
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok);
        // The command answers ok with null on both platforms, so the page sees the same reply
        // either way.
        EXPECT_TRUE(answer->value.is_null());
        EXPECT_EQ(h.opener.targets(), c.opened);
        EXPECT_EQ(h.prompts, std::vector<TrustPrompt>{TrustPrompt::Request});
        EXPECT_TRUE(log.lines().empty());
    }
}

}  // namespace
}  // namespace fw
