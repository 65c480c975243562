#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

TEST(Autostart, ExecLineQuotesThePath) {
    struct Case {
        const char* program;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/ferrowave", R"("/usr/bin/ferrowave" --autostart)"},
        {"/opt/my apps/ferrowave", R"("/opt/my apps/ferrowave" --autostart)"},
        {R"(/a"b/f)", R"("/a\\"b/f" --autostart)"},
        {"/a$b`c/f", R"("/a\\$b\\`c/f" --autostart)"},
        {R"(/a\b/f)", R"("/a\\\\b/f" --autostart)"},
        {"/100%/f", R"("/100%%/f" --autostart)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(desktop_exec_line(c.program), c.exec);
    }
}

TEST(Autostart, RegistersOverwritesAndRemoves) {
    test::TempDir dir;
    auto entry = dir / "autostart/com.ferrowave.desktop.desktop";
    XdgAutostart item(entry, "/usr/bin/ferrowave");
    EXPECT_FALSE(*item.is_registered());
    ASSERT_TRUE(item.register_item().ok());
    ASSERT_TRUE(item.register_item().ok());  // a second registration overwrites
    EXPECT_TRUE(*item.is_registered());
    std::string text = test::read_file(entry);
    EXPECT_NE(text.find("Exec=\"/usr/bin/ferrowave\" --autostart\n"), std::string::npos);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    ASSERT_TRUE(item.unregister_item().ok());
    EXPECT_FALSE(*item.is_registered());
}

class FakeLoginItem final : public LoginItem {
public:
    bool registered = false;
    bool fail_register = false;
    bool fail_query = false;
    int calls = 0;
    Result<void> register_item() override {
        ++calls;
        if (fail_register) return Error{"sem permissão"};
        registered = true;
        return {};
    }
    Result<bool> is_registered() override {
        ++calls;
        if (fail_query) return Error{"consulta falhou"};
        return registered;
    }
    Result<void> unregister_item() override {
        ++calls;
        registered = false;
        return {};
    }
};

TEST(Autostart, SetAutostartFollowsTheSetting) {
    test::LogCapture log;
    FakeLoginItem item;
    set_autostart(item, true);
    EXPECT_TRUE(item.registered);
    set_autostart(item, false);
    EXPECT_FALSE(item.registered);
    item.calls = 0;
    set_autostart(item, false);  // nothing registered: nothing to do, nothing printed
    EXPECT_EQ(item.calls, 1);
    item.fail_query = true;
    item.registered = true;
    set_autostart(item, false);
    EXPECT_TRUE(item.registered);
    EXPECT_TRUE(log.lines().empty());
    item.fail_register = true;
    set_autostart(item, true);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"iniciar com o sistema: sem permissão"});
}

TEST(Autostart, FlagMatchesWholeArgumentsOnly) {
    EXPECT_TRUE(has_autostart_flag({"ferrowave", "--autostart"}));
    EXPECT_TRUE(has_autostart_flag({"--autostart"}));
    EXPECT_TRUE(has_autostart_flag({"ferrowave", "x", "--autostart", "y"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave", "--autostart=1"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave", "-autostart"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave", "--autostartx"}));
}

TEST(Autostart, EntryPathFollowsXdgConfigHome) {
    test::EnvGuard xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(*autostart_entry_path(), "/tmp/cfg/autostart/com.ferrowave.desktop.desktop");
    test::EnvGuard unset("XDG_CONFIG_HOME", std::nullopt);
    test::EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(*autostart_entry_path(), "/home/u/.config/autostart/com.ferrowave.desktop.desktop");
}

}  // namespace
}  // namespace fw
