#include "core/debug_text.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(DebugText, QuotesAndEscapes) {
    struct Case {
        const char* label;
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"empty", "", R"("")"},
        {"line feed only", "\n", R"("\n")"},
        {"quotes and backslashes", "a\"b\\c", R"("a\"b\\c")"},
        {"tab and carriage return", "\tK 1\r\n", R"("\tK 1\r\n")"},
        {"other controls", std::string("\x00\x01\x1b\x7f", 4), R"("\u{0}\u{1}\u{1b}\u{7f}")"},
        {"c1 control and invisible format", "\xc2\x85\xe2\x80\x8b\xef\xbb\xbf",
         R"("\u{85}\u{200b}\u{feff}")"},
        {"printable non-ASCII stays", "Página ☃ \xef\xbf\xbd", "\"Página ☃ \xef\xbf\xbd\""},
        {"ill-formed bytes become U+FFFD", "a\xff\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
        {"single quote stays", "it's", R"("it's")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(debug_quote(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace fw
