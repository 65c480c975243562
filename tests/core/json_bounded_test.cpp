#include "core/json_bounded.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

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

TEST(JsonBounded, OrderedReadKeepsTheWrittenKeyOrder) {
    auto parsed = parse_ordered_json_bounded(R"({"version":"1.0.0","firmware":null,"a":1})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->dump(), R"({"version":"1.0.0","firmware":null,"a":1})");
}

}  // namespace
}  // namespace fw
