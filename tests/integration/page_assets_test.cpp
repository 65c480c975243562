// The embedded table holds exactly the files of the page's build.
#include "shell/page_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fw {
namespace {

TEST(EmbeddedPageAssets, EveryBuiltFileLooksUpToItsBytes) {
    namespace fs = std::filesystem;
    // The page's build output; every regular file below it must be in the table with the same
    // bytes.
    fs::path root = fs::path(FW_SOURCE_DIR) / "ui" / "build";
    PageAssets assets = embedded_page_assets();
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // The key is the path relative to the build folder with a leading slash, so
        // ui/build/_app/version.json looks up as "/_app/version.json".
        std::string path = "/" + fs::relative(entry.path(), root).generic_string();
        SCOPED_TRACE(path);
        auto bytes = assets.lookup(path);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, test::read_file(entry.path()));
    }
    // With every built file found, an equal count leaves no room for extra entries.
    EXPECT_EQ(assets.size(), files);
    EXPECT_TRUE(assets.lookup("/index.html").has_value());
    EXPECT_TRUE(assets.lookup("/_app/version.json").has_value());
    // Without the leading slash a path finds nothing.
    EXPECT_FALSE(assets.lookup("index.html").has_value());
}

}  // namespace
}  // namespace fw
