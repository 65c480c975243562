/*
 * Tests how the window bridge reads and writes its messages: read_bridge_message turns text into a
 * command name and its arguments or into an error text, the read_*_args and url_arg helpers check
 * the arguments of individual shell commands, and bridge_reply_text builds the reply sent back.
 * The nesting limit is 128 levels counting the outer message object, and it is enforced on the raw
 * text, so 100000-deep input is refused with its own error. Most cases are tables run under
 * SCOPED_TRACE so a failure names its row.
 */
#include "platform/editor_window/bridge_message.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// deep(2) gives "[[]]"; nested(2, "1") gives "[[1]]".
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested(std::size_t depth, std::string_view inside = "") {
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// A null args in a row means the arguments are not compared, since the 100-deep dump would be
// long; missing args read as an empty object and non-object args pass unchanged.
TEST(BridgeMessage, ReadsCommandAndArgumentsOfAnyShapeOrAnswersAnError) {
    struct Case {
        const char* label;
        std::string text;
        const char* error;  // nullptr: read
        const char* cmd;
        const char* args;
    };
    const Case cases[] = {
        {"plain", R"({"cmd":"get_config","args":{}})", nullptr, "get_config", "{}"},
        {"no args", R"({"cmd":"app_info"})", nullptr, "app_info", "{}"},
        {"args not an object", R"({"cmd":"save_config","args":[1]})", nullptr, "save_config",
         "[1]"},
        {"args deep but within bounds", R"({"cmd":"x","args":)" + deep(100) + "}", nullptr, "x",
         nullptr},
        {"args 100000 deep", R"({"cmd":"x","args":)" + deep(100000) + "}",
         "mensagem inválida: JSON aninhado além de 128 níveis", nullptr, nullptr},
        {"not JSON", "get_config", "mensagem inválida: JSON inválido", nullptr, nullptr},
        {"not an object", R"(["get_config"])", "mensagem inválida", nullptr, nullptr},
        {"cmd a number", R"({"cmd":5,"args":{}})", "mensagem inválida", nullptr, nullptr},
        {"cmd missing", R"({"args":{}})", "mensagem inválida", nullptr, nullptr},
        {"null", "null", "mensagem inválida", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto message = read_bridge_message(c.text);
        if (c.error) {
            ASSERT_FALSE(message.ok());
            EXPECT_EQ(message.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(message.ok()) << message.error().text;
        EXPECT_EQ(message->cmd, c.cmd);
        if (c.args) {
            EXPECT_EQ(message->args.dump(), c.args);
        }
    }
}

// An empty cmd marks a refused row, whose error must match exactly: text that does not parse gets
// the "JSON inválido" suffix, while parsed JSON that is not an object with a text cmd gets the
// bare "mensagem inválida". Rows that are read also show that extra keys and key order do not
// matter and a null args stays null. For depth, 127 arrays inside the outer object make 128 levels
// and pass; 128 arrays make 129 and are refused.
TEST(BridgeMessage, ReadsMessagesUpToTheDepthLimitAndRefusesTheRest) {
    struct Case {
        const char* label;
        std::string text;
        std::string cmd;  // "" when refused
        json args;
        std::string error;
    };
    const std::string deep = "mensagem inválida: JSON aninhado além de 128 níveis";
    const std::string bad = "mensagem inválida: JSON inválido";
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
        {"empty", "", "", nullptr, bad},
        {"cut", R"({"cmd":"x","args":{)", "", nullptr, bad},
        {"not UTF-8", "{\"cmd\":\"\xff\"}", "", nullptr, bad},
        {"args 127 deep, 128 levels in all", R"({"cmd":"x","args":)" + nested(127) + "}", "x",
         json::parse(nested(127)), ""},
        {"args one level deeper", R"({"cmd":"x","args":)" + nested(128) + "}", "", nullptr, deep},
        {"args nested 100000 deep", R"({"cmd":"x","args":)" + nested(100000) + "}", "", nullptr,
         deep},
        {"objects 100000 deep",
         R"({"cmd":"x","args":)" +
             [] {
                 // Builds {"a":{"a":...1...}} 100000 objects deep, showing the limit applies to
                 // objects as well as arrays.
                 std::string s;
                 for (int i = 0; i < 100000; ++i) s += R"({"a":)";
                 return s + "1" + std::string(100000, '}');
             }() +
             "}",
         "", nullptr, deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto message = read_bridge_message(c.text);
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

// Each row goes through all four readers: listen and unlisten need a text event and a whole
// handler that fits a signed 64-bit integer, emit ignores the handler but needs a text event and a
// non-negative whole eventId, and dialog only checks options, so args that are not an object still
// pass for it.
TEST(BridgeMessage, ShellCommandArgumentsOfTheWrongTypeAreErrors) {
    struct Case {
        const char* label;
        const char* args;
        bool listen_ok;
        bool unlisten_ok;
        bool emit_ok;
        bool dialog_ok;
    };
    const Case cases[] = {
        {"what the page sends",
         R"({"event":"firmware","handler":3,"eventId":7,"options":{"filters":[{"name":"Sons","extensions":["mp3","wav"]}]}})",
         true, true, true, true},
        {"event a number", R"({"event":5,"handler":"x"})", false, false, false, true},
        {"handler a text", R"({"event":"e","handler":"x"})", false, false, true, true},
        {"handler a fraction", R"({"event":"e","handler":1.5})", false, false, true, true},
        {"handler past 64 bits signed", R"({"event":"e","handler":18446744073709551615})", false,
         false, true, true},
        {"eventId a text", R"({"eventId":"7"})", false, false, false, true},
        {"eventId negative", R"({"eventId":-1})", false, false, false, true},
        {"eventId a fraction", R"({"eventId":1e30})", false, false, false, true},
        {"options a number", R"({"options":5})", false, false, false, false},
        {"filters an object", R"({"options":{"filters":{}}})", false, false, false, false},
        {"filter name a number", R"({"options":{"filters":[{"name":1,"extensions":[]}]}})", false,
         false, false, false},
        {"extension a number", R"({"options":{"filters":[{"name":"a","extensions":[1]}]}})", false,
         false, false, false},
        {"filter not an object", R"({"options":{"filters":[5]}})", false, false, false, false},
        {"args an array", "[1,2]", false, false, false, true},
        {"args a text", R"("x")", false, false, false, true},
        {"args null", "null", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json args = json::parse(c.args);
        auto listen = read_listen_args(args);
        auto unlisten = read_unlisten_args(args);
        auto emit = read_emit_args(args);
        auto dialog = read_dialog_args(args);
        EXPECT_EQ(listen.ok(), c.listen_ok);
        EXPECT_EQ(unlisten.ok(), c.unlisten_ok);
        EXPECT_EQ(emit.ok(), c.emit_ok);
        EXPECT_EQ(dialog.ok(), c.dialog_ok);
        if (!listen) {
            EXPECT_EQ(listen.error().text, "argumentos inválidos");
        }
        if (!dialog) {
            EXPECT_EQ(dialog.error().text, "argumentos inválidos");
        }
        // No row has a url key, so url_arg finds nothing in any of them.
        EXPECT_FALSE(url_arg(args).has_value());
    }

    // The "multiple" flag does not stop the read; the result is the list of filters, here one with
    // its name and extensions in order.
    auto read = read_dialog_args(json::parse(
        R"({"options":{"multiple":false,"filters":[{"name":"Sons","extensions":["mp3","wav"]}]}})"));
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].name, "Sons");
    EXPECT_EQ((*read)[0].extensions, (std::vector<std::string>{"mp3", "wav"}));
    EXPECT_EQ(url_arg(json::parse(R"({"url":"https://x"})")),
              std::optional<std::string>("https://x"));
}

// ordered_json keeps insertion order, so the reply text can be compared byte for byte; success
// wraps the value under "ok", failure under "err", and the invalid byte becomes U+FFFD, encoded as
// EF BF BD.
TEST(BridgeMessage, ReplyTextKeepsTheKeyOrder) {
    ordered_json info = {{"version", "1.0.0"}, {"firmware", nullptr}, {"supportedFirmware", 1}};
    EXPECT_EQ(bridge_reply_text(true, info),
              R"({"ok":{"version":"1.0.0","firmware":null,"supportedFirmware":1}})");
    EXPECT_EQ(bridge_reply_text(false, "command x not found"), R"({"err":"command x not found"})");
    // Text that is not valid UTF-8 is replaced rather than thrown on.
    EXPECT_EQ(bridge_reply_text(true, std::string("a\xff")), "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace fw
