/*
 * Checks the editor window's line protocol with no process involved: each message to or from the
 * window must encode to one line and decode back to that same line. An answer's value must keep
 * the key order it was built with. Malformed, wrongly typed or too deeply nested lines must be
 * refused by both decoders.
 */
#include "platform/editor_window/editor_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

TEST(EditorProtocol, EveryMessageReadsBackAsWritten) {
    ordered_json info = {{"version", "1.0.0"}, {"firmware", nullptr}, {"supportedFirmware", 1}};
    const ToWindow to_window[] = {
        WindowAnswer{7, true, info},
        WindowAnswer{8, false, "command x not found"},
        WindowEvent{"sound-progress", ordered_json::array({{{"page", 0}, {"key", 3}}})},
        WindowEvent{"firmware", nullptr},
        WindowShow{},
        WindowEvaluate{9, "document.title\n// ação"},
    };
    for (const ToWindow& message : to_window) {
        std::string line = encode_line(message);
        SCOPED_TRACE(line);
        // The evaluate script holds a newline, so encoding must escape it inside the JSON string
        // to keep each message on one line.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto read = decode_to_window(line);
        ASSERT_TRUE(read.ok()) << read.error().text;
        // Comparing the re-encoded text checks every field, key order included, without needing
        // equality on the message types.
        EXPECT_EQ(encode_line(*read), line);
    }
    const FromWindow from_window[] = {
        PageCommand{1, "save_config", json::parse(R"({"cfg":{"version":1}})")},
        PageEvaluated{2, true, "\"ferrowave\""},
        PageEvaluated{3, false, "ReferenceError"},
    };
    for (const FromWindow& message : from_window) {
        std::string line = encode_line(message);
        SCOPED_TRACE(line);
        auto read = decode_from_window(line);
        ASSERT_TRUE(read.ok()) << read.error().text;
        EXPECT_EQ(encode_line(*read), line);
    }
}

TEST(EditorProtocol, AnAnswerKeepsItsKeyOrder) {
    ordered_json info = {{"version", "1.0.0"}, {"firmware", nullptr}, {"supportedFirmware", 1}};
    // These keys are not in alphabetical order; a plain json value would come back sorted with
    // firmware first, so the expected dump shows the order survived decoding.
    auto read = decode_to_window(encode_line(ToWindow(WindowAnswer{1, true, info})));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::get<WindowAnswer>(*read).value.dump(),
              R"({"version":"1.0.0","firmware":null,"supportedFirmware":1})");
}

TEST(EditorProtocol, LinesOfAnyOtherShapeAreErrors) {
    // 100000 levels of nesting, far past any depth a decoder should follow; both must report an
    // error rather than accept it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string lines[] = {
        "",
        "not json",
        "[]",
        R"({"type":"answer","id":-1,"ok":true,"value":1})",
        R"({"type":"answer","id":"1","ok":true,"value":1})",
        R"({"type":"answer","id":1,"ok":"yes","value":1})",
        R"({"type":"event","event":5})",
        R"({"type":"evaluate","id":1})",
        R"({"type":"command","id":1,"cmd":7})",
        R"({"type":"evaluated","id":1,"ok":true})",
        R"({"type":"nope"})",
        R"({"type":"event","event":"e","payload":)" + deep + "}",
        R"({"type":"command","id":1,"cmd":"x","args":)" + deep + "}",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 80));
        // Every line must fail in both directions, since each is malformed for the side it names
        // and foreign to the other.
        EXPECT_FALSE(decode_to_window(line).ok());
        EXPECT_FALSE(decode_from_window(line).ok());
    }
    // A command without arguments gets an empty object, as from the page.
    auto command = decode_from_window(R"({"type":"command","id":4,"cmd":"app_info"})");
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(std::get<PageCommand>(*command).args, json::object());
}

}  // namespace
}  // namespace fw
