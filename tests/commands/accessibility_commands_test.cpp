#include "commands/accessibility_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_program.h"
#include "support/log_capture.h"

namespace fw {
namespace {

using test::FakeProgram;
using test::LogCapture;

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
    EXPECT_EQ(trust.prompts, (std::vector<TrustPrompt>{TrustPrompt::Never, TrustPrompt::Never}));
}

TEST(AccessibilityCommands, RequestWhenTrustedOpensNothing) {
    FakeProgram opener("open");
    FakeTrust trust{true, {}};
    LogCapture log;
    request_accessibility(trust.check(), opener.path());
    EXPECT_EQ(trust.prompts, std::vector<TrustPrompt>{TrustPrompt::Allow});
    EXPECT_FALSE(opener.ran());
    EXPECT_TRUE(log.lines().empty());
}

TEST(AccessibilityCommands, RequestWhenNotTrustedOpensTheAccessibilityPane) {
    FakeProgram opener("open");
    FakeTrust trust;
    LogCapture log;
    request_accessibility(trust.check(), opener.path());
    EXPECT_EQ(
        opener.last_args(),
        (std::vector<std::string>{
            "--",
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(SETTINGS_OPENER, "/usr/bin/open");
}

TEST(AccessibilityCommands, FailingOpenerLogsOneLine) {
    FakeProgram failing("open");
    failing.answer("sem ajustes\n", 1);
    struct Case {
        std::string opener;
        std::string line;
    };
    const Case cases[] = {
        {"/nao/existe/open", "abrir Ajustes: No such file or directory"},
        {failing.path(), "abrir Ajustes: o programa terminou com o código 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener);
        FakeTrust trust;
        LogCapture log;
        request_accessibility(trust.check(), c.opener);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace fw
