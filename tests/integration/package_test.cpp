// The Debian package that CPack makes (the PackageBuild.Deb test, into build/package-test/):
// what it holds, what Debian's own tools say of it, and the program run from where the package
// was extracted. And the udev rule it ships, read as udev reads it.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "shell/app_context.h"
#include "shell/autostart.h"
#include "shell/page_assets.h"
#include "support/deck_sim.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/x_window.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::start_limit;
const std::string id = "com.ferrowave.desktop";

// The one package in the tests' package folder.
fs::path deb_file() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(FW_BINARY_DIR) / "package-test", ec)) {
        if (entry.path().extension() == ".deb") found.push_back(entry.path());
    }
    return found.size() == 1 ? found.front() : fs::path();
}

// Runs a command; its output, with the exit status in front when it is not 0.
std::string checked(const std::string& command, int& status) {
    std::string out = test::run_command(command + " 2>&1", &status);
    return command + " (status " + std::to_string(status) + "):\n" + out;
}

std::string control_field(const fs::path& deb, const std::string& field) {
    std::string value = test::run_command("dpkg-deb -f " + test::shell_quote(deb) + " " + field);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The value of key in the [Desktop Entry] group of a desktop file.
std::string desktop_value(const fs::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

// Width and height from a PNG's header; zeros when it is no PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& file) {
    std::string bytes = test::read_file(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        unsigned value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return {be32(16), be32(20)};
}

// The package's files under a temporary folder, as `dpkg-deb -x` lays them out.
class Extracted {
public:
    explicit Extracted(const fs::path& deb) {
        ::chmod(m_dir.path().c_str(), 0755);
        int status = -1;
        m_output =
            checked("dpkg-deb -x " + test::shell_quote(deb) + " " + test::shell_quote(m_dir.path()), status);
        m_ok = status == 0;
    }
    bool ok() const { return m_ok; }
    const std::string& output() const { return m_output; }
    fs::path operator/(const std::string& path) const { return m_dir / path; }

private:
    test::TempDir m_dir;
    bool m_ok = false;
    std::string m_output;
};

TEST(Package, HoldsTheProgramItsResourcesAndDesktopFiles) {
    const fs::path deb = deb_file();
    ASSERT_FALSE(deb.empty()) << "no single package in " << FW_BINARY_DIR << "/package-test";
    Extracted root(deb);
    ASSERT_TRUE(root.ok()) << root.output();

    const std::string version = build_app_context(embedded_page_assets()).version;
    const std::string arch = test::run_command("dpkg --print-architecture");
    EXPECT_EQ(deb.filename(),
              "ferrowave_" + version + "_" + arch.substr(0, arch.find('\n')) + ".deb");
    EXPECT_EQ(control_field(deb, "Version"), version);
    EXPECT_EQ(control_field(deb, "Recommends"), "pipewire-pulse | pulseaudio, hyphen-pt-br");
    const std::string depends = control_field(deb, "Depends");
    for (const char* library : {"libc6 ", "libgtk-3-0 ", "libwebkit2gtk-4.1-0 ", "libpulse0 "}) {
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    }

    const char* files[] = {
        "usr/bin/ferrowave",
        "usr/lib/ferrowave/ferrowave-window.so",
        "usr/share/man/man1/ferrowave.1.gz",
        "usr/share/applications/com.ferrowave.desktop.desktop",
        "usr/share/icons/hicolor/scalable/apps/com.ferrowave.desktop.svg",
        "usr/share/metainfo/com.ferrowave.desktop.metainfo.xml",
        "usr/lib/udev/rules.d/70-ferrowave.rules",
        "usr/share/doc/ferrowave/copyright",
    };
    for (const char* file : files) EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    // The plug-in bundle is the macOS audio server's; nothing on Linux loads it. Nothing is
    // overridden for lintian, and nothing runs at install or removal.
    const std::string listing = test::run_command("dpkg-deb -c " + test::shell_quote(deb));
    EXPECT_EQ(listing.find("drivers/"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("lintian"), std::string::npos) << listing;
    const std::string control = test::run_command("dpkg-deb -I " + test::shell_quote(deb));
    for (const char* script : {"postinst", "postrm", "preinst", "prerm"}) {
        EXPECT_EQ(control.find(script), std::string::npos) << script << " in " << control;
    }
    EXPECT_EQ(::access((root / "usr/bin/ferrowave").c_str(), X_OK), 0);
    for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
        SCOPED_TRACE(size);
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(png_size(root / ("usr/share/icons/hicolor/" + folder + "/apps/" + id + ".png")),
                  std::make_pair(size, size));
    }
    // What the udev test below reads is what the package ships.
    EXPECT_EQ(test::read_file(root / "usr/lib/udev/rules.d/70-ferrowave.rules"),
              test::read_file(fs::path(FW_SOURCE_DIR) / "packaging/linux/70-ferrowave.rules"));
    const fs::path entry = root / ("usr/share/applications/" + id + ".desktop");
    EXPECT_EQ(desktop_value(entry, "Icon"), id);
    EXPECT_EQ(desktop_value(entry, "Exec"), "ferrowave");
}

// lintian, pedantic and with nothing overridden, and the desktop entry and AppStream data as
// their validators read them.
TEST(Package, DebianToolsFindNoFault) {
    const fs::path deb = deb_file();
    ASSERT_FALSE(deb.empty());
    Extracted root(deb);
    ASSERT_TRUE(root.ok()) << root.output();
    int status = -1;
    std::string report = checked(
        "lintian --pedantic --fail-on error,warning,info,pedantic --tag-display-limit 0 " +
            test::shell_quote(deb),
        status);
    EXPECT_EQ(status, 0) << report;
    report = checked("desktop-file-validate " +
                         test::shell_quote(root / ("usr/share/applications/" + id + ".desktop")),
                     status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.substr(report.find(":\n") + 2), "") << report;
    report = checked("appstreamcli validate --no-net --strict " +
                         test::shell_quote(root / ("usr/share/metainfo/" + id + ".metainfo.xml")),
                     status);
    EXPECT_EQ(status, 0) << report;
}

// The extracted program, on a private display, bus, sound server and home: it starts at login,
// greets the deck, writes the login entry for its own path, and the build tree's copy, started
// second, hands over to it; the window it opens comes from its own module.
class PackageRun : public ::testing::Test, protected test::ProgramSession {
protected:
    std::string log() { return "program output:\n" + test::read_file(log_path()); }
};

TEST_F(PackageRun, ExtractedProgramRunsFromItsOwnFolder) {
    ASSERT_TRUE(m_pulse.running() && m_x.running() && m_bus.running());
    const fs::path deb = deb_file();
    ASSERT_FALSE(deb.empty());
    Extracted root(deb);
    ASSERT_TRUE(root.ok()) << root.output();
    DeckSim::Options options;
    options.link = m_home / "deck";
    auto deck = DeckSim::create(std::move(options));
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    test::EnvGuard port("FERROWAVE_DECK_PORT", (m_home / "deck").string());

    const fs::path program_path = root / "usr/bin/ferrowave";
    test::ChildProcess program({program_path.string(), "--autostart"}, log_path());
    ASSERT_TRUE(program.started());
    EXPECT_TRUE((*deck)->wait_for_line("?", start_limit)) << log();
    ASSERT_TRUE(test::eventually(
        [&] {
            auto labels = test::tray_menu_labels(m_bus.address(), program.pid());
            return labels && *labels == std::vector<std::string>{"Abrir editor", "Sair"};
        },
        start_limit))
        << log();
    EXPECT_TRUE(test::visible_windows("^ferrowave$").empty());

    // Launch at login runs this copy; the configuration is where every copy looks.
    const fs::path entry = m_home / "config/autostart" / (id + ".desktop");
    EXPECT_EQ(desktop_value(entry, "Exec"), desktop_exec_line(program_path.string()));
    EXPECT_TRUE(fs::exists(m_home / "config" / id / "config.json"));

    // The build tree's copy is a second instance of the same program: it ends, and the
    // extracted one opens its window.
    test::ChildProcess second({std::string(FW_BINARY_DIR) + "/ferrowave"}, log_path());
    EXPECT_EQ(second.wait_exit(start_limit), std::optional<int>(0)) << log();
    ASSERT_TRUE(test::eventually([] { return test::visible_windows("^ferrowave$").size() == 1; },
                                 start_limit))
        << log();

    std::vector<pid_t> windows;
    for (pid_t child : test::children(program.pid())) {
        if (test::process_name(child) == "ferrowave") windows.push_back(child);
    }
    ASSERT_EQ(windows.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(windows.front());
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), program_path);
    const std::string maps = test::read_file(proc + "/maps");
    EXPECT_NE(maps.find((root / "usr/lib/ferrowave/ferrowave-window.so").string()),
              std::string::npos);
    EXPECT_EQ(maps.find(std::string(FW_BINARY_DIR) + "/ferrowave-window.so"), std::string::npos);

    // The dock groups the window with the menu entry by the window's class.
    const std::string wm_class = test::run_command(
        "xprop -id " + std::to_string(test::visible_windows("^ferrowave$").front()) + " WM_CLASS");
    const std::string startup_class =
        desktop_value(root / ("usr/share/applications/" + id + ".desktop"), "StartupWMClass");
    ASSERT_FALSE(startup_class.empty());
    EXPECT_NE(wm_class.find(", \"" + startup_class + "\""), std::string::npos) << wm_class;
    EXPECT_TRUE(program.running()) << log();
}

// The rule file, read as udev reads it, against devices that differ from the deck's serial port
// in one thing each: only that port is tagged, and with nothing but "uaccess".
struct UdevDevice {
    std::string subsystem;
    std::string kernel;
    // The USB device above it: ATTRS{} looks there.
    std::string vendor;
    std::string product;
};

struct UdevKey {
    std::string name;  // "SUBSYSTEM", "ATTRS{idVendor}", "TAG"...
    std::string op;
    std::string value;
};

// One rule per line; an error names what udev would not take.
Result<std::vector<std::vector<UdevKey>>> parse_udev_rules(const std::string& text) {
    static const std::regex key(
        R"re(\s*([A-Z_]+(\{[A-Za-z_]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<std::vector<UdevKey>> rules;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        if (line.back() == '\\') return Error{"continued line: " + line};
        std::vector<UdevKey> rule;
        std::string rest = line.substr(first);
        std::smatch m;
        while (!rest.empty() &&
               std::regex_search(rest, m, key, std::regex_constants::match_continuous)) {
            rule.push_back({m[1], m[3], m[4]});
            rest = m.suffix();
        }
        if (!rest.empty()) return Error{"unreadable: " + rest};
        rules.push_back(std::move(rule));
    }
    return rules;
}

// The keys a device gets from the rules ("TAG+=uaccess"); an error for a key this reader does
// not know, so that a rule it cannot judge fails the test.
Result<std::vector<std::string>> apply_udev_rules(const std::vector<std::vector<UdevKey>>& rules,
                                                  const UdevDevice& device) {
    std::vector<std::string> applied;
    for (const auto& rule : rules) {
        bool matches = true;
        std::vector<std::string> assigned;
        for (const UdevKey& k : rule) {
            const std::string* actual = nullptr;
            if (k.name == "SUBSYSTEM")
                actual = &device.subsystem;
            else if (k.name == "KERNEL")
                actual = &device.kernel;
            else if (k.name == "ATTRS{idVendor}")
                actual = &device.vendor;
            else if (k.name == "ATTRS{idProduct}")
                actual = &device.product;
            if (k.op == "==" || k.op == "!=") {
                if (!actual) return Error{"unknown match key " + k.name};
                bool any = false;
                std::istringstream patterns(k.value);
                std::string pattern;
                while (std::getline(patterns, pattern, '|')) {
                    any = any || ::fnmatch(pattern.c_str(), actual->c_str(), 0) == 0;
                }
                matches = matches && (k.op == "==" ? any : !any);
            } else {
                assigned.push_back(k.name + k.op + k.value);
            }
        }
        if (matches) applied.insert(applied.end(), assigned.begin(), assigned.end());
    }
    return applied;
}

TEST(UdevRule, GivesTheSeatTheDecksSerialPortAndNothingElse) {
    const fs::path file = fs::path(FW_SOURCE_DIR) / "packaging/linux/70-ferrowave.rules";
    // The seat's access list is made by 73-seat-late.rules from the tags set before it.
    EXPECT_LT(file.filename().string(), "73-seat-late.rules");
    auto rules = parse_udev_rules(test::read_file(file));
    ASSERT_TRUE(rules.ok()) << rules.error().text;
    ASSERT_FALSE(rules->empty());
    struct Case {
        const char* label;
        UdevDevice device;
        std::vector<std::string> keys;
    };
    const std::vector<std::string> tagged = {"TAG+=uaccess"};
    const Case cases[] = {
        {"the deck's serial port", {"tty", "ttyACM0", "2341", "8036"}, tagged},
        {"the deck on another port number", {"tty", "ttyACM7", "2341", "8036"}, tagged},
        {"another board of the vendor", {"tty", "ttyACM0", "2341", "0043"}, {}},
        {"another vendor's product 8036", {"tty", "ttyACM0", "1a86", "8036"}, {}},
        {"vendor and product swapped", {"tty", "ttyACM0", "8036", "2341"}, {}},
        {"the deck's USB device itself", {"usb", "1-1", "2341", "8036"}, {}},
        {"a serial port without USB", {"tty", "ttyS0", "", ""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto keys = apply_udev_rules(*rules, c.device);
        ASSERT_TRUE(keys.ok()) << keys.error().text;
        EXPECT_EQ(*keys, c.keys);
    }
}

}  // namespace
}  // namespace fw
