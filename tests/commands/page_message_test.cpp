/*
 * Tests how a message from the page becomes a command name and arguments, and the helpers that
 * read single arguments. parse_page_message refuses any message without a string cmd, any text
 * that is not a JSON object, and any nesting past the depth limit, answering "mensagem inválida"
 * or its depth variant. parse_bounded_json is checked right at the limit. The argument readers
 * return nothing unless the value has the exact type and range asked for.
 */
#include "commands/page_message.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

using nlohmann::json;

// nested(2, "x") gives "[[x]]"; with inside left empty the result is nested empty arrays.
std::string nested(std::size_t depth, std::string_view inside = "") {
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// Missing args read as an empty object, and args of any other type pass unchanged. The outer
// message object counts as one level, so args nested 127 deep make 128 levels and pass, while 128
// deep is refused. Arrays and objects 100,000 deep get the same depth text.
TEST(PageMessage, ReadsCommandAndArgumentsOrRefusesTheMessage) {
    struct Case {
        const char* label;
        std::string text;
        std::string cmd;  // "" when refused
        json args;
        std::string error;
    };
    const std::string deep = "mensagem inválida: mais de 128 níveis";
    const Case cases[] = {
        {"no args", R"({"cmd":"get_config"})", "get_config", json::object(), ""},
        {"args", R"({"cmd":"save_config","args":{"cfg":{"a":[1]}}})", "save_config",
         json{{"cfg", {{"a", {1}}}}}, ""},
        {"args of another type pass as they are", R"({"cmd":"x","args":5})", "x", 5, ""},
        {"other keys", R"({"args":null,"id":3,"cmd":"x"})", "x", nullptr, ""},
        {"cmd not a text", R"({"cmd":5})", "", nullptr, "mensagem inválida"},
        {"no cmd", R"({"args":{}})", "", nullptr, "mensagem inválida"},
        {"array", R"(["cmd","x"])", "", nullptr, "mensagem inválida"},
        {"null", "null", "", nullptr, "mensagem inválida"},
        {"empty", "", "", nullptr, "mensagem inválida"},
        {"cut", R"({"cmd":"x","args":{)", "", nullptr, "mensagem inválida"},
        {"not UTF-8", "{\"cmd\":\"\xff\"}", "", nullptr, "mensagem inválida"},
        {"args 127 deep, 128 levels in all", R"({"cmd":"x","args":)" + nested(127) + "}", "x",
         json::parse(nested(127)), ""},
        {"args one level deeper", R"({"cmd":"x","args":)" + nested(128) + "}", "", nullptr, deep},
        {"args nested 100000 deep", R"({"cmd":"x","args":)" + nested(100000) + "}", "", nullptr,
         deep},
        {"objects 100000 deep",
         R"({"cmd":"x","args":)" +
             [] {
                 // Repeats the opening of a one-key object 100,000 times around the value 1, then
                 // closes with as many braces.
                 std::string s;
                 for (int i = 0; i < 100000; ++i) s += R"({"a":)";
                 return s + "1" + std::string(100000, '}');
             }() +
             "}",
         "", nullptr, deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto message = parse_page_message(c.text);
        // An empty cmd in a case means the message must be refused.
        if (c.cmd.empty()) {
            ASSERT_FALSE(message.ok());
            EXPECT_EQ(message.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(message.ok()) << message.error().text;
        EXPECT_EQ(message->cmd, c.cmd);
        EXPECT_EQ(message->args, c.args);
    }
}

TEST(PageMessage, BoundedJsonKeepsValuesUpToTheLimit) {
    // Exactly PAGE_MESSAGE_DEPTH_LIMIT levels with a string inside parse and dump back to the same
    // text; one level more is refused.
    auto at_limit = parse_bounded_json(nested(PAGE_MESSAGE_DEPTH_LIMIT, R"("x")"));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().text;
    EXPECT_EQ(at_limit->dump(), nested(PAGE_MESSAGE_DEPTH_LIMIT, R"("x")"));
    auto beyond = parse_bounded_json(nested(PAGE_MESSAGE_DEPTH_LIMIT + 1));
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().text, "mensagem inválida: mais de 128 níveis");
    // Brackets inside a string do not count as nesting.
    auto scalar = parse_bounded_json(R"("[[[")");
    ASSERT_TRUE(scalar.ok());
    EXPECT_EQ(*scalar, json("[[["));
}

TEST(PageMessage, ArgumentsOfAnotherTypeReadAsNothing) {
    const json args = json::parse(R"({"text":"a","n":5,"neg":-5,"big":18446744073709551615,
        "real":1.0,"null":null,"yes":true,"list":[1],"obj":{"n":1}})");
    struct Case {
        const char* key;
        std::optional<std::string> text;
        std::optional<std::int64_t> integer;
        std::optional<std::uint64_t> whole;
    };
    // text_arg takes only strings. integer_arg takes integers that fit int64, so 5 and -5 but not
    // big. unsigned_arg takes non-negative integers up to the uint64 maximum, so 5 and big but not
    // -5. A real 1.0, null, booleans, arrays and objects read as nothing for all three.
    const Case cases[] = {
        {"text", "a", std::nullopt, std::nullopt},
        {"n", std::nullopt, 5, 5u},
        {"neg", std::nullopt, -5, std::nullopt},
        {"big", std::nullopt, std::nullopt, 18446744073709551615u},
        {"real", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"yes", std::nullopt, std::nullopt, std::nullopt},
        {"list", std::nullopt, std::nullopt, std::nullopt},
        {"obj", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(text_arg(args, c.key), c.text);
        EXPECT_EQ(integer_arg(args, c.key), c.integer);
        EXPECT_EQ(unsigned_arg(args, c.key), c.whole);
        // find_arg finds any present key, even one whose value is null.
        EXPECT_EQ(find_arg(args, c.key) != nullptr, std::string(c.key) != "missing");
    }
    // Arguments that are not an object have no keys at all.
    for (const json& not_object : {json(nullptr), json(5), json("text"), json::array({"text"})}) {
        EXPECT_EQ(find_arg(not_object, "text"), nullptr);
        EXPECT_EQ(text_arg(not_object, "text"), std::nullopt);
        EXPECT_EQ(integer_arg(not_object, "0"), std::nullopt);
    }
}

}  // namespace
}  // namespace fw
