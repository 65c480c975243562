// The resource folder follows the executable: beside it in a build tree, ../lib/ferrowave once
// installed under any prefix.
#include "platform/resource_dir.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Every case builds its folders under one temporary root with its own prefix, so the cases do not
// see each other's folders. The executable file itself is never created.
TEST(ResourceDir, BesideTheExecutableOrInLibFerrowaveWhenInstalled) {
    test::TempDir root;
    struct Case {
        const char* label;
        std::vector<const char*> folders;
        const char* executable;
        const char* expected;
    };
    const Case cases[] = {
        {"build tree", {"build"}, "build/ferrowave", "build"},
        {"installed", {"usr/bin", "usr/lib/ferrowave"}, "usr/bin/ferrowave", "usr/lib/ferrowave"},
        {"other prefix",
         {"opt/fw/bin", "opt/fw/lib/ferrowave"},
         "opt/fw/bin/ferrowave",
         "opt/fw/lib/ferrowave"},
        {"bin without the library folder",
         {"local/bin", "local/lib"},
         "local/bin/ferrowave",
         "local/bin"},
        {"library folder beside a folder not named bin",
         {"out/tree", "out/lib/ferrowave"},
         "out/tree/ferrowave",
         "out/tree"},
        {"a file where the folder would be",
         {"file/bin", "file/lib"},
         "file/bin/ferrowave",
         "file/bin"},
    };
    // lib/ferrowave is made as a regular file here. That layout must fall back to the folder
    // beside the executable, as a missing folder would.
    fs::create_directories(root / "file/lib");
    test::write_file(root / "file/lib/ferrowave", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const char* folder : c.folders) fs::create_directories(root / folder);
        // Expected folders are compared as full paths under the root.
        EXPECT_EQ(resource_dir_of(root / c.executable), root / c.expected);
    }
}

}  // namespace
}  // namespace fw
