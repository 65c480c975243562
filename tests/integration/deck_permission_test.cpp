// The real program as a user who may not open the deck: it says so once, with the fix, and
// opens the deck as soon as access is granted. CI runs as root, which opens anything, so the
// program runs as nobody there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/deck_sim.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

TEST(DeckPermission, RefusedPortIsLoggedOnceAndOpensOnceAccessIsGranted) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const bool root = ::geteuid() == 0;
    // The program is copied where nobody can reach it, whatever the build folder's modes.
    fs::create_directories(dir / "bin");
    fs::copy_file(fs::path(FW_BINARY_DIR) / "ferrowave", dir / "bin/ferrowave");
    fs::create_directories(dir / "home/run");
    ::chmod((dir / "home/run").c_str(), 0700);
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(dir / "home")) {
            ASSERT_EQ(::chown(entry.path().c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(::chown((dir / "home").c_str(), nobody, nobody), 0);
    }

    auto deck = DeckSim::create({});
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    const std::string pty = (*deck)->pty_path();
    // Root's terminal is closed to nobody; a user's own is closed to itself by its mode.
    ASSERT_EQ(::chmod(pty.c_str(), root ? 0600 : 0), 0);
    // A link of the test's own: once the test is over it leads nowhere.
    const fs::path link = dir / "deck";
    fs::create_symlink(pty, link);

    test::EnvGuard home("HOME", (dir / "home").string());
    test::EnvGuard config("XDG_CONFIG_HOME", (dir / "home/config").string());
    test::EnvGuard runtime("XDG_RUNTIME_DIR", (dir / "home/run").string());
    test::EnvGuard port("FERROWAVE_DECK_PORT", link.string());
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::EnvGuard display("DISPLAY", std::nullopt);
    test::EnvGuard pulse("PULSE_SERVER", std::nullopt);
    std::vector<std::string> argv = {(dir / "bin/ferrowave").string(), "--autostart"};
    if (root) {
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    const fs::path log = dir / "program.log";
    test::ChildProcess program(argv, log);
    ASSERT_TRUE(program.started());

    const std::string line =
        "ferrowave: serial: sem permissão para abrir " + link.string() +
        ": Permission denied (instale o pacote do ferrowave, cuja regra udev dá a placa a quem "
        "usa a sessão, e reconecte a placa; ou entre no grupo dialout e abra a sessão de novo)\n";
    ASSERT_TRUE(test::eventually(
        [&] { return test::read_file(log).find(line) != std::string::npos; }, test::patience))
        << test::read_file(log);
    EXPECT_FALSE((*deck)->wait_for_received(1, 0ms));

    ASSERT_EQ(::chmod(pty.c_str(), 0666), 0);
    EXPECT_TRUE((*deck)->wait_for_line("?", test::patience)) << test::read_file(log);
    EXPECT_EQ(count_of(test::read_file(log), "sem permissão"), 1u) << test::read_file(log);
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace fw
