// The bundle stands on its own: installing it is copying it, so a copy must load with nothing
// from the build tree, and it carries its icon.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "elf_symbols.h"
#include "platform/cf.h"
#include "plugin_host.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

// FW_MIC_BUNDLE is a path given to the test at build time.
const fs::path bundle = FW_MIC_BUNDLE;
const fs::path macos = bundle / "Contents" / "MacOS";

// Runs command and returns its standard output lines; the exit status in status.
std::vector<std::string> output_lines(const std::string& command, int& status) {
    // Lines are cut at each newline; text after the last newline is not returned.
    std::vector<std::string> lines;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        status = -1;
        return lines;
    }
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    const int raw = pclose(out);
    // Death by a signal, like a failed popen, reports -1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return lines;
}

TEST(PlugInBundle, ModuleFindsItsLibrariesOnlyBesideItself) {
    const std::string module = (macos / "ferrowave-mic").string();
    // A RUNPATH of exactly $ORIGIN and no RPATH means the loader looks only in the module's own
    // folder.
    EXPECT_EQ(elf_dynamic_texts(module, DT_RUNPATH), std::vector<std::string>{"$ORIGIN"});
    EXPECT_TRUE(elf_dynamic_texts(module, DT_RPATH).empty());
    int own = 0;
    for (const std::string& needed : elf_dynamic_texts(module, DT_NEEDED)) {
        // rfind at position 0 is a prefix test; exactly one libferrowave dependency must exist, as
        // a file inside MacOS.
        if (needed.rfind("libferrowave", 0) != 0) continue;
        SCOPED_TRACE(needed);
        ++own;
        EXPECT_TRUE(fs::is_regular_file(macos / needed));
    }
    EXPECT_EQ(own, 1);
}

// In a process of its own, so that the library this test has loaded cannot stand in.
TEST(PlugInBundle, CopiedBundleLoadsWithItsOwnLibrary) {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/fwmic-copy-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    const fs::path root = made;
    const fs::path copy = root / "ferrowave-mic.driver";
    fs::copy(bundle, copy, fs::copy_options::recursive);
    int status = -1;
    // LD_LIBRARY_PATH is removed so the build tree cannot supply the library. stderr is merged so
    // any error output appears in the failure message.
    const auto lines =
        output_lines("env -u LD_LIBRARY_PATH '" + std::string(FW_MIC_BUNDLE_LOADER) + "' '" +
                         (copy / "Contents/MacOS/ferrowave-mic").string() + "' 2>&1",
                     status);
    EXPECT_EQ(status, 0) << testing::PrintToString(lines);
    // The loader prints each loaded ferrowave file; both must come from the copy, the module
    // first.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         (copy / "Contents/MacOS/ferrowave-mic").string(),
                         (copy / "Contents/MacOS/libferrowave_mic_platform.so").string()}));
    // Cleanup errors are ignored so they cannot fail the test.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

TEST(PlugInBundle, ResourcesHoldTheIcon) {
    const fs::path resources = bundle / "Contents" / "Resources";
    ASSERT_TRUE(fs::is_directory(resources));
    bool icon = false;
    // The icon is any non-empty regular file with a .png extension.
    for (const auto& entry : fs::directory_iterator(resources)) {
        icon = icon || (entry.is_regular_file() && entry.path().extension() == ".png" &&
                        entry.file_size() > 0);
    }
    EXPECT_TRUE(icon);
    // With the bundle registered, objects 3 and 12 must both report the Resources folder as their
    // icon.
    ASSERT_TRUE(fwp::register_bundle(bundle.string()));
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(fs::path(host.read_string(3, c("icon"))), resources);
    EXPECT_EQ(fs::path(host.read_string(12, c("icon"))), resources);
    fwp::clear_bundles();
}

}  // namespace
}  // namespace fwtest
