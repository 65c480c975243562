/*
 * Tests bounded JSON reading: json_nesting measures bracket depth outside strings, and both
 * parse_json_bounded and parse_ordered_json_bounded refuse text nested past JSON_DEPTH_LIMIT or
 * holding too many values for its length, returning fixed error texts instead of crashing. The
 * ordered variant keeps members in written order.
 */
#include "core/json_bounded.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

// For example nested(2) gives "[[]]".
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// {"a":{"a":…{}…}}
std::string deep_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    text += std::string(depth, '}');
    return text;
}

TEST(JsonBounded, NestingCountsOnlyBracketsOutsideStrings) {
    struct Case {
        const char* text;
        std::size_t depth;
    };
    // An escaped quote stays inside the string, an escaped backslash does not escape the next
    // quote, and surplus closing brackets do not lower the count below what "[" reaches.
    const Case cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}]})", 4},
        {R"(["[[[[", "]"])", 1},
        {R"(["\"[[[", {}])", 2},
        {R"(["\\", [[]]])", 3},
        {"]]]][", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_nesting(c.text), c.depth);
    }
}

TEST(JsonBounded, DepthAtTheLimitReadsAndOneMoreIsAnError) {
    auto at_limit = parse_json_bounded(nested(JSON_DEPTH_LIMIT));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().text;
    EXPECT_TRUE(at_limit->is_array());

    // The text "{{…}}" is not valid JSON, yet the depth error is reported, so depth is checked
    // before syntax.
    auto past = parse_ordered_json_bounded(nested(JSON_DEPTH_LIMIT + 1, '{', '}'));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().text, "JSON aninhado além de 128 níveis");
}

TEST(JsonBounded, HugeNestingAndBadTextAreErrorsNotCrashes) {
    struct Case {
        const char* label;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"arrays 100000 deep", nested(100000), "JSON aninhado além de 128 níveis"},
        {"objects 100000 deep", deep_objects(100000), "JSON aninhado além de 128 níveis"},
        {"unclosed", std::string(100000, '['), "JSON aninhado além de 128 níveis"},
        {"not JSON", "cmd=get_config", "JSON inválido"},
        {"empty", "", "JSON inválido"},
        {"bad UTF-8", "\"\xff\"", "JSON inválido"},
        {"two values", "{} {}", "JSON inválido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = parse_json_bounded(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().text, c.error);
    }
}

// A text of many small values would take many times its length once built: refused before it
// is, however valid. Long strings cost what they weigh and are read.
TEST(JsonBounded, TextOfManySmallValuesIsRefusedBeforeItIsBuilt) {
    // About 1.5 million values in about 3 MB, one value per two bytes, is refused by both
    // variants.
    std::string zeros = "[0";
    for (int i = 0; i < 1500000; ++i) zeros += ",0";
    zeros += "]";
    auto dense = parse_json_bounded(zeros);
    ASSERT_FALSE(dense.ok());
    EXPECT_EQ(dense.error().text, "JSON com valores demais para o seu tamanho");
    EXPECT_FALSE(parse_ordered_json_bounded(zeros).ok());

    auto long_string = parse_json_bounded("{\"s\":\"" + std::string(8 * 1024 * 1024, 'x') + "\"}");
    ASSERT_TRUE(long_string.ok()) << long_string.error().text;
    EXPECT_EQ((*long_string)["s"].get_ref<const std::string&>().size(), 8u * 1024 * 1024);
    // Far more members than any configuration holds still read.
    std::string members = "[";
    // 20001 objects of four values each at 33 bytes per object, about 0.12 values per byte, still
    // read.
    for (int i = 0; i < 20000; ++i) members += R"({"page":1,"key":2,"label":"abc"},)";
    members += "{}]";
    EXPECT_TRUE(parse_json_bounded(members).ok());
}

TEST(JsonBounded, OrderedReadKeepsTheWrittenKeyOrder) {
    // The dump keeps version, firmware, a as written instead of sorting them.
    auto parsed = parse_ordered_json_bounded(R"({"version":"1.0.0","firmware":null,"a":1})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->dump(), R"({"version":"1.0.0","firmware":null,"a":1})");
}

}  // namespace
}  // namespace fw
