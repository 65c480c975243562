/*
 * Tests the built app context: its identity fields, the two built-in 32 by 32 icons, lookup of
 * brotli-packed page assets by path, MIME types chosen by file extension, and the window
 * permission table with its glob matcher. The compress helper packs plain text the same way the
 * asset table stores it, so lookup is expected to give back the exact original bytes or nullopt.
 * Permission cases check the window name, the command and, for opening a URL, the URL itself
 * against allowed patterns.
 */
#include "shell/app_context.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fw {
namespace {

// Packs plain with brotli at the highest quality into a buffer sized by
// BrotliEncoderMaxCompressedSize plus some slack, then shrinks the buffer to the bytes actually
// written.
std::vector<std::uint8_t> compress(const std::string& plain) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    // size goes in as the room available and comes back as the number of bytes written.
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          out.data());
    out.resize(size);
    return out;
}

// The package authors field is expected to be an empty string, not missing.
TEST(AppContext, IdentityAndPackageData) {
    AppContext context = build_app_context(PageAssets());
    EXPECT_EQ(context.product_name, "ferrowave");
    EXPECT_EQ(context.version, "1.0.0");
    EXPECT_EQ(context.identifier, "com.ferrowave.desktop");
    EXPECT_EQ(context.package.name, "ferrowave");
    EXPECT_EQ(context.package.version.text(), "1.0.0");
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.description, "Controlador de mesa ferrowave");
    EXPECT_EQ(context.package.package_name, "ferrowave");
}

// The icons are RGBA, 4 bytes per pixel, so 32 by 32 gives 4096 bytes, and a corner alpha of 0
// means a transparent pixel.
TEST(AppContext, IconsAre32By32WithTransparentCorners) {
    IconPixels window = default_window_icon();
    IconPixels tray = tray_template_icon();
    auto pixel = [](const IconPixels& icon, int x, int y) {
        // Row-major offset: pixel (3, 16) starts at byte (16 * 32 + 3) * 4 = 2060.
        std::size_t i = static_cast<std::size_t>((y * 32 + x) * 4);
        return std::array<int, 4>{icon[i], icon[i + 1], icon[i + 2], icon[i + 3]};
    };
    EXPECT_EQ(window.size(), 4096u);
    EXPECT_EQ(pixel(window, 0, 0)[3], 0);
    EXPECT_EQ(pixel(window, 3, 16), (std::array<int, 4>{0x1d, 0x1d, 0x21, 0xff}));
    EXPECT_EQ(pixel(window, 10, 10), (std::array<int, 4>{0xff, 0x8c, 0x42, 0xff}));
    EXPECT_EQ(pixel(window, 21, 21), (std::array<int, 4>{0x55, 0x55, 0x5e, 0xff}));
    // The tray icon also has a transparent corner, and its drawn pixels are pure black with full
    // alpha.
    EXPECT_EQ(pixel(tray, 0, 0)[3], 0);
    EXPECT_EQ(pixel(tray, 3, 16), (std::array<int, 4>{0, 0, 0, 0xff}));
    EXPECT_EQ(pixel(tray, 8, 8)[3], 0);  // an opening
}

// Lookup matches the path byte for byte: a missing leading slash, a shorter prefix, a different
// case or an empty path all give nullopt.
TEST(PageAssets, LookupIsByExactPath) {
    std::string html = "<!doctype html><title>ferrowave</title>";
    std::string png(1571, '\x89');
    auto packed_html = compress(html);
    auto packed_png = compress(png);
    const PageAsset table[] = {{"/index.html", packed_html}, {"/favicon.png", packed_png}};
    // The table and both packed buffers stay alive for the whole test, for as long as assets is
    // used.
    PageAssets assets(table);
    EXPECT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets.lookup("/index.html"), html);
    EXPECT_EQ(assets.lookup("/favicon.png"), png);
    for (std::string_view missing : {"index.html", "/", "/index.htm", "/INDEX.HTML", ""}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(assets.lookup(missing), std::nullopt);
    }
}

// Bytes that do not decompress give nullopt, not partial or empty text.
TEST(PageAssets, CorruptDataGivesNothing) {
    const std::uint8_t junk[] = {0xff, 0x00, 0x12, 0x34};
    const PageAsset table[] = {{"/x.js", junk}};
    EXPECT_EQ(PageAssets(table).lookup("/x.js"), std::nullopt);
}

// The MIME type comes from the file extension; a path with no extension falls back to
// application/octet-stream.
TEST(PageAssets, MimeTypes) {
    struct Case {
        const char* path;
        const char* mime;
    };
    const Case cases[] = {{"/index.html", "text/html"},
                          {"/_app/immutable/entry/start.js", "text/javascript"},
                          {"/_app/immutable/assets/2.css", "text/css"},
                          {"/_app/version.json", "application/json"},
                          {"/favicon.png", "image/png"},
                          {"/logo.svg", "image/svg+xml"},
                          {"/blob", "application/octet-stream"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for(c.path), c.mime);
    }
}

// Only the window named exactly "editor" gets listen, unlisten, the dialog open command and
// opening a URL. A URL passes only with a lower-case http, https, mailto or tel scheme, and a
// missing URL is refused. Every other plugin command is refused, and window names are compared
// with case.
TEST(Permissions, EditorWindowGetsThePageShellCommandsOnly) {
    PermissionTable table = default_permissions();
    struct Case {
        const char* window;
        std::string_view command;
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"editor", CMD_LISTEN, nullptr, true},
        {"editor", CMD_UNLISTEN, nullptr, true},
        {"editor", CMD_DIALOG_OPEN, nullptr, true},
        {"editor", CMD_OPEN_URL, "https://ferrowave.example/ajuda", true},
        {"editor", CMD_OPEN_URL, "http://x", true},
        {"editor", CMD_OPEN_URL, "mailto:a@b.c", true},
        {"editor", CMD_OPEN_URL, "tel:+5511999", true},
        {"editor", CMD_OPEN_URL, "file:///etc/passwd", false},
        {"editor", CMD_OPEN_URL, "javascript:alert(1)", false},
        {"editor", CMD_OPEN_URL, "HTTPS://x", false},
        {"editor", CMD_OPEN_URL, nullptr, false},
        {"editor", "plugin:dialog|message", nullptr, false},
        {"editor", "plugin:dialog|save", nullptr, false},
        {"editor", "plugin:opener|open_path", nullptr, false},
        {"editor", "plugin:autostart|enable", nullptr, false},
        {"editor", "plugin:autostart|disable", nullptr, false},
        {"editor", "plugin:window|close", nullptr, false},
        {"editor", "plugin:app|exit", nullptr, false},
        {"Editor", CMD_LISTEN, nullptr, false},
        {"other", CMD_LISTEN, nullptr, false},
        {"editor2", CMD_OPEN_URL, "https://x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + std::string(c.command));
        // A null url in the table stands for a command sent without a URL, so the optional stays
        // empty.
        std::optional<std::string_view> url;
        if (c.url) url = c.url;
        EXPECT_EQ(table.allows(c.window, c.command, url), c.allowed);
    }
}

TEST(Permissions, GlobMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {{"https://*", "https://", true}, {"https://*", "https:/", false},
                          {"*", "", true},                 {"a*b*c", "aXXbYc", true},
                          {"a*b*c", "aXXbY", false},       {"a?c", "abc", true},
                          {"tel:*", "xtel:1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

}  // namespace
}  // namespace fw
