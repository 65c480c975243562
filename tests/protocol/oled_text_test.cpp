#include "protocol/oled_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace fw {
namespace {

// The editor page folds with the same vectors, so they live in one shared file.
std::filesystem::path fixture_path() {
    return std::filesystem::path(FW_FIXTURES_DIR) / "oled_fold.json";
}

TEST(OledText, FoldsSharedVectors) {
    const auto vectors = nlohmann::json::parse(test::read_file(fixture_path()));
    ASSERT_TRUE(vectors.is_array());
    ASSERT_GE(vectors.size(), 10u);
    for (const auto& v : vectors) {
        const std::string input = v.at("input");
        SCOPED_TRACE(v.dump());
        EXPECT_EQ(fold_oled_text(input, v.at("max_chars").get<std::size_t>()),
                  v.at("expected").get<std::string>());
    }
}

TEST(OledText, EveryLatin1CharacterFoldsToOneCharacter) {
    // The whole range U+0080..U+00FF: exactly the table's letters, everything else "?".
    const std::string plain = "AAAAA??CEEEEIIII?NOOOOO??UUUU???aaaaa??ceeeeiiii?nooooo??uuuu???";
    for (char32_t c = 0x80; c <= 0xFF; ++c) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        std::string text;
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        const char expected = c >= 0xC0 ? plain[c - 0xC0] : '?';
        EXPECT_EQ(fold_oled_text(text, 16), std::string(1, expected));
    }
}

TEST(OledText, IllFormedBytesBecomeOneQuestionMarkPerSequence) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a\xFF"
         "b",
         "a?b"},
        {"\xC3", "?"},  // lead byte cut off at the end
        {"\xE2\x82"
         "x",
         "?x"},                        // truncated three-byte sequence counts once
        {"\xC0\xAF", "??"},            // overlong form: neither byte starts a sequence
        {"\xED\xA0\x80", "???"},       // encoded surrogate
        {"\xF4\x90\x80\x80", "????"},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(fold_oled_text(c.input, 16), c.expected);
    }
}

}  // namespace
}  // namespace fw
