// The GIO opener with a default handler of the test's own, found through the XDG folders.
#include "platform/linux/desktop/gio_opener.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/fifo.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

TEST(OpenerUri, KeepsUrisAndTurnsPathsIntoFileUris) {
    std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string target;
        std::string uri;
    };
    const Case cases[] = {
        {"https://example.com/a?b=c", "https://example.com/a?b=c"},
        {"mailto:ana@example.com", "mailto:ana@example.com"},
        {"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
        // A relative name starting with "-" becomes absolute, so no application sees an option.
        {"-rf", "file://" + cwd + "/-rf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(opener_uri(c.target), c.uri);
    }
}

// GIO reads the XDG folders once per process, so one test sets them up for every case.
TEST(GioOpener, LaunchesTheDefaultHandlerOrReportsWhyNot) {
    test::TempDir dir;
    auto fifo = dir / "args";
    ASSERT_TRUE(test::make_fifo(fifo));
    auto handler = dir / "handler";
    test::write_argument_recorder(handler, fifo);
    std::filesystem::create_directories(dir / "data" / "applications");
    test::write_file(dir / "data" / "applications" / "fw-test-handler.desktop",
                     "[Desktop Entry]\nType=Application\nName=handler\nExec=" + handler.string() +
                         " %u\nMimeType=x-scheme-handler/fwtest;text/plain;\n");
    std::filesystem::create_directories(dir / "config");
    test::write_file(dir / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/fwtest=fw-test-handler.desktop\n"
                     "text/plain=fw-test-handler.desktop\n");
    test::EnvGuard data_home("XDG_DATA_HOME", (dir / "data").string());
    test::EnvGuard data_dirs("XDG_DATA_DIRS", (dir / "none").string());
    test::EnvGuard config_home("XDG_CONFIG_HOME", (dir / "config").string());
    test::EnvGuard config_dirs("XDG_CONFIG_DIRS", (dir / "none").string());
    test::EnvGuard desktop("XDG_CURRENT_DESKTOP", std::nullopt);

    GioOpener opener;
    auto opened = opener.open("fwtest://deck/a");
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(test::read_fifo(fifo, 10s), "[fwtest://deck/a]");

    auto file = dir / "-notas.txt";
    test::write_file(file, "texto simples\n");
    opened = opener.open(file.string());
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    // The handler gets the absolute path, never a word that starts with "-".
    EXPECT_EQ(test::read_fifo(fifo, 10s), "[" + file.string() + "]");

    auto missing = opener.open((dir / "nada.txt").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos)
        << missing.error().text;
}

}  // namespace
}  // namespace fw
